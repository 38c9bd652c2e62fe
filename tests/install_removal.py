#!/usr/bin/env python3
"""Installs the build into a temporary HOME and removes it again with the README's own
commands (those of its section "Removing it"): what was there before stays, the rest goes.

    install_removal.py CMAKE BUILD_DIR README

The README's commands name the build directory `build`: they run in a directory where
`build` leads to BUILD_DIR.  Installing writes BUILD_DIR's install_manifest.txt and
install_created_dirs.txt; those of an installation of the developer's own are put back
at the end.
"""
import os
import shutil
import subprocess
import sys
import tempfile

RECORDS = ("install_manifest.txt", "install_created_dirs.txt")
TIMEOUT = 120

# (what the case shows, prefix under HOME, directories made beforehand, files put into
# them, how many times it is installed)
CASES = [
    ("a ~/.local/bin of the user's own, empty, stays; all else goes",
     ".local", [".local/bin"], [], 1),
    ("a ~/.local/lib of the user's own, with a file of theirs, stays as it was",
     ".local", [".local/lib"], [".local/lib/mine.txt"], 1),
    ("a prefix that did not exist goes entirely, after two installations",
     "opt/p2t", [], [], 2),
    ("an empty prefix of the user's own stays, the Python package's directories go",
     "opt/p2t", ["opt/p2t"], [], 1),
]


def run(what, command, **kwargs):
    """Runs a command within the deadline; (status, output), status None when it ran over."""
    try:
        done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              text=True, timeout=TIMEOUT, **kwargs)
        return done.returncode, done.stdout
    except subprocess.TimeoutExpired as e:
        out = e.stdout.decode(errors="replace") if isinstance(e.stdout, bytes) else e.stdout
        return None, f"{what} ran over {TIMEOUT} s\n{out or ''}"


def removal_commands(readme):
    """The command blocks of the README's section 'Removing it', joined."""
    section = readme.split("\n## Removing it\n", 1)[1].split("\n## ", 1)[0]
    blocks, inside, lang = [], None, ""
    for line in section.splitlines():
        if line.startswith("```") and inside is None:
            inside, lang = [], line[3:].strip()
        elif line.startswith("```"):
            if lang in ("sh", "bash"):
                blocks.append("\n".join(inside))
            inside = None
        elif inside is not None:
            inside.append(line)
    return "\n".join(blocks)


def tree(root):
    """Every path under root, relative to it."""
    found = set()
    for top, dirs, files in os.walk(root):
        for name in dirs + files:
            found.add(os.path.relpath(os.path.join(top, name), root))
    return found


def check_case(cmake, build, commands, case):
    what, prefix, made, files, installs = case
    work = tempfile.mkdtemp(prefix="install-removal-")
    try:
        home = os.path.join(work, "home")
        os.mkdir(home)
        for d in made:
            os.makedirs(os.path.join(home, d))
        for f in files:
            with open(os.path.join(home, f), "w") as out:
                out.write("the user's own\n")
        before = tree(home)
        env = {k: v for k, v in os.environ.items()
               if k not in ("PYTHONPATH", "PYTHONDONTWRITEBYTECODE", "PYTHONPYCACHEPREFIX",
                            "DESTDIR")}
        env["HOME"] = home
        for _ in range(installs):
            status, out = run("cmake --install", [cmake, "--install", build, "--prefix",
                                                  os.path.join(home, prefix)], env=env)
            if status != 0:
                return f"cmake --install failed:\n{out}"
            if "Warning" in out:
                return f"cmake --install warned:\n{out[out.index('Warning'):]}"
        installed = tree(home)
        if os.path.join(prefix, "share/doc/partial2txt/LICENSE") not in installed:
            return "the installation has no share/doc/partial2txt/LICENSE"
        packages = sorted(p for p in installed if p.endswith("partial2txt/__init__.py"))
        if packages:
            # What an import writes beside the package's modules, without loading the
            # compiled part (which a sanitizer build cannot load in a plain interpreter).
            status, out = run("compileall", ["/usr/bin/python3", "-m", "compileall", "-q",
                                             os.path.join(home, os.path.dirname(packages[0]))],
                              env=env, cwd=work)
            if status != 0:
                return f"the installed package does not compile:\n{out}"
        os.symlink(build, os.path.join(work, "build"))
        status, out = run("the README's removal", ["bash", "-e", "-c", commands],
                          env=env, cwd=work)
        if status != 0:
            return f"the README's removal failed (status {status}):\n{out}"
        left = tree(home)
        if left != before:
            return (f"after the removal, left behind: {sorted(left - before)}; "
                    f"gone that was there before: {sorted(before - left)}")
        return None
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main(cmake, build, readme_path):
    build = os.path.abspath(build)
    with open(readme_path, encoding="utf-8") as f:
        commands = removal_commands(f.read())
    if "install_manifest.txt" not in commands:
        print("install_removal: the README's section 'Removing it' has no removal commands")
        return 1
    saved = {}
    for name in RECORDS:
        path = os.path.join(build, name)
        if os.path.exists(path):
            with open(path, "rb") as f:
                saved[name] = f.read()
    failed = 0
    try:
        for case in CASES:
            problem = check_case(cmake, build, commands, case)
            print(f"install_removal: {case[0]}: {'ok' if problem is None else 'FAILED'}")
            if problem:
                print("    " + problem.replace("\n", "\n    "))
                failed += 1
    finally:
        for name in RECORDS:
            path = os.path.join(build, name)
            if name in saved:
                with open(path, "wb") as f:
                    f.write(saved[name])
            elif os.path.exists(path):
                os.remove(path)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
