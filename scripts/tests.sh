#!/usr/bin/env bash
# Builds and runs every test: g++/libstdc++, clang++/libc++, then ASan+UBSan and TSan builds;
# then the Mac check (every Mac source compiled for arm64-apple-macos13, the Mac programs and
# libraries linked as Mach-O) and the aarch64 build run under qemu-user; then the optimised
# (-O3) builds, with g++ and with clang++ as someone building the component would configure it,
# and a short run of each fuzz program.
# PRESETS chooses the steps; `format` checks every C and C++ file against .clang-format (the
# verifier_format target), first, since it takes seconds.
# While a preset's tests run (one at a time, mostly waiting on the clock), the next preset is
# built in the background at the lowest priority, on the cores the tests leave idle.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/installer.sh
read -ra etapes <<<"${PRESETS:-format release installation libcxx debug tsan cible-mac aarch64 o3 fuzz}"

# The clang++ Release build's status, from this run only.
rm -f build/o3-clang/construction.statut

# The preset steps, in their order: those that build ahead.
presets=()
for etape in "${etapes[@]}"; do
  case "$etape" in release | libcxx | debug | tsan | o3) presets+=("$etape") ;; esac
done

# A plain Release configure, without preset (so without -Werror), rebuilt whole so that every
# warning shows: it must build without a single one with clang++ too.
# Its status goes to build/o3-clang/construction.statut.
construire_o3_clang() {
  local statut=0
  mkdir -p build/o3-clang
  { cmake -S . -B build/o3-clang -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null &&
    cmake --build build/o3-clang --clean-first; } >build/o3-clang/construction.log 2>&1 ||
    statut=$?
  echo "$statut" >build/o3-clang/construction.statut
}

construire() {
  cmake --preset "$1"
  cmake --build --preset "$1"
  if [[ "$1" == o3 ]]; then construire_o3_clang; fi
}

avance_pid=""
avance_de=""
# Builds preset $1 in the background, unless a build ahead is under way. Its output goes to
# build/avance-$1.log; a failure shows when the step builds again in the foreground.
construire_en_avance() {
  [[ -n "$avance_pid" ]] && return
  mkdir -p build
  avance_de=$1
  setsid nice -n 19 bash -c "$(declare -f construire construire_o3_clang); construire $1" \
    >"build/avance-$1.log" 2>&1 &
  avance_pid=$!
}
attendre_avance() {
  if [[ -n "$avance_pid" ]]; then
    wait "$avance_pid" || true
    avance_pid=""
    avance_de=""
  fi
}
arreter_avance() {
  if [[ -n "$avance_pid" ]]; then kill -- "-$avance_pid" 2>/dev/null || true; fi
}
trap arreter_avance EXIT

# The preset after $1 among the steps, if any.
suivant() {
  local i
  for i in "${!presets[@]}"; do
    if [[ "${presets[$i]}" == "$1" ]]; then
      echo "${presets[$((i + 1))]:-}"
      return
    fi
  done
}

for etape in "${etapes[@]}"; do
  echo "=== $etape ==="
  case "$etape" in
    cible-mac) bash scripts/cible_mac.sh ;;
    installation) bash scripts/installation.sh ;;
    aarch64) bash scripts/aarch64.sh ;;
    fuzz) bash scripts/fuzz.sh ;;
    format) cmake --workflow --preset format ;;
    *)
      # Configure and build (nothing left to do when built ahead), then test.
      [[ "$avance_de" == "$etape" ]] && attendre_avance
      if [[ "$etape" == o3 ]]; then
        cmake --preset o3
        cmake --build --preset o3
        [[ -e build/o3-clang/construction.statut ]] || construire_o3_clang
        cat build/o3-clang/construction.log
        if [[ "$(cat build/o3-clang/construction.statut)" != 0 ]]; then
          echo "ÉCHEC : la construction Release avec clang++ échoue" >&2
          exit 1
        fi
        if grep -q "warning:" build/o3-clang/construction.log; then
          echo "ÉCHEC : la construction Release avec clang++ avertit" >&2
          exit 1
        fi
      else
        construire "$etape"
      fi
      prochain=$(suivant "$etape")
      if [[ -n "$prochain" ]]; then construire_en_avance "$prochain"; fi
      ctest --preset "$etape"
      ;;
  esac
done
attendre_avance
