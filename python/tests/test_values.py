"""Blocks as values: equality by content, pickling and copying, the header as a dict,
and what the package tells about itself (docstrings, repr)."""
import copy
import os
import multiprocessing
import pathlib
import pickle
import struct

import numpy as np
import pytest

import partial2txt
from conftest import BlockDesc, run_python, source_dir


def sample_blocks():
    return partial2txt.read(source_dir() / "examples" / "tmpsrfi.18")


def station_of(block):
    return block.station


def test_equality_is_by_content():
    a, b = sample_blocks(), sample_blocks()
    assert a == b and a[0] is not b[0]
    assert a[0] != a[1]
    assert not (a[0] == "BOSA") and a[0] != "BOSA"
    kept = b[0].obs[5]
    b[0].obs[5] = kept + 1
    assert a[0] != b[0]
    b[0].obs[5] = kept
    assert a[0] == b[0]
    with pytest.raises(TypeError):
        hash(a[0])


# One byte of each part of the sample's first block, by its offset: the station record's
# payload starts at 4, LINE1's at 20, LINE2's at 56, the first point record's at 116.
PARTS = [("station", 4 + 1), ("LINE1 nzyear", 20), ("LINE1 nzmin", 20 + 12),
         ("LINE1 rayp", 20 + 24), ("LINE2 mmax2", 56 + 12), ("LINE2 otime", 56 + 52),
         ("a derivative", 116 + 4), ("a residual", 116 + 4 * 14)]


@pytest.mark.parametrize("part,offset", PARTS, ids=[p[0] for p in PARTS])
def test_a_block_that_differs_in_one_byte_is_unequal(part, offset):
    data = bytearray((source_dir() / "examples" / "tmpsrfi.18").read_bytes())
    first = partial2txt.read(data)[0]
    data[offset] ^= 0x01
    changed = partial2txt.read(data)[0]
    assert changed != first and not (changed == first), part


def with_field(data, offset, raw):
    data = bytearray(data)
    data[offset:offset + len(raw)] = raw
    return data  # a buffer: bytes would be a path


# The first block's LINE2 payload starts after the station record (16 bytes), LINE1 (36)
# and LINE2's marker (4).
GAUSSALP = 16 + 36 + 4 + 20
NAN = struct.pack("<I", 0x7FC00001)
OTHER_NAN = struct.pack("<I", 0x7FC00002)


def test_header_reals_compare_by_their_bits():
    data = (source_dir() / "examples" / "tmpsrfi.18").read_bytes()
    nan = partial2txt.read(with_field(data, GAUSSALP, NAN))
    assert nan[0].gaussalp != nan[0].gaussalp
    assert nan == partial2txt.read(with_field(data, GAUSSALP, NAN))
    assert nan[0] != partial2txt.read(with_field(data, GAUSSALP, OTHER_NAN))[0]
    # -0.0 == 0.0 as numbers, not as bits
    assert partial2txt.read(with_field(data, GAUSSALP, struct.pack("<f", -0.0)))[0] != \
        partial2txt.read(with_field(data, GAUSSALP, struct.pack("<f", 0.0)))[0]


@pytest.mark.parametrize("how", ["pickle", "copy", "deepcopy"])
def test_blocks_pickle_and_copy_into_equal_blocks_of_their_own(how):
    data = (source_dir() / "examples" / "tmpsrfi.18").read_bytes()
    blocks = partial2txt.read(with_field(data, GAUSSALP, NAN))
    for protocol in range(2, pickle.HIGHEST_PROTOCOL + 1) if how == "pickle" else [None]:
        if how == "pickle":
            again = pickle.loads(pickle.dumps(blocks, protocol))
        else:
            again = [getattr(copy, how)(b) for b in blocks]
        assert again == blocks
        assert [repr(b) for b in again] == [repr(b) for b in blocks]
        assert again[0].header.keys() == blocks[0].header.keys()
        assert struct.pack("<f", again[0].gaussalp) == NAN
        # a copy shares no array with its original
        again[0].derivatives[0, 0] += 1
        assert again[0] != blocks[0]


