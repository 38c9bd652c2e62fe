#!/usr/bin/env bash
# The formatter's single-thread speed: the converter writing its table to /dev/null on one
# CPU (taskset -c 0, or BENCH_CPU) without its pipeline (PARTIAL2TXT_PIPELINE=0), the build of an older
# revision (by default the last one before the formatter's column paths) against this one
# on each column path (MYSTDS_FORMAT_PATH), interleaved round after round, on three inputs:
# 25 blocks x 28,000 points x 40 layers, 25 x 28,000 x 10 (where the point lines carry 3 of
# every 13 values) and 300 blocks x 1,000 points x 100 layers.  Each
# figure is the median of its rounds; GB/s counts bytes of table, values/s the numbers in it.
# Every table is first checked to be byte for byte the old build's.
#
#   bench/format_speed.sh            from anywhere in a clone
#
# Environment: BENCH_BUILD_DIR (default <clone>/build-bench), BENCH_RUNS (rounds, default
# 11, at least 3), BENCH_OLD_REV (the revision to compare with), BENCH_CPU (the CPU to run
# on, default 0: pick an idle one), TMPDIR (about 600 MB).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${BENCH_BUILD_DIR:-$root/build-bench}
runs=${BENCH_RUNS:-11}
if [ "$runs" -lt 3 ]; then runs=3; fi
old_rev=${BENCH_OLD_REV:-}
if [ -z "$old_rev" ]; then
    first=$(git -C "$root" log --format=%H -S'FORMAT_PATH_AVX512' -- formatter/format.h | tail -n 1)
    old_rev="$first^"
fi
old_rev=$(git -C "$root" rev-parse --short "$old_rev")

work=$(mktemp -d "${TMPDIR:-/tmp}/partial2txt-format.XXXXXX")
trap 'rm -rf "$work"' EXIT

generator=()
command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)
configure() {  # SOURCE BUILD
    cmake -S "$1" -B "$2" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release \
          -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" -DCMAKE_Fortran_FLAGS_RELEASE="-O2" \
          -DPARTIAL2TXT_BUILD_BENCH=ON -DPARTIAL2TXT_BUILD_TESTS=OFF >/dev/null
}
configure "$root" "$build"
cmake --build "$build" -j 6 --target partial2txt run_child bench_write_partial verify_format >/dev/null
mkdir -p "$work/old-src"
git -C "$root" archive "$old_rev" | tar -x -C "$work/old-src"
configure "$work/old-src" "$work/old-build"
cmake --build "$work/old-build" -j 6 --target partial2txt >/dev/null

new="$build/partial2txt"
old="$work/old-build/partial2txt"
timer="$build/run_child"
cpu=${BENCH_CPU:-0}
taskset -c "$cpu" true 2>/dev/null || cpu=""

# The paths this processor has, each checked against snprintf on the sample first.
paths=()
for path in portable ssse3 avx2 avx512; do
    if "$build/formatter/verify_format" --sample --path "$path" >"$work/verify.txt" 2>&1; then
        paths+=("$path")
    elif grep -q 'lacks' "$work/verify.txt"; then
        echo "path $path: skipped, this processor lacks it"
    else
        cat "$work/verify.txt" >&2
        exit 1
    fi
done
# An old build that has the column paths too runs each of them beside the new one's.
configs=(old "${paths[@]}")
if git -C "$root" show "$old_rev:formatter/format.h" 2>/dev/null | grep -q FORMAT_PATH_AVX512; then
    configs=()
    for path in "${paths[@]}"; do configs+=("old-$path" "$path"); done
fi

run_one() {  # CONFIG INPUT
    local bin=$new path=$1
    if [ "$1" = old ]; then bin=$old; path=; fi
    if [ "${1#old-}" != "$1" ]; then bin=$old; path=${1#old-}; fi
    ${cpu:+taskset -c "$cpu"} env PARTIAL2TXT_PIPELINE=0 MYSTDS_FORMAT_PATH="$path" \
        "$timer" "$bin" -s -partial="$2" -out=/dev/null | cut -d' ' -f1 >>"$work/t_$1"
}
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

echo "formatter speed: one thread on CPU ${cpu:-any}, table to /dev/null; $old_rev (old) against this tree; $runs interleaved rounds; medians; load average $(cut -d' ' -f1-3 /proc/loadavg)"
for shape in "25 28000 40" "25 28000 10" "300 1000 100"; do
    read -r nblocks npts nlayers <<<"$shape"
    in="$work/input.dat"
    "$build/bench_write_partial" "$in" gen "$nblocks" "$npts" "$nlayers"
    "$old" -s -partial="$in" -out="$work/reference.txt"
    for path in "${paths[@]}"; do
        MYSTDS_FORMAT_PATH=$path "$new" -s -partial="$in" -out="$work/table.txt"
        cmp -s "$work/table.txt" "$work/reference.txt" ||
            { echo "the table of path $path differs from the old build's" >&2; exit 1; }
    done
    bytes=$(stat -c %s "$work/reference.txt")
    values=$((nblocks * npts * (nlayers + 3)))
    rm -f "$work"/t_* "$work/table.txt"
    for ((i = 0; i < runs; ++i)); do
        for config in "${configs[@]}"; do
            run_one "$config" "$in"
        done
    done
    echo
    printf '%d blocks x %d points x %d layers: table %.1f MB, %d values\n' "$nblocks" "$npts" "$nlayers" \
        "$(awk -v b="$bytes" 'BEGIN { print b / 1e6 }')" "$values"
    printf '%-16s %8s %15s %8s %12s %8s\n' "" "ms" "range ms" "GB/s" "M values/s" "x old"
    for config in "${configs[@]}"; do
        t=$(median <"$work/t_$config")
        range=$(sort -g "$work/t_$config" | awk 'NR == 1 { lo = $1 } { hi = $1 } END { printf "%.1f-%.1f", lo * 1000, hi * 1000 }')
        if [ "${config#old}" != "$config" ]; then
            t_old=$t
            label=$config
        else
            [ -f "$work/t_old-$config" ] || t_old=$(median <"$work/t_old")
            label="new, $config"
        fi
        awk -v l="$label" -v t="$t" -v r="$range" -v o="$t_old" -v b="$bytes" -v n="$values" \
            'BEGIN { printf "%-16s %8.1f %15s %8.2f %12.1f %8.2f\n", l, t * 1000, r, b / t / 1e9, n / t / 1e6, o / t }'
    done
    rm -f "$in" "$work/reference.txt"
done
