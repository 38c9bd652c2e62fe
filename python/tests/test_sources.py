"""Sources beyond paths: binary file objects, read forward from where they stand and left
open, and buffers, read in place from their first byte; what each is called in errors."""
import array
import bz2
import errno
import gzip
import io
import lzma
import mmap
import socket
import threading

import numpy as np
import pytest

import partial2txt
from conftest import BlockDesc, Layout, run_python, source_dir


def sample():
    return source_dir() / "examples" / "tmpsrfi.18"


class ReadOnly:
    """A file object with read() and nothing else."""

    def __init__(self, data):
        self.stream = io.BytesIO(data)

    def read(self, n=-1):
        return self.stream.read(n)


class Trickle(io.RawIOBase):
    """A raw stream that gives at most 3 bytes a call, as a slow pipe would."""

    def __init__(self, data):
        self.stream = io.BytesIO(data)

    def readable(self):
        return True

    def readinto(self, b):
        chunk = self.stream.read(min(3, len(b)))
        b[:len(chunk)] = chunk
        return len(chunk)


def socket_file(data):
    a, b = socket.socketpair()
    threading.Thread(target=lambda: (b.sendall(data), b.close()), daemon=True).start()
    return a.makefile("rb")


def mapped(path):
    with open(path, "rb") as f:
        return mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ)


# name, make(path, data) -> source
SOURCES = [
    ("open", lambda p, d: open(p, "rb")),
    ("unbuffered open", lambda p, d: open(p, "rb", buffering=0)),
    ("BytesIO", lambda p, d: io.BytesIO(d)),
    ("gzip", lambda p, d: gzip.GzipFile(fileobj=io.BytesIO(gzip.compress(d)))),
    ("bz2", lambda p, d: bz2.BZ2File(io.BytesIO(bz2.compress(d)))),
    ("lzma", lambda p, d: lzma.LZMAFile(io.BytesIO(lzma.compress(d)))),
    ("read only", lambda p, d: ReadOnly(d)),
    ("3 bytes a call", lambda p, d: io.BufferedReader(Trickle(d))),
    ("socket", lambda p, d: socket_file(d)),
    ("bytearray", lambda p, d: bytearray(d)),
    ("memoryview of bytes", lambda p, d: memoryview(d)),
    ("mmap", lambda p, d: mapped(p)),
    ("numpy uint8", lambda p, d: np.frombuffer(d, dtype=np.uint8)),
    ("numpy float32", lambda p, d: np.frombuffer(d, dtype=np.float32)),
    ("array int8", lambda p, d: array.array("b", d)),
]


@pytest.mark.parametrize("name,make", SOURCES, ids=[s[0] for s in SOURCES])
def test_every_source_gives_what_the_path_gives(tmp_path, name, make):
    want = partial2txt.read(sample())
    data = sample().read_bytes()
    cut = tmp_path / "cut.18"
    cut.write_bytes(data[:4000])
    for path, body in ((sample(), data), (cut, data[:4000])):
        source = make(path, body)
        try:
            got = partial2txt.read(source)
            assert got == want
            error = None
        except partial2txt.FormatError as e:
            error = e
        if path == cut:
            assert type(error) is partial2txt.TruncatedError
            assert error.offset == 3976 and error.blocks == want[:1]
        else:
            assert error is None
        if hasattr(source, "closed") and not isinstance(source, mmap.mmap):
            assert not source.closed, "the caller's file object was closed"


def test_a_file_object_is_read_from_where_it_stands(tmp_path):
    data = sample().read_bytes()
    path = tmp_path / "behind.18"
    path.write_bytes(b"junk before the file" + data)
    with open(path, "rb") as f:
        f.read(len(b"junk before the file"))
        assert partial2txt.read(f) == partial2txt.read(sample())
        assert f.read() == b""


class Subclassed(io.BufferedReader):
    pass


# Plain files (which the reader asks for their size) and others alike: read forward from
# where they stand, and left standing at the end of what was read.
FILE_OBJECTS = [
    ("open rb", lambda p: open(p, "rb")),
    ("open rb unbuffered", lambda p: open(p, "rb", buffering=0)),
    ("a BufferedReader's subclass", lambda p: Subclassed(io.FileIO(p))),
    ("BytesIO", lambda p: io.BytesIO(p.read_bytes())),
]


