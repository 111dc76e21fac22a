#!/usr/bin/env bash
# Builds the libFuzzer programs (preset fuzz: clang++, libstdc++, AddressSanitizer + UBSan) and
# runs each for FUZZ_SECONDES seconds (20 unless told) from its seeds in fuzz/corpus/<program>/.
# What a run adds to the corpus stays in the build folder; an input that breaks a program's
# invariant, crashes it or trips a sanitizer is written there under trouvailles/ and fails the
# script. CONSTRUCTION names the build folder (build/fuzz unless told).
set -euo pipefail
racine="$(cd "$(dirname "$0")/.." && pwd)"
cd "$racine"
# libFuzzer and the sanitizers' run-time libraries come with clang's run-time package.
bash scripts/installer.sh libclang-rt-14-dev
construction="${CONSTRUCTION:-build/fuzz}"
secondes="${FUZZ_SECONDES:-20}"
programmes=(fuzz_en_mono fuzz_reechantillonneur fuzz_reception)

cmake --preset fuzz -B "$construction" >/dev/null
cmake --build "$construction" -j2 --target "${programmes[@]}"

echec=0
mkdir -p "$construction/trouvailles"
for p in "${programmes[@]}"; do
  travail="$construction/corpus/$p"
  mkdir -p "$travail"
  echo "=== $p ($secondes s) ==="
  # -close_fd_mask would hide the programs' own reports; they write little to standard error.
  if ! "$construction/bin/$p" "$travail" "fuzz/corpus/$p" \
      -max_total_time="$secondes" -rss_limit_mb=2048 -timeout=10 -print_final_stats=1 \
      -artifact_prefix="$construction/trouvailles/$p-" 2>"$construction/$p.log"; then
    echo "ÉCHEC : $p" >&2
    tail -n 60 "$construction/$p.log" >&2
    echec=1
  fi
  grep -E "^stat::number_of_executed_units|^stat::new_units_added|^#[0-9]+ +DONE" \
    "$construction/$p.log" || true
done
exit "$echec"
