#!/usr/bin/env bash
# The converter on the CPUs a machine gives it: for each CPU mask (taskset -c 0, 0,1, 0-5
# and all the CPUs this process may use; a mask with CPUs it may not use is skipped, and
# said so) and each sink (onto an existing table; into /dev/null), partial2txt interleaved
# with the floor under the same mask (cat of the same table onto an existing copy of it, or
# into /dev/null), then the same with each count of threads beside the reading thread
# (PARTIAL2TXT_THREADS) to show where more stop helping.  Medians and ranges in ms, the
# ratio to the floor, the threads the converter started (counted by strace), and the peak
# resident memory, on the 25-block file (25 x 28,000 x 40, 126 MB).  Then the 1 GB input
# onto an existing table, each round's time over the floor's of the same round (paired
# ratios), with the threads as it chooses and with one; then the peak memory on inputs of
# 20 MB, 126 MB and 1 GB, onto an existing table and into /dev/null.  With BENCH_OLD_P2T
# (an older build's partial2txt) that build runs beside this one in every comparison.
#
#   bench/cpu_masks.sh            from anywhere in a clone
#
# Environment: BENCH_BUILD_DIR (default <clone>/build-bench), BENCH_RUNS (rounds, default 11,
# at least 3), BENCH_MASKS (default "0 0,1 0-5 all"), BENCH_SINKS (default "file null"),
# BENCH_SWEEP (0 skips the thread-count sweep), BENCH_BIG_RUNS (rounds of the 1 GB input,
# default 9, 0 skips them), BENCH_MEMORY (0 skips the memory runs), BENCH_OLD_P2T, TMPDIR
# (about 8 GB, removed at the end).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${BENCH_BUILD_DIR:-$root/build-bench}
runs=${BENCH_RUNS:-11}
if [ "$runs" -lt 3 ]; then runs=3; fi
masks=${BENCH_MASKS:-0 0,1 0-5 all}
sinks=${BENCH_SINKS:-file null}
big_runs=${BENCH_BIG_RUNS:-9}
old=${BENCH_OLD_P2T:-}

generator=()
command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)
cmake -S "$root" -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" -DCMAKE_Fortran_FLAGS_RELEASE="-O2" \
      -DPARTIAL2TXT_BUILD_BENCH=ON -DPARTIAL2TXT_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j 8 --target partial2txt run_child bench_write_partial >/dev/null

work=$(mktemp -d "${TMPDIR:-/tmp}/partial2txt-masks.XXXXXX")
trap 'rm -rf "$work"' EXIT
p2t="$build/partial2txt"
timer="$build/run_child"

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
smallest() { sort -g | head -n 1; }
largest() { sort -g | tail -n 1; }

# The CPUs this process may use, as a taskset list.
allowed=$(taskset -pc $$ | sed 's/.*: //')
in_allowed() {  # LIST: true when every CPU of LIST is allowed
    local cpu
    for cpu in $(expand "$1"); do
        grep -qx "$cpu" <<<"$(expand "$allowed")" || return 1
    done
}
expand() {  # LIST -> one CPU a line
    tr ',' '\n' <<<"$1" | awk -F- '{ if (NF == 2) for (c = $1; c <= $2; c++) print c; else print $1 }'
}
count() { expand "$1" | wc -l; }

# Where a sink's runs write: the existing table, or /dev/null.
sink_path() {  # SINK
    if [ "$1" = null ]; then echo /dev/null; else echo "$work/table.txt"; fi
}

