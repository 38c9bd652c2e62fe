#!/usr/bin/env bash
# Times the Python module's partial2txt.read(path) against numpy.fromfile(path,
# dtype=numpy.uint8) -- the floor: just the bytes into memory -- and against the
# converter writing its table, on the benchmark's 126 MB file (300 blocks of
# 1000 points and 100 layers), with the page cache warm.  Prints the median of
# several runs of each, their ratio, and the peak resident memory of a fresh
# interpreter doing each read.
#
#   bench/bench_python.sh          from anywhere in a clone
#
# Environment: BENCH_BUILD_DIR (default <clone>/build-bench, shared with
# bench/run_bench.sh), BENCH_RUNS (timed runs of each, default 7, at least 3),
# TMPDIR (the input and a table, about 600 MB, removed at the end).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${BENCH_BUILD_DIR:-$root/build-bench}
runs=${BENCH_RUNS:-7}
if [ "$runs" -lt 3 ]; then runs=3; fi

work=$(mktemp -d "${TMPDIR:-/tmp}/partial2txt-bench-python.XXXXXX")
trap 'rm -rf "$work"' EXIT

generator=()
command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)
cmake -S "$root" -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" -DCMAKE_Fortran_FLAGS_RELEASE="-O2" \
      -DPARTIAL2TXT_BUILD_BENCH=ON -DPARTIAL2TXT_BUILD_TESTS=OFF >"$work/configure.log" 2>&1 || {
    cat "$work/configure.log" >&2
    exit 1
}
python=$(sed -n 's/^Python3_EXECUTABLE:[A-Z]*=//p' "$build/CMakeCache.txt")
if ! grep -q "Python module: built for" "$work/configure.log"; then
    grep "Python module:" "$work/configure.log" >&2 || echo "the Python module is not configured" >&2
    exit 1
fi
cmake --build "$build" -j 8 --target partial2txt bench_write_partial partial2txt_python >/dev/null

input="$work/large.dat"
"$build/bench_write_partial" "$input" gen 300 1000 100

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
PYTHONPATH="$build/python" "$python" - "$input" "$build/partial2txt" "$work/table.txt" "$runs" <<'EOF'
import os, statistics, subprocess, sys, time
import numpy
import partial2txt

path, converter, table, runs = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])

def module():
    return partial2txt.read(path)

def fromfile():
    return numpy.fromfile(path, dtype=numpy.uint8)

def convert():
    subprocess.run([converter, "-s", f"-partial={path}", f"-out={table}"], check=True)

def timed(f):
    start = time.perf_counter()
    result = f()
    return time.perf_counter() - start, result

# One warm-up run of each brings the file into the page cache.
blocks = module()
assert len(blocks) == 300 and blocks[0].derivatives.shape == (1000, 100)
del blocks
fromfile()
convert()

# Runs alternate, so that a change of load falls on all three alike.
times = {"module": [], "fromfile": [], "converter": []}
for _ in range(runs):
    for name, f in (("module", module), ("fromfile", fromfile), ("converter", convert)):
        seconds, result = timed(f)
        del result
        times[name].append(seconds)

# VmHWM, not ru_maxrss: a child's ru_maxrss starts at its parent's, this one's, at fork.
PEAK = ("print([int(l.split()[1]) for l in open('/proc/self/status')"
        " if l.startswith('VmHWM:')][0])")

def peak_rss(expression):
    """KiB of peak resident memory that evaluating expression adds in a fresh interpreter."""
    run = lambda c: int(subprocess.run([sys.executable, "-c", c], capture_output=True,
                                       text=True, check=True).stdout)
    setup = "import numpy, partial2txt\n"
    return run(setup + f"x = {expression}\n" + PEAK) - run(setup + PEAK)

def fresh_seconds(expression):
    """Seconds of one evaluation in a fresh interpreter, whose memory is all new to it."""
    code = ("import time, numpy, partial2txt\n"
            f"start = time.perf_counter()\nx = {expression}\n"
            "print(time.perf_counter() - start)")
    return float(subprocess.run([sys.executable, "-c", code], capture_output=True,
                                text=True, check=True).stdout)

expressions = {"module": f"partial2txt.read({path!r})",
               "fromfile": f"numpy.fromfile({path!r}, dtype=numpy.uint8)"}
fresh = {name: [] for name in expressions}
for _ in range(runs):
    for name, expression in expressions.items():
        fresh[name].append(fresh_seconds(expression))

size = os.path.getsize(path)
median = {name: statistics.median(t) for name, t in times.items()}
print(f"input: {size / 1e6:.1f} MB, 300 blocks of 1000 points and 100 layers; "
      f"median of {runs} runs, page cache warm")
print(f"{'':28}{'seconds':>9}{'MB/s':>9}{'in a fresh process':>20}{'peak RSS added':>16}")
rss = {name: peak_rss(expression) for name, expression in expressions.items()}
labels = {"module": "partial2txt.read(path)", "fromfile": "numpy.fromfile(path, uint8)",
          "converter": "partial2txt converter"}
for name in ("module", "fromfile", "converter"):
    line = f"{labels[name]:28}{median[name]:>9.3f}{size / 1e6 / median[name]:>9.1f}"
    if name in expressions:
        line += f"{statistics.median(fresh[name]):>18.3f} s{rss[name] / 1024:>12.1f} MiB"
    print(line)
print(f"ratio module / numpy.fromfile: {median['module'] / median['fromfile']:.2f} "
      f"(in a fresh process: "
      f"{statistics.median(fresh['module']) / statistics.median(fresh['fromfile']):.2f})")
EOF
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
