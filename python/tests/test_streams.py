"""Inputs that are not regular files, and the resources a read takes: pipes,
FIFOs read while other threads run, and memory under an address-space limit."""
import os
import pickle
import platform
import signal
import subprocess
import sys
import time

import numpy as np
import pytest

import partial2txt
from conftest import (KIND_IDS, KINDS, BlockDesc, Layout, line_within, open_fifo_writer,
                      run_python, wait_within)


def rows(n, mmax, offset):
    return [[offset + (8 * i + j) / 4 for j in range(mmax)] + [i / 8, -i / 8, i / 4] for i in range(n)]


# Numbers of points that are no power of two, so the array's last growth is partial.
BLOCKS = [
    BlockDesc("PIPE1", (2026, 9, 1, 2, 1, 9, 0.0625),
              (1, 300, 7, 14, 1, 2.5, 0.0, 0.0, 0.0, 0.0, 0.0, 0.1, 0.0, 0.0), rows(300, 7, 0)),
    BlockDesc("PIPE2", (2026, 10, 1, 2, 1, 10, 0.0725),
              (0, 256, 5, 10, 0, 1.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.1, 0.0, 0.0), rows(257, 5, 500)),
]

SUMMARY = r'''
def summary(source):
    import partial2txt
    out, error = [], None
    try:
        for b in partial2txt.blocks(source):
            out.append((b.station, b.npts, b.layers, b.rayp, b.derivatives.copy(),
                        b.obs.copy(), b.pred.copy(), b.res.copy()))
    except partial2txt.FormatError as e:
        error = (type(e).__name__, e.offset)
    return out, error
'''
namespace = {}
exec(SUMMARY, namespace)
summary = namespace["summary"]


def same(a, b):
    (blocks_a, error_a), (blocks_b, error_b) = a, b
    assert error_a == error_b
    assert len(blocks_a) == len(blocks_b)
    for x, y in zip(blocks_a, blocks_b):
        assert x[:4] == y[:4]
        for u, v in zip(x[4:], y[4:]):
            assert u.shape == v.shape and np.array_equal(u, v)


def through_pipe(data):
    code = SUMMARY + "import pickle, sys\nsys.stdout.buffer.write(pickle.dumps(summary('/dev/stdin')))\n"
    done = run_python(code, input=data, what="the child reading a pipe")
    assert done.returncode == 0, done.stderr.decode()
    return pickle.loads(done.stdout)


@pytest.mark.parametrize("width,order", KINDS, ids=KIND_IDS)
def test_pipe_gives_what_the_file_gives(write_partial, tmp_path, width, order):
    path = write_partial(BLOCKS, width, order)
    data = path.read_bytes()
    lay = Layout(width)
    cut = tmp_path / "cut.18"
    # inside the 200th point record of the second block
    cut_at = lay.block(7, 300) + lay.block(5, 199) + width + 3
    cut.write_bytes(data[:cut_at])
    for source in (path, cut):
        from_file = summary(str(source))
        same(through_pipe(source.read_bytes()), from_file)
    assert len(from_file[0]) == 1 and from_file[1][0] == "TruncatedError"
    assert len(summary(str(path))[0]) == 2


def test_fifo_blocks_come_as_they_arrive_while_other_threads_run(write_partial, tmp_path):
    # The writer thread gets the first block out only if reading the FIFO (its opening,
    # then its bytes) leaves the interpreter lock to others; and the first block comes
    # before the rest is written only if blocks are read as they are asked for.
    data = write_partial(BLOCKS).read_bytes()
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    code = r'''
import sys, threading, partial2txt
fifo, data, first = sys.argv[1], open(sys.argv[2], "rb").read(), int(sys.argv[3])
got, arrived = [], threading.Event()
def read():
    for b in partial2txt.blocks(fifo):
        got.append(b.station)
        arrived.set()
reader = threading.Thread(target=read)
reader.start()
with open(fifo, "wb", buffering=0) as w:
    w.write(data[:first])
    if not arrived.wait(60):
        sys.exit("the first block did not come before the rest was written")
    w.write(data[first:])
reader.join()
print(got)
'''
    path = tmp_path / "blocks.18"
    path.write_bytes(data)
    done = run_python(code, fifo, path, Layout(4).block(7, 300), text=True, timeout=60,
                      what="the child reading a FIFO from a thread")
    assert done.returncode == 0, done.stderr
    assert done.stdout == "['PIPE1', 'PIPE2']\n"


