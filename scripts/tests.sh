#!/usr/bin/env bash
# Builds and runs every test: g++/libstdc++, clang++/libc++, then ASan+UBSan and TSan builds;
# then the Mac check (every Mac source compiled for arm64-apple-macos13) and the aarch64 build
# run under qemu-user.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/installer.sh
etapes=(${PRESETS:-release libcxx debug tsan cible-mac aarch64})
for etape in "${etapes[@]}"; do
  echo "=== $etape ==="
  case "$etape" in
    cible-mac) bash scripts/cible_mac.sh ;;
    aarch64) bash scripts/aarch64.sh ;;
    *)
      cmake --preset "$etape" >/dev/null
      cmake --build --preset "$etape"
      ctest --preset "$etape"
      ;;
  esac
done
