#!/usr/bin/env bash
# Cross-builds for AArch64 Linux and runs the stand-in's, the binding's, the decoding's and the
# tool's tests under qemu-user: the stand-in's arm64 objc_msgSend and every typed send run with
# the arm64 calling convention.
set -euo pipefail
racine="$(cd "$(dirname "$0")/.." && pwd)"
cd "$racine"
bash scripts/installer.sh g++-aarch64-linux-gnu qemu-user
export DEBIAN_FRONTEND=noninteractive

# The arm64 Blocks runtime, unpacked rather than installed: its -dev package is not Multi-Arch,
# so installing it would remove the native one.
blocs="$racine/build/racine-aarch64"
if [[ ! -e "$blocs/usr/lib/aarch64-linux-gnu/libBlocksRuntime.so.0" ]]; then
  if ! dpkg --print-foreign-architectures | grep -qx arm64; then
    dpkg --add-architecture arm64
    apt-get update -qq
  fi
  telechargement="$(mktemp -d)"
  (cd "$telechargement" &&
     { apt-get download -qq libblocksruntime0:arm64 libblocksruntime-dev:arm64 ||
       { apt-get update -qq && apt-get download -qq libblocksruntime0:arm64 libblocksruntime-dev:arm64; }; })
  rm -rf "$blocs"
  mkdir -p "$blocs"
  for deb in "$telechargement"/*.deb; do dpkg-deb -x "$deb" "$blocs"; done
  rm -rf "$telechargement"
fi

cibles=(tests_doublure tests_macos tests_capture tests_outils tests_plateforme tests_launcher)
cmake --preset aarch64 >/dev/null
cmake --build --preset aarch64 -j2 --target "${cibles[@]}"
# Only the programs built here (the others stand as *_NOT_BUILT placeholders).
ctest --preset aarch64 -j2 -E '_NOT_BUILT$'
