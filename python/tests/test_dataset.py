"""The file as an xarray.Dataset: against read(), padding, the refusal of huge padding,
the engine from a path and a file object, and NetCDF as other programs read it."""
import importlib.metadata
import io
import os
import re
import sys

import numpy as np
import pytest

from optional_support import need_modules, need_program, run_child

need_modules("xarray", "netCDF4")

import xarray as xr  # noqa: E402

import partial2txt  # noqa: E402
from conftest import KIND_IDS, KINDS, BlockDesc, source_dir  # noqa: E402
from partial2txt._backend import Partial2txtBackendEntrypoint  # noqa: E402
from partial2txt._netcdf import write_netcdf  # noqa: E402


def desc(station, invdep, npts, mmax, seed, nrec=None):
    """A block of random float32 values; nrec point records (npts by default)."""
    rng = np.random.default_rng(seed)
    nrec = npts if nrec is None else nrec
    rows = [[float(np.float32(v)) for v in rng.normal(size=mmax + 3)] for _ in range(nrec)]
    return BlockDesc(station, (2026, 100 + seed, 3, 14, 4, 10, float(np.float32(0.06 + seed / 1e3))),
                     (1, npts, mmax, 24, invdep, 2.5, 1.0, 0.9, 0.1, 90.5, 0.5, 0.05,
                      5.0, float(np.float32(seed / 7))), rows)


REGULAR = [desc("KEV", 1, 6, 4, 1), desc("AB CD", 0, 6, 4, 2)]
# Of other shapes: the padding is that of the largest block with point records; the
# blocks without any (invdep 2 with a window of 100 and 2^31-1 layers, an empty dr/db
# window of 50 layers) add nothing to it.
MIXED = [desc("BOSA", 1, 5, 2, 3), desc("", 2, 100, 2**31 - 1, 4, nrec=0),
         desc("LBTB", 0, 3, 7, 5), desc("SUR", 1, 0, 50, 6, nrec=0)]


def check_against_read(ds, blocks, name):
    points = max([b.obs.shape[0] for b in blocks if b.obs.shape[0]], default=0)
    layers = max([b.layers for b in blocks if b.obs.shape[0]], default=0)
    assert dict(ds.sizes) == {"block": len(blocks), "point": points, "layer": layers}
    assert (ds.point.values == np.arange(points)).all()
    assert (ds.layer.values == np.arange(layers)).all()
    for name_, dtype in [("derivative", np.float32), ("obs", np.float32), ("npts", np.int64)]:
        assert ds[name_].dtype == dtype
    for i, b in enumerate(blocks):
        n, m = b.obs.shape[0], b.layers if b.obs.shape[0] else 0
        d = ds.derivative.values[i]
        assert d[:n, :m].tobytes() == np.ascontiguousarray(b.derivatives).tobytes()
        assert np.isnan(d[n:]).all() and np.isnan(d[:, m:]).all()
        for amp in ("obs", "pred", "res"):
            v = ds[amp].values[i]
            assert v[:n].tobytes() == getattr(b, amp).tobytes() and np.isnan(v[n:]).all()
        for field, value in b.header.items():
            got = ds[field].values[i]
            if field == "layout":
                assert got == (value or "none")
            elif field == "index_base" and value is None:
                assert np.isnan(got)
            elif isinstance(value, float):
                assert ds[field].dtype == np.float32 and got.tobytes() == np.float32(value).tobytes()
            else:
                assert got == value, field
        assert ds.point_records.values[i] == n
        base = b.index_base if n else np.nan
        np.testing.assert_array_equal(ds.point_number.values[i],
                                      np.r_[np.arange(n) + base, np.full(points - n, np.nan)])
        np.testing.assert_array_equal(ds.layer_number.values[i],
                                      np.r_[np.arange(m) + base, np.full(layers - m, np.nan)])
    assert list(ds.source_file.values) == [name] * len(blocks)
    assert ds.attrs["Conventions"] == "CF-1.8" and "featureType" not in ds.attrs
    assert ds.attrs["source"] == f"partial2txt {partial2txt.__version__}"
    for variable in ds.variables.values():
        assert variable.attrs["long_name"] and "units" not in variable.attrs


