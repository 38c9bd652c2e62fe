#!/usr/bin/env python3
"""Installs the build into a temporary HOME and removes it again with the README's own
commands (those of its section "Removing it"): what the user made stays, the rest goes.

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

# (what the case shows, the prefix under HOME, its steps in order).  A step is "install",
# "remove" (the README's commands), "dir PATH" or "file PATH" (the user's own, under HOME).
# After the last step, what the user made must be all there is.
CASES = [
    ("a ~/.local/bin of the user's own, empty, stays; all else goes",
     ".local", ["dir .local/bin", "install", "remove"]),
    ("a ~/.local/lib of the user's own, with a file of theirs, stays as it was",
     ".local", ["dir .local/lib", "file .local/lib/mine.txt", "install", "remove"]),
    ("a prefix that did not exist goes entirely, after two installations",
     "opt/p2t", ["install", "install", "remove"]),
    ("an empty prefix of the user's own stays, the Python package's directories go",
     "opt/p2t", ["dir opt/p2t", "install", "remove"]),
    ("a ~/.local/bin the user made after a removal stays after the next one",
     ".local", ["install", "remove", "dir .local/bin", "install", "remove"]),
]


def run(what, command, **kwargs):
    """Runs a command within the deadline: None when it went well, else what went wrong."""
    try:
        done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              text=True, timeout=TIMEOUT, **kwargs)
    except subprocess.TimeoutExpired:
        return f"{what} ran over {TIMEOUT} s"
    if done.returncode != 0:
        return f"{what} ended with status {done.returncode}:\n{done.stdout}"
    if "Warning" in done.stdout:
        return f"{what} warned:\n{done.stdout[done.stdout.index('Warning'):]}"
    return None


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


def install(cmake, build, prefix, env):
    problem = run("cmake --install", [cmake, "--install", build, "--prefix", prefix], env=env)
    if problem:
        return problem
    if not os.path.isfile(os.path.join(prefix, "share/doc/partial2txt/LICENSE")):
        return "the installation has no share/doc/partial2txt/LICENSE"
    packages = [top for top, _, files in os.walk(prefix)
                if top.endswith("/partial2txt") and "__init__.py" in files]
    # What an import writes beside the package's modules, without loading the compiled
    # part (which a sanitizer build cannot load into a plain interpreter).
    for package in packages:
        problem = run("compileall", ["/usr/bin/python3", "-m", "compileall", "-q", package],
                      env=env)
        if problem:
            return problem
    return None


def check_case(cmake, build, commands, case):
    what, prefix, steps = case
    work = tempfile.mkdtemp(prefix="install-removal-")
    try:
        home = os.path.join(work, "home")
        os.mkdir(home)
        os.symlink(build, os.path.join(work, "build"))
        env = {k: v for k, v in os.environ.items()
               if k not in ("PYTHONPATH", "PYTHONDONTWRITEBYTECODE", "PYTHONPYCACHEPREFIX",
                            "DESTDIR")}
        env["HOME"] = home
        users = set()
        for step in steps:
            kind, _, path = step.partition(" ")
            problem = None
            if kind == "install":
                problem = install(cmake, build, os.path.join(home, prefix), env)
            elif kind == "remove":
                problem = run("the README's removal", ["bash", "-e", "-c", commands],
                              env=env, cwd=work)
            elif kind == "dir":
                os.makedirs(os.path.join(home, path), exist_ok=True)
            else:
                with open(os.path.join(home, path), "w") as out:
                    out.write("the user's own\n")
            if problem:
                return f"{step}: {problem}"
            if kind in ("dir", "file"):
                users = tree(home)
        left = tree(home)
        if left != users:
            return (f"after the removal, left behind: {sorted(left - users)}; "
                    f"gone that the user made: {sorted(users - left)}")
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
