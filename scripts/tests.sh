#!/usr/bin/env bash
# Builds and runs every test: g++/libstdc++, clang++/libc++, then ASan+UBSan and TSan builds;
# then the Mac check (every Mac source compiled for arm64-apple-macos13, the Mac programs and
# libraries linked as Mach-O) and the aarch64 build run under qemu-user; then the optimised
# (-O3) builds, with g++ and with clang++ as someone building the component would configure it,
# and a short run of each fuzz program.
# PRESETS chooses the steps; `format` checks every C and C++ file against .clang-format (the
# verifier_format target), first, since it takes seconds.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/installer.sh
read -ra etapes <<<"${PRESETS:-format release installation libcxx debug tsan cible-mac aarch64 o3 fuzz}"
for etape in "${etapes[@]}"; do
  echo "=== $etape ==="
  case "$etape" in
    cible-mac) bash scripts/cible_mac.sh ;;
    installation) bash scripts/installation.sh ;;
    aarch64) bash scripts/aarch64.sh ;;
    fuzz) bash scripts/fuzz.sh ;;
    o3)
      cmake --workflow --preset o3
      # A plain Release configure, without preset (so without -Werror), must build without a
      # single warning with clang++ too; rebuilt whole so that every warning shows.
      cmake -S . -B build/o3-clang -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
      cmake --build build/o3-clang --clean-first 2>&1 | tee build/o3-clang/construction.log
      if grep -q "warning:" build/o3-clang/construction.log; then
        echo "ÉCHEC : la construction Release avec clang++ avertit" >&2
        exit 1
      fi
      ;;
    *)
      # Configure, build and test, as the preset's workflow says.
      cmake --workflow --preset "$etape"
      ;;
  esac
done