@pytest.mark.parametrize("make", [f[1] for f in FILE_OBJECTS], ids=[f[0] for f in FILE_OBJECTS])
@pytest.mark.parametrize("how", ["read", "blocks"])
def test_a_file_object_keeps_its_place(tmp_path, make, how):
    # the sample 64 times over: more than the reader reads ahead at once
    data = sample().read_bytes() * 64
    junk = b"junk before the file"
    path = tmp_path / "behind.18"
    path.write_bytes(junk + data)
    with make(path) as f:
        assert f.read(len(junk)) == junk
        got = partial2txt.read(f) if how == "read" else list(partial2txt.blocks(f))
        assert got == partial2txt.read(sample()) * 64
        assert f.tell() == len(junk) + len(data)
        assert f.read() == b""
        assert not f.closed


def test_a_buffer_is_read_from_its_first_byte_whatever_its_position():
    m = mapped(sample())
    m.seek(100)
    assert partial2txt.read(m) == partial2txt.read(sample())
    m.close()


def test_the_buffer_protocol_wins_over_read():
    class Both(bytearray):
        def read(self, n=-1):
            raise AssertionError("read() was called on an object with a buffer")
    assert partial2txt.read(Both(sample().read_bytes())) == partial2txt.read(sample())


def test_blocks_own_their_arrays():
    data = bytearray(sample().read_bytes())
    blocks = partial2txt.read(data)
    before = [b.derivatives.copy() for b in blocks]
    data[:] = bytes(len(data))
    # no view of the source is kept: it can change size, and the blocks stay as they were
    data.extend(b"more")
    for b, d in zip(blocks, before):
        assert np.array_equal(b.derivatives, d)


@pytest.mark.parametrize("source,kind", [
    (np.zeros((10, 10), dtype=np.uint8)[:, ::2], "numpy.ndarray"),
    (memoryview(bytes(10))[::2], "memoryview"),
])
def test_a_buffer_that_is_not_contiguous_is_refused(source, kind):
    with pytest.raises(BufferError) as error:
        partial2txt.read(source)
    assert kind in str(error.value)


@pytest.mark.parametrize("source", [18, 2.5, None, object(), ["a path"]])
def test_anything_else_is_a_type_error_naming_the_three_kinds(source):
    with pytest.raises(TypeError) as error:
        partial2txt.blocks(source)
    text = str(error.value)
    assert "path" in text and "file object" in text and "buffer protocol" in text


@pytest.mark.parametrize("encoding", ["latin-1", "utf-8"])
def test_a_text_file_is_refused(tmp_path, encoding):
    with open(sample(), "r", encoding=encoding) as f:
        with pytest.raises(TypeError) as error:
            partial2txt.read(f)
        # before anything is read
        assert f.tell() == 0
    assert 'open the file with "rb"' in str(error.value)


def test_a_file_object_that_gives_text_is_told_to_open_with_rb():
    with pytest.raises(TypeError) as error:
        partial2txt.read(io.StringIO("text"))
    assert 'open the file with "rb"' in str(error.value)

    class GivesText:
        def read(self, n=-1):
            return "text"
    with pytest.raises(TypeError) as error:
        partial2txt.read(GivesText())
    assert 'open the file with "rb"' in str(error.value)


# bytes that cannot be a path, the class users catch, the errno where there is one
NO_PATHS = [
    ("a zero byte", lambda data: data, ValueError, None),
    ("a name too long", lambda data: data.replace(b"\0", b"x"), OSError, errno.ENAMETOOLONG),
]


@pytest.mark.parametrize("name,make,cls,code", NO_PATHS, ids=[n[0] for n in NO_PATHS])
def test_bytes_are_a_path_and_the_error_says_how_to_read_them(name, make, cls, code):
    data = make(sample().read_bytes())
    for call in (partial2txt.read, partial2txt.blocks):
        with pytest.raises(cls) as error:
            call(data)
        assert type(error.value) is cls and getattr(error.value, "errno", None) == code
        assert "bytes are read as a path" in str(error.value)
        assert "memoryview(data) reads the bytes themselves" in str(error.value)
    # the same name as str: no word about bytes
    with pytest.raises(cls) as error:
        partial2txt.read(data.decode("latin-1"))
    assert "memoryview" not in str(error.value)
    assert partial2txt.read(memoryview(sample().read_bytes())) == partial2txt.read(sample())


