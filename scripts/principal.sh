#!/usr/bin/env bash
# Builds the launcher, the example assistant and the tool, then runs the launcher: five seconds
# of listening, written to ecoute.wav in the current folder.
# On Linux it hears the sound server, or a private one that plays a known tone when none is
# reachable (scripts/avec_serveur_son.sh).
set -euo pipefail
racine="$(cd "$(dirname "$0")/.." && pwd)"
bash "$racine/scripts/installer.sh"
# The first build, measured: about 100 s of one core's time, configure included.
if [[ -e "$racine/build/release/bin/quorvel" ]]; then
  echo "Construction de Quorvel…" >&2
else
  echo "Première construction de Quorvel : environ 50 s sur 2 cœurs, 25 s sur 4…" >&2
fi
# Presets are read from the current folder: build from the project's, listen from the caller's.
(cd "$racine" && cmake --preset release >/dev/null &&
   cmake --build --preset release --target quorvel copilote doublure_macos quorvel-capture >/dev/null)

bash "$racine/scripts/avec_serveur_son.sh" "$racine/build/release/bin/quorvel"