def test_an_empty_block_pickles():
    data = bytearray((source_dir() / "examples" / "tmpsrfi.18").read_bytes())
    # invdep 2: no point records follow, so the file ends after the first header
    data[16 + 36 + 4 + 16:16 + 36 + 4 + 20] = struct.pack("<i", 2)
    block = partial2txt.read(data[:16 + 36 + 64])[0]
    assert block.obs.shape == (0,) and block.derivatives.shape == (0, 12)
    assert pickle.loads(pickle.dumps(block)) == block


def test_a_damaged_state_is_refused():
    restore, (state,) = sample_blocks()[0].__reduce__()
    assert restore(state) == sample_blocks()[0]
    for bad in (state[:7], (2,) + state[1:], state[:1] + (b"short",) + state[2:],
                state[:7] + (np.zeros((3, 5), dtype=np.float32),)):
        with pytest.raises((ValueError, TypeError)):
            restore(bad)


OLD_PICKLES = sorted((pathlib.Path(__file__).parent / "data").glob("blocks-2.0.0-*.pickle"))


# Made by version 2.0.0 from the sample: the class by name, Block.__new__, then __setstate__.
@pytest.mark.parametrize("path", OLD_PICKLES, ids=[p.name for p in OLD_PICKLES])
def test_pickles_of_version_2_0_0_load(path):
    data = path.read_bytes()
    assert b"partial2txt" in data and b"Block" in data and b"_block_from_state" not in data
    loaded = pickle.loads(data)
    blocks = sample_blocks()
    assert loaded == blocks
    assert [repr(b) for b in loaded] == [repr(b) for b in blocks]
    assert [b.header for b in loaded] == [b.header for b in blocks]
    # each loaded block has arrays of its own, and pickles the new way again
    loaded[0].obs[0] += 1
    assert loaded[0] != blocks[0] and loaded[1:] == blocks[1:]
    assert pickle.loads(pickle.dumps(loaded)) == loaded
    assert loaded[0].__reduce__()[0] is partial2txt._block_from_state


def test_a_bare_block_is_an_empty_block():
    bare = partial2txt.Block.__new__(partial2txt.Block)
    assert (bare.station, bare.layout, bare.index_base, bare.npts, bare.layers) == \
        ("", "dr/dh", 0, 0, 0)
    assert bare.obs.shape == bare.pred.shape == bare.res.shape == (0,)
    assert bare.derivatives.shape == (0, 0)
    assert bare.header["nhgh"] == -1 and bare.header["nlow"] == 0
    assert repr(bare) == ("partial2txt.Block(station='', layout='dr/dh', invdep=0, npts=0, "
                          "layers=0)")
    assert bare == partial2txt.Block.__new__(partial2txt.Block) and bare != sample_blocks()[0]
    assert pickle.loads(pickle.dumps(bare)) == bare and copy.copy(bare) == bare
    with pytest.raises(TypeError):
        partial2txt.Block()

    class Kind(partial2txt.Block):
        pass
    with pytest.raises(TypeError):
        Kind.__new__(Kind)


def test_setstate_fills_a_block_and_refuses_a_damaged_state():
    block = sample_blocks()[0]
    _, (state,) = sample_blocks()[1].__reduce__()
    bad_states = [state[:7], (2,) + state[1:], state[:1] + (b"short",) + state[2:],
                  state[:2] + (b"\0" * 27,) + state[3:], state[:3] + (b"\0" * 57,) + state[4:],
                  state[:7] + (np.zeros((3, 5), dtype=np.float32),), "not a tuple"]
    for bad in bad_states:
        with pytest.raises((ValueError, TypeError)):
            block.__setstate__(bad)
        assert block == sample_blocks()[0], f"a refused state {bad!r:.60} changed the block"
    block.__setstate__(state)
    assert block == sample_blocks()[1] and repr(block) == repr(sample_blocks()[1])
    assert block.obs.shape == (40,) and block.derivatives.shape == (40, 10)
    # the block has arrays of its own, not the state's
    state[7][0, 0] += 1
    assert block == sample_blocks()[1]


