#!/usr/bin/env bash
# Cross-builds for AArch64 Linux and runs the stand-in's, the binding's, the decoding's and the
# tool's tests under qemu-user: the stand-in's arm64 objc_msgSend and every typed send run with
# the arm64 calling convention.
set -euo pipefail
racine="$(cd "$(dirname "$0")/.." && pwd)"
cd "$racine"
bash scripts/installer.sh g++-aarch64-linux-gnu qemu-user
# shellcheck source=paquets.sh
source scripts/paquets.sh

# The arm64 Blocks runtime, unpacked rather than installed: its -dev package is not Multi-Arch,
# so installing it would remove the native one. apt-get finds it through arm64 indexes of its
# own, in a folder removed afterwards: the machine's architectures and indexes stay as they
# were, and no root is needed.
blocs="$racine/build/racine-aarch64"
if [[ ! -e "$blocs/usr/lib/aarch64-linux-gnu/libBlocksRuntime.so.0" ]]; then
  apt_arm64="$(mktemp -d)"
  trap 'rm -rf "$apt_arm64"' EXIT
  mkdir -p "$apt_arm64/listes/partial" "$apt_arm64/cache/archives/partial" "$apt_arm64/debs"
  options=(-q -o Dir::State::Lists="$apt_arm64/listes" -o Dir::Cache="$apt_arm64/cache"
           -o APT::Architecture=arm64 -o APT::Architectures::=arm64)
  journal="$racine/build/paquets-arm64.log"
  mkdir -p "$racine/build"
  : >"$journal"
  echo "Téléchargement du Blocks runtime pour arm64 dans $blocs, journal dans $journal" >&2
  journaliser "$journal" apt-get "${options[@]}" update
  (cd "$apt_arm64/debs" &&
     journaliser "$journal" apt-get "${options[@]}" download libblocksruntime0 libblocksruntime-dev)
  rm -rf "$blocs"
  mkdir -p "$blocs"
  for deb in "$apt_arm64"/debs/*.deb; do dpkg-deb -x "$deb" "$blocs"; done
fi

cibles=(tests_doublure tests_macos tests_capture tests_outils tests_plateforme tests_launcher)
cmake --preset aarch64 >/dev/null
cmake --build --preset aarch64 -j2 --target "${cibles[@]}"
# Only the programs built here (the others stand as *_NOT_BUILT placeholders).
ctest --preset aarch64 -j2 -E '_NOT_BUILT$'