def cut_bytes():
    return sample().read_bytes()[:4000]


@pytest.mark.parametrize("make,name", [
    (lambda tmp: open(tmp / "named.18", "rb"), "named.18"),
    (lambda tmp: io.BytesIO(cut_bytes()), "<BytesIO>"),
    (lambda tmp: memoryview(cut_bytes()), "<memoryview>"),
    (lambda tmp: bytearray(cut_bytes()), "<bytearray>"),
])
def test_names_in_errors(tmp_path, make, name):
    (tmp_path / "named.18").write_bytes(cut_bytes())
    source = make(tmp_path)
    it = partial2txt.blocks(source)
    assert it.name.endswith(name)
    with pytest.raises(partial2txt.TruncatedError) as error:
        list(it)
    assert error.value.filename.endswith(name)
    assert str(error.value).startswith(it.name + ": ")


class Failing(io.RawIOBase):
    """Gives the first n bytes of data, then raises what it is given."""

    def __init__(self, data, n, error):
        self.data, self.n, self.error = data, n, error

    def readable(self):
        return True

    def readinto(self, b):
        if self.n == 0:
            raise self.error
        chunk = self.data[:min(self.n, len(b))]
        self.data, self.n = self.data[len(chunk):], self.n - len(chunk)
        b[:len(chunk)] = chunk
        return len(chunk)


@pytest.mark.parametrize("error", [KeyboardInterrupt(), OSError(5, "disk on fire"),
                                   RuntimeError("the decompressor broke")],
                         ids=["KeyboardInterrupt", "OSError", "RuntimeError"])
@pytest.mark.parametrize("at", [10, 3000, 4000], ids=["head", "first block", "second block"])
def test_a_file_objects_own_error_ends_the_iteration_with_it(error, at):
    data = sample().read_bytes()
    it = partial2txt.blocks(Failing(data, at, error)) if at > 24 else None
    if it is None:
        with pytest.raises(type(error)):
            partial2txt.blocks(Failing(data, at, error))
        return
    got = []
    with pytest.raises(type(error)) as raised:
        for b in it:
            got.append(b.station)
    assert raised.value is error
    assert got == (["BOSA"] if at == 4000 else [])
    assert it.closed and list(it) == []


def test_a_file_object_that_gives_more_than_asked_is_an_os_error():
    class Liar(io.RawIOBase):
        def readable(self):
            return True

        def readinto(self, b):
            return len(b) + 1
    with pytest.raises(OSError) as error:
        partial2txt.read(Liar())
    assert error.value.errno == 5


def test_stdin_buffer_as_a_file_object():
    code = ("import sys, partial2txt\n"
            "print([b.station for b in partial2txt.read(sys.stdin.buffer)])\n")
    done = run_python(code, input=sample().read_bytes(), what="the child reading its stdin")
    assert done.returncode == 0, done.stderr.decode()
    assert done.stdout == b"['BOSA', 'LBTB', 'SUR']\n"


def test_memory_only_for_what_a_file_object_holds():
    # A header that claims a million points of 100 layers, with two records behind it.
    desc_rows = [[0.0] * 103, [1.0] * 103]
    lay = Layout(4)
    import struct
    head = struct.pack("<i8si", 8, b"BIG     ", 8)
    head += struct.pack("<i6ifi", 28, 2026, 1, 1, 1, 1, 1, 0.05, 28)
    head += struct.pack("<i5i9fi", 56, 1, 1000000, 100, 0, 1, 2.5, 0, 0, 0, 0, 0, 0.1, 0, 0, 56)
    for row in desc_rows:
        head += struct.pack("<i", 412) + struct.pack("<103f", *row) + struct.pack("<i", 412)
    assert len(head) == lay.block(100, 2)
    code = r'''
import io, resource, sys, partial2txt
data = sys.stdin.buffer.read()
for line in open("/proc/self/status"):
    if line.startswith("VmSize:"):
        limit = int(line.split()[1]) * 1024 + 128 * 2**20
resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
try:
    partial2txt.read(io.BytesIO(data))
except partial2txt.TruncatedError as e:
    print("TruncatedError", e.offset)
'''
    done = run_python(code, input=head, what="the child under a memory limit")
    assert done.returncode == 0, done.stderr.decode()
    assert done.stdout.decode() == f"TruncatedError {len(head)}\n"
