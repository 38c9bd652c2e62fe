"""The blocks of a partial-derivative file as one xarray.Dataset of padded arrays."""
from __future__ import annotations

import typing

import numpy as np

from ._optional import require
from . import _partial2txt

if typing.TYPE_CHECKING:
    import xarray

# Beyond both, the padding is refused before it is allocated: one block of 10^7 layers
# beside one of 10^5 points would otherwise claim terabytes.
PADDING_LIMIT_BYTES = 1 << 30
PADDING_LIMIT_RATIO = 4

FILL_INT = -1
_NOT_USED = "the file's description does not define it; the converter does not use it"

# long_name of each variable along block, in Block.header's order: what the file's
# description says of the field, else where it lies (as Block's docstrings say).
HEADER_LONG_NAMES = {
    "station": "station name (station record, 8 characters, trailing blanks cut)",
    "layout": "layout of the point records: dr/db (invdep 1), dr/dh (invdep 0), else none",
    "npts": "number of points of the block's window, nhgh - nlow + 1",
    "layers": "number of layers, mmax",
    "index_base": "first point and layer number of the table: 1 in dr/db, 0 in dr/dh",
    "nzyear": "year (LINE1 record, offset 0, int32); the converter does not use it",
    "nzjday": "day of the year (LINE1 record, offset 4, int32); the converter does not use it",
    "nzhour": "hour (LINE1 record, offset 8, int32); the converter does not use it",
    "nzmin": "minute (LINE1 record, offset 12, int32); the converter does not use it",
    "nzmon": "month (LINE1 record, offset 16, int32); the converter does not use it",
    "nzday": "day of the month (LINE1 record, offset 20, int32); the converter does not use it",
    "rayp": "ray parameter (LINE1 record, offset 24, float32)",
    "nlow": "lowest point index of the block's window (LINE2 record, offset 0, int32)",
    "nhgh": "highest point index of the block's window (LINE2 record, offset 4, int32)",
    "mmax": "number of layers: derivative values in each point record (LINE2 record, offset 8, int32)",
    "mmax2": f"LINE2 record, offset 12, int32; {_NOT_USED}",
    "invdep": "layout of the point records (LINE2 record, offset 16, int32): 1 = dr/db, 0 = dr/dh",
    "gaussalp": "Gaussian filter parameter (LINE2 record, offset 20, float32)",
    "sum2o": f"LINE2 record, offset 24, float32; {_NOT_USED}",
    "sum2p": f"LINE2 record, offset 28, float32; {_NOT_USED}",
    "sum2r": f"LINE2 record, offset 32, float32; {_NOT_USED}",
    "fitv": f"LINE2 record, offset 36, float32; {_NOT_USED}",
    "invwgt": f"LINE2 record, offset 40, float32; {_NOT_USED}",
    "dt": f"LINE2 record, offset 44, float32; {_NOT_USED}",
    "btime": f"LINE2 record, offset 48, float32; {_NOT_USED}",
    "otime": f"LINE2 record, offset 52, float32; {_NOT_USED}",
}
REALS = {"rayp", "gaussalp", "sum2o", "sum2p", "sum2r", "fitv", "invwgt", "dt", "btime", "otime"}
TEXTS = {"station", "layout"}
# npts = nhgh - nlow + 1 of two int32 reaches 2^32.
WIDE = {"npts"}

LONG_NAMES = {
    **HEADER_LONG_NAMES,
    "point_records": "number of point records the block holds (0 outside dr/db and dr/dh)",
    "source_file": "file the block was read from",
    "point_number": "point number as the table prints it (from 1 in dr/db, from 0 in dr/dh)",
    "layer_number": "layer number as the table prints it (from 1 in dr/db, from 0 in dr/dh)",
    "derivative": ("partial derivative of the receiver-function amplitude for each layer: "
                   "dr/db or dr/dh, as layout says"),
    "obs": "observed receiver-function amplitude",
    "pred": "predicted receiver-function amplitude",
    "res": "residual receiver-function amplitude",
    "point": "point index within the block, from 0",
    "layer": "layer index, from 0",
}