def test_blocks_pass_through_a_process_pool():
    blocks = sample_blocks()
    with multiprocessing.get_context("spawn").Pool(2) as pool:
        for call, want in ((copy.copy, blocks), (station_of, ["BOSA", "LBTB", "SUR"])):
            try:
                assert pool.map_async(call, blocks).get(timeout=120) == want
            except multiprocessing.TimeoutError:
                pytest.fail(f"the process pool did not give {call.__name__} of the blocks "
                            "within 120 s", pytrace=False)


@pytest.mark.parametrize("order", ["little", "big"])
def test_the_state_holds_the_header_records_little_endian(write_partial, order):
    desc = BlockDesc("KEV", (2026, 200, 12, 30, 7, 19, 0.0683),
                     (1, 2, 1, 8, 1, 2.5, 1.25, 0.75, 0.1, 90.5, 0.5, 0.05, -5.0, 0.125),
                     [[1.0, 2.0, 3.0, 4.0], [5.0, 6.0, 7.0, 8.0]])
    block = partial2txt.read(write_partial([desc], 4, order))[0]
    _, (state,) = block.__reduce__()
    assert state[1] == b"KEV     "
    assert state[2] == struct.pack("<6if", *desc.line1[:6], block.rayp)
    assert state[3] == struct.pack("<5i9f", *desc.line2[:5],
                                   *(getattr(block, n) for n in LINE2_REALS))
    assert pickle.loads(pickle.dumps(block)) == block


LINE2_REALS = ["gaussalp", "sum2o", "sum2p", "sum2r", "fitv", "invwgt", "dt", "btime", "otime"]


@pytest.mark.parametrize("window,invdep", [((1, 200), 2), ((10, 1), 2), ((5, 4), 7),
                                           ((1, 3), -1)])
def test_header_npts_is_npts_outside_dr_db_and_dr_dh(write_partial, window, invdep):
    desc = BlockDesc("SUR", (2024, 366, 23, 0, 12, 31, 0.07),
                     (*window, 5, 10, invdep, 1.5, 0.0, 0.0, 0.0, 0.0, 0.0, 0.1, 0.0, 0.0))
    block = partial2txt.read(write_partial([desc]))[0]
    assert block.obs.size == 0
    assert block.header["npts"] == block.npts == window[1] - window[0] + 1


def test_header_is_every_field_by_name():
    block = sample_blocks()[1]
    header = block.header
    fields = ["nzyear", "nzjday", "nzhour", "nzmin", "nzmon", "nzday", "rayp", "nlow", "nhgh",
              "mmax", "mmax2", "invdep", "gaussalp", "sum2o", "sum2p", "sum2r", "fitv",
              "invwgt", "dt", "btime", "otime"]
    assert list(header) == ["station", "layout", "npts", "layers", "index_base"] + fields
    for name, value in header.items():
        assert value == getattr(block, name) and type(value) is type(getattr(block, name)), name
    header["station"] = "changed"
    assert block.header["station"] == "LBTB"


def test_header_table_with_pandas():
    pandas = pytest.importorskip("pandas")
    table = pandas.DataFrame([b.header for b in sample_blocks()])
    assert list(table["station"]) == ["BOSA", "LBTB", "SUR"]
    assert list(table["npts"]) == [48, 40, 36]
    assert table.shape == (3, 26)


def test_every_property_and_function_has_a_docstring():
    for name in dir(partial2txt.Block):
        attr = getattr(partial2txt.Block, name)
        if isinstance(attr, property):
            assert attr.__doc__ and len(attr.__doc__) > 20, name
    for name in ("derivatives", "obs", "pred", "res"):
        assert "writeable view" in getattr(partial2txt.Block, name).__doc__
    for f in (partial2txt.read, partial2txt.blocks, partial2txt.BlockIterator.close):
        assert f.__doc__.splitlines()[0].startswith(f.__name__ + "(")
    assert "source" in partial2txt.read.__doc__ and "path:" not in partial2txt.read.__doc__


