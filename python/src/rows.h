// The memory a block's point records are read into, grown as the reader asks
// (partial_read_block_points), and handed to NumPy once the block is whole.
#ifndef PARTIAL2TXT_PYTHON_ROWS_H
#define PARTIAL2TXT_PYTHON_ROWS_H

#include <pybind11/numpy.h>

#include <cstddef>

#include "python/src/arena.h"
#include "python/src/errors.h"
#include "reader/partial_reader.h"

// Rows of mmax + 3 floats (the derivatives, then obs, pred, res): when the reader asks for
// all of the block's records at once (the input holds them), an array cut from the input's
// arena of huge pages where NumPy asks for huge pages, else an array of NumPy's own; a
// malloc'd buffer that grows as the records arrive otherwise.
struct PointRows {
    const PartialBlock* block = nullptr;  // the reader's block being read
    Pending* pending = nullptr;           // where an error of NumPy's other than MemoryError goes
    Arena** arena = nullptr;              // the input's arena
    pybind11::array whole;
    float* data = nullptr;

    PointRows(const PartialBlock* blockRead, Pending* pendingError, Arena** inputArena)
        : block(blockRead), pending(pendingError), arena(inputArena) {}
    PointRows(const PointRows&) = delete;
    PointRows& operator=(const PointRows&) = delete;
    ~PointRows();
};

// ---- Growing ----------------------------------------------------------------------------

// The PartialGrowRecords of a PointRows (the context): called without the interpreter lock,
// takes it only for NumPy's array; null when there is no memory, or NumPy raised (the
// error kept in *pending).
float* grow_rows(void* context, size_t nRecords);

// ---- Handing over -----------------------------------------------------------------------

// The nRows rows of a complete block (as many as the memory holds) as a NumPy array, which
// owns the memory from then on.
pybind11::array rows_array(PointRows* rows, size_t nRows);

#endif
