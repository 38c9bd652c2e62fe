#!/usr/bin/env bash
# Times the Python module's partial2txt.read(path) against numpy.fromfile(path,
# dtype=numpy.uint8) -- the floor: just the bytes into memory -- on two files of
# 126 MB (300 blocks of 1000 points and 100 layers, 0.4 MB arrays; 25 blocks of
# 28,000 points and 40 layers, 4.8 MB arrays), the page cache warm, each with
# NumPy's huge pages asked for and not (NUMPY_MADVISE_HUGEPAGE=1 and =0): a fresh
# process's call, the best of several rounds on each side; warm, in one process,
# 11 rounds alternating, with read(open(path, "rb")), read(mmap) (the mapping made
# outside the timing) and blocks() streamed beside read(path); four threads reading
# four files at once against four threads of fromfile; the page faults of a call
# beside each time (bench/bench_python.py prints these).  Then the converter and
# read(gzip.open(path.gz)) against gzip's own read plus read(path), in a warm
# process, and the peak resident memory one read adds to a fresh interpreter.
#
#   bench/bench_python.sh          from anywhere in a clone
#
# Environment: BENCH_BUILD_DIR (default <clone>/build-bench, shared with
# bench/run_bench.sh), BENCH_RUNS (rounds of the fresh processes and the threads,
# default 7, at least 5), TMPDIR (the inputs, three copies of each and a table,
# about 1.1 GB, removed at the end).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${BENCH_BUILD_DIR:-$root/build-bench}
runs=${BENCH_RUNS:-7}
if [ "$runs" -lt 5 ]; then runs=5; fi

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
cmake --build "$build" -j 6 --target partial2txt bench_write_partial partial2txt_python >/dev/null

for shape in "300 1000 100" "25 28000 40"; do
set -- $shape
input="$work/large-$1.dat"
"$build/bench_write_partial" "$input" gen "$1" "$2" "$3"
gzip -1 -c "$input" >"$input.gz"

for copy in 1 2 3; do cp "$input" "$input.$copy"; done
cat "$input" "$input".? >/dev/null
for hugepages in 1 0; do
    NUMPY_MADVISE_HUGEPAGE=$hugepages PYTHONPATH="$build/python" "$python" \
        "$root/bench/bench_python.py" "$input" "$input".1 "$input".2 "$input".3 "$runs"
    echo
done

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
PYTHONPATH="$build/python" "$python" - "$input" "$build/partial2txt" "$work/table.txt" "$runs" "$1" "$2" "$3" <<'EOF'
import gzip, os, statistics, subprocess, sys, time
import partial2txt

path, converter, table, runs = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
nblocks, npoints, nlayers = map(int, sys.argv[5:8])

def module():
    return partial2txt.read(path)

def convert():
    subprocess.run([converter, "-s", f"-partial={path}", f"-out={table}"], check=True)

def gzipped():
    return partial2txt.read(gzip.open(path + ".gz"))

def gunzip_only():
    return gzip.open(path + ".gz").read()

def timed(f):
    start = time.perf_counter()
    result = f()
    return time.perf_counter() - start, result

# One warm-up run of each.
blocks = module()
assert len(blocks) == nblocks and blocks[0].derivatives.shape == (npoints, nlayers)
assert gzipped() == blocks
del blocks
convert()
gunzip_only()

# Runs alternate, so that a change of load falls on all alike.
kinds = (("module", module), ("converter", convert), ("gzip", gzipped), ("gunzip", gunzip_only))
times = {name: [] for name, _ in kinds}
for _ in range(runs):
    for name, f in kinds:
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

size = os.path.getsize(path)
m = {name: statistics.median(t) for name, t in times.items()}
print(f"input: {size / 1e6:.1f} MB; median of {runs} runs, page cache warm, NumPy's default")
print(f"read(path): {m['module']:.3f} s; partial2txt converter: {m['converter']:.3f} s "
      f"({size / 1e6 / m['converter']:.1f} MB/s)")
print(f"read(gzip.open(path.gz)): {m['gzip']:.3f} s; gzip.open(path.gz).read() + read(path): "
      f"{m['gunzip'] + m['module']:.3f} s; ratio {m['gzip'] / (m['gunzip'] + m['module']):.2f}")
print(f"peak RSS added by one read in a fresh interpreter: read(path) "
      f"{peak_rss(f'partial2txt.read({path!r})') / 1024:.1f} MiB, numpy.fromfile "
      f"{peak_rss(f'numpy.fromfile({path!r}, dtype=numpy.uint8)') / 1024:.1f} MiB")
EOF
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
rm -f "$input" "$input".? "$input.gz"
done
