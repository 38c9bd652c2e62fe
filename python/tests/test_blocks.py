"""What the module makes of sound files: the bundled sample, every layout, both
marker widths and byte orders, station names, header fields."""
import os
import pathlib

import numpy as np
import pytest

import partial2txt
from conftest import KIND_IDS, KINDS, BlockDesc, Layout, f32, source_dir, table_text


def sample():
    return source_dir() / "examples" / "tmpsrfi.18"


def test_sample_gives_the_converter_table():
    blocks = partial2txt.read(sample())
    assert [(b.station, b.layout, b.npts, b.layers) for b in blocks] == [
        ("BOSA", "dr/db", 48, 12), ("LBTB", "dr/dh", 40, 10), ("SUR", "dr/db", 36, 8)]
    table = (source_dir() / "examples" / "partial.dat").read_bytes()
    assert table_text(blocks) == table


def test_sample_repr_names_station_layout_npts_layers():
    assert [repr(b) for b in partial2txt.read(sample())] == [
        "partial2txt.Block(station='BOSA', layout='dr/db', invdep=1, npts=48, layers=12)",
        "partial2txt.Block(station='LBTB', layout='dr/dh', invdep=0, npts=40, layers=10)",
        "partial2txt.Block(station='SUR', layout='dr/db', invdep=1, npts=36, layers=8)"]


def rows(n, mmax, offset):
    """Point records whose every value differs and is exact in float32: row i, layer j."""
    return [[offset + (16 * i + j) / 8 for j in range(mmax)] + [-(i + 1) / 4, (i + 1) / 2, 2 * i + 0.5]
            for i in range(n)]


# Every layout, with more than 100 points where there are point records.
LAYOUTS = [
    BlockDesc("KEV", (2026, 200, 12, 30, 7, 19, 0.0683),
              (1, 150, 4, 8, 1, 2.5, 1.25, 0.75, 0.1, 90.5, 0.5, 0.05, -5.0, 0.0), rows(150, 4, 0)),
    # invdep 2: no point records, whatever the window says
    BlockDesc("SUR", (2024, 366, 23, 0, 12, 31, 0.07),
              (1, 200, 5, 10, 2, 1.5, 0.0, 0.0, 0.0, 0.0, 0.0, 0.1, 0.0, 0.0)),
    BlockDesc("BOSA", (2025, 1, 0, 59, 1, 1, 0.0612),
              (0, 119, 3, 6, 0, 1.0, 3.5, 2.25, 0.2, 88.0, 0.25, 0.1, 2.0, 1.5), rows(120, 3, 1000)),
    # another layout with a negative layer count: no columns either
    BlockDesc("LBTB", (2023, 10, 1, 2, 1, 10, 0.05),
              (1, 3, -3, 0, 7, 2.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.2, 0.0, 0.0)),
    # an empty window and a negative one: no point records
    BlockDesc("ANMO", (2022, 2, 3, 4, 1, 2, 0.04),
              (5, 4, 2, 4, 1, 2.5, 0.0, 0.0, 0.0, 0.0, 0.0, 0.1, 0.0, 0.0)),
    BlockDesc("HIA", (2022, 3, 3, 4, 1, 3, 0.045),
              (10, 1, 2, 4, 0, 2.5, 0.0, 0.0, 0.0, 0.0, 0.0, 0.1, 0.0, 0.0)),
    # no layers: points with amplitudes only
    BlockDesc("MAJO", (2021, 4, 5, 6, 2, 4, 0.066),
              (1, 101, 0, 0, 1, 3.0, 1.0, 2.0, 3.0, 4.0, 5.0, 0.025, -1.0, 0.5), rows(101, 0, 0)),
]

LINE1_NAMES = ["nzyear", "nzjday", "nzhour", "nzmin", "nzmon", "nzday", "rayp"]
LINE2_NAMES = ["nlow", "nhgh", "mmax", "mmax2", "invdep", "gaussalp", "sum2o", "sum2p", "sum2r",
               "fitv", "invwgt", "dt", "btime", "otime"]