@pytest.mark.parametrize("width,order", KINDS, ids=KIND_IDS)
def test_dataset_holds_what_read_gives(write_partial, width, order):
    path = write_partial(REGULAR, width, order)
    blocks = partial2txt.read(path)
    ds = partial2txt.to_dataset(str(path))
    check_against_read(ds, blocks, str(path))
    assert ds.station.values.tolist() == ["KEV", "AB CD"]
    assert ds.layout.values.tolist() == ["dr/db", "dr/dh"]
    assert ds.point_number.values[1, 0] == 0 and ds.layer_number.values[0, 0] == 1
    assert "dr/db or dr/dh" in ds.derivative.attrs["long_name"]
    # the same input gives the same Dataset, attributes too
    xr.testing.assert_identical(ds, partial2txt.to_dataset(str(path)))
    xr.testing.assert_identical(ds, partial2txt.to_dataset(blocks, source_file=str(path)))


def test_padding_and_blocks_without_point_records(write_partial):
    path = write_partial(MIXED)
    blocks = partial2txt.read(path)
    ds = partial2txt.to_dataset(path)
    check_against_read(ds, blocks, str(path))
    assert ds.npts.values.tolist() == [5, 100, 3, 0]
    assert ds.layers.values.tolist() == [2, 2**31 - 1, 7, 50]
    assert ds.point_records.values.tolist() == [5, 0, 3, 0]
    assert ds.layout.values.tolist() == ["dr/db", "none", "dr/dh", "dr/db"]
    # a list of Blocks without names, and nothing at all
    assert set(partial2txt.to_dataset(blocks).source_file.values) == {"<list>"}
    assert dict(partial2txt.to_dataset([]).sizes) == {"block": 0, "point": 0, "layer": 0}


# Later blocks larger in points, in layers and in both, then smaller again; blocks without
# point records of 2^31-1 layers first, between and last add nothing to the padding.
GROWING = [desc("", 2, 100, 2**31 - 1, 9, nrec=0), desc("A", 1, 3, 2, 10),
           desc("B", 0, 7, 2, 11), desc("C", 1, 4, 6, 12), desc("", 5, 9, 2**31 - 1, 13, nrec=0),
           desc("D", 0, 9, 8, 14), desc("E", 1, 2, 1, 15), desc("F", 1, 0, 2**31 - 1, 16, nrec=0)]


class ReadOnly:
    """A file object with read alone, in pieces of 1,000 bytes: the module cannot tell
    how much is left, so a block's records arrive in growing steps."""

    def __init__(self, data):
        self.stream = io.BytesIO(data)

    def read(self, n):
        return self.stream.read(min(n, 1000))


SOURCES = {
    "path": lambda path: (str(path), str(path)),
    "file object": lambda path: (ReadOnly(path.read_bytes()), "<ReadOnly>"),
    "buffer": lambda path: (bytearray(path.read_bytes()), "<bytearray>"),
    "iterator": lambda path: (partial2txt.blocks(path), str(path)),
}


@pytest.mark.parametrize("blocks", [GROWING, GROWING[::-1], MIXED], ids=["growing", "shrinking", "mixed"])
@pytest.mark.parametrize("kind", SOURCES)
def test_dataset_of_blocks_that_grow_and_shrink(write_partial, blocks, kind):
    path = write_partial(blocks, 8, "big")
    source, name = SOURCES[kind](path)
    check_against_read(partial2txt.to_dataset(source), partial2txt.read(path), name)


@pytest.mark.parametrize("kind", ["path", "file object"])
@pytest.mark.parametrize("cut", [5, 3 * 4 + 40 + 1, -30, -1], ids=["station", "header", "record", "trailer"])
def test_damage_is_reported_as_read_reports_it(write_partial, tmp_path, kind, cut):
    # cut from the end, in the records of the largest block, which the padding grew to
    data = write_partial(GROWING[:6]).read_bytes()
    damaged = tmp_path / "damaged.18"
    damaged.write_bytes(data[:cut])
    with pytest.raises(partial2txt.FormatError) as expected:
        partial2txt.read(damaged)
    source, _ = SOURCES[kind](damaged)
    with pytest.raises(partial2txt.FormatError) as got:
        partial2txt.to_dataset(source)
    assert type(got.value) is type(expected.value)
    assert (got.value.offset, str(got.value).replace("<ReadOnly>", str(damaged))) == \
        (expected.value.offset, str(expected.value))


def test_padding_beyond_1_gib_and_4_times_the_blocks_is_refused(write_partial):
    # One point of 17,000 layers beside 17,000 points of one layer: 2.3 GB padded
    # for 0.3 MB of records.
    path = write_partial([desc("WIDE", 1, 1, 17000, 7), desc("LONG", 0, 17000, 1, 8)])
    with pytest.raises(ValueError, match=re.escape(
            f"{path}: padding 2 blocks to 17000 points x 17000 layers would take 2312952000 bytes")):
        partial2txt.to_dataset(path)


