"""Python's own calls on the module's classes (pickle with every protocol, copy, __new__),
each in a child interpreter: a crash there fails one test, not the run."""
import pytest

from conftest import run_python, source_dir

SAMPLE = r'''
import copy, pickle, sys
import partial2txt
blocks = partial2txt.read(sys.argv[1])
'''

# name, code run after SAMPLE, what it must print
CALLS = [
    ("pickle, every protocol",
     "print([pickle.loads(pickle.dumps(blocks, p)) == blocks\n"
     "       for p in range(pickle.HIGHEST_PROTOCOL + 1)] == [True] * (pickle.HIGHEST_PROTOCOL + 1))",
     "True"),
    ("__reduce_ex__, every protocol",
     "print(all(f(*a) == blocks[0] for f, a in\n"
     "          (blocks[0].__reduce_ex__(p)[:2] for p in range(pickle.HIGHEST_PROTOCOL + 1))))",
     "True"),
    ("copy and deepcopy",
     "print([copy.copy(b) for b in blocks] == blocks == copy.deepcopy(blocks))", "True"),
    ("pickle an iterator, every protocol",
     "it = partial2txt.blocks(sys.argv[1])\n"
     "for p in range(pickle.HIGHEST_PROTOCOL + 1):\n"
     "    try:\n"
     "        pickle.dumps(it, p)\n"
     "        print('pickled')\n"
     "    except TypeError:\n"
     "        pass\n"
     "print(next(it) == blocks[0])", "True"),
    ("copy an iterator",
     "it = partial2txt.blocks(sys.argv[1])\n"
     "for how in (copy.copy, copy.deepcopy):\n"
     "    try:\n"
     "        how(it)\n"
     "        print('copied')\n"
     "    except TypeError:\n"
     "        pass\n"
     "print(list(it) == blocks)", "True"),
]

# Every class of the module, made through __new__ as pickle and copy make objects: it must
# refuse with TypeError, or give an object whose every attribute works or raises.
NEW = r'''
import sys
import partial2txt
cls = getattr(partial2txt, sys.argv[2])
for make in (lambda: cls.__new__(cls), lambda: object.__new__(cls), cls):
    try:
        made = make()
    except TypeError:
        print("TypeError")
        continue
    for name in dir(cls):
        try:
            getattr(made, name)
            repr(made)
        except Exception:
            pass
    print("an object that serves its attributes")
'''


def sample():
    return source_dir() / "examples" / "tmpsrfi.18"


@pytest.mark.parametrize("name,code,want", CALLS, ids=[c[0] for c in CALLS])
def test_calls_that_must_not_crash(name, code, want):
    done = run_python(SAMPLE + code, sample(), text=True, what=f"the child of {name}", timeout=60)
    assert done.returncode == 0, f"{name}: status {done.returncode}\n{done.stderr}"
    assert done.stdout == want + "\n", done.stderr


@pytest.mark.parametrize("cls", ["Block", "BlockIterator"])
def test_new_refuses_or_gives_a_sound_object(cls):
    done = run_python(NEW, sample(), cls, text=True, what=f"the child making a {cls}",
                      timeout=60)
    assert done.returncode == 0, f"status {done.returncode}\n{done.stderr}"
    lines = done.stdout.splitlines()
    assert len(lines) == 3 and set(lines) <= {"TypeError", "an object that serves its attributes"}
