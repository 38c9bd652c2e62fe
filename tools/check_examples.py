#!/usr/bin/env python3
"""Follows documentation pages as a reader would, and checks what they show.

    check_examples.py [--jobs N] [--keep] [--no-skip] [--leave-out MARK]...
                      [--block-timeout SECONDS] PAGE.md...

Each page is followed in a fresh clone of this checkout (its committed state
plus the changes to tracked files), with HOME set to an empty temporary
directory.  Its command blocks (```sh, ```bash) run in page order in one bash
started at the top of the clone, so `cd`, `export`, an activated venv and the
files that one block makes carry over to the next.  The shell writes into a
pseudo-terminal, so that standard output and error arrive interleaved and
line-buffered, as a terminal shows them; standard input is /dev/null.

A ```text block that follows a command block directly (only blank lines
between) is that block's output and is compared line by line, trailing blanks
aside; a line that is just `...` matches any number of lines.  Any other
```text block is an excerpt and is not compared.  A block whose output is
shown may end with a failure on purpose (a damaged file); any other command
block must run without a failing command.

A block of another language is saved as a file when the last sentence of the
paragraph directly before it names one in backticks (the last such name with
an extension, as in "save it as `residuals.cpp`:"), in the shell's current
directory, before the commands that follow run; other such blocks are only
shown.

The line just before a block may say
    <!-- not run: REASON -->      the block is reported as not run
    <!-- needs: gnuplot -->       runs where that command is on PATH
    <!-- needs: python:MODULE --> runs where /usr/bin/python3 imports MODULE
and a block that needs what the machine lacks is skipped with the reason.
A block right after `<!-- MARK -->` is left out, and reported so, when
--leave-out MARK is given (the README's test command, `<!-- test-command -->`,
where the test suite itself runs this check: running the suite there would
build and test again, and recurse).

After the page, `git status` of the clone must be clean: no example writes a
tracked file or leaves one that is not ignored.  The exit status is 0 when
every page passed, 1 otherwise.
"""
import argparse
import concurrent.futures
import fcntl
import os
import pty
import re
import select
import shutil
import struct
import subprocess
import sys
import tempfile
import termios
import time

COMMAND_LANGS = {"sh", "bash"}
FENCE = re.compile(r"^(```+)\s*([\w+-]*)\s*$")
DIRECTIVE = re.compile(r"^<!--\s*(not run|needs):\s*(.*?)\s*-->$")
MARK = re.compile(r"^<!--\s*([\w-]+)\s*-->$")
FILE_NAME = re.compile(r"`([\w.+/-]+\.(?:cpp|cc|cxx|c|h|hpp|py|pyi|txt|cmake|gp|sh|f90|toml|cfg|ini|json))`")
END_MARK = "\x1echeck-examples-end"
END_LINE = re.compile(re.escape(END_MARK) + r" (\d+) (\d+) (.*)\x1e\r?\n")
BLOCK_TIMEOUT = 1800


class Block:
    def __init__(self, line, lang, body, directive, paragraph, mark=None):
        self.line = line            # line number of the opening fence, from 1
        self.lang = lang
        self.body = body            # the text between the fences
        self.directive = directive  # (kind, argument) or None
        self.mark = mark            # the MARK of a <!-- MARK --> just before, or None
        self.paragraph = paragraph  # the prose just before, joined
        self.output = None          # the Block of its shown output


