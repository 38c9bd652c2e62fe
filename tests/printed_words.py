#!/usr/bin/env python3
"""Runs the converter as a user does and checks the README's table of printed words
("What the printed words mean") against what it prints: every line it prints besides the
table has a row, every row is printed by some run, and for the standard output (-out=-
and -out=) the table shows the very word printed, not a name of the user's.

    printed_words.py PARTIAL2TXT WRITE_PARTIAL8 README SAMPLE

In the rows, NAME stands for a name and N for a number.
"""
import os
import re
import subprocess
import sys
import tempfile

HEADING = "What the printed words mean"
TIMEOUT = 60


def table_items(readme):
    """The backticked texts of the first column of the table under the heading."""
    text = readme.split(f"\n## {HEADING}\n", 1)[1].split("\n## ", 1)[0]
    rows = [line for line in text.splitlines() if line.startswith("|")][2:]
    return [item for row in rows for item in re.findall(r"`([^`]+)`", row.strip("|").split("|")[0])]


def pattern_of(item):
    parts = re.split(r"\b(NAME|N)\b", item)
    regex = "".join(".+" if p == "NAME" else r"\d+" if p == "N" else re.escape(p) for p in parts)
    return re.compile(regex + r"\Z")


def is_literal(item):
    return re.search(r"\b(NAME|N)\b", item) is None


def run(converter, args, cwd):
    """The lines a run prints on stdout and stderr, and its table when it goes to stdout."""
    try:
        done = subprocess.run(["partial2txt"] + args, executable=converter, cwd=cwd,
                              capture_output=True, text=True, timeout=TIMEOUT)
    except subprocess.TimeoutExpired:
        sys.exit(f"printed_words: partial2txt {' '.join(args)} ran over {TIMEOUT} s")
    if done.returncode != 0:
        sys.exit(f"printed_words: partial2txt {' '.join(args)} ended with status "
                 f"{done.returncode}: {done.stdout}{done.stderr}")
    return done.stdout.splitlines(), done.stderr.splitlines()


def printed_lines(converter, args, cwd, table):
    """What a run prints besides the table, each line stripped."""
    out, err = run(converter, args, cwd)
    table_lines = set(table)
    return [line.strip() for line in out + err if line not in table_lines]


def printed_by_runs(converter, writer, sample):
    """What each run prints besides the table: the sample to the standard output in both
    spellings and to a named table, and a file of 8-byte markers."""
    with tempfile.TemporaryDirectory(prefix="printed-words-") as work:
        wide = os.path.join(work, "wide.18")
        try:
            subprocess.run([writer, wide, "gen", "1", "2", "2"], check=True, timeout=TIMEOUT,
                           capture_output=True)
        except (subprocess.SubprocessError, OSError) as e:
            sys.exit(f"printed_words: {writer} could not write a file with 8-byte markers: {e}")
        table, _ = run(converter, [f"-partial={sample}", "-out=-", "-s"], work)
        wide_table, _ = run(converter, [f"-partial={wide}", "-out=-", "-s"], work)
        return {
            "-out=-": printed_lines(converter, [f"-partial={sample}", "-out=-"], work, table),
            "-out=": printed_lines(converter, [f"-partial={sample}", "-out="], work, table),
            "-out=FILE": printed_lines(converter, [f"-partial={sample}", "-out=t.dat"], work, []),
            "8-byte markers": printed_lines(converter, [f"-partial={wide}", "-out=-"], work,
                                            wide_table),
        }


def disagreements(items, runs):
    problems = []
    patterns = [(item, pattern_of(item)) for item in items]
    for name, lines in runs.items():
        for line in lines:
            if not any(p.match(line) for _, p in patterns):
                problems.append(f"with {name} the converter prints {line!r}, which no row shows")
    every = [line for lines in runs.values() for line in lines]
    for item, p in patterns:
        if not any(p.match(line) for line in every):
            problems.append(f"the row {item!r} matches nothing the converter prints")
    literal = {item for item in items if is_literal(item)}
    for name in ("-out=-", "-out="):
        for line in runs[name]:
            if line.startswith("output file =") and line not in literal:
                problems.append(f"with {name} the converter prints {line!r}: the table must "
                                f"show it as printed, in a row of its own")
    return problems


def main(converter, writer, readme_path, sample):
    converter, writer, sample = (os.path.abspath(p) for p in (converter, writer, sample))
    with open(readme_path, encoding="utf-8") as f:
        items = table_items(f.read())
    runs = printed_by_runs(converter, writer, sample)
    problems = disagreements(items, runs)
    for p in problems:
        print(f"printed_words: {p}")
    if not problems:
        print(f"printed_words: the {len(items)} rows and what {len(runs)} runs print agree")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
