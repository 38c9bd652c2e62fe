"""The optional packages behind to_dataset, the xarray engine, open_mfdataset and NetCDF.

They are imported where a function needs them, never by `import partial2txt`, so that
read() and blocks() work on an interpreter that has NumPy alone.
"""
import importlib
import types

# module -> its Debian package
DEBIAN = {
    "xarray": "python3-xarray",
    "dask": "python3-dask",
    "distributed": "python3-distributed",
    "netCDF4": "python3-netcdf4",
}


def require(module: str, needed_by: str) -> types.ModuleType:
    """The module, or an ImportError saying what needs it and how to install it."""
    try:
        return importlib.import_module(module)
    except ImportError as error:
        raise ImportError(
            f"{needed_by} needs {module}, which is not installed for this interpreter "
            f"(Debian: apt install {DEBIAN[module]}; pip: pip install 'partial2txt[xarray]')"
        ) from error
