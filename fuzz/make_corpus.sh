#!/usr/bin/env bash
# Writes the reader target's seed corpus with the Fortran fixture writers of a
# normal build (build/tests/write_partial4, write_partial8 and their big-endian
# builds write_partial4be and write_partial8be by default): each description
# once for each marker width and byte order.
# Usage: fuzz/make_corpus.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
out=fuzz/corpus/reader
mkdir -p "$out"
writers=(4 8 4be 8be)

seed() {  # seed NAME DESCRIPTION: one file for each marker width and byte order
  for w in "${writers[@]}"; do
    printf '%s' "$2" | "$build/tests/write_partial$w" "$out/$1-w$w.bin"
  done
}

seed drdb-two-blocks "'BOSA' 2
2026 120 3 14 4 30 0.061
1 2 2 4 1 2.5 1 2 3 95.5 0.5 0.1 5 0
0.1 -0.2 1 0.98 0.02
0.3 1e-7 -1 -0.9 -0.1
'KIM  AB' 1
2026 121 3 14 4 30 0.07
1 1 1 2 1 2.5 1 2 3 95.5 0.5 0.1 5 0
3.5e12 0.5 0.25 0.25
"
seed drdh-block "'LBTB' 2
2026 1 0 0 1 1 0.05
0 1 3 6 0 1.0 0 0 0 0 0 0 0 0
1 2 3 4 5 6
-1 -2 -3 -4 -5 -6
"
seed empty-window-and-invdep2 "'        ' 0
2026 1 0 0 1 1 0.05
5 4 3 6 1 1.0 0 0 0 0 0 0 0 0
'ODD' 0
2026 1 0 0 1 1 0.05
1 3 2 4 2 1.0 0 0 0 0 0 0 0 0
'NEXT' 1
2026 1 0 0 1 1 0.05
1 1 0 0 1 1.0 0 0 0 0 0 0 0 0
7 8 9
"
for w in "${writers[@]}"; do
  "$build/tests/write_partial$w" "$out/gen-w$w.bin" gen 3 4 3
done
# Cut inside the payload of the first block's second point record.
head -c 154 "$out/drdb-two-blocks-w4.bin" > "$out/cut-in-points-w4.bin"
# One point of 10001 layers: indices of five digits, and more text for one
# record than the table writer buffers (longer than the fuzzer's inputs, so
# only the replay reads it whole).
"$build/tests/write_partial4" "$out/wide-point-w4.bin" gen 1 1 10001
cp examples/tmpsrfi.18 "$out/sample-w4.bin"
: > "$out/empty.bin"
