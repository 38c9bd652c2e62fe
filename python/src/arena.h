// Runs of huge pages that the point records of an input's blocks are cut from one after
// another, so that arrays smaller than a huge page get huge pages too, while a block kept
// alone keeps no more memory than the huge pages its own arrays lie on.
#ifndef PARTIAL2TXT_PYTHON_ARENA_H
#define PARTIAL2TXT_PYTHON_ARENA_H

#include <pybind11/numpy.h>

#include <cstddef>
#include <vector>

struct Arena {
    unsigned char* start = nullptr;
    size_t nBytes = 0;          // a whole number of huge pages
    size_t nUsed = 0;           // bytes cut from the front so far
    std::vector<unsigned> live; // for each huge page, the arrays that lie on it
    size_t nRefs = 0;           // the arrays cut from it, and the iterator that cuts from it
};

// Every call below runs with the interpreter lock held, which is what keeps an arena whole
// when arrays of an input go in one thread while its iterator cuts new ones in another.

// Whether NumPy asks for huge pages for its large arrays (NUMPY_MADVISE_HUGEPAGE, or
// _set_madvise_hugepage since): the arenas are used only then.
bool numpy_wants_huge_pages();

// An array of nRecords rows of nRowFloats floats cut from *pCurrent, the arena of one input,
// or from a new arena that then becomes *pCurrent (the one before let go); a default array
// when there is no memory for the arena.  Throws std::bad_alloc, or what NumPy raises.
pybind11::array arena_rows(Arena** pCurrent, size_t nRecords, size_t nRowFloats);

// Lets an input's arena go: its memory goes with the last array cut from it.
void arena_let_go(Arena** pCurrent);

#endif
