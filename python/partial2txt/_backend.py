"""The xarray engine "partial2txt": xarray.open_dataset(path, engine="partial2txt").

pip registers it under the entry point group xarray.backends; where the package was
installed otherwise (cmake --install), engine=Partial2txtBackendEntrypoint names it.
"""
from __future__ import annotations

import io
import os
import stat
import typing

from ._optional import require

try:
    from xarray.backends import BackendEntrypoint
except ImportError:
    require("xarray", "the xarray engine partial2txt")  # raises, naming the packages
    raise

from ._dataset import to_dataset

# The station record: a marker of value 8 (4 or 8 bytes, either byte order), the
# 8-byte name, and the same marker again.
_PEEK = 8 + 8 + 8


def is_partial_start(head: bytes) -> bool:
    """Whether head, the first bytes of a file, begins with a station record."""
    for width in (4, 8):
        if len(head) < 2 * width + 8:
            continue
        marker = head[:width]
        if marker != head[width + 8:2 * width + 8]:
            continue
        if 8 in (int.from_bytes(marker, "little"), int.from_bytes(marker, "big")):
            return True
    return False


def _head(source: typing.Any) -> typing.Optional[bytes]:
    if isinstance(source, (str, os.PathLike)):
        try:
            # A pipe's or a FIFO's bytes, once peeked, would be gone for the read.
            if not stat.S_ISREG(os.stat(source).st_mode):
                return None
            with open(source, "rb") as f:
                return f.read(_PEEK)
        except OSError:
            return None
    if isinstance(source, (bytearray, memoryview)):
        return bytes(memoryview(source)[:_PEEK])
    read = getattr(source, "read", None)
    seekable = getattr(source, "seekable", None)
    if read is None or seekable is None or not seekable():
        return None
    position = source.tell()
    try:
        return bytes(read(_PEEK))
    finally:
        source.seek(position, io.SEEK_SET)


class Partial2txtBackendEntrypoint(BackendEntrypoint):
    """rftndr96's partial-derivative file (tmpsrfi.18) as partial2txt.to_dataset gives it.

    Reads a path or a binary file object, eagerly, once and forward.
    """

    description = "rftndr96's partial-derivative file (tmpsrfi.18), read by partial2txt"
    open_dataset_parameters = ("filename_or_obj", "drop_variables")

    def open_dataset(self, filename_or_obj: typing.Any, *,  # type: ignore[override]
                     drop_variables: typing.Optional[typing.Iterable[str]] = None
                     ) -> typing.Any:
        dataset = to_dataset(filename_or_obj)
        if drop_variables is not None:
            dataset = dataset.drop_vars(list(drop_variables), errors="ignore")
        return dataset

    def guess_can_open(self, filename_or_obj: typing.Any) -> bool:
        head = _head(filename_or_obj)
        return head is not None and is_partial_start(head)