HISTORY = (f"partial2txt {_partial2txt.__version__}: the blocks of rftndr96's partial-derivative file "
           "(tmpsrfi.18), one row each, padded with NaN to the largest block")

Source = typing.Any  # whatever read() takes, a list of Blocks, or a BlockIterator


def _text_encoding(dimension: str, charset: str) -> dict:
    # Character arrays, not NetCDF-4 strings: Octave's netcdf package cannot read those.
    return {"dtype": "S1", "char_dim_name": dimension, "_Encoding": charset}


def _is_block_list(source: Source) -> bool:
    return isinstance(source, (list, tuple)) and all(isinstance(b, _partial2txt.Block) for b in source)


def _names(default: str, count: int,
           source_file: typing.Union[str, typing.Sequence[str], None]) -> list:
    if source_file is None:
        return [default] * count
    if isinstance(source_file, str):
        return [source_file] * count
    names = [str(n) for n in source_file]
    if len(names) != count:
        raise ValueError(f"source_file names {len(names)} files for {count} blocks")
    return names


def padded_bytes(count: int, points: int, layers: int) -> int:
    """Bytes of the padded arrays of count blocks of points x layers."""
    # derivative, obs/pred/res (float32); point_number, layer_number (float64)
    return count * (4 * points * layers + 3 * 4 * points + 8 * points + 8 * layers)


def padded_shape(found: typing.Iterable[_partial2txt.Block]) -> tuple[int, int, int, int]:
    """(points, layers, padded bytes, the blocks' own bytes) of the padded arrays."""
    points = layers = own = count = 0
    for b in found:
        count += 1
        n = b.obs.shape[0]
        if n:
            points = max(points, n)
            layers = max(layers, b.layers)
            own += 4 * n * (b.layers + 3)
    return points, layers, padded_bytes(count, points, layers), own


def refuse_padding(name: str, count: int, points: int, layers: int, own: int) -> None:
    """Raises ValueError where the padded arrays of this shape exceed both bounds."""
    padded = padded_bytes(count, points, layers)
    if padded > PADDING_LIMIT_BYTES and padded > PADDING_LIMIT_RATIO * own:
        raise ValueError(
            f"{name}: padding {count} blocks to {points} points "
            f"x {layers} layers would take {padded} bytes, {padded / own if own else float('inf'):.0f} "
            f"times the {own} bytes of the blocks' own arrays; read such a file block by block "
            "with partial2txt.blocks()")


def _stack_blocks(found: list) -> tuple[list, np.ndarray]:
    """(point records of each block, the padded (block, point, layers + 3) array) of a list."""
    points, layers, _, _ = padded_shape(found)
    count = len(found)
    point_records = [b.obs.shape[0] for b in found]
    records = np.empty((count, points, layers + 3), np.float32)
    for i, b in enumerate(found):
        n = point_records[i]
        records[i, n:] = np.nan
        m = b.layers
        rows = b.derivatives.base
        if n and m == layers and isinstance(rows, np.ndarray) and rows.shape == (n, m + 3):
            records[i, :n] = rows
        elif n:
            records[i, :n, :m] = b.derivatives
            records[i, :n, m:layers] = np.nan
            for k, name in enumerate(("obs", "pred", "res")):
                records[i, :n, layers + k] = getattr(b, name)
    return point_records, records