def parse(text):
    """The fenced blocks of a page, each command block with its shown output."""
    lines = text.split("\n")
    blocks = []
    prev_end = None  # index of the last fence that closed a block
    i = 0
    while i < len(lines):
        m = FENCE.match(lines[i])
        if not m:
            i += 1
            continue
        fence, lang = m.group(1), m.group(2).lower()
        start = i
        i += 1
        body = []
        while i < len(lines) and lines[i].strip() != fence:
            body.append(lines[i])
            i += 1
        # What stands between the previous block's closing fence and this one.
        j = start - 1
        while j >= 0 and not lines[j].strip():
            j -= 1
        directive = mark = None
        if j >= 0 and DIRECTIVE.match(lines[j].strip()):
            d = DIRECTIVE.match(lines[j].strip())
            directive = (d.group(1), d.group(2))
        elif j >= 0 and MARK.match(lines[j].strip()):
            mark = MARK.match(lines[j].strip()).group(1)
        k = j
        while k >= 0 and lines[k].strip().startswith("<!--"):
            k -= 1
        para = []
        while k >= 0 and lines[k].strip() and not FENCE.match(lines[k]):
            para.insert(0, lines[k])
            k -= 1
        block = Block(start + 1, lang, "\n".join(body) + "\n", directive, " ".join(para), mark)
        follows_block = j >= 0 and j == prev_end
        if (lang == "text" and follows_block and blocks and blocks[-1].lang in COMMAND_LANGS
                and blocks[-1].output is None):
            blocks[-1].output = block
        else:
            blocks.append(block)
        prev_end = i
        i += 1
    return blocks


def matches(expected, actual):
    """Whether the actual lines fit the expected ones, where '...' stands for any lines."""
    memo = {}

    def fit(e, a):
        if (e, a) in memo:
            return memo[(e, a)]
        if e == len(expected):
            result = a == len(actual)
        elif expected[e] == "...":
            result = any(fit(e + 1, b) for b in range(a, len(actual) + 1))
        else:
            result = a < len(actual) and expected[e] == actual[a] and fit(e + 1, a + 1)
        memo[(e, a)] = result
        return result

    return fit(0, 0)


def lines_of(text):
    lines = [line.rstrip() for line in text.replace("\r\n", "\n").split("\n")]
    while lines and not lines[-1]:
        lines.pop()
    return lines


def first_difference(expected, actual):
    for n, (e, a) in enumerate(zip(expected, actual)):
        if e == "...":
            break
        if e != a:
            return f"line {n + 1}: expected {e!r}, got {a!r}"
    return ""


def file_to_save(paragraph):
    """The file a block is saved as: the last one its paragraph's last sentence names."""
    last_sentence = re.split(r"(?<=[.!?])\s+(?=[A-Z`])", paragraph.strip())[-1]
    names = FILE_NAME.findall(last_sentence)
    return names[-1] if names else None


def missing(need):
    """The reason a block cannot run here, or None."""
    if need.startswith("python:"):
        module = need[len("python:"):]
        ok = subprocess.run(["/usr/bin/python3", "-c", f"import {module}"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0
        return None if ok else f"needs the Python module {module} for /usr/bin/python3"
    return None if shutil.which(need) else f"needs {need}, which is not installed"


class Shell:
    """One bash on a pseudo-terminal; each block is sourced in it in turn."""

    def __init__(self, cwd, env, block_timeout):
        self.block_timeout = block_timeout
        master, slave = pty.openpty()
        attrs = termios.tcgetattr(slave)
        attrs[1] &= ~termios.ONLCR           # no \r before each \n
        attrs[3] &= ~(termios.ECHO | termios.ICANON)
        termios.tcsetattr(slave, termios.TCSANOW, attrs)
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 100, 0, 0))
        self.master = master
        self.proc = subprocess.Popen(
            ["bash", "--noprofile", "--norc"], cwd=cwd, env=env, stdin=subprocess.PIPE,
            stdout=slave, stderr=slave, start_new_session=True)
        os.close(slave)
        self.pending = b""
        self.send("trap 'check_examples_failed=1' ERR\n")

    def run(self, path):
        """Sources the script: (output, status, whether a command failed, new cwd)."""
        return self.send(f"check_examples_failed=0; source {quote(path)} </dev/null\n")

    def send(self, command):
        command += (f"printf '\\n{END_MARK} %d %d %s\\036\\n' \"$?\" "
                    f"\"${{check_examples_failed:-0}}\" \"$PWD\"\n")
        self.proc.stdin.write(command.encode())
        self.proc.stdin.flush()
        deadline = time.monotonic() + self.block_timeout
        while True:
            text = self.pending.decode("utf-8", "replace")
            m = END_LINE.search(text)
            if m:
                out = text[:m.start()]
                self.pending = text[m.end():].encode()
                if out.endswith("\n"):
                    out = out[:-1]   # the newline printed before the mark
                return out, int(m.group(1)), int(m.group(2)) != 0, m.group(3)
            left = deadline - time.monotonic()
            if left <= 0 or self.proc.poll() is not None:
                return text, -1, True, None
            ready, _, _ = select.select([self.master], [], [], min(left, 5))
            if ready:
                try:
                    self.pending += os.read(self.master, 65536)
                except OSError:
                    return self.pending.decode("utf-8", "replace"), -1, True, None

    def close(self, at_once=False):
        """Ends the shell; at_once for one still busy with a block that ran over."""
        if not at_once and self.ended_by_itself():
            os.close(self.master)
            return
        try:
            os.killpg(self.proc.pid, 9)
        except ProcessLookupError:
            pass
        self.proc.wait()
        os.close(self.master)

    def ended_by_itself(self):
        try:
            self.proc.stdin.close()
            self.proc.wait(timeout=30)
            return True
        except (OSError, subprocess.TimeoutExpired):
            return False