def test_padding_is_refused_before_its_memory_is_claimed(write_partial):
    # 80 GB padded for 1.2 MB of records: refused as the second block's records arrive,
    # not met with a MemoryError or the memory itself.
    path = write_partial([desc("WIDE", 1, 1, 100000, 7), desc("LONG", 0, 100000, 1, 8)])
    with pytest.raises(ValueError, match=re.escape(
            f"{path}: padding 2 blocks to 100000 points x 100000 layers would take")):
        partial2txt.to_dataset(path)


def test_engine_reads_a_path_and_a_file_object(write_partial):
    path = write_partial(MIXED, 8, "big")
    expected = partial2txt.to_dataset(path)
    xr.testing.assert_identical(xr.open_dataset(path, engine=Partial2txtBackendEntrypoint),
                                expected)
    data = path.read_bytes()
    with open(path, "rb") as f:
        xr.testing.assert_identical(xr.open_dataset(f, engine=Partial2txtBackendEntrypoint),
                                    expected)
    # read forward from where the file object stands; named as the module names it
    stream = io.BytesIO(b"x" * 5 + data)
    stream.seek(5)
    got = xr.open_dataset(stream, engine=Partial2txtBackendEntrypoint)
    xr.testing.assert_identical(got.drop_vars("source_file"), expected.drop_vars("source_file"))
    assert set(got.source_file.values) == {"<BytesIO>"}
    cut = path.with_name("cut.18")
    cut.write_bytes(data[:-5])
    with pytest.raises(partial2txt.TruncatedError, match=re.escape(str(cut))):
        xr.open_dataset(cut, engine=Partial2txtBackendEntrypoint)


@pytest.mark.parametrize("width,order", KINDS, ids=KIND_IDS)
def test_engine_knows_a_file_by_its_first_record(write_partial, tmp_path, width, order):
    guess = Partial2txtBackendEntrypoint().guess_can_open
    path = write_partial(REGULAR, width, order)
    assert guess(str(path))
    with open(path, "rb") as f:
        f.seek(3)
        assert not guess(f) and f.tell() == 3
        f.seek(0)
        assert guess(f) and f.tell() == 0
    impostor = tmp_path / "tmpsrfi.18"
    damaged = bytearray(path.read_bytes())
    damaged[width + 8] ^= 1  # the station record's trailing marker
    impostor.write_bytes(damaged)
    assert not guess(str(impostor))
    partial2txt.to_dataset(path).to_netcdf(tmp_path / "x.nc")
    assert not guess(str(tmp_path / "x.nc"))


def test_engine_by_name_where_pip_installed_it(write_partial):
    if not os.environ.get("PARTIAL2TXT_INSTALLED"):
        pytest.skip("the entry point exists where pip installed the package; the build "
                    "tree's tests pass the class as engine=")
    names = {e.name: e.value for e in importlib.metadata.entry_points(group="xarray.backends")}
    assert names["partial2txt"] == "partial2txt._backend:Partial2txtBackendEntrypoint"
    path = write_partial(REGULAR)
    xr.testing.assert_identical(xr.open_dataset(path, engine="partial2txt"),
                                partial2txt.to_dataset(path))
    assert xr.backends.plugins.guess_engine(str(path)) == "partial2txt"


def test_netcdf_round_trip(write_partial, tmp_path):
    ds = partial2txt.to_dataset(write_partial(MIXED))
    ds.to_netcdf(tmp_path / "out.nc")
    with xr.open_dataset(tmp_path / "out.nc") as again:
        xr.testing.assert_identical(again.load(), ds)
        assert again.derivative.encoding["zlib"]
    import netCDF4
    with netCDF4.Dataset(tmp_path / "out.nc") as nc:
        assert nc.data_model == "NETCDF4"
        assert {name: nc[name].dtype for name in ("station", "layout", "source_file")} == \
            {name: np.dtype("S1") for name in ("station", "layout", "source_file")}
        assert nc["npts"].dtype == np.int64 and nc["index_base"].dtype == np.int32


