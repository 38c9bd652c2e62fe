#!/usr/bin/env bash
# Times partial2txt against the floor of writing its table (`cat` of the same
# table onto an existing copy of it) and against the plain fprintf conversion
# (bench/baseline_partial2txt.cpp), with its pipeline on (as it chooses by
# itself) and off (PARTIAL2TXT_PIPELINE=0), onto an existing table and onto a
# new file, on three generated inputs.  Every table is first checked to be
# byte for byte the baseline's.  The runs of one input are interleaved, round
# after round, so that a change of load on this shared machine hits all alike;
# each figure is the median of its runs, the peak resident memory the largest.
#
#   bench/run_bench.sh            from anywhere in a clone
#
# Environment: BENCH_BUILD_DIR (default <clone>/build-bench), BENCH_RUNS
# (rounds, default 11, at least 5), BENCH_INPUTS (default "13MB 20MB 126MB"),
# TMPDIR (inputs and tables, about 2 GB, removed at the end).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${BENCH_BUILD_DIR:-$root/build-bench}
runs=${BENCH_RUNS:-11}
if [ "$runs" -lt 5 ]; then runs=5; fi
inputs=${BENCH_INPUTS:-13MB 20MB 126MB}

generator=()
command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)
cmake -S "$root" -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" -DCMAKE_Fortran_FLAGS_RELEASE="-O2" \
      -DPARTIAL2TXT_BUILD_BENCH=ON -DPARTIAL2TXT_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j 8 --target partial2txt baseline_partial2txt run_child bench_write_partial verify_format format_margin \
      >/dev/null

work=$(mktemp -d "${TMPDIR:-/tmp}/partial2txt-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

p2t="$build/partial2txt"
baseline="$build/baseline_partial2txt"
timer="$build/run_child"

# Blocks, points per block, layers of each input; blocks alternate dr/dh and dr/db.
declare -A shape=([13MB]="30 1000 100" [20MB]="4 28000 40" [126MB]="300 1000 100")

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
largest() { sort -g | tail -n 1; }
load() { cut -d' ' -f1-3 /proc/loadavg; }

# Threads partial2txt starts on INPUT (a writer and the formatting threads), counted
# by strace in one untimed run; "?" without strace.
threads_started() {  # INPUT PIPELINE_SETTING
    if ! command -v strace >/dev/null 2>&1; then
        echo "?"
        return
    fi
    PARTIAL2TXT_PIPELINE=$2 strace -f -qq -e trace=clone,clone3 -o "$work/strace.txt" \
        "$p2t" -s -partial="$1" -out="$work/threads.txt"
    rm -f "$work/threads.txt"
    grep -E 'clone' "$work/strace.txt" | grep -cE '= [0-9]+$' || true
}

# One timed run of a configuration, appending "SECONDS MAXRSS_KIB" to its record.
#   floor              cat of the reference table onto an existing copy of it
#   on_old / on_new    partial2txt, pipeline as it chooses, onto an existing table / a new file
#   off_old / off_new  the same with PARTIAL2TXT_PIPELINE=0
#   base_old           the fprintf baseline onto an existing table
run_one() {  # CONFIG INPUT
    local config=$1 in=$2 out="$work/$1.txt"
    case $config in on_new | off_new) rm -f "$out" ;; esac
    # Each run starts with nothing left to write back, as a user re-running a conversion
    # finds an old table: otherwise emptying a table still being written back to disk waits
    # for the disk, and a run's cost depends on what ran just before it.
    sync
    case $config in
    floor) "$timer" -o "$out" cat "$work/reference.txt" ;;
    on_old | on_new) PARTIAL2TXT_PIPELINE= "$timer" "$p2t" -s -partial="$in" -out="$out" ;;
    off_old | off_new) PARTIAL2TXT_PIPELINE=0 "$timer" "$p2t" -s -partial="$in" -out="$out" ;;
    base_old) "$timer" "$baseline" "$in" "$out" ;;
    esac >>"$work/t_$config"
}

