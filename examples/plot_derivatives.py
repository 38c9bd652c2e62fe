"""Draws one block's derivatives as an image: point index against layer index.

    python plot_derivatives.py [FILE [OUT.png [BLOCK]]]

FILE defaults to tmpsrfi.18, OUT.png to derivatives.png, BLOCK (counted
from 0) to the first.  Needs the partial2txt module and matplotlib.
"""
import sys

import matplotlib
matplotlib.use("Agg")
import matplotlib.pyplot as plt
import numpy as np

import partial2txt


def main(path="tmpsrfi.18", out="derivatives.png", block="0"):
    b = partial2txt.read(path)[int(block)]
    first, limit = b.index_base, np.abs(b.derivatives).max()
    fig, ax = plt.subplots(figsize=(7, 3.5))
    image = ax.imshow(b.derivatives.T, origin="lower", aspect="auto", cmap="RdBu_r",
                      vmin=-limit, vmax=limit,
                      extent=(first - 0.5, first + b.npts - 0.5,
                              first - 0.5, first + b.layers - 0.5))
    ax.set(xlabel="point index", ylabel="layer index",
           title=f"{b.station}, {b.layout} layout (invdep {b.invdep})")
    fig.colorbar(image, ax=ax, label=b.layout)
    fig.savefig(out, dpi=100, bbox_inches="tight")


if __name__ == "__main__":
    main(*sys.argv[1:])
