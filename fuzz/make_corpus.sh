#!/usr/bin/env bash
# Writes the reader target's seed corpus with the Fortran fixture writers of a
# normal build (build/tests/write_partial4, write_partial8 and their big-endian
# builds write_partial4be and write_partial8be by default): each description
# once for each marker width and byte order.  The sources target's seeds are
# some of these files, each behind control bytes for every route it reads by.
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

# The sources target: kControl (16) bytes of choices, then the file.  Byte 0 is
# the route (0 to 6); the other 15 come from the seed's name, so that the
# corpus is the same each time it is written.
src=fuzz/corpus/sources
mkdir -p "$src"
# A run of point records, the first of them with a trailing marker that
# differs: a run that read past it hands the rest back.
"$build/tests/write_partial4" "$src/.many-points.bin" gen 1 250 2
cp "$src/.many-points.bin" "$src/.bad-in-run.bin"
printf '\377' | dd of="$src/.bad-in-run.bin" bs=1 seek=140 conv=notrunc status=none
# A window of 250 points in a file cut inside its 200th.
head -c 5700 "$src/.many-points.bin" > "$src/.cut-run.bin"
sources_seed() {  # sources_seed NAME FILE: one seed for each route
  for route in 0 1 2 3 4 5 6; do
    choices=$(printf '%s-%s' "$1" "$route" | sha256sum | cut -c 1-30)
    { printf '%02x%s' "$route" "$choices" | xxd -r -p; cat "$2"; } > "$src/$1-r$route.bin"
  done
}
for name in drdb-two-blocks-w4 drdb-two-blocks-w8be drdh-block-w4be \
    empty-window-and-invdep2-w8 gen-w4 cut-in-points-w4 sample-w4; do
  sources_seed "$name" "$out/$name.bin"
done
sources_seed bad-in-run-w4 "$src/.bad-in-run.bin"
sources_seed cut-run-w4 "$src/.cut-run.bin"
# One record of more than 64 KiB from a callback without left(): the point
# buffer grows as its bytes arrive (longer than the fuzzer's inputs, so only
# the replay reads it whole).
"$build/tests/write_partial4" "$src/.wide-record.bin" gen 1 1 16500
{ printf '01%s' "$(printf wide-record | sha256sum | cut -c 1-30)" | xxd -r -p
  cat "$src/.wide-record.bin"; } > "$src/wide-record-w4-r1.bin"
rm -f "$src/.many-points.bin" "$src/.bad-in-run.bin" "$src/.cut-run.bin" "$src/.wide-record.bin"
