#!/usr/bin/env bash
# Builds and runs every test: g++/libstdc++, clang++/libc++, then ASan+UBSan and TSan builds.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/installer.sh
presets=(${PRESETS:-release libcxx debug tsan})
for preset in "${presets[@]}"; do
  echo "=== $preset ==="
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  ctest --preset "$preset"
done
