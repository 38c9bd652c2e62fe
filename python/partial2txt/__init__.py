"""The partial-derivative file of rftndr96 (tmpsrfi.18) as NumPy arrays.

blocks(source) iterates over its blocks, read(source) lists them.  A source is a path
(str, bytes or os.PathLike), a binary file object (anything with readinto or read:
open(p, "rb"), io.BytesIO, gzip.open(p), sys.stdin.buffer, ...), read forward from its
current position and left open, or an object with the buffer protocol (bytearray,
memoryview, mmap, a NumPy uint8 array), read in place from its first byte to its last.
Big-endian files, 4- and 8-byte record markers and pipes are read as the partial2txt
converter reads them, with the same checks.

A damaged input raises a FormatError: TruncatedError when it ends before a record is
complete (a file cut short, or still being written), RecordError when a record is
damaged.  blocks() yields every complete block before the damage; read() raises with
them as error.blocks.  A source that cannot be read raises OSError, and MemoryError
comes where memory runs out; these carry no blocks.
"""
import sys as _sys

try:
    import numpy as _numpy  # noqa: F401  (the compiled part needs it; said here if missing)
    from ._partial2txt import (
        Block,
        BlockIterator,
        FormatError,
        RecordError,
        TruncatedError,
        __version__,
        _block_from_state as _from_state,
        blocks,
        read,
    )
except ImportError as _error:
    from ._built_for import INTERPRETER as _INTERPRETER, PYTHON as _PYTHON

    _this = f"{_sys.executable} (Python {_sys.version_info.major}.{_sys.version_info.minor})"
    raise ImportError(
        f"partial2txt was built for {_INTERPRETER} (Python {_PYTHON}) and cannot be used "
        f"by {_this}: {_error}.  Run it with {_INTERPRETER}, or install partial2txt for "
        f"this interpreter (with NumPy) from its source tree: python -m pip install ."
    ) from _error



def _block_from_state(state):
    """The block of a pickled state: what Block.__reduce__ names for every protocol (a
    function of the package, since pickle saves a compiled function of it by reference
    only as a Python function)."""
    return _from_state(state)


__all__ = ["Block", "BlockIterator", "FormatError", "RecordError", "TruncatedError",
           "__version__", "blocks", "read"]

# xarray, Dask and netCDF4 load only when these are called (pip extra partial2txt[xarray]).
from ._dataset import to_dataset  # noqa: E402
from ._mfdataset import open_mfdataset  # noqa: E402

__all__ += ["to_dataset", "open_mfdataset"]
