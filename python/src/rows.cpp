// The reader decides how much memory a block's records may claim; this is only where that
// memory comes from.
#include "python/src/rows.h"

#include "python/src/arena.h"

#include <cstdint>
#include <cstdlib>
#include <new>
#include <vector>

namespace py = pybind11;

PointRows::~PointRows()
{
    free(data);
}

namespace {

float* numpy_rows(PointRows* rows, size_t nRecords, size_t nRowFloats)
{
    py::gil_scoped_acquire acquire;
    try {
        if (numpy_wants_huge_pages())
            rows->whole = arena_rows(rows->arena, nRecords, nRowFloats);
        else
            rows->whole = py::array_t<float>(std::vector<ssize_t>{
                static_cast<ssize_t>(nRecords), static_cast<ssize_t>(nRowFloats)});
        return static_cast<float*>(rows->whole.mutable_data());
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_MemoryError))
            return nullptr;
        // Moves the error from Python's indicator into pending, which next_block() raises once the
        // reader is back; a MemoryError above travels as null alone.
        e.restore();
        rows->pending->fetch();
        return nullptr;
    } catch (std::bad_alloc&) {
        return nullptr;
    }
}

}  // namespace

float* grow_rows(void* context, size_t nRecords)
{
    PointRows* rows = static_cast<PointRows*>(context);
    const size_t nRowFloats = partial_point_floats(rows->block);
    // A first request for all records goes to NumPy; once data holds rows, later requests stay
    // with realloc, which keeps them.
    const bool bAll = nRecords == static_cast<size_t>(rows->block->nPoints);
    if (bAll && rows->data == nullptr)
        return numpy_rows(rows, nRecords, nRowFloats);
    // Divides so as not to overflow: with a 64-bit size_t and 8 floats a row, 2^59 records or more
    // are refused.
    if (nRecords > SIZE_MAX / sizeof(float) / nRowFloats)
        return nullptr;
    // A failed realloc leaves the old buffer alone, still in data for the destructor to free.
    void* grown = realloc(rows->data, nRecords * nRowFloats * sizeof(float));
    if (grown == nullptr)
        return nullptr;
    rows->data = static_cast<float*>(grown);
    return rows->data;
}

py::array rows_array(PointRows* rows, size_t nRows)
{
    if (rows->data == nullptr)
        return rows->whole;
    // Made before data is cleared: if this throws, the destructor still frees the buffer.
    py::capsule owner(rows->data, [](void* p) { free(p); });
    float* data = rows->data;
    rows->data = nullptr;
    const ssize_t nCols = static_cast<ssize_t>(partial_point_floats(rows->block));
    // Given a base, py::array wraps the memory without copying; 5 layers make strides of 32 and 4
    // bytes.
    return py::array(py::dtype::of<float>(), {static_cast<ssize_t>(nRows), nCols},
                     {nCols * static_cast<ssize_t>(sizeof(float)),
                      static_cast<ssize_t>(sizeof(float))},
                     data, owner);
}