configs=(floor on_old on_new off_old off_new base_old)
declare -A label=(
    [floor]="floor: cat onto existing table"
    [on_old]="partial2txt onto existing table"
    [on_new]="partial2txt onto new file"
    [off_old]="pipeline off, onto existing table"
    [off_new]="pipeline off, onto new file"
    [base_old]="fprintf baseline, onto existing"
)

echo "machine: $(nproc) cores; $runs interleaved rounds per input; medians; load average at start: $(load)"
for name in $inputs; do
    read -r nblocks npts nlayers <<<"${shape[$name]}"
    in="$work/$name.dat"
    "$build/bench_write_partial" "$in" gen "$nblocks" "$npts" "$nlayers"

    # The reference table, and every program's table checked against it.
    "$baseline" "$in" "$work/reference.txt"
    for config in on_new off_new; do
        run_one "$config" "$in" >/dev/null
        if ! cmp -s "$work/$config.txt" "$work/reference.txt"; then
            echo "$name: the table of ${label[$config]} differs from the baseline's" >&2
            exit 1
        fi
    done
    threads_on=$(threads_started "$in" "")
    threads_off=$(threads_started "$in" 0)

    for config in "${configs[@]}"; do
        rm -f "$work/t_$config"
        cp "$work/reference.txt" "$work/$config.txt"
    done
    load_before=$(load)
    for ((i = 0; i < runs; ++i)); do
        for config in "${configs[@]}"; do
            run_one "$config" "$in"
        done
    done
    load_after=$(load)
    for config in on_old on_new off_old off_new base_old; do
        cmp -s "$work/$config.txt" "$work/reference.txt" ||
            { echo "$name: the last table of ${label[$config]} differs" >&2; exit 1; }
    done

    declare -A ms rss
    for config in "${configs[@]}"; do
        ms[$config]=$(cut -d' ' -f1 "$work/t_$config" | median)
        rss[$config]=$(cut -d' ' -f2 "$work/t_$config" | largest)
    done
    echo
    printf 'input %s: %d blocks x %d points x %d layers, %.1f MB; table %.1f MB, identical for all\n' \
        "$name" "$nblocks" "$npts" "$nlayers" "$(stat -c %s "$in" | awk '{ print $1 / 1e6 }')" \
        "$(stat -c %s "$work/reference.txt" | awk '{ print $1 / 1e6 }')"
    echo "load average before: $load_before; after: $load_after"
    printf '%-36s %8s %8s %10s %13s %8s\n' "" "ms" "x floor" "x baseline" "peak RSS KiB" "threads"
    for config in "${configs[@]}"; do
        case $config in
        on_*) threads=$threads_on ;;
        off_*) threads=$threads_off ;;
        *) threads=- ;;
        esac
        awk -v l="${label[$config]}" -v t="${ms[$config]}" -v f="${ms[floor]}" -v b="${ms[base_old]}" \
            -v r="${rss[$config]}" -v n="$threads" \
            'BEGIN { printf "%-36s %8.1f %8.2f %10.4f %13d %8s\n", l, t * 1000, t / f, t / b, r, n }'
    done
    awk -v on="${ms[on_old]}" -v off="${ms[off_old]}" -v f="${ms[floor]}" -v b="${ms[base_old]}" 'BEGIN {
        printf "goals onto an existing table: pipeline %.2f x floor (<= 1.25: %s), 1/%.1f of the baseline (< 1/15: %s); pipeline off %.2f x floor (<= 2.2: %s)\n",
            on / f, (on / f <= 1.25) ? "yes" : "NO", b / on, (b / on > 15) ? "yes" : "NO",
            off / f, (off / f <= 2.2) ? "yes" : "NO"
    }'
    rm -f "$work"/*.txt "$work"/t_* "$in"
done
echo
echo "threads: those partial2txt started beside the reading thread (one writer and the formatting threads), counted by strace"

# The formatter's single-thread speed: an older build against this one on each column path.
echo
BENCH_BUILD_DIR="$build" BENCH_RUNS="$runs" "$root/bench/format_speed.sh"

# The converter on one CPU, two, four and all of them, each against the floor under the same mask.
echo
BENCH_BUILD_DIR="$build" BENCH_RUNS="$runs" "$root/bench/cpu_masks.sh"
