"""python -m partial2txt FILE...: one tab-separated line per block of each file.

Columns: station, layout (dr/db, dr/dh or none), points (npts), layers, the date as
YYYY-DDDTHH:MM from nzyear, nzjday, nzhour and nzmin, and gaussalp.  On damage the
lines of the blocks before it come first, then the error on the standard error; the
status is then 1 (2 without a file).
"""
import sys

from . import blocks


def line(block):
    date = f"{block.nzyear:04d}-{block.nzjday:03d}T{block.nzhour:02d}:{block.nzmin:02d}"
    return "\t".join([block.station, block.layout or "none", str(block.npts),
                      str(block.layers), date, f"{block.gaussalp:g}"])


def main(argv):
    if not argv:
        print("usage: python -m partial2txt FILE...", file=sys.stderr)
        return 2
    status = 0
    for path in argv:
        try:
            for block in blocks(path):
                print(line(block))
        except (ValueError, OSError, MemoryError) as error:
            sys.stdout.flush()
            print(f"{type(error).__name__}: {error}", file=sys.stderr)
            status = 1
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
