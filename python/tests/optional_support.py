"""What the tests of the Dataset, the xarray engine, Dask and NetCDF need beyond NumPy.

Where a package or program is missing they are skipped with the reason, but where
PARTIAL2TXT_REQUIRE_OPTIONAL is set (CI's venv run) they fail instead.  Under the
sanitizer build's run (its runtime preloaded) they are skipped: Dask's workers, netCDF's
libraries, Octave and ncdump would all run under the preloaded runtime.
"""
import os
import shutil
import subprocess

import pytest

DEBIAN = {"xarray": "python3-xarray", "dask": "python3-dask",
          "distributed": "python3-distributed", "netCDF4": "python3-netcdf4",
          "ncdump": "netcdf-bin", "octave": "octave octave-netcdf"}


def _missing(what):
    reason = f"{what} is not installed (Debian: {DEBIAN[what]})"
    if os.environ.get("PARTIAL2TXT_REQUIRE_OPTIONAL"):
        pytest.fail(f"{reason}, and PARTIAL2TXT_REQUIRE_OPTIONAL asks for these tests",
                    pytrace=False)
    pytest.skip(reason, allow_module_level=True)


def need_modules(*names):
    """Skips (or fails) the module of tests unless every package named imports."""
    if "asan" in os.environ.get("LD_PRELOAD", ""):
        pytest.skip("the sanitizer's runtime is preloaded (LD_PRELOAD); these tests run "
                    "in the normal build and in the pip-installed venv", allow_module_level=True)
    for name in names:
        try:
            __import__(name)
        except ImportError:
            _missing(name)


def need_program(name):
    path = shutil.which(name)
    if path is None:
        _missing(name)
    return path


def run_child(args, what, timeout=120, **kwargs):
    """Runs a program to its end within timeout seconds, or fails naming what it ran."""
    kwargs.setdefault("capture_output", True)
    kwargs.setdefault("text", True)
    try:
        return subprocess.run(args, timeout=timeout, **kwargs)
    except subprocess.TimeoutExpired as error:
        pytest.fail(f"{what} did not end within {timeout} s:\n{error.stdout}\n{error.stderr}",
                    pytrace=False)