def to_dataset(source: Source, *,
               source_file: typing.Union[str, typing.Sequence[str], None] = None) -> "xarray.Dataset":
    """The blocks of a partial-derivative file as one xarray.Dataset.

    source is anything read() takes (a path, a binary file object, a buffer), a
    BlockIterator, or a list of Blocks.  Dimensions: block, point and layer, the last
    two sized by the largest block with point records and padded with NaN; point and
    layer carry index coordinates from 0, so that xarray aligns files of other shapes
    when it concatenates them.  Variables: derivative(block, point, layer), obs, pred
    and res (block, point) as float32, the values of read()'s arrays bit for bit; one
    variable along block per field of Block.header; point_records(block), the number
    of point records each block holds; point_number and layer_number, the numbers the
    table prints; source_file(block), the name each block was read from (the path as
    given, a file object's name or <type>; for a list of Blocks, source_file if given,
    a name for all or one per block, else "<list>").

    The records are read straight into the padded arrays, so the Dataset takes about
    what read() would; only a list of Blocks is copied.  The encodings are set for
    Dataset.to_netcdf() (netCDF4): derivative compressed with zlib, texts as character
    arrays.  Raises what read() raises (FormatError without .blocks, OSError),
    ValueError where the padded arrays would exceed both 1 GiB and four times the
    blocks' own arrays (judged on the blocks read so far, as soon as the shape grows
    beyond that, before its memory is claimed), and ImportError without xarray.
    """
    xr = require("xarray", "partial2txt.to_dataset")
    if _is_block_list(source):
        found = list(source)
        names = _names("<list>", len(found), source_file)
        points, layers, padded, own = padded_shape(found)
        refuse_padding(names[0] if names else "<empty>", len(found), points, layers, own)
        point_records, records = _stack_blocks(found)
    else:
        found, point_records, records, name = _partial2txt._read_stacked(source, refuse_padding)
        names = _names(name, len(found), source_file)
    count, points, layers = records.shape[0], records.shape[1], records.shape[2] - 3

    header: dict[str, list] = {name: [] for name in HEADER_LONG_NAMES}
    point_number = np.full((count, points), np.nan)
    layer_number = np.full((count, layers), np.nan)
    for i, b in enumerate(found):
        for name, value in b.header.items():
            header[name].append(value)
        n = point_records[i]
        if n:
            point_number[i, :n] = np.arange(n) + b.index_base
            layer_number[i, :b.layers] = np.arange(b.layers) + b.index_base
    derivative = records[:, :, :layers]
    amplitudes = {name: records[:, :, layers + k] for k, name in enumerate(("obs", "pred", "res"))}

    data_vars: dict[str, typing.Any] = {}
    encoding: dict[str, dict] = {}
    for name, values in header.items():
        if name == "layout":
            data = np.array([v or "none" for v in values], dtype=object)
            encoding[name] = _text_encoding("layout_strlen", "ascii")
        elif name == "station":
            data = np.array(values, dtype=object)
            # Latin-1 gives back the station field's own bytes.
            encoding[name] = _text_encoding("station_strlen", "latin-1")
        elif name == "index_base":
            data = np.array([np.nan if v is None else v for v in values], np.float64)
            encoding[name] = {"dtype": "int32", "_FillValue": FILL_INT}
        elif name in REALS:
            data = np.array(values, np.float32)
            encoding[name] = {"_FillValue": None}
        else:
            data = np.array(values, np.int64 if name in WIDE else np.int32)
        data_vars[name] = ("block", data)
    data_vars["point_records"] = ("block", np.array(point_records, np.int64))
    data_vars["source_file"] = ("block", np.array(names, dtype=object))
    encoding["source_file"] = _text_encoding("source_file_strlen", "utf-8")
    data_vars["point_number"] = (("block", "point"), point_number)
    data_vars["layer_number"] = (("block", "layer"), layer_number)
    for name in ("point_number", "layer_number"):
        encoding[name] = {"dtype": "int32", "_FillValue": FILL_INT}
    data_vars["derivative"] = (("block", "point", "layer"), derivative)
    encoding["derivative"] = {"zlib": True, "complevel": 4, "_FillValue": np.float32(np.nan)}
    for name, target in amplitudes.items():
        data_vars[name] = (("block", "point"), target)
        encoding[name] = {"_FillValue": np.float32(np.nan)}

    coords = {"point": ("point", np.arange(points)), "layer": ("layer", np.arange(layers))}
    dataset = xr.Dataset(data_vars, coords=coords, attrs={
        "Conventions": "CF-1.8",
        "source": f"partial2txt {_partial2txt.__version__}",
        "history": HISTORY,
    })
    for name, variable in dataset.variables.items():
        variable.attrs["long_name"] = LONG_NAMES[name]
        variable.encoding.update(encoding.get(name, {}))
    return dataset
