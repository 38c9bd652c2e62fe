"""python -m partial2txt as a command-line tool: argparse's conventions, file names as grep
gives them, a file named -, a closed pipe, and how it goes on after a file fails."""
import os
import signal
import struct
import subprocess
import sys

import pytest

import partial2txt
from conftest import line_within, run_main, run_python, source_dir, wait_within

LINES = ["BOSA\tdr/db\t48\t12\t2026-120T03:14\t2.5",
         "LBTB\tdr/dh\t40\t10\t2026-121T03:15\t1",
         "SUR\tdr/db\t36\t8\t2026-122T03:16\t2.5"]


def sample():
    return source_dir() / "examples" / "tmpsrfi.18"


def test_help_version_and_usage_errors():
    for flag in ("-h", "--help"):
        done = run_main(flag)
        assert (done.returncode, done.stderr) == (0, "")
        assert done.stdout.startswith("usage: python -m partial2txt ")
        assert "-H, --with-filename" in done.stdout and "--no-filename" in done.stdout
        assert "named - is the file called '-'" in " ".join(done.stdout.split())
    done = run_main("--version")
    assert (done.returncode, done.stdout) == (0, f"python -m partial2txt {partial2txt.__version__}\n")
    for args in (["--bogus", sample()], ["-x"], []):
        done = run_main(*args)
        assert done.returncode == 2 and done.stdout == "", args
        assert done.stderr.startswith("usage: python -m partial2txt "), args


# arguments (the sample as "F"), whether each line begins with the file's name
NAMES = [
    (["F"], False),
    (["F", "F"], True),
    (["-H", "F"], True),
    (["--with-filename", "F"], True),
    (["--no-filename", "F", "F"], False),
    (["-H", "--no-filename", "F"], False),
    (["--no-filename", "-H", "F"], True),
]


@pytest.mark.parametrize("args,named", NAMES, ids=[" ".join(n[0]) for n in NAMES])
def test_file_names_as_grep_gives_them(args, named):
    path = str(sample())
    done = run_main(*[path if a == "F" else a for a in args])
    assert (done.returncode, done.stderr) == (0, "")
    prefix = path + "\t" if named else ""
    assert done.stdout == "".join(prefix + line + "\n" for line in LINES) * args.count("F")


def test_dash_is_a_file_named_dash(tmp_path):
    (tmp_path / "-").write_bytes(sample().read_bytes())
    # what the standard input holds is not read
    done = run_main("-H", "-", cwd=tmp_path, input="")
    assert (done.returncode, done.stderr) == (0, "")
    assert done.stdout == "".join(f"-\t{line}\n" for line in LINES)


def many_blocks(n):
    """n blocks without point records (invdep 2): one line each, 116 bytes each."""
    block = struct.pack("<i8si", 8, b"MANY    ", 8)
    block += struct.pack("<i6ifi", 28, 2026, 1, 1, 1, 1, 1, 0.05, 28)
    block += struct.pack("<i5i9fi", 56, 1, 10, 2, 0, 2, 2.5, 0, 0, 0, 0, 0, 0.1, 0, 0, 56)
    return block * n


def test_a_closed_pipe_ends_quietly_by_sigpipe(tmp_path):
    path = tmp_path / "many.18"
    path.write_bytes(many_blocks(20000))  # far more lines than a pipe holds
    child = subprocess.Popen([sys.executable, "-m", "partial2txt", str(path)],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        first = line_within(child, 60, "python -m partial2txt")
        child.stdout.close()
        status = wait_within(child, 60, "python -m partial2txt after its pipe closed")
    finally:
        child.kill()
        errors = child.stderr.read()
        child.stderr.close()
    assert first == b"MANY\tnone\t10\t2\t2026-001T01:01\t2.5\n"
    assert (status, errors) == (-signal.SIGPIPE, b"")


def sparse_huge_record(path):
    """One point record of 25,000,000 floats (100 MB) that the sparse file does hold."""
    nfloats = 25_000_000
    head = struct.pack("<i8si", 8, b"BIG     ", 8)
    head += struct.pack("<i6ifi", 28, 2026, 1, 1, 1, 1, 1, 0.05, 28)
    head += struct.pack("<i5i9fi", 56, 1, 1, nfloats - 3, 0, 1, 2.5, 0, 0, 0, 0, 0, 0.1, 0, 0, 56)
    with open(path, "wb") as f:
        f.write(head + struct.pack("<i", 4 * nfloats))
        f.seek(4 * nfloats, os.SEEK_CUR)
        f.write(struct.pack("<i", 4 * nfloats))
    return len(head)


# python -m partial2txt under an address-space limit a little above what it uses.
LIMITED_MAIN = r'''
import resource, runpy, sys
import partial2txt
for line in open("/proc/self/status"):
    if line.startswith("VmSize:"):
        limit = int(line.split()[1]) * 1024 + 64 * 2**20
resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
sys.argv = ["partial2txt"] + sys.argv[1:]
runpy.run_module("partial2txt", run_name="__main__")
'''


def test_memory_error_on_one_file_and_the_next_is_read(tmp_path):
    big = tmp_path / "big.18"
    at = sparse_huge_record(big)
    done = run_python(LIMITED_MAIN, big, sample(), text=True,
                      what="python -m partial2txt under a memory limit", timeout=60)
    assert done.returncode == 1, done.stderr
    assert done.stdout == "".join(f"{sample()}\t{line}\n" for line in LINES)
    assert done.stderr.startswith(f"MemoryError: {big}: ")
    assert done.stderr.endswith(f"(the record at byte {at})\n")


def test_lines_come_before_the_error_in_one_output(tmp_path):
    cut = tmp_path / "cut.18"
    cut.write_bytes(sample().read_bytes()[:4000])
    out = tmp_path / "out"
    # buffered, as for most users: only a flush puts the lines before the error
    env = {k: v for k, v in os.environ.items() if k != "PYTHONUNBUFFERED"}
    with open(out, "w") as f:
        done = run_main(cut, sample(), stdout=f, stderr=subprocess.STDOUT, capture_output=False,
                        env=env)
    assert done.returncode == 1
    assert out.read_text() == (
        f"{cut}\t{LINES[0]}\n"
        f"TruncatedError: {cut}: input cut short inside a record (the record at byte 3976)\n"
        + "".join(f"{sample()}\t{line}\n" for line in LINES))
