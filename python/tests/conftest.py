"""Shared fixtures of the Python module's tests.

CTest (python/CMakeLists.txt) names the programs in the environment: the Fortran
fixture writer for each marker width and byte order, the converter, and the
source tree for the bundled sample and the fuzz corpus.
"""
import errno
import math
import os
import pathlib
import select
import signal
import subprocess
import sys
import time
from dataclasses import dataclass, field

import numpy as np
import pytest

# (marker width, byte order) -> the variable naming the writer of that kind.
WRITERS = {
    (4, "little"): "WRITE_PARTIAL4_BIN",
    (8, "little"): "WRITE_PARTIAL8_BIN",
    (4, "big"): "WRITE_PARTIAL4BE_BIN",
    (8, "big"): "WRITE_PARTIAL8BE_BIN",
}
KINDS = list(WRITERS)
KIND_IDS = [f"{width}{order[0]}e" for width, order in KINDS]


def env_path(name):
    value = os.environ.get(name)
    if not value:
        pytest.fail(f"{name} is not set: run these tests through ctest -R python_module")
    return value


def source_dir():
    return pathlib.Path(env_path("PARTIAL2TXT_SOURCE_DIR"))


@dataclass
class BlockDesc:
    """One block as the fixture writer takes it; rows are the point records
    (mmax derivatives, then obs, pred, res), written whatever the window says."""
    station: str
    line1: tuple  # nzyear nzjday nzhour nzmin nzmon nzday rayp
    line2: tuple  # nlow nhgh mmax mmax2 invdep gaussalp sum2o sum2p sum2r fitv invwgt dt btime otime
    rows: list = field(default_factory=list)


def fortran_text(values):
    return " ".join(repr(v) if isinstance(v, float) else str(v) for v in values)


def description(blocks):
    lines = []
    for b in blocks:
        lines.append("'%-8s' %d" % (b.station, len(b.rows)))
        lines.append(fortran_text(b.line1))
        lines.append(fortran_text(b.line2))
        lines.extend(fortran_text(row) for row in b.rows)
    return ("\n".join(lines) + "\n").encode("latin-1")


@dataclass
class Layout:
    """Record sizes of a file with markers of the given width."""
    width: int

    @property
    def station(self):
        return 2 * self.width + 8

    @property
    def line1(self):
        return 2 * self.width + 28

    @property
    def line2(self):
        return 2 * self.width + 56

    def point(self, mmax):
        return 2 * self.width + 4 * (mmax + 3)

    def block(self, mmax, nrows):
        return self.station + self.line1 + self.line2 + nrows * self.point(mmax)


@pytest.fixture
def write_partial(tmp_path):
    """write_partial(blocks, width=4, order="little", name=...) -> the path of a file
    written by the real Fortran writer of that kind."""
    def write(blocks, width=4, order="little", name=None):
        path = tmp_path / (name or f"partial{width}{order[0]}e.18")
        done = run_child([env_path(WRITERS[(width, order)]), str(path)],
                         f"the fixture writer of {path.name}", 60, input=description(blocks))
        assert done.returncode == 0, done.stderr.decode(errors="replace")
        return path
    return write


@pytest.fixture
def converter():
    return env_path("PARTIAL2TXT_BIN")


def c_format(fmt, x):
    """printf's fmt of the float x: as Python's, but for the sign that printf gives a NaN."""
    x = float(x)
    if math.isnan(x):
        return "-nan" if math.copysign(1.0, x) < 0 else "nan"
    return fmt % x


def table_text(blocks):
    """The converter's table of the given blocks, composed from the module's view."""
    out = []
    for b in blocks:
        out.append("station= %s\nnpts= %d\nlayers= %d\ngaussalp= %s\nrayp= %s\n"
                   % (b.station, b.npts, b.layers, c_format("%f", b.gaussalp),
                      c_format("%f", b.rayp)))
        base = b.index_base
        for i in range(b.obs.shape[0]):
            out.append("%d\t%s\t%s\t%s\n" % (i + base, c_format("%g", b.obs[i]),
                                              c_format("%g", b.pred[i]), c_format("%g", b.res[i])))
            out.extend("%d\t%s\n" % (j + base, c_format("%g", d))
                       for j, d in enumerate(b.derivatives[i]))
    return "".join(out).encode("latin-1")


def run_child(args, what, timeout=120, **kwargs):
    """Runs the program args to its end; one that has not ended after timeout seconds is
    killed and fails the test, which names what it waited for."""
    kwargs.setdefault("capture_output", True)
    try:
        return subprocess.run(args, timeout=timeout, **kwargs)
    except subprocess.TimeoutExpired:
        pytest.fail(f"{what} did not end within {timeout} s", pytrace=False)


def line_within(child, seconds, what):
    """The next line that the child writes to its stdout pipe, or a failure naming what
    was awaited when none comes in time."""
    if not select.select([child.stdout], [], [], seconds)[0]:
        pytest.fail(f"no line from {what} within {seconds} s", pytrace=False)
    return child.stdout.readline()


def wait_within(child, seconds, what):
    """The status of a Popen child once it ends; one still running after seconds is killed
    and fails the test, naming what was awaited."""
    try:
        return child.wait(timeout=seconds)
    except subprocess.TimeoutExpired:
        child.kill()
        child.wait()
        pytest.fail(f"{what} did not end within {seconds} s", pytrace=False)


def waitpid_within(pid, seconds, what):
    """The wait status of a forked child, as waitpid gives it; the same deadline."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done == pid:
            return status
        time.sleep(0.01)
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    pytest.fail(f"{what} did not end within {seconds} s", pytrace=False)


def open_fifo_writer(path, seconds, what):
    """A blocking descriptor that writes into the FIFO path, once what opened it for reading;
    a failure when that does not happen in time (a plain open would wait for ever)."""
    deadline = time.monotonic() + seconds
    while True:
        try:
            fd = os.open(path, os.O_WRONLY | os.O_NONBLOCK)
            break
        except OSError as e:
            if e.errno != errno.ENXIO:
                raise
        if time.monotonic() > deadline:
            pytest.fail(f"{what} did not open {path} within {seconds} s", pytrace=False)
        time.sleep(0.01)
    os.set_blocking(fd, True)
    return fd


def run_python(code, *args, what="the child interpreter", timeout=120, **kwargs):
    """Runs code with the arguments in a fresh interpreter (the one running the tests, with
    the module on its path); a crash or a hang there fails the test instead of the run."""
    return run_child([sys.executable, "-c", code, *map(str, args)], what, timeout, **kwargs)


def run_main(*args, **kwargs):
    """python -m partial2txt with the arguments, its output as text."""
    kwargs.setdefault("text", True)
    return run_child([sys.executable, "-m", "partial2txt", *map(str, args)],
                     "python -m partial2txt", kwargs.pop("timeout", 60), **kwargs)


def f32(text):
    """The float that a float32 field written from this decimal holds."""
    return float(np.float32(text))
