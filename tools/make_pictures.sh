#!/bin/sh
# Draws the pictures of the documentation from the bundled sample, into docs/:
# the gnuplot script's picture of its table, and the Python example's picture
# of its first block.  Needs gnuplot and, for the second, the Python module
# built in BUILD (default build/) for /usr/bin/python3 with matplotlib.
#   tools/make_pictures.sh [BUILD]
set -eu
cd "$(dirname "$0")/.."
build=${1:-build}
gnuplot -c examples/plot_partials.gp examples/partial.dat docs/partial.png
PYTHONPATH="$build/python" /usr/bin/python3 examples/plot_derivatives.py \
    examples/tmpsrfi.18 docs/python-derivatives.png
echo "make_pictures: docs/partial.png docs/python-derivatives.png"
