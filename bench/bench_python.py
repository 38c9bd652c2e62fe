"""The figures of bench/bench_python.sh for one input and one setting of NumPy's huge pages
(NUMPY_MADVISE_HUGEPAGE, read by NumPy at import): each way of reading the input against
numpy.fromfile(path, numpy.uint8), the bytes into memory and nothing more.

    bench_python.py PATH COPY1 COPY2 COPY3 ROUNDS

PATH and its three copies (the same bytes in other files, for the four threads) must be in
the page cache.  Prints, for each: the best and the median of the rounds with their range,
and the page faults of one call (minor and major, from resource.getrusage) beside them.
"""
import mmap
import os
import resource
import statistics
import subprocess
import sys
import threading
import time

import numpy
import partial2txt

path, copies, rounds = sys.argv[1], sys.argv[2:5], max(5, int(sys.argv[5]))
WARM_ROUNDS = 11


def faults():
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_minflt + r.ru_majflt


def timed(call):
    """Seconds and page faults of call(), and what it gave."""
    before = faults()
    start = time.perf_counter()
    result = call()
    seconds = time.perf_counter() - start
    return seconds, faults() - before, result


# ---- Fresh processes: the first read of a script ----------------------------------------

FRESH = r'''
import resource, sys, time
import numpy, partial2txt
def faults():
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_minflt + r.ru_majflt
path = sys.argv[1]
call = {"read": lambda: partial2txt.read(path),
        "fromfile": lambda: numpy.fromfile(path, numpy.uint8)}[sys.argv[2]]
before = faults()
start = time.perf_counter()
x = call()
seconds = time.perf_counter() - start
print(seconds, faults() - before)
'''


def fresh(kind):
    out = subprocess.run([sys.executable, "-c", FRESH, path, kind], capture_output=True,
                         text=True, check=True).stdout.split()
    return float(out[0]), int(out[1])


# ---- Warm: one process, the calls alternating --------------------------------------------

def read_path():
    return partial2txt.read(path)


def fromfile():
    return numpy.fromfile(path, numpy.uint8)


def read_file_object():
    with open(path, "rb") as f:
        return partial2txt.read(f)


def streamed():
    n = 0
    for b in partial2txt.blocks(path):
        n += b.obs.size
    return n


def read_mmap_timed():
    # The mapping is made and let go outside the timing.
    with open(path, "rb") as f, mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) as m:
        seconds, nfaults, blocks = timed(lambda: partial2txt.read(m))
        del blocks
    return seconds, nfaults


# ---- Four threads on four files at once --------------------------------------------------

def four_threads(call):
    """Wall seconds of four threads, each running call on a file of its own."""
    files = [path] + copies
    barrier = threading.Barrier(len(files) + 1)
    kept = [None] * len(files)

    def run(i):
        barrier.wait()
        kept[i] = call(files[i])

    threads = [threading.Thread(target=run, args=(i,)) for i in range(len(files))]
    for t in threads:
        t.start()
    before = faults()
    start = time.perf_counter()
    barrier.wait()
    for t in threads:
        t.join()
    seconds = time.perf_counter() - start
    return seconds, faults() - before


def summary(samples):
    """best, median, range of seconds; median faults."""
    seconds = [s for s, _ in samples]
    return (min(seconds), statistics.median(seconds), min(seconds), max(seconds),
            statistics.median(f for _, f in samples))


def row(label, samples, against=None):
    best, median, low, high, nfaults = summary(samples)
    line = (f"  {label:34}{best * 1e3:>8.1f}{median * 1e3:>8.1f}   "
            f"{low * 1e3:>6.1f}-{high * 1e3:<7.1f}{nfaults:>9.0f}")
    if against is not None:
        line += f"{best / summary(against)[0]:>8.2f}{median / summary(against)[1]:>8.2f}"
    print(line)


def main():
    blocks = partial2txt.read(path)
    nblocks, shape = len(blocks), blocks[0].derivatives.shape
    del blocks
    fromfile()
    size = os.path.getsize(path)
    print(f"input: {size / 1e6:.1f} MB, {nblocks} blocks of {shape[0]} points and {shape[1]} "
          f"layers; NUMPY_MADVISE_HUGEPAGE={os.environ.get('NUMPY_MADVISE_HUGEPAGE', '')!s}; "
          f"load average {' '.join(open('/proc/loadavg').read().split()[:3])}")
    header = (f"  {'':34}{'best ms':>8}{'median':>8}   {'range':<14}{'faults':>9}"
              f"{'ratio':>8}{'(med)':>8}")

    print(f"a fresh process, the time of the call, {rounds} rounds each, alternating:")
    print(header)
    samples = {"read": [], "fromfile": []}
    for _ in range(rounds):
        for kind in samples:
            samples[kind].append(fresh(kind))
    row("numpy.fromfile(path, uint8)", samples["fromfile"])
    row("read(path)   / fromfile", samples["read"], samples["fromfile"])

    print(f"warm, one process, {WARM_ROUNDS} rounds alternating:")
    print(header)
    warm = {k: [] for k in ("read", "fromfile", "file", "mmap", "streamed")}
    for _ in range(WARM_ROUNDS):
        for kind, call in (("read", read_path), ("fromfile", fromfile),
                           ("file", read_file_object), ("streamed", streamed)):
            seconds, nfaults, result = timed(call)
            del result
            warm[kind].append((seconds, nfaults))
        warm["mmap"].append(read_mmap_timed())
    row("numpy.fromfile(path, uint8)", warm["fromfile"])
    row("read(path)   / fromfile", warm["read"], warm["fromfile"])
    row("read(open(path, 'rb')) / read(path)", warm["file"], warm["read"])
    row("read(mmap)   / read(path)", warm["mmap"], warm["read"])
    row("blocks() streamed / read(path)", warm["streamed"], warm["read"])

    print(f"four threads on four files at once, {rounds} rounds alternating "
          "(ratio: time of fromfile's / read's, the throughput read reaches of fromfile's):")
    print(header)
    threads = {"read": [], "fromfile": []}
    for _ in range(rounds):
        threads["fromfile"].append(four_threads(lambda p: numpy.fromfile(p, numpy.uint8)))
        threads["read"].append(four_threads(lambda p: partial2txt.read(p)))
    row("4 x numpy.fromfile", threads["fromfile"])
    best_r, med_r = summary(threads["read"])[:2]
    best_f, med_f = summary(threads["fromfile"])[:2]
    row("4 x read(path)", threads["read"])
    print(f"  throughput of 4 x read / 4 x fromfile: best {best_f / best_r:.2f}, "
          f"median {med_f / med_r:.2f}; 4 x read / 1 x read (warm medians): "
          f"{4 * summary(warm['read'])[1] / med_r:.2f} times one thread's throughput")


main()
