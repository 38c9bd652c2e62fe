"""Many files as one Dataset: xarray.open_mfdataset on a dask.distributed cluster against
the files read one by one, and partial2txt.open_mfdataset skipping damaged files."""
import os
import pickle
import sys

import pytest

from optional_support import need_modules, run_child

need_modules("xarray", "dask", "distributed")

import xarray as xr  # noqa: E402

import partial2txt  # noqa: E402
from conftest import KINDS, WRITERS, env_path  # noqa: E402


def write_files(directory, count):
    """count small files of the fixture writer: 1 to 3 blocks of 1 to 6 points and 1 to 4
    layers, dr/db and dr/dh in turn, both marker widths and byte orders."""
    directory.mkdir()
    paths = []
    for i in range(count):
        path = directory / f"st{i:04d}.18"
        writer = env_path(WRITERS[KINDS[i % len(KINDS)]])
        args = [writer, str(path), "gen", str(1 + i % 3), str(1 + i % 6), str(1 + i % 4)]
        done = run_child(args, f"the fixture writer for {path.name}", timeout=30)
        assert done.returncode == 0, done.stderr
        paths.append(str(path))
    return paths


def file_by_file(paths):
    return xr.concat([partial2txt.to_dataset(p) for p in paths], dim="block")


def engine_name():
    # By name where pip registered the entry point; the class itself in the build tree.
    return "partial2txt" if os.environ.get("PARTIAL2TXT_INSTALLED") else \
        "partial2txt._backend:Partial2txtBackendEntrypoint"


CLUSTER_RUN = r"""
import pickle, sys
import distributed, xarray as xr
import partial2txt

engine, out, damaged, paths = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:]
if ":" in engine:
    from partial2txt._backend import Partial2txtBackendEntrypoint as engine

if __name__ == "__main__":
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  dashboard_address=":0") as cluster, \
            distributed.Client(cluster) as client:
        options = dict(engine=engine, combine="nested", concat_dim="block", parallel=True)
        # The workers read the files; their values are then in this process, and the
        # concatenation runs here rather than shipping them to the cluster again.
        dataset = xr.open_mfdataset(paths, **options).compute(scheduler="sync")
        try:
            xr.open_mfdataset(paths[:3] + [damaged] + paths[3:6], **options)
            error = None
        except partial2txt.FormatError as raised:
            error = raised
    with open(out, "wb") as f:
        pickle.dump((dataset, error), f)
"""


def test_a_distributed_cluster_reads_what_one_file_after_another_gives(tmp_path):
    paths = write_files(tmp_path / "files", 200)
    damaged = tmp_path / "damaged.18"
    damaged.write_bytes(open(paths[7], "rb").read()[:-5])
    script, out = tmp_path / "cluster.py", tmp_path / "result.pickle"
    script.write_text(CLUSTER_RUN)
    done = run_child([sys.executable, str(script), engine_name(), str(out), str(damaged), *paths],
                     "xarray.open_mfdataset on a LocalCluster of 2 workers", timeout=240)
    assert done.returncode == 0, done.stderr
    with open(out, "rb") as f:
        dataset, error = pickle.load(f)
    expected = file_by_file(paths)
    assert dict(expected.sizes) == {"block": sum(1 + i % 3 for i in range(200)), "point": 6,
                                    "layer": 4}
    assert set(expected.layout.values) == {"dr/db", "dr/dh"}
    xr.testing.assert_identical(dataset, expected)
    assert isinstance(error, partial2txt.TruncatedError) and str(error).startswith(f"{damaged}: ")


@pytest.mark.parametrize("parallel", [False, True], ids=["sequential", "dask"])
def test_on_error_skip_reads_the_rest_and_lists_what_it_left(tmp_path, parallel):
    paths = write_files(tmp_path / "files", 6)
    cut = tmp_path / "cut.18"
    cut.write_bytes(open(paths[4], "rb").read()[:-5])
    missing = tmp_path / "missing.18"
    given = paths[:2] + [str(cut)] + paths[2:4] + [str(missing)] + paths[4:]
    ds = partial2txt.open_mfdataset(given, on_error="skip", parallel=parallel)
    expected = file_by_file(paths)
    expected.attrs["skipped_files"] = ds.attrs["skipped_files"]
    xr.testing.assert_identical(ds, expected)
    skipped = ds.attrs["skipped_files"].splitlines()
    assert len(skipped) == 2
    assert skipped[0].startswith(f"TruncatedError: {cut}: input cut short")
    assert skipped[1].startswith("FileNotFoundError: ") and str(missing) in skipped[1]
    with pytest.raises(partial2txt.TruncatedError, match=f"^{cut}: "):
        partial2txt.open_mfdataset(paths[:2] + [str(cut)] + paths[2:], parallel=parallel)
    assert "skipped_files" not in partial2txt.open_mfdataset(paths).attrs
