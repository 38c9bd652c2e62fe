// A block's point records grown in bounded steps, so that a header claiming millions of
// points costs only what the input really delivers.
#include "python/src/rows.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace py = pybind11;

PointRows::~PointRows()
{
    free(data);
}

namespace {

// Room for nRows rows, more than the buffer holds (the rows already read are kept).
bool reserve_rows(PointRows* rows, size_t nRows)
{
    if (nRows > SIZE_MAX / sizeof(float) / rows->nRowFloats)
        return false;
    void* grown = realloc(rows->data, nRows * rows->nRowFloats * sizeof(float));
    if (grown == nullptr)
        return false;
    rows->data = static_cast<float*>(grown);
    return true;
}

// The first point record of a block whose input may not hold it: read through the reader's
// own buffer, which grows as the bytes arrive, and copied into the rows.
PartialStatus read_first_row(PartialReader* r, PointRows* rows, long long* pOffset)
{
    const PartialStatus st = partial_read_point(r);
    if (st != PARTIAL_OK)
        return st;
    *pOffset = r->offset;
    if (!reserve_rows(rows, 1))
        return PARTIAL_NO_MEMORY;
    memcpy(rows->data, r->values, rows->nRowFloats * sizeof(float));
    rows->nRows = 1;
    return PARTIAL_OK;
}

}  // namespace

PartialStatus read_growing(PartialReader* r, PointRows* rows, long long* pOffset)
{
    const size_t nRecords = static_cast<size_t>(r->block.nPoints);
    rows->nRowFloats = partial_point_floats(&r->block);
    while (rows->nRows < nRecords) {
        const size_t nClaim = partial_points_to_claim(r, rows->nRows);
        if (nClaim == 0) {
            const PartialStatus st = read_first_row(r, rows, pOffset);
            if (st != PARTIAL_OK)
                return st;
            continue;
        }
        *pOffset = r->offset;
        if (!reserve_rows(rows, nClaim))
            return PARTIAL_NO_MEMORY;
        size_t nRead = 0;
        const PartialStatus st =
            partial_read_points(r, rows->data + rows->nRows * rows->nRowFloats,
                                (nClaim - rows->nRows) * rows->nRowFloats, nClaim - rows->nRows,
                                &nRead);
        rows->nRows += nRead;
        if (st != PARTIAL_OK)
            return st;
    }
    return PARTIAL_OK;
}

py::array rows_array(PointRows* rows)
{
    py::capsule owner(rows->data, [](void* p) { free(p); });
    float* data = rows->data;
    rows->data = nullptr;
    const ssize_t nCols = static_cast<ssize_t>(rows->nRowFloats);
    return py::array(py::dtype::of<float>(), {static_cast<ssize_t>(rows->nRows), nCols},
                     {nCols * static_cast<ssize_t>(sizeof(float)),
                      static_cast<ssize_t>(sizeof(float))},
                     data, owner);
}
