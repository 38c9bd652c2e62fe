"""Damaged files: which blocks come before the damage and which error follows,
in each marker width and byte order; files that cannot be opened or read."""
import os
import struct

import numpy as np
import pytest

import partial2txt
from conftest import KIND_IDS, KINDS, BlockDesc, Layout, run_python, waitpid_within

Truncated = partial2txt.TruncatedError
Record = partial2txt.RecordError


def two_blocks():
    """Two blocks of two layers: three points in dr/db, then six in dr/dh."""
    def rows(first, n):
        return [[first + i, first + i + 0.5, i / 4, i / 2, -i / 4] for i in range(n)]
    return [
        BlockDesc("AAA", (2026, 1, 2, 3, 1, 1, 0.05),
                  (1, 3, 2, 4, 1, 2.5, 0.0, 0.0, 0.0, 0.0, 0.0, 0.1, 0.0, 0.0), rows(10, 3)),
        BlockDesc("BBB", (2026, 2, 2, 3, 1, 2, 0.06),
                  (0, 5, 2, 4, 0, 1.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.1, 0.0, 0.0), rows(20, 6)),
    ]


def offsets(width):
    """Where the records of the second block start, and the first block's first point."""
    lay = Layout(width)
    b2 = lay.block(2, 3)
    l1 = b2 + lay.station
    l2 = l1 + lay.line1
    p0 = l2 + lay.line2
    return dict(W=width, b2=b2, l1=l1, l2=l2, p0=p0, p2=p0 + 2 * lay.point(2),
                p5=p0 + 5 * lay.point(2), first_p0=lay.station + lay.line1 + lay.line2)


def flip(data, at):
    data = bytearray(data)
    data[at] ^= 0xFF
    return bytes(data)


def set_ints(data, at, values, order):
    data = bytearray(data)
    fmt = ("<" if order == "little" else ">") + "i" * len(values)
    data[at:at + 4 * len(values)] = struct.pack(fmt, *values)
    return bytes(data)


def longer_line2(data, o, order):
    """The second block's LINE2 record with 4 zero bytes more payload, markers saying so."""
    W, l2 = o["W"], o["l2"]
    fmt = ("<" if order == "little" else ">") + ("i" if W == 4 else "q")
    marker = struct.pack(fmt, 60)
    payload = data[l2 + W:l2 + W + 56]
    rest = data[l2 + 2 * W + 56:]
    return data[:l2] + marker + payload + b"\0" * 4 + marker + rest


# name, damage(data, offsets, order), blocks before the damage, error, offset of the record
CASES = [
    ("sound", lambda d, o, e: d, 2, None, None),
    ("empty", lambda d, o, e: b"", 0, None, None),
    ("cut at the block boundary", lambda d, o, e: d[:o["b2"]], 1, None, None),
    ("cut in the station marker", lambda d, o, e: d[:o["b2"] + 2], 1, Truncated, "b2"),
    ("cut in the station name", lambda d, o, e: d[:o["b2"] + o["W"] + 3], 1, Truncated, "b2"),
    ("cut in the station trailer", lambda d, o, e: d[:o["b2"] + o["W"] + 9], 1, Truncated, "b2"),
    ("cut in the LINE1 marker", lambda d, o, e: d[:o["l1"] + 1], 1, Truncated, "l1"),
    ("cut in the LINE2 payload", lambda d, o, e: d[:o["l2"] + o["W"] + 20], 1, Truncated, "l2"),
    ("cut in the LINE2 trailer", lambda d, o, e: d[:o["l2"] + o["W"] + 57], 1, Truncated, "l2"),
    ("cut in the third point payload", lambda d, o, e: d[:o["p2"] + o["W"] + 5], 1, Truncated, "p2"),
    ("cut in the sixth point payload", lambda d, o, e: d[:o["p5"] + o["W"] + 7], 1, Truncated, "p5"),
    ("cut in the last trailer", lambda d, o, e: d[:-1], 1, Truncated, "p5"),
    ("last trailer differs", lambda d, o, e: flip(d, len(d) - 1), 1, Record, "p5"),
    ("LINE1 trailer differs", lambda d, o, e: flip(d, o["l1"] + o["W"] + 28), 1, Record, "l1"),
    ("first point trailer differs",
     lambda d, o, e: flip(d, o["first_p0"] + o["W"] + 20), 0, Record, "first_p0"),
    ("LINE2 payload 4 bytes longer", lambda d, o, e: longer_line2(d, o, e), 1, Record, "l2"),
    ("negative layer count", lambda d, o, e: set_ints(d, o["l2"] + o["W"] + 8, [-1], e),
     1, Record, "l2"),
    ("window beyond an int",
     lambda d, o, e: set_ints(d, o["l2"] + o["W"], [-2**31, 2**31 - 1], e), 1, Record, "l2"),
]


