"""The converter's fuzz corpus through the module: no input crashes the interpreter, and
on every input the module sees what the converter sees: the same complete blocks with
the same lines, and the same kind of end (where the input ends inside a trailing marker,
the converter says "read ... failed." as it always has, and the module TruncatedError)."""
import pathlib
import pickle

import pytest

from conftest import run_child, run_python, source_dir

# In a child, so that a crash ends that child only; it names each input before reading
# it, so the last name on its standard error is the input that crashed it.
READ_ALL = r'''
import pickle, sys
sys.path.insert(0, sys.argv[1])
import partial2txt
from conftest import table_text
views = {}
for path in sys.argv[2:]:
    print(path, file=sys.stderr, flush=True)
    blocks, error = [], None
    try:
        for b in partial2txt.blocks(path):
            blocks.append(b)
    except (partial2txt.FormatError, MemoryError) as e:
        error = type(e).__name__
        if "inside a trailing record marker" in str(e):
            error += " in a trailing marker"
    views[path] = (len(blocks), table_text(blocks), error)
sys.stdout.buffer.write(pickle.dumps(views))
'''


def converter_view(converter, path, table):
    done = run_child([converter, f"-partial={path}", f"-out={table}"],
                     f"the converter on {path}", 60, text=True, errors="replace")
    count = sum(line.startswith("rftn: ") for line in done.stdout.splitlines())
    if done.returncode == 0:
        end = None
    elif "is encountered." in done.stderr:
        end = "TruncatedError"
    elif "failed." in done.stderr:
        end = "RecordError"
    else:
        # the silent end inside a station record
        end = "TruncatedError"
    return count, table.read_bytes(), end


def test_corpus_gives_the_converter_view(converter, tmp_path):
    inputs = sorted(str(p) for p in (source_dir() / "fuzz" / "corpus" / "reader").iterdir())
    assert inputs, "the converter's fuzz corpus is empty"
    done = run_python(READ_ALL, pathlib.Path(__file__).parent, *inputs, timeout=300,
                      what="the child reading the corpus")
    if done.returncode != 0:
        last = done.stderr.decode(errors="replace").splitlines()[-1:]
        pytest.fail(f"the module crashed (status {done.returncode}) on {last}:\n"
                    + done.stderr.decode(errors="replace")[-2000:])
    views = pickle.loads(done.stdout)
    table = tmp_path / "table"
    for path in inputs:
        count, text, end = views[path]
        want_count, want_table, want_end = converter_view(converter, path, table)
        if end == "TruncatedError in a trailing marker" and want_end == "RecordError":
            end = want_end
        assert (count, end) == (want_count, want_end), path
        # the converter goes on with the lines of the damaged block
        assert want_table.startswith(text), path
        if end is None:
            assert want_table == text, path