# Threads partial2txt (or PROGRAM) starts beside the reading thread, in three untimed runs
# under the mask onto the sink (a copy of the table, or /dev/null): the fewest and the most.
# They are counted by perf's clone tracepoints, which do not stop the process: under strace
# the writer is slowed, and a run that starts threads as the sink takes them starts fewer.
# Without perf (or the tracepoints), strace counts, and the count says so with "(strace)".
threads_started() {  # MASK IN SINK [THREADS [PROGRAM]]
    local out=/dev/null counts="" n i how=perf
    if ! perf stat -x, -e syscalls:sys_enter_clone3 true >/dev/null 2>&1; then how=strace; fi
    if [ $how = strace ] && ! command -v strace >/dev/null 2>&1; then
        echo "?"
        return
    fi
    for i in 1 2 3; do
        if [ "$3" != null ]; then
            out=$work/threads.txt
            cp "$work/reference.txt" "$out"
        fi
        if [ $how = perf ]; then
            n=$(PARTIAL2TXT_THREADS=${4:-} taskset -c "$1" perf stat -x, -o "$work/perf.txt" \
                -e syscalls:sys_enter_clone3,syscalls:sys_enter_clone "${5:-$p2t}" -s -partial="$2" -out="$out" &&
                awk -F, '/sys_enter_clone/ { n += $1 } END { print n }' "$work/perf.txt")
        else
            PARTIAL2TXT_THREADS=${4:-} taskset -c "$1" strace -f -qq -e trace=clone,clone3 \
                -o "$work/strace.txt" "${5:-$p2t}" -s -partial="$2" -out="$out"
            n=$(grep -E 'clone' "$work/strace.txt" | grep -cE '= [0-9]+$' || true)
        fi
        counts+="$n"$'\n'
    done
    counts=${counts%$'\n'}
    rm -f "$work/threads.txt"
    local lo hi
    lo=$(smallest <<<"$counts")
    hi=$(largest <<<"$counts")
    if [ "$lo" = "$hi" ]; then n=$lo; else n="$lo-$hi"; fi
    if [ $how = strace ]; then echo "$n(strace)"; else echo "$n"; fi
}

# One timed run onto the existing table, appending "SECONDS MAXRSS_KIB" to the record of its
# configuration.  Every run, the floor's too, writes the same file: with a file of its own
# for each configuration, one was measured a quarter slower than the same configuration on
# another file (the file system lays each out, and writes it back, in its own way).
run_one() {  # MASK CONFIG IN SINK [REFERENCE]  (CONFIG: floor, auto, old, or tN for PARTIAL2TXT_THREADS=N)
    local mask=$1 config=$2 in=$3 out
    out=$(sink_path "$4")
    sync
    case $config in
    floor) taskset -c "$mask" "$timer" -o "$out" cat "${5:-$work/reference.txt}" ;;
    auto) PARTIAL2TXT_THREADS= taskset -c "$mask" "$timer" "$p2t" -s -partial="$in" -out="$out" ;;
    old) PARTIAL2TXT_THREADS= taskset -c "$mask" "$timer" "$old" -s -partial="$in" -out="$out" ;;
    t*) PARTIAL2TXT_THREADS=${config#t} taskset -c "$mask" "$timer" "$p2t" -s -partial="$in" -out="$out" ;;
    esac >>"$work/t_$mask_name.$config"
}

report() {  # LABEL CONFIG THREADS
    local f="$work/t_$mask_name.$2" floor="$work/t_$mask_name.floor"
    awk -v l="$1" -v t="$(cut -d' ' -f1 "$f" | median)" -v lo="$(cut -d' ' -f1 "$f" | smallest)" \
        -v hi="$(cut -d' ' -f1 "$f" | largest)" -v fl="$(cut -d' ' -f1 "$floor" | median)" \
        -v fr="$(cut -d' ' -f1 "$floor" | smallest)" -v fh="$(cut -d' ' -f1 "$floor" | largest)" \
        -v r="$(cut -d' ' -f2 "$f" | largest)" -v n="$3" 'BEGIN {
        printf "  %-34s %7.1f (%6.1f-%6.1f) %7.1f (%6.1f-%6.1f) %6.2f %8s %9d\n",
            l, t * 1000, lo * 1000, hi * 1000, fl * 1000, fr * 1000, fh * 1000, t / fl, n, r }'
}