def test_one_iterator_serves_one_thread_at_a_time(write_partial, tmp_path):
    # While a thread waits inside next() for the FIFO's bytes, another next() or close()
    # on the same iterator is refused, rather than reading the same reader at once.
    data = write_partial(BLOCKS).read_bytes()
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    read_syscall = {"x86_64": "0", "aarch64": "63"}[platform.machine()]
    code = r'''
import os, sys, threading, time, partial2txt
fifo, data, read_syscall = sys.argv[1], open(sys.argv[2], "rb").read(), sys.argv[3]
state = {}
opened = threading.Event()
def read():
    state["tid"] = threading.get_native_id()
    state["it"] = partial2txt.blocks(fifo)
    opened.set()
    state["got"] = [b.station for b in state["it"]]
reader = threading.Thread(target=read)
reader.start()
with open(fifo, "wb", buffering=0) as w:
    w.write(data[:100])
    opened.wait()
    # the reader thread is inside next(), waiting in read(2) for more bytes
    while open(f"/proc/self/task/{state['tid']}/syscall").read().split()[0] != read_syscall:
        time.sleep(0.01)
    for call in (next, lambda it: it.close()):
        try:
            call(state["it"])
            sys.exit("a second thread was let in")
        except RuntimeError as e:
            print(e)
    w.write(data[100:])
reader.join()
print(state["got"])
'''
    path = tmp_path / "blocks.18"
    path.write_bytes(data)
    done = run_python(code, fifo, path, read_syscall, text=True, timeout=60,
                      what="the child reading a FIFO from two threads")
    assert done.returncode == 0, done.stderr
    assert done.stdout == ("partial2txt: the file is being read by another thread\n" * 2
                           + "['PIPE1', 'PIPE2']\n")


# A child with an address-space limit a little above what it uses: what overcommit would
# grant without a second look is refused there, so a claim that the input does not back
# shows as MemoryError.
LIMITED = r'''
import resource, sys, partial2txt
def address_space():
    for line in open("/proc/self/status"):
        if line.startswith("VmSize:"):
            return int(line.split()[1]) * 1024
how = sys.argv[2] if len(sys.argv) > 2 else "path"
if how == "path":
    source = sys.argv[1]
else:
    # a file object standing at the block: the bytes before it must not count as its own
    source = open(sys.argv[1], "rb", buffering=-1 if how == "rb" else 0)
    source.seek(int(sys.argv[3]))
limit = address_space() + 256 * 2**20
resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
try:
    partial2txt.read(source)
    print("no error")
except partial2txt.TruncatedError as e:
    print("TruncatedError", e.offset)
except MemoryError as e:
    print("MemoryError", e)
'''

# Headers that claim far more than the file holds: a million points of 100 layers
# (412 MB) with two records, and one point record of 200 million layers (800 MB) that is
# not there at all.
CLAIMS = [
    ("million points", BlockDesc("BIG", (2026, 1, 1, 1, 1, 1, 0.05),
                                 (1, 1000000, 100, 0, 1, 2.5, 0, 0, 0, 0, 0, 0.1, 0, 0),
                                 rows(2, 100, 0)), 100, 2),
    ("huge record", BlockDesc("WIDE", (2026, 1, 1, 1, 1, 1, 0.05),
                              (1, 1, 200000000, 0, 0, 2.5, 0, 0, 0, 0, 0, 0.1, 0, 0)), 0, 0),
]


@pytest.mark.parametrize("piped", [False, True], ids=["file", "pipe"])
@pytest.mark.parametrize("name,desc,mmax,nrows", CLAIMS, ids=[c[0] for c in CLAIMS])
def test_memory_only_for_what_the_input_holds(write_partial, name, desc, mmax, nrows, piped):
    path = write_partial([desc])
    lay = Layout(4)
    cut_at = lay.block(mmax, nrows)
    if piped:
        done = run_python(LIMITED, "/dev/stdin", input=path.read_bytes(), text=False,
                          what="the child under a memory limit")
        out = done.stdout.decode()
    else:
        done = run_python(LIMITED, path, text=True, what="the child under a memory limit")
        out = done.stdout
    assert done.returncode == 0, done.stderr
    assert out == f"TruncatedError {cut_at}\n"


