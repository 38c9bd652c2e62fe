"""Many partial-derivative files as one Dataset, read with Dask, with or without a cluster."""
from __future__ import annotations

import glob
import os
import typing

from ._optional import require

if typing.TYPE_CHECKING:
    import xarray

_Paths = typing.Union[str, os.PathLike, typing.Sequence[typing.Union[str, os.PathLike]]]

SKIPPED_ATTRIBUTE = "skipped_files"


def _open_one(path: typing.Any, chunks: typing.Any,
              skip: bool) -> tuple[typing.Optional[xarray.Dataset], str]:
    """(the Dataset, "") of one file; with skip, (None, the error) where it cannot be read."""
    import xarray as xr

    from ._backend import Partial2txtBackendEntrypoint
    from ._partial2txt import FormatError

    try:
        return xr.open_dataset(path, engine=Partial2txtBackendEntrypoint, chunks=chunks), ""
    except (FormatError, OSError) as error:
        if not skip:
            raise
        return None, f"{type(error).__name__}: {error}"


def _expand(paths: _Paths) -> list:
    if isinstance(paths, (str, os.PathLike)):
        found = sorted(glob.glob(os.path.expanduser(os.fspath(paths))))
        if not found:
            raise OSError(f"no files match {os.fspath(paths)!r}")
        return found
    return list(paths)


def open_mfdataset(paths: _Paths, *, on_error: str = "raise", parallel: bool = False,
                   chunks: typing.Any = {}, concat_dim: str = "block") -> "xarray.Dataset":
    """Every block of many partial-derivative files as one Dataset along block.

    paths is a list of paths or a glob pattern (sorted, as xarray's own
    open_mfdataset does); each file is read as to_dataset() reads it and the Datasets
    are concatenated in that order, padded with NaN to the largest point and layer
    counts.  With parallel, the files are read as Dask tasks: on the threads of this
    process, or on the workers of a dask.distributed Client when one is active.
    chunks goes to xarray.open_dataset for each file ({}: each variable of each file one
    Dask chunk; None: NumPy arrays).

    on_error="raise" (the default) raises the first damaged or unreadable file's
    FormatError or OSError, naming it; on_error="skip" reads the rest and lists the
    files left out, one line each ("TruncatedError: NAME: ..."), in the attribute
    skipped_files (empty when none was).
    """
    if on_error not in ("raise", "skip"):
        raise ValueError(f"on_error must be 'raise' or 'skip', not {on_error!r}")
    xr = require("xarray", "partial2txt.open_mfdataset")
    names = _expand(paths)
    skip = on_error == "skip"
    if parallel:
        dask = require("dask", "partial2txt.open_mfdataset(parallel=True)")
        results = dask.compute(*[dask.delayed(_open_one)(p, chunks, skip) for p in names])
    else:
        results = [_open_one(p, chunks, skip) for p in names]
    datasets = [dataset for dataset, _ in results if dataset is not None]
    errors = [error for dataset, error in results if dataset is None]
    if datasets:
        combined = xr.combine_nested(datasets, concat_dim=concat_dim,
                                     combine_attrs="override")
    else:
        from ._dataset import to_dataset
        combined = to_dataset([])
    if skip:
        combined.attrs[SKIPPED_ATTRIBUTE] = "\n".join(errors)
    return combined