def test_netcdf_of_many_files_is_whole_or_not_written(write_partial, tmp_path, capsys):
    first = write_partial(REGULAR, name="a.18")
    second = write_partial(MIXED, 8, name="b.18")
    out = tmp_path / "out.nc"
    assert write_netcdf(out, [first, second]) == 0
    with xr.open_dataset(out) as ds:
        assert ds.source_file.values.tolist() == [str(first)] * 2 + [str(second)] * 4
        assert ds.station.values.tolist() == ["KEV", "AB CD", "BOSA", "", "LBTB", "SUR"]
    before = out.read_bytes()
    cut = tmp_path / "cut.18"
    cut.write_bytes(second.read_bytes()[:-5])
    assert write_netcdf(out, [first, cut]) == 1
    assert capsys.readouterr().err.startswith(f"TruncatedError: {cut}: ")
    assert out.read_bytes() == before
    assert write_netcdf(tmp_path / "new.nc", [cut]) == 1
    capsys.readouterr()
    # written, but not renamed onto a directory: what was written goes
    (tmp_path / "dir.nc").mkdir()
    assert write_netcdf(tmp_path / "dir.nc", [first]) == 1
    assert capsys.readouterr().err.startswith("IsADirectoryError: ")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["a.18", "b.18", "cut.18", "dir.nc",
                                                          "out.nc"]
    assert list((tmp_path / "dir.nc").iterdir()) == []


def test_python_m_partial2txt_netcdf(write_partial, tmp_path):
    usage = run_child([sys.executable, "-m", "partial2txt", "--help"], "python -m partial2txt --help")
    if "--netcdf" not in usage.stdout:
        pytest.skip("python -m partial2txt has no --netcdf option yet")
    path = write_partial(MIXED)
    out = tmp_path / "out.nc"
    done = run_child([sys.executable, "-m", "partial2txt", "--netcdf", str(out), str(path),
                      str(path)], "python -m partial2txt --netcdf")
    assert (done.returncode, done.stderr) == (0, "")
    with xr.open_dataset(out) as ds:
        assert ds.source_file.values.tolist() == [str(path)] * 8
    cut = tmp_path / "cut.18"
    cut.write_bytes(path.read_bytes()[:-5])
    done = run_child([sys.executable, "-m", "partial2txt", "--netcdf", str(tmp_path / "bad.nc"),
                      str(path), str(cut)], "python -m partial2txt --netcdf")
    assert done.returncode == 1 and done.stderr.startswith(f"TruncatedError: {cut}: ")
    assert not (tmp_path / "bad.nc").exists()


def sample_netcdf(tmp_path):
    out = tmp_path / "sample.nc"
    assert write_netcdf(out, [source_dir() / "examples" / "tmpsrfi.18"]) == 0
    return out


def test_ncdump_shows_the_layout(tmp_path):
    ncdump = need_program("ncdump")
    done = run_child([ncdump, "-h", str(sample_netcdf(tmp_path))], "ncdump -h")
    assert done.returncode == 0, done.stderr
    for line in ["block = 3 ;", "point = 48 ;", "layer = 12 ;", "station_strlen = 4 ;",
                 "char station(block, station_strlen) ;",
                 "float derivative(block, point, layer) ;", "derivative:_FillValue = NaNf ;",
                 "int64 npts(block) ;", "index_base:_FillValue = -1 ;",
                 ':Conventions = "CF-1.8" ;']:
        assert line in done.stdout


# Octave 7.3 says this at every exit, with status 0.
OCTAVE_EXIT_NOISE = "error: ignoring const execution_exception& while preparing to exit"

# The table's point and layer lines, from what ncread gives (dimensions in Fortran order).
OCTAVE_TABLE = r"""
pkg load netcdf
f = argv(){1};
d = ncread(f, 'derivative'); o = ncread(f, 'obs'); p = ncread(f, 'pred');
r = ncread(f, 'res'); s = ncread(f, 'station'); n = ncread(f, 'point_records');
mm = ncread(f, 'layers'); base = ncread(f, 'index_base');
for b = 1:size(s, 2)
  printf('station= %s\n', deblank(s(:, b)'));
  for i = 1:n(b)
    printf('%d\t%g\t%g\t%g\n', i - 1 + base(b), o(i, b), p(i, b), r(i, b));
    for j = 1:mm(b)
      printf('%d\t%g\n', j - 1 + base(b), d(j, i, b));
    end
  end
end
"""


def test_octave_ncread_gives_the_table(tmp_path):
    octave = need_program("octave")
    script = tmp_path / "table.m"
    script.write_text(OCTAVE_TABLE)
    done = run_child([octave, "--no-gui", "--quiet", "--no-window-system", "--norc",
                      str(script), str(sample_netcdf(tmp_path))], "octave's ncread", timeout=180)
    assert done.returncode == 0, done.stderr
    assert [line for line in done.stderr.splitlines() if line != OCTAVE_EXIT_NOISE] == []
    table = (source_dir() / "examples" / "partial.dat").read_text()
    wanted = [line for line in table.splitlines()
              if line.startswith("station=") or line[:1].isdigit()]
    assert done.stdout.splitlines() == wanted
