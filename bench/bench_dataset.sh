#!/usr/bin/env bash
# partial2txt.to_dataset and many files with Dask; figures for the guide, not a test.
#
#   bench/bench_dataset.sh [one|many|all]     from anywhere in a clone (default: all)
#
# one:  to_dataset(path) against read(path) on the 126 MB file of 25 blocks of 28,000
#       points and 40 layers (median of several runs, page cache warm), the peak
#       resident memory each adds in a fresh interpreter, and how padding grows memory
#       for a file of blocks of different sizes (24 blocks of 1,000 points and one of
#       28,000).
# many: 1,000 files of 3 blocks of 2,000 points and 40 layers (about 1 MB each),
#       reduced per station (rms residual, largest |derivative| per layer), one after
#       another in this process and as one task per file on a dask.distributed
#       LocalCluster of 1, 2, 4 and all workers: seconds, speed-up, peak memory per
#       worker.
#
# Environment: BENCH_BUILD_DIR (default <clone>/build-bench, shared with the other
# benchmarks), BENCH_RUNS (timed runs, default 5), TMPDIR (about 1.3 GB of inputs,
# removed at the end).  Needs xarray, dask and distributed for /usr/bin/python3.
set -euo pipefail

what=${1:-all}
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${BENCH_BUILD_DIR:-$root/build-bench}
runs=${BENCH_RUNS:-5}

work=$(mktemp -d "${TMPDIR:-/tmp}/partial2txt-bench-dataset.XXXXXX")
trap 'rm -rf "$work"' EXIT

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
      -DPARTIAL2TXT_BUILD_BENCH=ON -DPARTIAL2TXT_BUILD_TESTS=OFF >"$work/configure.log" 2>&1 || {
    cat "$work/configure.log" >&2
    exit 1
}
python=$(sed -n 's/^Python3_EXECUTABLE:[A-Z]*=//p' "$build/CMakeCache.txt")
cmake --build "$build" -j 6 --target bench_write_partial partial2txt_python >/dev/null
export PYTHONPATH="$build/python"
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg); $(nproc) CPUs"

if [ "$what" = one ] || [ "$what" = all ]; then
"$build/bench_write_partial" "$work/large.18" gen 25 28000 40
"$build/bench_write_partial" "$work/small.18" gen 24 1000 40
"$build/bench_write_partial" "$work/one.18" gen 1 28000 40
cat "$work/small.18" "$work/one.18" >"$work/mixed.18"
rm "$work/small.18" "$work/one.18"
"$python" - "$work/large.18" "$work/mixed.18" "$runs" <<'EOF'
import os, statistics, subprocess, sys, time
import partial2txt

large, mixed, runs = sys.argv[1], sys.argv[2], int(sys.argv[3])

def timed(f):
    start = time.perf_counter()
    f()
    return time.perf_counter() - start

partial2txt.to_dataset(large)  # warm: page cache, imports
times = {"read": [], "to_dataset": []}
for _ in range(runs):
    times["read"].append(timed(lambda: partial2txt.read(large)))
    times["to_dataset"].append(timed(lambda: partial2txt.to_dataset(large)))
median = {k: statistics.median(v) for k, v in times.items()}

# VmHWM, not ru_maxrss: a child's ru_maxrss starts at its parent's at fork.
PEAK = "print([int(l.split()[1]) for l in open('/proc/self/status') if l.startswith('VmHWM:')][0])"

def peak_kib(expression):
    code = f"import numpy, xarray, partial2txt\nx = {expression}\n{PEAK}"
    return int(subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                              check=True).stdout)

base = peak_kib("None")
size = os.path.getsize(large)
print(f"input: {size / 1e6:.1f} MB, 25 blocks of 28000 points and 40 layers; "
      f"median of {runs} runs, page cache warm")
for name in ("read", "to_dataset"):
    print(f"  {name + '(path)':18}{median[name]:8.3f} s  (range {min(times[name]):.3f} to "
          f"{max(times[name]):.3f})")
paired = sorted(d / r for r, d in zip(times["read"], times["to_dataset"]))
print(f"  ratio to_dataset / read: {median['to_dataset'] / median['read']:.2f} (bound 1.5; "
      f"run by run {paired[0]:.2f} to {paired[-1]:.2f})")
added = {name: (peak_kib(f"partial2txt.{name}({large!r})") - base) * 1024
         for name in ("read", "to_dataset")}
