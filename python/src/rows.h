// Point records of a block grown as they arrive, for inputs that may not hold them all.
#ifndef PARTIAL2TXT_PYTHON_ROWS_H
#define PARTIAL2TXT_PYTHON_ROWS_H

#include <pybind11/numpy.h>

#include <cstddef>

#include "reader/partial_reader.h"

// Rows of mmax + 3 floats (the derivatives, then obs, pred, res), in a malloc'd buffer
// that NumPy takes over once the block is complete.
struct PointRows {
    float* data = nullptr;
    size_t nRowFloats = 0;
    size_t nRows = 0;

    PointRows() = default;
    PointRows(const PointRows&) = delete;
    PointRows& operator=(const PointRows&) = delete;
    ~PointRows();
};

// ---- Reading ----------------------------------------------------------------------------

// The point records of the block whose settings were just read, on an input that may not
// hold them all (a pipe, a file object, a file cut short), read without the interpreter
// lock: the rows grow as the reader allows, as the records arrive.  PARTIAL_OK, or the
// reader's end; PARTIAL_NO_MEMORY, with *pOffset where the records stood, when the rows
// could not grow.
PartialStatus read_growing(PartialReader* r, PointRows* rows, long long* pOffset);

// ---- Handing over -----------------------------------------------------------------------

// The rows of a complete block, which fill their buffer exactly, as a NumPy array that owns
// the buffer from then on.
pybind11::array rows_array(PointRows* rows);

#endif