def test_read_and_blocks_say_what_they_read_and_raise():
    for f in (partial2txt.read, partial2txt.blocks):
        doc = " ".join(f.__doc__.split())
        for kind in ("a path (str, bytes or os.PathLike)", "a binary file object",
                     "an object with the buffer protocol"):
            assert kind in doc, (f.__name__, kind)
        # what each does with its position
        assert "read forward from where it stands" in doc
        assert "from its first byte to its last whatever its position" in doc
        assert "memoryview(data) reads the bytes themselves" in doc
        for error in ("TypeError", "BufferError", "ValueError", "OSError", "TruncatedError",
                      "RecordError", "MemoryError", "RuntimeError", "KeyboardInterrupt"):
            assert f"{error}" in doc, (f.__name__, error)


def test_iterator_repr_says_what_it_reads():
    it = partial2txt.blocks(bytearray((source_dir() / "examples" / "tmpsrfi.18").read_bytes()))
    assert repr(it) == ("partial2txt.BlockIterator(name='<bytearray>', marker_width=4, "
                        "byteorder='little', closed=False)")
    list(it)
    assert repr(it).endswith("closed=True)")


def many_blocks(path, nblocks, npts, mmax):
    """A file of nblocks dr/db blocks whose point records count up, written without the
    Fortran writer (which would take long for this many records)."""
    with open(path, "wb") as f:
        for k in range(nblocks):
            f.write(struct.pack("<i8si", 8, b"K%-7d" % k, 8))
            f.write(struct.pack("<i6ifi", 28, 2026, 1, 1, 1, 1, 1, 0.05, 28))
            f.write(struct.pack("<i5i9fi", 56, 1, npts, mmax, 0, 1, 2.5, 0, 0, 0, 0, 0, 0.1,
                                0, 0, 56))
            records = np.empty((npts, mmax + 5), dtype="<i4")
            records[:, 0] = records[:, -1] = 4 * (mmax + 3)
            records[:, 1:-1] = (np.arange(npts * (mmax + 3), dtype="<f4").reshape(npts, -1)
                                + k).view("<i4")
            f.write(records.tobytes())


# A block kept alone, its 39 neighbours of the same read let go: in the child, the memory
# that the kept block's arrays lie in holds them and at most the two huge pages around them,
# and they hold what the file does.
KEPT_ALONE = r'''
import gc, sys
import numpy, partial2txt
blocks = partial2txt.read(sys.argv[1])
kept = blocks[17]
del blocks
gc.collect()
start = kept.derivatives.__array_interface__["data"][0]
rss = None
for line in open("/proc/self/smaps"):
    fields = line.split()
    if "-" in fields[0] and ":" not in fields[0]:
        low, high = (int(x, 16) for x in fields[0].split("-"))
        inside = low <= start < high
    elif inside and fields[0] == "Rss:":
        rss = int(fields[1]) * 1024
npts, mmax = int(sys.argv[2]), int(sys.argv[3])
want = numpy.arange(npts * (mmax + 3), dtype=numpy.float32).reshape(npts, -1) + 17
print(rss, numpy.array_equal(kept.derivatives, want[:, :mmax])
      and numpy.array_equal(kept.res, want[:, -1]) and kept.station == "K17")
'''


@pytest.mark.parametrize("hugepages", ["1", "0"])
def test_a_block_kept_alone_keeps_only_its_own_memory(tmp_path, hugepages):
    path = tmp_path / "forty.18"
    npts, mmax = 1000, 100
    many_blocks(path, 40, npts, mmax)
    env = dict(os.environ, NUMPY_MADVISE_HUGEPAGE=hugepages)
    done = run_python(KEPT_ALONE, path, npts, mmax, text=True, env=env,
                      what="the child keeping one block")
    assert done.returncode == 0, done.stderr
    rss, same = done.stdout.split()
    assert same == "True"
    # Without huge pages the arrays are NumPy's, in whatever the allocator maps (a sanitizer's
    # runtime maps large regions of its own): only the arena's pages are the module's.
    if hugepages == "1":
        assert int(rss) <= npts * (mmax + 3) * 4 + 4 * 2**20, \
            f"{int(rss) / 2**20:.1f} MiB resident where the kept block's arrays lie"
