#!/usr/bin/env python3
"""Feeds docs_agree.py and printed_words.py the real manual page and README, and copies of
them with one drift planted each: the real pages must pass, every drift must fail with
words that name it.

    docs_agree_selftest.py MAN_PAGE README PARTIAL2TXT WRITE_PARTIAL8 SAMPLE
"""
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
TIMEOUT = 120

# (what drifts, checker, page changed ("man" or "readme"), text, its replacement, words of
# the checker's report).  A case whose text the page no longer holds fails, saying so.
CASES = [
    ("an option only in the README", "docs_agree", "readme",
     "| `-s` | silent", "| `-q` | silent", "options:"),
    ("a default that differs", "docs_agree", "man",
     ".IR \\%partial.dat .", ".IR \\%table.dat .", "defaults:"),
    ("a message only in the manual page", "docs_agree", "readme",
     "| `stdout can not be opened!` on stderr |", "| on stderr |", "messages:"),
    ("an exit status only in the README", "docs_agree", "readme",
     "| `Error: end of NAME is encountered.` on stderr | 1 |",
     "| `Error: end of NAME is encountered.` on stderr | 2 |", "exit statuses:"),
    ("an environment variable renamed", "docs_agree", "readme",
     "`PARTIAL2TXT_THREADS=N`", "`PARTIAL2TXT_JOBS=N`", "environment variables:"),
    ("more formatting threads in one page", "docs_agree", "readme",
     "at most 7 formatting threads", "at most 6 formatting threads",
     "threads: formatting threads at most"),
    ("the threads in all unsaid in one page", "docs_agree", "man",
     "at most nine threads in all", "many threads", "threads: threads in all at most"),
    ("a quota rounded otherwise", "docs_agree", "man",
     "a quota of 2.5 CPUs counts as 3", "a quota of 2.5 CPUs counts as 2",
     "threads: a fractional quota counts as"),
    ("the smaller of quota and affinity unsaid", "docs_agree", "readme",
     "whichever\nallows fewer", "both", "threads: quota and affinity"),
    ("the line-break sentence gone", "docs_agree", "readme",
     "No `Error:` message ends\nwith a line break.", "", "the README does not say"),
    ("the standard output shown as '-'", "printed_words", "readme",
     "| `output file = stdout` | the table goes to the standard output (`-out=-` or `-out=`) |\n",
     "", "'output file = stdout': the table must show it as printed"),
    ("a printed line without a row", "printed_words", "readme",
     "| `rftn: N` |", "| rftn |", "prints 'rftn: 1', which no row shows"),
    ("a row that nothing prints", "printed_words", "readme",
     "| `ByteNo = 4.`, `ByteNo = 8.` |", "| `ByteNo = 4.`, `ByteNo = 16.` |",
     "the row 'ByteNo = 16.' matches nothing"),
]


def run_checker(name, man, readme, programs):
    script = os.path.join(HERE, f"{name}.py")
    if name == "docs_agree":
        command = [sys.executable, script, man, readme]
    else:
        converter, writer, sample = programs
        command = [sys.executable, script, converter, writer, readme, sample]
    try:
        done = subprocess.run(command, capture_output=True, text=True, timeout=TIMEOUT)
    except subprocess.TimeoutExpired:
        return None, f"{name} ran over {TIMEOUT} s"
    return done.returncode, done.stdout + done.stderr


def check_case(case, man, readme, programs, work):
    what, checker, which, old, new, words = case
    pages = {"man": man, "readme": readme}
    with open(pages[which], encoding="utf-8") as f:
        text = f.read()
    if text.count(old) != 1:
        return f"the page {pages[which]} no longer holds {old!r} once: the case needs mending"
    drifted = os.path.join(work, os.path.basename(pages[which]))
    with open(drifted, "w", encoding="utf-8") as f:
        f.write(text.replace(old, new))
    pages[which] = drifted
    status, report = run_checker(checker, pages["man"], pages["readme"], programs)
    os.remove(drifted)
    if status != 1:
        return f"{checker} should fail with status 1 but ended with {status}:\n{report}"
    if words not in report:
        return f"{checker}'s report does not say {words!r}:\n{report}"
    return None


def main(man, readme, converter, writer, sample):
    programs = (converter, writer, sample)
    problems = 0
    for checker in ("docs_agree", "printed_words"):
        status, report = run_checker(checker, man, readme, programs)
        ok = status == 0
        print(f"docs_agree_selftest: {checker} passes the real pages: {'ok' if ok else 'FAILED'}")
        if not ok:
            print("    " + report.replace("\n", "\n    "))
            problems += 1
    work = tempfile.mkdtemp(prefix="docs-agree-selftest-")
    try:
        for case in CASES:
            problem = check_case(case, man, readme, programs, work)
            print(f"docs_agree_selftest: {case[0]} ({case[1]}): "
                  f"{'ok' if problem is None else 'FAILED'}")
            if problem:
                print("    " + problem.replace("\n", "\n    "))
                problems += 1
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