for name, value in added.items():
    print(f"  peak RSS added by {name}: {value / 2**20:.1f} MiB ({value / size:.2f} x the file)")
print(f"  to_dataset beyond read: {(added['to_dataset'] - added['read']) / size:.2f} x the file "
      "(bound 1.3)")

ds = partial2txt.to_dataset(mixed)
own = sum(4 * b.obs.shape[0] * (b.layers + 3) for b in partial2txt.read(mixed))
arrays = sum(v.nbytes for v in ds.variables.values())
print(f"padding: {os.path.getsize(mixed) / 1e6:.1f} MB file of 24 blocks of 1000 points and "
      f"one of 28000 (40 layers): the blocks' arrays {own / 1e6:.1f} MB, the Dataset's "
      f"{arrays / 1e6:.1f} MB ({arrays / own:.1f} x)")
EOF
rm -f "$work/large.18" "$work/mixed.18"
fi

if [ "$what" = many ] || [ "$what" = all ]; then
mkdir "$work/many"
"$build/bench_write_partial" "$work/many/st0000.18" gen 3 2000 40
for i in $(seq 1 999); do cp "$work/many/st0000.18" "$work/many/st$(printf %04d "$i").18"; done
# In a file: the cluster's workers start it anew.
cat >"$work/many.py" <<'EOF'
import glob, os, resource, sys, time
import dask, distributed
import numpy as np
import xarray as xr
import partial2txt
from partial2txt._backend import Partial2txtBackendEntrypoint

def station_figures(path):
    """Per block of one file: its station, rms residual, largest |derivative| per layer."""
    ds = partial2txt.to_dataset(path)
    rms = np.sqrt((ds.res ** 2).mean("point"))
    largest = abs(ds.derivative).max("point")
    return ds.station.values, rms.values, largest.values

def peak_mib():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024

if __name__ == "__main__":
    paths = sorted(glob.glob(os.path.join(sys.argv[1], "*.18")))
    size = sum(os.path.getsize(p) for p in paths)
    print(f"{len(paths)} files, {size / 1e6:.0f} MB: 3 blocks of 2000 points and 40 layers each")
    start = time.perf_counter()
    one_by_one = [station_figures(p) for p in paths]
    sequential = time.perf_counter() - start
    print(f"  one by one in this process: {sequential:7.2f} s")
    for workers in sorted({1, 2, 4, os.cpu_count()}):
        with distributed.LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                                      dashboard_address=":0") as cluster, \
                distributed.Client(cluster) as client:
            client.run(lambda: None)
            start = time.perf_counter()
            figures = client.gather(client.map(station_figures, paths))
            seconds = time.perf_counter() - start
            peaks = client.run(peak_mib).values()
        same = all(np.array_equal(a[1], b[1]) and np.array_equal(a[2], b[2])
                   for a, b in zip(figures, one_by_one))
        print(f"  LocalCluster of {workers:2d} workers: {seconds:7.2f} s, speed-up "
              f"{sequential / seconds:5.2f}, peak RSS per worker {max(peaks):6.0f} MiB"
              f"{'' if same else '  (figures differ!)'}")
    # The same figures through xarray.open_mfdataset: every variable of every file a
    # Dask chunk, so the scheduler's work, not the reading, sets the pace.
    with distributed.LocalCluster(n_workers=os.cpu_count(), threads_per_worker=1,
                                  processes=True, dashboard_address=":0") as cluster, \
            distributed.Client(cluster) as client:
        start = time.perf_counter()
        ds = xr.open_mfdataset(paths, engine=Partial2txtBackendEntrypoint, combine="nested",
                               concat_dim="block", parallel=True)
        rms = np.sqrt((ds.res ** 2).mean("point"))
        largest = abs(ds.derivative).max("point")
        rms, largest = dask.compute(rms, largest)
        seconds = time.perf_counter() - start
        peaks = client.run(peak_mib).values()
    same = np.array_equal(largest.values, np.concatenate([f[2] for f in one_by_one]))
    print(f"  xarray.open_mfdataset(parallel=True) on {os.cpu_count()} workers: {seconds:7.2f} s, "
          f"speed-up {sequential / seconds:5.2f}, peak RSS per worker {max(peaks):6.0f} MiB"
          f"{'' if same else '  (figures differ!)'}")
EOF
"$python" "$work/many.py" "$work/many"
fi
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
