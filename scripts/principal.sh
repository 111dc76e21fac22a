#!/usr/bin/env bash
# Builds the launcher, the example assistant and the tool, then runs the launcher: five seconds
# of listening, written to ecoute.wav in the current folder.
#
# On Linux the assistant hears the sound server. When none is reachable (a machine without a
# desktop session), a private one is started for the run: headless, with a null output, its
# runtime and home folders in a temporary folder, a known tone (660 Hz) played into it, and it
# is stopped by its process id at the end.
set -euo pipefail
racine="$(cd "$(dirname "$0")/.." && pwd)"
bash "$racine/scripts/installer.sh"
echo "Construction de Quorvel (2 à 3 minutes la première fois)…" >&2
# Presets are read from the current folder: build from the project's, listen from the caller's.
(cd "$racine" && cmake --preset release >/dev/null &&
   cmake --build --preset release --target quorvel copilote doublure_macos quorvel-capture >/dev/null)

serveur_prive() {
  dossier="$(mktemp -d "${TMPDIR:-/tmp}/quorvel-son-XXXXXX")"
  mkdir -m 700 "$dossier/execution" "$dossier/maison"
  # The client writes the server's cookie here rather than into the user's home.
  export PULSE_COOKIE="$dossier/cookie"
  XDG_RUNTIME_DIR="$dossier/execution" HOME="$dossier/maison" pulseaudio --daemonize=no -n \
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
  # Eight seconds of the tone, mono 32-bit float at 48 kHz, generated here.
  python3 -c '
import math, struct, sys
taux = 48000
sys.stdout.buffer.write(b"".join(
    struct.pack("<f", 0.5 * math.sin(2 * math.pi * 660 * n / taux)) for n in range(8 * taux)))
' | pacat --playback --format=float32le --rate=48000 --channels=1 --latency-msec=50 2>/dev/null &
  pid_lecture=$!
}

pid_serveur=""
pid_lecture=""
dossier=""
fin() {
  [[ -n "$pid_lecture" ]] && kill "$pid_lecture" 2>/dev/null || true
  if [[ -n "$pid_serveur" ]]; then
    kill "$pid_serveur" 2>/dev/null || true
    wait "$pid_serveur" 2>/dev/null || true
  fi
  [[ -n "$dossier" ]] && rm -rf "$dossier"
  return 0
}
trap fin EXIT

if [[ "$(uname -s)" == Linux && "${QUORVEL_PLATEFORME:-pulse}" == pulse ]]; then
  pactl info >/dev/null 2>&1 || serveur_prive
fi
"$racine/build/release/bin/quorvel"
