#!/usr/bin/env python3
"""Prints the description of the bundled sample for tools/write_partial.f90.

Three receiver functions: two in the dr/db layout and one in dr/dh, with
Gaussian pulses for the amplitudes and smooth derivatives, so that the table
and its plot look like real output.
"""
import math

BLOCKS = [
    # station, invdep, npts, layers, rayp, gaussalp
    ("BOSA", 1, 48, 12, 0.0612, 2.5),
    ("LBTB", 0, 40, 10, 0.0745, 1.0),
    ("SUR", 1, 36, 8, 0.0550, 2.5),
]


def amplitude(t, shift):
    return (math.exp(-((t - 5.0) / 0.6) ** 2)
            + 0.35 * math.exp(-((t - 9.0 - shift) / 0.8) ** 2)
            - 0.15 * math.exp(-((t - 14.0 - shift) / 1.0) ** 2))


def main():
    for ib, (sta, invdep, npts, nlay, rayp, gauss) in enumerate(BLOCKS):
        print(f"'{sta:<8}' {npts}")
        print(f"2026 {120 + ib} 3 {14 + ib} 4 {30 - ib} {rayp}")
        print(f"1 {npts} {nlay} {nlay * 2} {invdep} {gauss} 1.0 0.9 0.1 90.5 0.5 0.5 5.0 0.0")
        for ipt in range(npts):
            t = 0.5 * ipt
            obs = amplitude(t, 0.0)
            pred = amplitude(t, 0.15)
            derivs = []
            for ilay in range(nlay):
                centre = 5.0 + 1.2 * ilay
                d = -0.08 * (t - centre) * math.exp(-((t - centre) / 1.5) ** 2) / (1 + ilay)
                derivs.append(f"{d:.6g}")
            print(" ".join(derivs), f"{obs:.6g} {pred:.6g} {obs - pred:.6g}")


if __name__ == "__main__":
    main()
