"""The package as users meet it: the one version, where it was imported from, the message
an interpreter that cannot run it gets, its types, and python -m partial2txt."""
import importlib.metadata
import os
import pathlib
import re
import shutil
import sys

import pytest

import partial2txt
from conftest import run_child, run_main, run_python, source_dir


def test_one_version_everywhere():
    version = (source_dir() / "VERSION").read_text().strip()
    assert partial2txt.__version__ == version
    title = next(line for line in (source_dir() / "man" / "partial2txt.1").read_text().splitlines()
                 if line.startswith(".TH "))
    assert f'"partial2txt {version}"' in title
    cmake = (source_dir() / "CMakeLists.txt").read_text()
    assert re.search(r"project\(partial2txt VERSION \$\{partial2txt_version\}", cmake)
    if os.environ.get("PARTIAL2TXT_INSTALLED"):
        assert importlib.metadata.version("partial2txt") == version


def test_the_package_tested_is_the_one_meant():
    # CTest tests the build tree's package, CI once more the one pip installed into a venv.
    where = pathlib.Path(partial2txt.__file__).resolve().parent
    expected = os.environ.get("PARTIAL2TXT_EXPECT_DIR")
    if expected:
        assert where == pathlib.Path(expected).resolve()
    else:
        assert "site-packages" in where.parts, where
    names = {p.name.split(".")[0] for p in where.iterdir() if p.name != "__pycache__"}
    assert names == {"__init__", "__main__", "_partial2txt", "_built_for", "py",
                     "_optional", "_dataset", "_backend", "_mfdataset", "_netcdf"}
    assert (where / "py.typed").exists() and (where / "_partial2txt.pyi").exists()


def package_copy(tmp_path):
    copy = tmp_path / "site" / "partial2txt"
    shutil.copytree(pathlib.Path(partial2txt.__file__).parent, copy,
                    ignore=shutil.ignore_patterns("__pycache__"))
    return copy


def test_an_interpreter_without_numpy_is_told_which_to_use(tmp_path):
    venv = tmp_path / "bare"
    made = run_child([sys.executable, "-m", "venv", "--without-pip", str(venv)],
                     "python -m venv", 120, text=True)
    assert made.returncode == 0, made.stderr
    copy = package_copy(tmp_path)
    done = run_child([str(venv / "bin" / "python"), "-c", "import partial2txt"],
                     "the venv's interpreter importing partial2txt", 60, text=True,
                     cwd=tmp_path, env={**os.environ, "PYTHONPATH": str(copy.parent)})
    assert done.returncode == 1
    last = done.stderr.strip().splitlines()[-1]
    from partial2txt._built_for import INTERPRETER
    assert last.startswith(f"ImportError: partial2txt was built for {INTERPRETER} ")
    assert "No module named 'numpy'" in last and "pip install" in last


def test_an_interpreter_of_another_version_is_told_which_to_use(tmp_path):
    # The compiled part of another Python version is a file this one does not load.
    copy = package_copy(tmp_path)
    for so in copy.glob("_partial2txt.*"):
        if so.suffix != ".pyi":
            so.rename(copy / "_partial2txt.cpython-27-x86_64-linux-gnu.so")
    done = run_python("import partial2txt", text=True, cwd=tmp_path,
                      env={**os.environ, "PYTHONPATH": str(copy.parent)})
    assert done.returncode == 1
    last = done.stderr.strip().splitlines()[-1]
    assert "partial2txt was built for" in last and "No module named 'partial2txt._partial2txt'" in last


# Every kind of source the module reads, as a user's code would pass it.
SOURCES_TYPED = ['"tmpsrfi.18"', 'b"tmpsrfi.18"', 'pathlib.Path("tmpsrfi.18")',
                 'open("tmpsrfi.18", "rb")', 'io.BytesIO(b"")', 'gzip.open("tmpsrfi.18")',
                 "sys.stdin.buffer", "bytearray()", 'memoryview(b"")', 'array.array("b")',
                 "(ctypes.c_char * 4)()", "mmap.mmap(-1, 16)",
                 "numpy.zeros(4, dtype=numpy.float32)", "numpy.zeros(4, dtype=numpy.int8)",
                 "numpy.zeros(4, dtype=numpy.uint8)"]


def test_the_stub_takes_every_kind_of_source(tmp_path):
    pytest.importorskip("mypy")
    code = ["import array, ctypes, gzip, io, mmap, pathlib, sys", "import numpy",
            "import partial2txt"]
    code += [f"partial2txt.read({s})\npartial2txt.blocks({s})" for s in SOURCES_TYPED]
    (tmp_path / "sources.py").write_text("\n".join(code) + "\n")
    env = {**os.environ, "MYPY_CACHE_DIR": str(tmp_path / "cache")}
    if os.environ.get("PARTIAL2TXT_EXPECT_DIR"):
        # the build tree's package, which only PYTHONPATH finds (an installed one mypy finds
        # itself, and refuses to see in MYPYPATH)
        env["MYPYPATH"] = str(pathlib.Path(partial2txt.__file__).resolve().parent.parent)
    done = run_child([sys.executable, "-m", "mypy", "--strict", "--no-error-summary",
                      "sources.py"], "mypy on the sources", 300, text=True, cwd=tmp_path,
                     env=env)
    assert done.returncode == 0, done.stdout + done.stderr


def test_stubs_agree_with_the_module(tmp_path):
    pytest.importorskip("mypy")
    allowlist = pathlib.Path(__file__).parent.parent / "stubtest-allowlist.txt"
    done = run_child([sys.executable, "-m", "mypy.stubtest", "partial2txt", "--allowlist",
                      str(allowlist)], "mypy.stubtest", 300, text=True,
                     cwd=tmp_path, env={**os.environ, "MYPY_CACHE_DIR": str(tmp_path / "cache")})
    assert done.returncode == 0, done.stdout + done.stderr


def test_main_lists_the_blocks():
    done = run_main(source_dir() / "examples" / "tmpsrfi.18")
    assert (done.returncode, done.stderr) == (0, "")
    assert done.stdout == ("BOSA\tdr/db\t48\t12\t2026-120T03:14\t2.5\n"
                           "LBTB\tdr/dh\t40\t10\t2026-121T03:15\t1\n"
                           "SUR\tdr/db\t36\t8\t2026-122T03:16\t2.5\n")


def test_main_on_damage_lists_the_blocks_before_it_then_fails(tmp_path):
    cut = tmp_path / "cut.18"
    cut.write_bytes((source_dir() / "examples" / "tmpsrfi.18").read_bytes()[:4000])
    done = run_main(cut)
    assert done.returncode == 1
    assert done.stdout == "BOSA\tdr/db\t48\t12\t2026-120T03:14\t2.5\n"
    assert done.stderr == (f"TruncatedError: {cut}: input cut short inside a record "
                           "(the record at byte 3976)\n")
    done = run_main(tmp_path / "missing.18")
    assert done.returncode == 1 and done.stderr.startswith("FileNotFoundError: ")
    assert run_main().returncode == 2