def quote(path):
    return "'" + path.replace("'", "'\\''") + "'"


def state_of(source):
    """A commit of source's committed state plus its changes to tracked files."""
    commit = subprocess.run(["git", "-C", source, "stash", "create"], capture_output=True,
                            text=True, check=True).stdout.strip()
    if commit:
        return commit
    return subprocess.run(["git", "-C", source, "rev-parse", "HEAD"], capture_output=True,
                          text=True, check=True).stdout.strip()


def fresh_clone(source, commit, where):
    subprocess.run(["git", "clone", "-q", "--shared", "--no-checkout", source, where], check=True)
    subprocess.run(["git", "-C", where, "checkout", "-q", "--detach", commit], check=True)


def check_page(source, commit, page, keep, no_skip, leave_out=(), block_timeout=BLOCK_TIMEOUT):
    """Follows one page; returns (report lines, counts, passed)."""
    report = []
    counts = {"run": 0, "compared": 0, "saved": 0, "not run": 0, "skipped": 0}
    with open(os.path.join(source, page), encoding="utf-8") as f:
        blocks = parse(f.read())
    work = tempfile.mkdtemp(prefix="check-examples-")
    clone, home = os.path.join(work, "clone"), os.path.join(work, "home")
    os.mkdir(home)
    fresh_clone(source, commit, clone)
    env = {k: v for k, v in os.environ.items()
           if k not in ("PYTHONPATH", "VIRTUAL_ENV", "CDPATH", "PKG_CONFIG_PATH",
                        "CMAKE_PREFIX_PATH", "BASH_ENV", "ENV", "MAKEFLAGS")}
    env.update(HOME=home, TERM="dumb", NO_COLOR="1", PAGER="cat", GIT_PAGER="cat")
    shell = Shell(clone, env, block_timeout)
    passed = True
    timed_out = False
    cwd = clone
    for n, block in enumerate(blocks):
        where = f"{page}:{block.line}"
        runs = block.lang in COMMAND_LANGS
        file_name = None
        if not runs and block.lang != "text":
            file_name = file_to_save(block.paragraph)
        if not runs and file_name is None:
            continue
        if runs and block.mark in leave_out:
            report.append(f"{where}: left out: it follows <!-- {block.mark} -->")
            counts["not run"] += 1
            continue
        if block.directive and block.directive[0] == "not run":
            report.append(f"{where}: not run: {block.directive[1]}")
            counts["not run"] += 1
            continue
        if block.directive and block.directive[0] == "needs":
            reason = missing(block.directive[1])
            if reason and no_skip:
                report.append(f"{where}: cannot run: {reason}")
                passed = False
                break
            if reason:
                report.append(f"{where}: skipped: {reason}")
                counts["skipped"] += 1
                continue
        if file_name:
            path = os.path.join(cwd, file_name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w", encoding="utf-8") as f:
                f.write(block.body)
            report.append(f"{where}: saved as {file_name}")
            counts["saved"] += 1
            continue
        script = os.path.join(work, f"block{n}.sh")
        with open(script, "w", encoding="utf-8") as f:
            f.write(block.body)
        started = time.monotonic()
        out, status, failed, new_cwd = shell.run(script)
        seconds = time.monotonic() - started
        counts["run"] += 1
        if new_cwd is None:
            report.append(f"{where}: the shell ended or the block ran over {block_timeout} s")
            report.extend("    " + line for line in lines_of(out)[-30:])
            passed = False
            timed_out = True
            break
        cwd = new_cwd
        if block.output is not None:
            counts["compared"] += 1
            expected, actual = lines_of(block.output.body), lines_of(out)
            if not matches(expected, actual):
                report.append(f"{where}: the output differs from the block at line "
                              f"{block.output.line} ({first_difference(expected, actual)}); "
                              f"it was:")
                report.extend("    " + line for line in actual[:60])
                passed = False
                break
            report.append(f"{where}: ran, output as shown ({seconds:.1f} s)")
        elif failed or status != 0:
            what = f"ended with status {status}" if status != 0 else "had a command that failed"
            report.append(f"{where}: {what}; its output:")
            report.extend("    " + line for line in lines_of(out)[-40:])
            passed = False
            break
        else:
            report.append(f"{where}: ran ({seconds:.1f} s)")
    shell.close(at_once=timed_out)
    if passed:
        dirty = subprocess.run(["git", "-C", clone, "status", "--porcelain"],
                               capture_output=True, text=True).stdout
        if dirty:
            report.append(f"{page}: the examples left the checkout changed (git status):")
            report.extend("    " + line for line in dirty.splitlines())
            passed = False
    if keep or not passed:
        report.append(f"{page}: the clone is kept in {clone}")
    if not keep and passed:
        shutil.rmtree(work, ignore_errors=True)
    return report, counts, passed


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("pages", nargs="+")
    parser.add_argument("--jobs", type=int, default=4, help="pages followed at once")
    parser.add_argument("--keep", action="store_true", help="keep every clone")
    parser.add_argument("--no-skip", action="store_true",
                        help="a block that needs what is missing fails instead of being skipped")
    parser.add_argument("--leave-out", action="append", default=[], metavar="MARK",
                        help="leave out the blocks right after <!-- MARK -->")
    parser.add_argument("--block-timeout", type=float, default=BLOCK_TIMEOUT, metavar="SECONDS",
                        help=f"the longest a block may run (default {BLOCK_TIMEOUT})")
    args = parser.parse_args()
    source = subprocess.run(["git", "rev-parse", "--show-toplevel"], capture_output=True,
                            text=True, check=True).stdout.strip()
    pages = [os.path.relpath(os.path.abspath(p), source) for p in args.pages]
    commit = state_of(source)
    total = {"run": 0, "compared": 0, "saved": 0, "not run": 0, "skipped": 0}
    failed = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, args.jobs)) as pool:
        futures = {page: pool.submit(check_page, source, commit, page, args.keep, args.no_skip,
                                     args.leave_out, args.block_timeout) for page in pages}
        for page in pages:
            report, counts, passed = futures[page].result()
            print("\n".join(report), flush=True)
            for key in total:
                total[key] += counts[key]
            if not passed:
                failed.append(page)
    print(f"check_examples: {len(pages)} pages, {total['run']} blocks run, "
          f"{total['compared']} outputs compared, {total['saved']} files saved, "
          f"{total['not run']} not run, {total['skipped']} skipped; "
          + (f"FAILED: {' '.join(failed)}" if failed else "all as shown"))
    print(f"check-examples: {total['run'] + total['saved']} passed, {len(failed)} failed, "
          f"{total['skipped']} skipped")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
