#!/usr/bin/env python3
"""Checks that the manual page and the README say the same of the same things:
the options and their defaults, the environment variables, the messages, the
exit statuses, how many threads a run starts and how a CPU quota counts, and
that no Error: message ends with a line break.

    docs_agree.py MAN_PAGE README
"""
import re
import shlex
import sys


def roff_text(line):
    """The text of one roff line: alternating-font macros joined, escapes dropped."""
    m = re.match(r"^\.(B|I|BI|IB|BR|RB|IR|RI)\s+(.*)$", line)
    if m:
        words = shlex.split(m.group(2).replace("\\", "\\\\"))
        line = "".join(words) if len(m.group(1)) == 2 else " ".join(words)
    line = re.sub(r"\\f[BIRP]", "", line)
    line = line.replace("\\-", "-").replace("\\%", "").replace("\\&", "").replace("\\c", "")
    return line.strip()


def man_sections(page):
    sections, name = {}, None
    for line in page.splitlines():
        if line.startswith(".SH "):
            name = line[4:].strip().strip('"')
            sections[name] = []
        elif name:
            sections[name].append(line)
    return sections


def tagged_paragraphs(lines):
    """The tags of the .TP paragraphs of a section, each with the text that follows."""
    items = []
    for i, line in enumerate(lines):
        if line.startswith(".TP") and i + 1 < len(lines):
            body = []
            for more in lines[i + 2:]:
                if more.startswith((".TP", ".PP", ".SH", ".SS")):
                    break
                body.append(roff_text(more))
            items.append((roff_text(lines[i + 1]), " ".join(body)))
    return items


def readme_table(readme, heading):
    """The rows of the first table under a heading, as lists of cells."""
    text = readme.split(f"\n## {heading}\n", 1)[1].split("\n## ", 1)[0]
    rows = [line for line in text.splitlines() if line.startswith("|")]
    return [[c.strip() for c in row.strip("|").split("|")] for row in rows[2:]]


def backticked(cell):
    return re.findall(r"`([^`]+)`", cell)


def is_message(text):
    return "NAME" in text or text.endswith("can not be opened!")


# What both pages say of the threads, each fact with the words that carry it.
THREAD_FACTS = {
    "formatting threads at most": r"at most (\w+) formatting threads",
    "threads in all at most": r"at most (\w+) threads in all",
    "a fractional quota counts as": r"a quota of ([\d.]+) CPUs counts as (\w+)",
    "quota and affinity": r"(whichever allows fewer)",
    "PARTIAL2TXT_THREADS at most": r"formatting threads, at most (\w+)",
}


def thread_facts(text):
    """Each fact's values in a text, as a set of tuples (empty where it is not said)."""
    text = re.sub(r"\s+", " ", text.replace("`", ""))
    return {name: set(tuple(m) if isinstance(m, tuple) else (m,)
                      for m in re.findall(pattern, text))
            for name, pattern in THREAD_FACTS.items()}


def main(man_path, readme_path):
    man = man_sections(open(man_path, encoding="utf-8").read())
    readme = open(readme_path, encoding="utf-8").read()
    problems = []

    def same(what, in_man, in_readme):
        if in_man != in_readme:
            problems.append(f"{what}: the manual page has {sorted(in_man)}, "
                            f"the README {sorted(in_readme)}")

    options = tagged_paragraphs(man["OPTIONS"])
    man_options = {o for tag, _ in options for o in tag.split(", ")}
    rows = readme_table(readme, "Options")
    same("options", man_options, {o for row in rows for o in backticked(row[0])})
    man_defaults = {}
    for tag, body in options:
        m = re.search(r"The default is (\S+?)\.?(\s|$)", body)
        if m:
            man_defaults[tag] = m.group(1)
    readme_defaults = {backticked(row[0])[0]: backticked(row[2])[0]
                       for row in rows if backticked(row[2])}
    same("defaults", set(man_defaults.items()), set(readme_defaults.items()))

    man_messages = {tag for tag, _ in tagged_paragraphs(man["DIAGNOSTICS"])}
    rows = readme_table(readme, "Messages and exit statuses")
    same("messages", man_messages,
         {m for row in rows for m in backticked(row[1]) if is_message(m)})
    same("exit statuses", {tag for tag, _ in tagged_paragraphs(man["EXIT STATUS"])},
         {row[2] for row in rows})

    man_variables = {tag for tag, _ in tagged_paragraphs(man.get("ENVIRONMENT", []))}
    options_text = readme.split("\n## Options\n", 1)[1].split("\n## ", 1)[0]
    same("environment variables", man_variables,
         set(re.findall(r"`(PARTIAL2TXT_[A-Z_]+)=", options_text)))

    man_threads = thread_facts(" ".join(roff_text(l) for l in man.get("ENVIRONMENT", [])))
    readme_threads = thread_facts(options_text)
    for name in THREAD_FACTS:
        if not man_threads[name] or not readme_threads[name]:
            problems.append(f"threads: {name}: the manual page says {sorted(man_threads[name])}, "
                            f"the README {sorted(readme_threads[name])}; both must say it")
        else:
            same(f"threads: {name}", man_threads[name], readme_threads[name])

    sentence = "No Error: message ends with a line break."
    man_diagnostics = " ".join(roff_text(l) for l in man["DIAGNOSTICS"] if not l.startswith(".TP"))
    if sentence not in re.sub(r"\s+", " ", man_diagnostics):
        problems.append(f"the manual page's DIAGNOSTICS do not say: {sentence}")
    if sentence not in re.sub(r"\s+", " ", readme.replace("`", "")):
        problems.append(f"the README does not say: {sentence}")

    for p in problems:
        print(f"docs_agree: {p}")
    if not problems:
        print(f"docs_agree: {len(man_options)} options, {len(man_messages)} messages "
              f"and the exit statuses agree")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
