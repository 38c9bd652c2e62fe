"""The pip build of the Python package; pyproject.toml holds its metadata.

The version comes from the file VERSION and the compiled part's sources from
python/sources.txt, which CMake reads too.  What the build writes stays in build-python/.
"""
import pathlib
import re
import sys

from pybind11.setup_helpers import Pybind11Extension
from setuptools import setup
from setuptools.command.build_py import build_py

ROOT = pathlib.Path(__file__).resolve().parent
VERSION = (ROOT / "VERSION").read_text().strip()
SOURCES = [line.strip() for line in (ROOT / "python" / "sources.txt").read_text().splitlines()
           if line.strip() and not line.startswith("#")]

GENERATED = "build-python/generated"


def write_version_header():
    """Writes the reader's version header from VERSION, as CMake's configure_file does."""
    major, minor, patch = VERSION.split(".")
    values = {"PARTIAL_READER_VERSION": VERSION, "PARTIAL_READER_VERSION_MAJOR": major,
              "PARTIAL_READER_VERSION_MINOR": minor, "PARTIAL_READER_VERSION_PATCH": patch}
    template = (ROOT / "reader" / "partial_reader_version.h.in").read_text()
    text = re.sub(r"@(\w+)@", lambda m: values[m.group(1)], template)
    target = ROOT / GENERATED / "reader" / "partial_reader_version.h"
    target.parent.mkdir(parents=True, exist_ok=True)
    if not target.exists() or target.read_text() != text:
        target.write_text(text)


write_version_header()


class BuildPy(build_py):
    """Adds _built_for.py, which names the interpreter the compiled part is built for."""

    def run(self):
        super().run()
        template = (ROOT / "python" / "partial2txt" / "_built_for.py.in").read_text()
        text = (template.replace("@PARTIAL2TXT_BUILT_FOR_INTERPRETER@", sys.executable)
                .replace("@PARTIAL2TXT_BUILT_FOR_PYTHON@",
                         f"{sys.version_info.major}.{sys.version_info.minor}"))
        target = pathlib.Path(self.build_lib) / "partial2txt" / "_built_for.py"
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_text(text)


setup(
    version=VERSION,
    ext_modules=[Pybind11Extension(
        "partial2txt._partial2txt", SOURCES, include_dirs=[".", GENERATED], cxx_std=17,
        define_macros=[("PARTIAL2TXT_VERSION", f'"{VERSION}"')],
        extra_compile_args=["-Wall", "-Wextra"])],
    cmdclass={"build_py": BuildPy},
    options={"build": {"build_base": "build-python"},
             "egg_info": {"egg_base": "build-python"}},
)
