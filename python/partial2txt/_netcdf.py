"""python -m partial2txt --netcdf OUT.nc FILE...: every block of every file in one NetCDF file."""
from __future__ import annotations

import os
import sys
import tempfile
import typing

from ._optional import require

_Path = typing.Union[str, os.PathLike]


def write_netcdf(out: _Path, paths: typing.Sequence[_Path],
                 stderr: typing.Optional[typing.IO[str]] = None) -> int:
    """Writes the blocks of the files named, in order, as one NetCDF-4 file out.

    Returns the exit status: 0 when written, 1 when a file is damaged or cannot be
    read or out cannot be written (the message, "FormatError: NAME: ...", goes to
    stderr), 2 without a file.  The file is written beside out and renamed onto it
    when complete, so that a failure never leaves a partial out behind.
    """
    stderr = stderr if stderr is not None else sys.stderr
    if not paths:
        print("usage: python -m partial2txt --netcdf OUT.nc FILE...", file=stderr)
        return 2
    temporary = None
    try:
        xr = require("xarray", "--netcdf")
        require("netCDF4", "--netcdf")
        from ._dataset import to_dataset
        datasets = [to_dataset(path) for path in paths]
        combined = (datasets[0] if len(datasets) == 1 else
                    xr.concat(datasets, dim="block", combine_attrs="override"))
        directory, name = os.path.split(os.path.abspath(os.fspath(out)))
        handle, temporary = tempfile.mkstemp(prefix=f".{name}.", suffix=".part", dir=directory)
        os.close(handle)
        # mkstemp's file is the owner's alone; OUT.nc gets what a new file would get.
        umask = os.umask(0)
        os.umask(umask)
        os.chmod(temporary, 0o666 & ~umask)
        combined.to_netcdf(temporary, engine="netcdf4", format="NETCDF4")
        os.replace(temporary, out)
        temporary = None
        return 0
    except (ValueError, OSError, MemoryError, ImportError) as error:
        sys.stdout.flush()
        print(f"{type(error).__name__}: {error}", file=stderr)
        return 1
    finally:
        if temporary is not None:
            try:
                os.unlink(temporary)
            except OSError:
                pass
