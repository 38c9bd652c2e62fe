"""python -m partial2txt [-H | --no-filename] FILE...: one tab-separated line per block.

Columns: station, layout (dr/db, dr/dh or none), points (npts), layers, the date as
YYYY-DDDTHH:MM from nzyear, nzjday, nzhour and nzmin, and gaussalp; with more than one
file (or -H) the file's name comes first, as grep gives it.  On damage the lines of the
blocks before it come first, then the error on the standard error, and the next file
is read; the status is then 1 (2 for a usage error).
"""
import argparse
import signal
import sys

from . import __version__, blocks

USAGE_NOTE = ("A FILE named - is the file called '-', as for the converter; /dev/stdin reads "
              "the standard input.  Where the output is a pipe that closes early (| head), the "
              "program ends quietly, killed by SIGPIPE (status 141 in the shell).")


def make_parser():
    """The command line: one add_argument per option, so that another is one more line."""
    parser = argparse.ArgumentParser(
        prog="python -m partial2txt",
        description="One tab-separated line per block of each FILE, a partial-derivative "
                    "file of rftndr96: station, layout, points, layers, date, gaussalp.",
        epilog=USAGE_NOTE)
    parser.add_argument("files", nargs="+", metavar="FILE", help="a partial-derivative file")
    # As grep takes them: the later of the two wins.
    parser.add_argument("-H", "--with-filename", dest="with_filename", action="store_true",
                        default=None, help="begin each line with the file's name and a tab, "
                                           "for one file too")
    parser.add_argument("--no-filename", dest="with_filename", action="store_false",
                        help="never begin a line with the file's name")
    parser.add_argument("--netcdf", metavar="OUT.nc",
                        help="write every block of every FILE into one NetCDF file OUT.nc "
                             "instead (needs partial2txt[xarray])")
    parser.add_argument("--version", action="version", version=f"%(prog)s {__version__}")
    return parser


def line(block):
    date = f"{block.nzyear:04d}-{block.nzjday:03d}T{block.nzhour:02d}:{block.nzmin:02d}"
    return "\t".join([block.station, block.layout or "none", str(block.npts),
                      str(block.layers), date, f"{block.gaussalp:g}"])


def list_blocks(paths, with_filename):
    """Prints the lines of each file; a file that cannot be read is reported and the next
    one read.  Returns the status: 0, or 1 when a file failed."""
    status = 0
    for path in paths:
        prefix = path + "\t" if with_filename else ""
        try:
            for block in blocks(path):
                print(prefix + line(block))
        except (ValueError, OSError, MemoryError) as error:
            # The lines before the error stay before it where both streams share a file.
            sys.stdout.flush()
            print(f"{type(error).__name__}: {error}", file=sys.stderr)
            status = 1
    return status


def main(argv):
    args = make_parser().parse_args(argv)
    if args.netcdf is not None:
        from ._netcdf import write_netcdf
        return write_netcdf(args.netcdf, args.files)
    with_filename = len(args.files) > 1 if args.with_filename is None else args.with_filename
    return list_blocks(args.files, with_filename)


if __name__ == "__main__":
    # A closed pipe ends the run as it ends cat or the converter: quietly, by the signal.
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    sys.exit(main(sys.argv[1:]))
