# shellcheck shell=bash
# Sourced by the scripts that fetch Debian packages: runs commands as root (directly for root,
# through sudo for anyone else) and keeps apt-get's output in a log.

# Whether commands can run as root here. sudo -v asks for the password, if any, now: before the
# caller sends the command's output to a log, where its prompt would not show.
administrateur_possible() {
  ((EUID == 0)) && return 0
  command -v sudo >/dev/null 2>&1 && sudo -v 2>/dev/null
}

# Stops the script with one sentence when nothing can run as root here: $1 is what to run as root
# instead, shown as it is, and $2 why.
exiger_administrateur() {
  administrateur_possible && return 0
  echo "Il faut être root ou pouvoir utiliser sudo pour $2 : lancez en root « $1 », puis relancez votre commande." >&2
  exit 1
}

# Runs its arguments as root.
en_administrateur() {
  if ((EUID == 0)); then
    "$@"
  else
    sudo "$@"
  fi
}

# Runs its arguments (after the first, a log file) with their output added to the log; when they
# fail, shows the log's end and stops the script.
journaliser() {
  local journal="$1"
  shift
  "$@" >>"$journal" 2>&1 && return 0
  echo "ÉCHEC ; fin de $journal :" >&2
  tail -n 20 "$journal" >&2
  exit 1
}
