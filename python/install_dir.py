"""Where `cmake --install` puts the Python package for the interpreter running this, under
the prefix given: prints the directory, then on a second line why it was chosen.

A directory of the interpreter's own site directories that lies under PREFIX/lib (on Debian
/usr/local gives /usr/local/lib/python3.X/dist-packages), the user site directory when the
prefix is the user base (~/.local), else PREFIX/lib/python3.X/site-packages, which the
interpreter does not search by itself.
"""
import os
import site
import sys


def choose(prefix):
    prefix = os.path.abspath(prefix)
    real = os.path.realpath(prefix)
    if site.USER_BASE and real == os.path.realpath(site.USER_BASE):
        return site.getusersitepackages(), f"the user site directory of {sys.executable}"
    lib = os.path.join(real, "lib") + os.sep
    for directory in site.getsitepackages():
        resolved = os.path.realpath(directory)
        if resolved.startswith(lib):
            return (os.path.join(prefix, os.path.relpath(resolved, real)),
                    f"where {sys.executable} looks")
    version = f"python{sys.version_info.major}.{sys.version_info.minor}"
    return (os.path.join(prefix, "lib", version, "site-packages"),
            f"not searched by {sys.executable}: add it to PYTHONPATH")


if __name__ == "__main__":
    directory, why = choose(sys.argv[1])
    print(directory)
    print(why)
