#!/usr/bin/env bash
# Builds the fuzz targets with clang and runs each named target (default: all)
# for SECONDS, all of them at once, one process each (FUZZ_JOBS for the
# reader, default 1); no single allocation may exceed 64 MiB.  The committed
# seeds stay as they are: each run works on a copy in build-fuzz/work/<target>;
# crashes land in build-fuzz/artifacts/<target>/.
# Usage: fuzz/run.sh SECONDS [TARGET...]
# Targets: reader cmdline fortran strings split textfile sources
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:?usage: fuzz/run.sh SECONDS [TARGET...]}
shift
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(reader cmdline fortran strings split textfile sources)
build=build-fuzz

CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DPARTIAL2TXT_BUILD_FUZZ=ON -DPARTIAL2TXT_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j 4 --target "${targets[@]/#/fuzz_}"

pids=()
logs=()
for t in "${targets[@]}"; do
  work=$build/work/$t
  art=$build/artifacts/$t/
  mkdir -p "$work" "$art"
  cp -n fuzz/corpus/"$t"/* "$work"/ 2>/dev/null || true
  jobs=1
  [ "$t" = reader ] && jobs=${FUZZ_JOBS:-1}
  for j in $(seq 1 "$jobs"); do
    log=$build/fuzz-$t-$j.log
    logs+=("$log")
    ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
      "$build/fuzz/fuzz_$t" "$work" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
        -malloc_limit_mb=64 -max_len=8192 -print_final_stats=1 -artifact_prefix="$art" -seed="$j" >"$log" 2>&1 &
    pids+=($!)
  done
done
status=0
for pid in "${pids[@]}"; do
  wait "$pid" || status=1
done
# The figures of each run: its last status line, executions, and any report.
for log in "${logs[@]}"; do
  echo "== $log"
  grep -E '^#[0-9]+' "$log" | tail -n 1 || true
  grep -E 'stat::number_of_executed_units|ERROR:|SUMMARY:' "$log" || true
done
exit $status
