#!/usr/bin/env python3
"""Feeds the example check (tools/check_examples.py) pages that must pass and pages that
must fail, each alone in a fresh git repository, and checks its verdict and its words.

    check_examples_selftest.py CHECK_EXAMPLES
"""
import concurrent.futures
import os
import subprocess
import sys
import tempfile

TIMEOUT = 120
FENCE = "```"


def page(*parts):
    return "\n".join(parts) + "\n"


def sh(body, output=None, before=""):
    text = (before + "\n" if before else "") + f"{FENCE}sh\n{body}\n{FENCE}\n"
    if output is not None:
        text += f"\n{FENCE}text\n{output}\n{FENCE}\n"
    return text


# (what the case shows, page, options, whether it passes, words its report must hold)
CASES = [
    ("an output as shown passes", page(sh("echo one; echo two", "one\ntwo")), [], True,
     "ran, output as shown"),
    ("'...' stands for any lines", page(sh("seq 1 5", "1\n...\n5")), [], True,
     "output as shown"),
    ("a block whose output is shown may fail on purpose",
     page(sh("echo damaged; false", "damaged")), [], True, "output as shown"),
    ("cd, export and files carry over to the next block",
     page(sh("mkdir -p d && cd d && export WORD=kept && echo x > f"),
          sh("cat f; echo $WORD", "x\nkept")), [], True, "output as shown"),
    ("a block marked not run does not run", page(sh("false", before="<!-- not run: a reason -->")),
     [], True, "not run: a reason"),
    ("a block after a mark that is left out does not run",
     page(sh("false", before="<!-- test-command -->"), sh("echo after", "after")),
     ["--leave-out", "test-command"], True, "left out"),
    ("a changed output line fails", page(sh("echo hallo", "hello")), [], False,
     "expected 'hello', got 'hallo'"),
    ("an extra output line fails", page(sh("echo one; echo two", "one")), [], False,
     "the output differs"),
    ("a missing output line fails", page(sh("echo one", "one\ntwo")), [], False,
     "the output differs"),
    ("a failing command inside a block fails", page(sh("false\necho still here")), [], False,
     "had a command that failed"),
    ("a block whose last command fails fails", page(sh("echo x | grep y")), [], False,
     "ended with status 1"),
    ("a block that is not left out runs, mark or not",
     page(sh("false", before="<!-- test-command -->")), [], False, "ended with status 1"),
    ("a block that leaves the checkout changed fails", page(sh("echo new > made.txt")), [], False,
     "left the checkout changed"),
    ("a block that runs over its time fails within it", page(sh("sleep 60")),
     ["--block-timeout", "2"], False, "ran over 2"),
    ("a block that needs a missing command fails with --no-skip",
     page(sh("true", before="<!-- needs: no-such-command-here -->")), ["--no-skip"], False,
     "cannot run"),
    ("a block that needs a missing command is skipped otherwise",
     page(sh("true", before="<!-- needs: no-such-command-here -->")), [], True, "skipped"),
]


def check_case(checker, case):
    what, text, options, passes, words = case
    with tempfile.TemporaryDirectory(prefix="check-examples-selftest-") as work:
        # The check keeps the clone of a page that failed: here, in the same directory.
        repo, scratch = os.path.join(work, "repo"), os.path.join(work, "scratch")
        os.mkdir(scratch)
        git = ["git", "-C", repo, "-c", "user.name=t", "-c", "user.email=t@t"]
        subprocess.run(["git", "init", "-q", repo], check=True, timeout=TIMEOUT)
        with open(os.path.join(repo, ".gitignore"), "w") as f:
            f.write("/d/\n")
        subprocess.run(git + ["add", ".gitignore"], check=True, timeout=TIMEOUT)
        subprocess.run(git + ["commit", "-q", "-m", "start"], check=True, timeout=TIMEOUT)
        with open(os.path.join(repo, "page.md"), "w") as f:
            f.write(text)
        try:
            done = subprocess.run([sys.executable, checker] + options + ["page.md"], cwd=repo,
                                  env=dict(os.environ, TMPDIR=scratch),
                                  capture_output=True, text=True, timeout=TIMEOUT)
        except subprocess.TimeoutExpired:
            return f"the example check ran over {TIMEOUT} s"
        report = done.stdout + done.stderr
        if (done.returncode == 0) != passes:
            return (f"it should {'pass' if passes else 'fail'} but ended with status "
                    f"{done.returncode}:\n{report}")
        if words not in report:
            return f"its report does not say {words!r}:\n{report}"
        return None


def main(checker):
    checker = os.path.abspath(checker)
    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        problems = list(pool.map(lambda case: check_case(checker, case), CASES))
    for case, problem in zip(CASES, problems):
        print(f"check_examples_selftest: {case[0]}: {'ok' if problem is None else 'FAILED'}")
        if problem:
            print("    " + problem.replace("\n", "\n    "))
    return 1 if any(problems) else 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