# A file object's plain file (open(p, "rb"), unbuffered or not), positioned past a hole of
# 2 GiB: what the file holds past its position, not its size, bounds the claim.
@pytest.mark.parametrize("how", ["rb", "rb unbuffered"])
@pytest.mark.parametrize("name,desc,mmax,nrows", CLAIMS, ids=[c[0] for c in CLAIMS])
def test_memory_only_for_what_a_plain_file_object_holds(write_partial, name, desc, mmax, nrows,
                                                        how):
    written = write_partial([desc])
    hole = 2 << 30
    path = written.with_name("behind-a-hole.18")
    with open(path, "wb") as f:
        f.seek(hole)
        f.write(written.read_bytes())
    done = run_python(LIMITED, path, "rb" if how == "rb" else "raw", str(hole), text=True,
                      what="the child under a memory limit")
    assert done.returncode == 0, done.stderr
    # offsets count from where the file object stood
    assert done.stdout == f"TruncatedError {Layout(4).block(mmax, nrows)}\n"


def test_ctrl_c_while_waiting_for_a_fifo(tmp_path):
    # Opening a FIFO with no writer waits; SIGINT then ends the wait with KeyboardInterrupt,
    # as in any other blocking call, not with an OSError about the file.
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    openat = {"x86_64": "257", "aarch64": "56"}[platform.machine()]
    code = r'''
import signal, sys, partial2txt
signal.signal(signal.SIGINT, signal.default_int_handler)
print("ready", flush=True)
try:
    partial2txt.read(sys.argv[1])
except BaseException as e:
    print(type(e).__name__)
'''
    child = subprocess.Popen([sys.executable, "-c", code, str(fifo)], stdout=subprocess.PIPE,
                             text=True)
    try:
        # after "ready" the child's only openat(2) is the FIFO's
        assert line_within(child, 60, "the child starting") == "ready\n"
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            with open(f"/proc/{child.pid}/syscall") as f:
                if f.read().split()[0] == openat:
                    break
            time.sleep(0.01)
        child.send_signal(signal.SIGINT)
        out = line_within(child, 60, "the child's word after SIGINT")
        assert wait_within(child, 60, "the child after SIGINT") == 0
    finally:
        child.kill()
        child.wait()
    assert out == "KeyboardInterrupt\n"


# A child that reads a FIFO, by its path or through a file object, with SIGINT raising
# KeyboardInterrupt ("interrupt") or with a handler of SIGUSR1 that only counts ("handled").
SIGNALLED = r'''
import signal, sys, time, partial2txt
kind, fifo, mode = sys.argv[1:4]
counted = []
if mode == "handled":
    signal.signal(signal.SIGUSR1, lambda *args: counted.append(1))
else:
    signal.signal(signal.SIGINT, signal.default_int_handler)
print("ready", flush=True)
try:
    source = fifo if kind == "path" else open(fifo, "rb")
    got = partial2txt.read(source)
    print([b.station for b in got], [b.obs.size for b in got], len(counted), flush=True)
except KeyboardInterrupt:
    print("KeyboardInterrupt", time.monotonic(), flush=True)
'''


def wait_in_read(pid):
    read_syscall = {"x86_64": "0", "aarch64": "63"}[platform.machine()]
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        with open(f"/proc/{pid}/syscall") as f:
            if f.read().split()[0] == read_syscall:
                return
        time.sleep(0.005)
    raise AssertionError("the child never waited in read(2)")


@pytest.mark.parametrize("kind", ["path", "file object"])
@pytest.mark.parametrize("mode", ["interrupt", "handled"])
def test_signals_while_a_read_waits_inside_a_record(write_partial, tmp_path, kind, mode):
    data = write_partial(BLOCKS).read_bytes()
    # inside the payload of the 100th point record of the first block
    inside = Layout(4).block(7, 99) + 4 + 17
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    child = subprocess.Popen([sys.executable, "-c", SIGNALLED, kind, str(fifo), mode],
                             stdout=subprocess.PIPE, text=True)
    try:
        assert line_within(child, 60, "the child starting") == "ready\n"
        w = open_fifo_writer(fifo, 60, "the child")
        os.write(w, data[:inside])
        wait_in_read(child.pid)
        if mode == "interrupt":
            sent = time.monotonic()
            child.send_signal(signal.SIGINT)
            # no more bytes come: the interrupt must arrive while the read still waits
            line = line_within(child, 30, "the child's word after SIGINT").split()
            os.close(w)
            assert line[0] == "KeyboardInterrupt"
            print(f"KeyboardInterrupt after {float(line[1]) - sent:.4f} s ({kind})")
        else:
            for _ in range(3):
                child.send_signal(signal.SIGUSR1)
                time.sleep(0.05)
                wait_in_read(child.pid)
            os.write(w, data[inside:])
            os.close(w)
            assert line_within(child, 30, "the child's blocks") == \
                "['PIPE1', 'PIPE2'] [300, 257] 3\n"
        assert wait_within(child, 60, "the child after its last line") == 0
    finally:
        child.kill()
        child.wait()