def check_block(block, desc):
    nlow, nhgh, mmax, _, invdep = desc.line2[:5]
    assert block.station == desc.station
    assert (block.npts, block.layers, block.invdep) == (nhgh - nlow + 1, mmax, invdep)
    assert (block.index_base, block.layout) == {1: (1, "dr/db"), 0: (0, "dr/dh")}.get(invdep, (None, None))
    for name, value in zip(LINE1_NAMES + LINE2_NAMES, desc.line1 + desc.line2):
        got = getattr(block, name)
        if isinstance(value, int):
            assert type(got) is int and got == value, name
        else:
            assert type(got) is float and got == f32(repr(value)), name
    expected = np.array(desc.rows, dtype=np.float32).reshape(len(desc.rows), max(mmax, 0) + 3)
    for name, want in [("derivatives", expected[:, :max(mmax, 0)]), ("obs", expected[:, -3]),
                       ("pred", expected[:, -2]), ("res", expected[:, -1])]:
        got = getattr(block, name)
        assert got.dtype == np.float32, name
        assert got.shape == want.shape, name
        assert np.array_equal(got, want), name


@pytest.mark.parametrize("width,order", KINDS, ids=KIND_IDS)
def test_every_layout_in_each_width_and_byte_order(write_partial, width, order):
    path = write_partial(LAYOUTS, width, order)
    it = partial2txt.blocks(path)
    assert (it.marker_width, it.byteorder) == (width, order)
    blocks = list(it)
    assert len(blocks) == len(LAYOUTS)
    for block, desc in zip(blocks, LAYOUTS):
        check_block(block, desc)
    assert [b.derivatives.shape for b in blocks] == [
        (150, 4), (0, 5), (120, 3), (0, 0), (0, 2), (0, 2), (101, 0)]


def test_header_reals_hold_the_float32_value(write_partial):
    # 0.0683 is no float32: the field holds the nearest one, and so must the attribute.
    block = partial2txt.read(write_partial(LAYOUTS[:1]))[0]
    assert block.rayp == float(np.float32(0.0683)) != 0.0683
    assert block.dt == float(np.float32(0.05)) != 0.05


@pytest.mark.parametrize("width", [4, 8])
def test_station_names(write_partial, width):
    fields = [(b"KEV     ", "KEV"), (b"ABCDEFGH", "ABCDEFGH"), (b"        ", ""),
              (b"AB CD   ", "AB CD"), (b"\xe9T\xc9     ", "\u00e9T\u00c9"), (b"AB\0CD   ", "AB")]
    desc = BlockDesc("XXXXXXXX", (2026, 1, 0, 0, 1, 1, 0.05),
                     (1, 2, 1, 2, 2, 2.5, 0.0, 0.0, 0.0, 0.0, 0.0, 0.1, 0.0, 0.0))
    path = write_partial([desc] * len(fields), width)
    data = bytearray(path.read_bytes())
    size = Layout(width).block(1, 0)
    for i, (raw, _) in enumerate(fields):
        start = i * size + width
        assert data[start:start + 8] == b"XXXXXXXX"
        data[start:start + 8] = raw
    path.write_bytes(bytes(data))
    assert [b.station for b in partial2txt.read(path)] == [name for _, name in fields]


class Fspath:
    def __init__(self, path):
        self.path = path

    def __fspath__(self):
        return self.path


@pytest.mark.parametrize("make", [str, pathlib.Path, os.fsencode, lambda p: Fspath(str(p))],
                         ids=["str", "Path", "bytes", "PathLike"])
def test_path_forms(make):
    assert [b.station for b in partial2txt.read(make(sample()))] == ["BOSA", "LBTB", "SUR"]
    assert partial2txt.blocks(make(sample())).name == str(sample())


def test_path_that_is_no_path():
    with pytest.raises(TypeError):
        partial2txt.read(18)
    with pytest.raises(ValueError) as error:
        partial2txt.blocks(str(sample()) + "\0x")
    assert type(error.value) is ValueError


def test_closed_iterator_reads_no_further(write_partial):
    path = write_partial(LAYOUTS)
    with partial2txt.blocks(path) as it:
        assert next(it).station == "KEV"
    assert list(it) == []
    it = partial2txt.blocks(path)
    it.close()
    assert list(it) == []
