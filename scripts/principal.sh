#!/usr/bin/env bash
# Builds the launcher and the example assistant, then runs them: five seconds of listening,
# written to ecoute.wav in the current folder.
set -euo pipefail
racine="$(cd "$(dirname "$0")/.." && pwd)"
bash "$racine/scripts/installer.sh"
# Presets are read from the current folder: build from the project's, listen from the caller's.
(cd "$racine" && cmake --preset release >/dev/null &&
   cmake --build --preset release --target quorvel copilote doublure_macos >/dev/null)
"$racine/build/release/bin/quorvel"