in="$work/25blocks.dat"
"$build/bench_write_partial" "$in" gen 25 28000 40
PARTIAL2TXT_THREADS=0 "$p2t" -s -partial="$in" -out="$work/reference.txt"
printf 'input: 25 blocks x 28000 points x 40 layers, %.1f MB; table %.1f MB; %d rounds, interleaved with the floor\n' \
    "$(stat -c %s "$in" | awk '{ print $1 / 1e6 }')" "$(stat -c %s "$work/reference.txt" | awk '{ print $1 / 1e6 }')" "$runs"
echo "CPUs this process may use: $allowed; load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '  %-34s %23s %23s %6s %8s %9s\n' "" "ms (range)" "floor ms (range)" "ratio" "threads" "RSS KiB"

for mask in $masks; do
    [ "$mask" = all ] && mask=$allowed
    if ! in_allowed "$mask"; then
        echo "mask $mask: skipped, this process may not use all of its CPUs"
        continue
    fi
    ncpus=$(count "$mask")
    for sink in $sinks; do
        mask_name=${mask//,/_}.$sink
        configs=(floor auto)
        [ -z "$old" ] || configs+=(old)
        if [ "${BENCH_SWEEP:-1}" != 0 ]; then
            for ((n = 0; n <= (ncpus < 8 ? ncpus : 8); ++n)); do configs+=("t$n"); done
        fi
        for config in "${configs[@]}"; do rm -f "$work/t_$mask_name.$config"; done
        cp "$work/reference.txt" "$work/table.txt"
        # Each round starts one configuration further on, so that none always takes the
        # place after the floor's, or the first; the last round checks each configuration's
        # table where it can be read.
        for ((i = 0; i < runs; ++i)); do
            for ((j = 0; j < ${#configs[@]}; ++j)); do
                config=${configs[(i + j) % ${#configs[@]}]}
                run_one "$mask" "$config" "$in" "$sink"
                [ "$i" -lt $((runs - 1)) ] || [ "$config" = floor ] || [ "$sink" = null ] ||
                    cmp -s "$work/table.txt" "$work/reference.txt" ||
                    { echo "mask $mask: the table of $config differs" >&2; exit 1; }
            done
        done
        if [ "$sink" = null ]; then what="into /dev/null, floor cat > /dev/null"; else what="onto an existing table"; fi
        echo "mask $mask ($ncpus CPUs), $what; load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
        report "partial2txt, threads as it chooses" auto "$(threads_started "$mask" "$in" "$sink")"
        [ -z "$old" ] || report "older build, threads as it chooses" old \
                                "$(threads_started "$mask" "$in" "$sink" "" "$old")"
        for config in "${configs[@]}"; do
            case $config in t*) report "PARTIAL2TXT_THREADS=${config#t}" "$config" \
                                       "$(threads_started "$mask" "$in" "$sink" "${config#t}")" ;; esac
        done
        rm -f "$work"/t_"$mask_name".* "$work/table.txt"
    done
done
echo "threads: those partial2txt started beside the reading thread (one writer and the formatting threads)"

# The 1 GB input onto an existing table of its own on all the CPUs allowed: each round's
# time over the floor's of the same round, so that the disk's changes from round to round,
# which move both alike, drop out of the ratio.
if [ "$big_runs" -gt 0 ]; then
    echo
    big=$work/1GB.dat
    "$build/bench_write_partial" "$big" gen 200 28000 40
    PARTIAL2TXT_THREADS=0 "$p2t" -s -partial="$big" -out="$work/big_reference.txt"
    cp "$work/big_reference.txt" "$work/table.txt"
    mask=$allowed
    mask_name=big
    configs=(floor auto t1)
    [ -z "$old" ] || configs+=(old)
    for config in "${configs[@]}"; do rm -f "$work/t_big.$config"; done
    echo "input: 200 blocks x 28000 points x 40 layers, $(stat -c %s "$big" | awk '{ printf "%.1f", $1 / 1e6 }') MB onto an existing table of $(stat -c %s "$work/big_reference.txt" | awk '{ printf "%.1f", $1 / 1e6 }') MB; $big_runs rounds; load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
    for ((i = 0; i < big_runs; ++i)); do
        for ((j = 0; j < ${#configs[@]}; ++j)); do
            run_one "$mask" "${configs[(i + j) % ${#configs[@]}]}" "$big" file "$work/big_reference.txt"
        done
    done
    cmp -s "$work/table.txt" "$work/big_reference.txt" || { echo "1 GB: a table differs" >&2; exit 1; }
    echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
    printf '  %-34s %23s %23s %6s %19s\n' "" "ms (range)" "floor ms (range)" "ratio" "paired ratio (range)"
    for config in "${configs[@]}"; do
        [ "$config" = floor ] && continue
        case $config in
        auto) label="partial2txt, threads as it chooses" ;;
        old) label="older build, threads as it chooses" ;;
        t1) label="PARTIAL2TXT_THREADS=1" ;;
        esac
        paste -d' ' <(cut -d' ' -f1 "$work/t_big.$config") <(cut -d' ' -f1 "$work/t_big.floor") |
            awk '{ print $1 / $2 }' >"$work/paired"
        awk -v l="$label" -v t="$(cut -d' ' -f1 "$work/t_big.$config" | median)" \
            -v lo="$(cut -d' ' -f1 "$work/t_big.$config" | smallest)" -v hi="$(cut -d' ' -f1 "$work/t_big.$config" | largest)" \
            -v fl="$(cut -d' ' -f1 "$work/t_big.floor" | median)" -v fr="$(cut -d' ' -f1 "$work/t_big.floor" | smallest)" \
            -v fh="$(cut -d' ' -f1 "$work/t_big.floor" | largest)" -v p="$(median <"$work/paired")" \
            -v pl="$(smallest <"$work/paired")" -v ph="$(largest <"$work/paired")" 'BEGIN {
            printf "  %-34s %7.1f (%6.1f-%6.1f) %7.1f (%6.1f-%6.1f) %6.2f %6.2f (%4.2f-%4.2f)\n",
                l, t * 1000, lo * 1000, hi * 1000, fl * 1000, fr * 1000, fh * 1000, t / fl, p, pl, ph }'
    done
    rm -f "$big" "$work/big_reference.txt" "$work/table.txt" "$work"/t_big.*
fi

if [ "${BENCH_MEMORY:-1}" != 0 ]; then
    echo
    echo "peak resident memory onto an existing table and into /dev/null, all the CPUs allowed (one run each):"
    declare -A shape=([20MB]="4 28000 40" [126MB]="25 28000 40" [1GB]="200 28000 40")
    for name in 20MB 126MB 1GB; do
        read -r nb np nl <<<"${shape[$name]}"
        "$build/bench_write_partial" "$work/m.dat" gen "$nb" "$np" "$nl"
        for out in "$work/m.txt" /dev/null; do
            [ "$out" = /dev/null ] || echo x >"$out"
            read -r secs kib < <("$timer" "$p2t" -s -partial="$work/m.dat" -out="$out")
            printf '  %-6s %5d blocks x %d x %d, %-14s %8.1f ms, peak RSS %d KiB (%.1f MiB), threads %s\n' \
                "$name" "$nb" "$np" "$nl" "$([ "$out" = /dev/null ] && echo "/dev/null:" || echo "existing table:")" \
                "$(awk -v s="$secs" 'BEGIN { print s * 1000 }')" "$kib" "$(awk -v k="$kib" 'BEGIN { print k / 1024 }')" \
                "$([ "$out" = /dev/null ] && threads_started "$allowed" "$work/m.dat" null || echo -)"
        done
        rm -f "$work/m.dat" "$work/m.txt"
    done
fi
