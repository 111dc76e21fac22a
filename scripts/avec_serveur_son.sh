#!/usr/bin/env bash
# Runs a command (its arguments follow) where the capture hears a sound server. On Linux, when
# no server is reachable (a machine without a desktop session), a private one is started for
# the command's run: headless, with a null output, its runtime and home folders in a temporary
# folder, and a known tone (660 Hz, -9 dBFS RMS) played into it while the command runs; it is
# stopped by its process id at the end and its folder removed. With a server reachable, with
# QUORVEL_PLATEFORME=macos, or on a Mac, the command runs as it is.
set -euo pipefail
[[ $# -gt 0 ]] || { echo "usage : $0 commande [arguments…]" >&2; exit 2; }

serveur_prive() {
  dossier="$(mktemp -d "${TMPDIR:-/tmp}/quorvel-son-XXXXXX")"
  mkdir -m 700 "$dossier/execution" "$dossier/maison"
  # The client writes the server's cookie here rather than into the user's home.
  export PULSE_COOKIE="$dossier/cookie"
  # The server and its player in sessions of their own: Ctrl-C, which both would take as the
  # order to quit, goes to the command alone, which may still be listening. setsid, not a group
  # leader here, runs them under the same process id.
  XDG_RUNTIME_DIR="$dossier/execution" HOME="$dossier/maison" setsid pulseaudio --daemonize=no -n \
    --exit-idle-time=-1 --disallow-exit --high-priority=no --realtime=no --use-pid-file=no \
    --log-target=file:"$dossier/journal" \
    -L "module-native-protocol-unix auth-anonymous=1" \
    -L "module-null-sink sink_name=quorvel" &
  pid_serveur=$!
  export PULSE_SERVER="unix:$dossier/execution/pulse/native"
  for _ in $(seq 100); do
    pactl info >/dev/null 2>&1 && break
    sleep 0.05
  done
  if ! pactl info >/dev/null 2>&1; then
    echo "Le serveur de son privé ne démarre pas :" >&2
    cat "$dossier/journal" >&2 || true
    exit 1
  fi
  echo "Aucun serveur de son joignable : serveur privé lancé (PID $pid_serveur), qui joue un son de 660 Hz." >&2
  # The tone, mono 32-bit float at 48 kHz, one second made here and repeated (a whole number of
  # periods) at the server's pace until the command ends.
  python3 -c '
import math, struct, sys
taux = 48000
seconde = b"".join(struct.pack("<f", 0.5 * math.sin(2 * math.pi * 660 * n / taux))
                   for n in range(taux))
while True:
    sys.stdout.buffer.write(seconde)
' 2>/dev/null | setsid pacat --playback --format=float32le --rate=48000 --channels=1 --latency-msec=50 2>/dev/null &
  pid_lecture=$!
  # A fresh null output idles a moment (about 2 s) before its monitor delivers: the command
  # starts once the tone comes out of it, so that it records the tone from its first second.
  if ! timeout 10 bash -c 'parec --device=quorvel.monitor --format=s16le --channels=1 \
        --rate=16000 --latency-msec=20 2>/dev/null | python3 -c "
import sys
while True:
    b = sys.stdin.buffer.read(640)
    if not b:
        sys.exit(1)
    if any(abs(int.from_bytes(b[i:i + 2], \"little\", signed=True)) > 1000
           for i in range(0, len(b) - 1, 2)):
        sys.exit(0)
"'; then
    echo "Le son du serveur privé n'arrive pas sur son moniteur après 10 s : la commande est lancée quand même." >&2
  fi
}

pid_serveur=""
pid_lecture=""
dossier=""
fin() {
  if [[ -n "$pid_lecture" ]]; then kill "$pid_lecture" 2>/dev/null || true; fi
  if [[ -n "$pid_serveur" ]]; then
    kill "$pid_serveur" 2>/dev/null || true
    wait "$pid_serveur" 2>/dev/null || true
  fi
  [[ -n "$dossier" ]] && rm -rf "$dossier"
  return 0
}
trap fin EXIT

# Without XDG_RUNTIME_DIR, libpulse looks for the user's server through the link
# ~/.config/pulse/<machine>-runtime, and makes it, with an empty /tmp/pulse-XXXXXX folder behind
# it, when it leads nowhere yet. No server listens there then: the question is asked with a
# runtime folder of its own instead, removed afterwards (PULSE_SERVER, client.conf and a
# system-wide server still count).
serveur_joignable() {
  if [[ -n "${XDG_RUNTIME_DIR:-}" ]] ||
     compgen -G "${XDG_CONFIG_HOME:-$HOME/.config}/pulse/*-runtime/" >/dev/null; then
    pactl info >/dev/null 2>&1
    return
  fi
  local vide reponse=0
  vide="$(mktemp -d)"
  XDG_RUNTIME_DIR="$vide" pactl info >/dev/null 2>&1 || reponse=$?
  rm -rf "$vide"
  return "$reponse"
}

if [[ "$(uname -s)" == Linux && "${QUORVEL_PLATEFORME:-pulse}" == pulse ]]; then
  serveur_joignable || serveur_prive
fi
"$@"
