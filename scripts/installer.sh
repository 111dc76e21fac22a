#!/usr/bin/env bash
# Installs, from Debian 12's packages, what building and testing need, and the packages named as
# arguments; does nothing when all is there.
set -euo pipefail
paquets=(cmake ninja-build g++ clang libc++-14-dev libc++abi-14-dev googletest libgtest-dev
         libgmock-dev libbenchmark-dev libblocksruntime-dev
         # Only for the resampling benchmark, which compares against them.
         libsamplerate0-dev libspeexdsp-dev "$@")
manquants=()
for p in "${paquets[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || manquants+=("$p")
done
if ((${#manquants[@]})); then
  echo "Installation de : ${manquants[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${manquants[@]}"
fi
