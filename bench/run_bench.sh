#!/usr/bin/env bash
# Times partial2txt against the plain fprintf conversion (bench/baseline_partial2txt.cpp)
# on a large generated partial-derivative file, after checking that both
# tables are byte for byte the same, and reports the peak resident memory of
# both at two input sizes.
#
#   bench/run_bench.sh            from anywhere in a clone
#
# Environment: BENCH_BUILD_DIR (default <clone>/build-bench), BENCH_RUNS
# (timed runs of each program, default 7, at least 5), TMPDIR (inputs and
# tables, about 1 GB, removed at the end).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${BENCH_BUILD_DIR:-$root/build-bench}
runs=${BENCH_RUNS:-7}
if [ "$runs" -lt 5 ]; then runs=5; fi

generator=()
command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)
cmake -S "$root" -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" -DCMAKE_Fortran_FLAGS_RELEASE="-O2" \
      -DPARTIAL2TXT_BUILD_BENCH=ON -DPARTIAL2TXT_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j 8 --target partial2txt baseline_partial2txt run_child bench_write_partial verify_format format_margin \
      >/dev/null

work=$(mktemp -d "${TMPDIR:-/tmp}/partial2txt-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

fast=("$build/partial2txt" -s)
plain=("$build/baseline_partial2txt")
timer="$build/run_child"

# Sizes: blocks, points per block, layers.  Blocks alternate dr/dh and dr/db.
large=(300 1000 100)
small=(30 1000 100)

make_input() {  # NAME BLOCKS POINTS LAYERS
    "$build/bench_write_partial" "$work/$1.dat" gen "$2" "$3" "$4"
}

# One run; prints "SECONDS MAXRSS_KIB".
run_fast() { "$timer" "${fast[@]}" -partial="$1" -out="$2"; }
run_plain() { "$timer" "${plain[@]}" "$1" "$2"; }

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
make_input large "${large[@]}"
make_input small "${small[@]}"

declare -A rss
for size in small large; do
    in="$work/$size.dat"
    rm -f "$work/fast.txt" "$work/plain.txt"
    read -r _ rss[fast_$size] < <(run_fast "$in" "$work/fast.txt")
    read -r _ rss[plain_$size] < <(run_plain "$in" "$work/plain.txt")
    if ! cmp -s "$work/fast.txt" "$work/plain.txt"; then
        echo "the tables of partial2txt and the baseline differ on the $size input" >&2
        cmp "$work/fast.txt" "$work/plain.txt" >&2 || true
        exit 1
    fi
    echo "$size input: tables identical ($(stat -c %s "$work/fast.txt") bytes)"
done
rm -f "$work/plain.txt"

# Alternate the two programs so that a change of load hits both alike.  The
# table of the run before is removed untimed: truncating a file whose pages
# are still being written back waits for that writeback, which would charge
# one run with the disk time of the last.
in="$work/large.dat"
: >"$work/t_fast"
: >"$work/t_plain"
for ((i = 0; i < runs; ++i)); do
    rm -f "$work/out.txt"
    run_fast "$in" "$work/out.txt" | cut -d' ' -f1 >>"$work/t_fast"
    rm -f "$work/out.txt"
    run_plain "$in" "$work/out.txt" | cut -d' ' -f1 >>"$work/t_plain"
done
t_fast=$(median <"$work/t_fast")
t_plain=$(median <"$work/t_plain")
echo "load average after:  $(cut -d' ' -f1-3 /proc/loadavg)"

bytes=$(stat -c %s "$in")
values=$((large[0] * large[1] * (large[2] + 3)))
awk -v b="$bytes" -v n="$values" -v tf="$t_fast" -v tp="$t_plain" -v runs="$runs" \
    -v rfs="${rss[fast_small]}" -v rfl="${rss[fast_large]}" \
    -v rps="${rss[plain_small]}" -v rpl="${rss[plain_large]}" \
    -v ssmall="$(stat -c %s "$work/small.dat")" 'BEGIN {
    printf "input: %.1f MB, %d values; median of %d runs each\n", b / 1e6, n, runs
    printf "%-12s %9s %10s %18s\n", "", "seconds", "input MB/s", "values/s"
    printf "%-12s %9.3f %10.1f %18.0f\n", "partial2txt", tf, b / 1e6 / tf, n / tf
    printf "%-12s %9.3f %10.1f %18.0f\n", "baseline", tp, b / 1e6 / tp, n / tp
    printf "ratio partial2txt/baseline: %.3f (%s 1/5)\n", tf / tp, (tf / tp <= 0.2) ? "within" : "NOT within"
    printf "peak resident memory, KiB: %-12s %8s %8s\n", "", sprintf("%.0fMB", ssmall / 1e6), sprintf("%.0fMB", b / 1e6)
    printf "                           %-12s %8d %8d\n", "partial2txt", rfs, rfl
    printf "                           %-12s %8d %8d\n", "baseline", rps, rpl
}'