def blocks_until_error(path):
    it = partial2txt.blocks(path)
    got, error = [], None
    try:
        for block in it:
            got.append(block)
    except partial2txt.FormatError as e:
        error = e
    # after its error the iterator is done
    assert next(it, None) is None
    return got, error


@pytest.mark.parametrize("width,order", KINDS, ids=KIND_IDS)
@pytest.mark.parametrize("name,damage,count,error,where", CASES, ids=[c[0] for c in CASES])
def test_damage(write_partial, tmp_path, width, order, name, damage, count, error, where):
    descs = two_blocks()
    sound = write_partial(descs, width, order).read_bytes()
    o = offsets(width)
    path = tmp_path / "damaged.18"
    path.write_bytes(damage(sound, o, order))

    got, raised = blocks_until_error(path)
    assert [b.station for b in got] == [s.station for s in descs[:count]]
    for block, desc in zip(got, descs):
        want = np.array(desc.rows, dtype=np.float32)
        assert np.array_equal(block.derivatives, want[:, :2])
        assert np.array_equal(block.res, want[:, 4])
    if error is None:
        assert raised is None
        assert len(partial2txt.read(path)) == count
        return
    assert type(raised) is error
    assert isinstance(raised, ValueError)
    assert (raised.filename, raised.offset) == (str(path), o[where])
    assert str(path) in str(raised) and f"byte {o[where]}" in str(raised)
    with pytest.raises(error) as again:
        partial2txt.read(path)
    assert again.value.offset == o[where]
    # read() hands over the complete blocks before the damage with its error
    assert again.value.blocks == got


def test_missing_file(tmp_path):
    path = tmp_path / "missing.18"
    for call in (partial2txt.read, partial2txt.blocks):
        with pytest.raises(FileNotFoundError) as error:
            call(path)
        assert error.value.filename == str(path)


def test_directory(tmp_path):
    for call in (partial2txt.read, partial2txt.blocks):
        with pytest.raises(IsADirectoryError) as error:
            call(tmp_path)
        assert error.value.filename == str(tmp_path)



def test_unreadable_file(tmp_path):
    # root reads any file: a forked child that has become another user tries it then, with
    # the module it already imported, wherever the module lies.
    path = tmp_path / "secret.18"
    path.write_bytes(b"")
    os.chmod(path, 0)
    os.chmod(tmp_path, 0o755)
    ends = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.close(ends[0])
            if os.geteuid() == 0:
                os.setgroups([])
                os.setgid(65534)
                os.setuid(65534)
            try:
                partial2txt.read(path)
                answer = "no error"
            except PermissionError as e:
                answer = f"PermissionError {e.filename}"
            os.write(ends[1], answer.encode())
        finally:
            os._exit(0)
    os.close(ends[1])
    status = waitpid_within(pid, 60, "the forked child reading as another user")
    with os.fdopen(ends[0], "rb") as f:
        answer = f.read().decode()
    os.chmod(path, 0o600)
    assert status == 0
    assert answer == f"PermissionError {path}"


def test_read_error_is_an_os_error():
    # Offset 0 of a process's own memory is unmapped: reading it fails with EIO, which is
    # no fault of a file's format.
    with pytest.raises(OSError) as error:
        partial2txt.read("/proc/self/mem")
    assert error.value.errno == 5 and error.value.filename == "/proc/self/mem"
    assert not isinstance(error.value, partial2txt.FormatError)
    assert not hasattr(error.value, "blocks")


def test_memory_beyond_what_can_be_had_is_a_memory_error(tmp_path):
    # One point record of 25,000,000 floats (100 MB) in a sparse file, which does hold it:
    # under an address-space limit below that, the claim fails with MemoryError, not with a
    # complaint about the file.
    nfloats = 25_000_000
    head = struct.pack("<i8si", 8, b"BIG     ", 8)
    head += struct.pack("<i6ifi", 28, 2026, 1, 1, 1, 1, 1, 0.05, 28)
    head += struct.pack("<i5i9fi", 56, 1, 1, nfloats - 3, 0, 1, 2.5, 0, 0, 0, 0, 0, 0.1, 0, 0, 56)
    path = tmp_path / "sparse.18"
    with open(path, "wb") as f:
        f.write(head + struct.pack("<i", 4 * nfloats))
        f.seek(4 * nfloats, os.SEEK_CUR)
        f.write(struct.pack("<i", 4 * nfloats))
    code = r'''
import resource, sys, partial2txt
for line in open("/proc/self/status"):
    if line.startswith("VmSize:"):
        limit = int(line.split()[1]) * 1024 + 64 * 2**20
resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
try:
    partial2txt.read(sys.argv[1])
    print("no error")
except MemoryError as e:
    print("MemoryError", type(e) is MemoryError, e.offset)
except Exception as e:
    print(type(e).__name__, e)
'''
    done = run_python(code, path, text=True, what="the child under a memory limit")
    assert done.returncode == 0, done.stderr
    assert done.stdout == f"MemoryError True {len(head)}\n"
