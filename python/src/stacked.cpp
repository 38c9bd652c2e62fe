// The records go from the input into their block's place in the padded array: a block of
// the array's shape is read in place, and only a block larger than all before it moves the
// array, once, in place and from the back, to the larger shape.
#include "python/src/stacked.h"

#include <pybind11/numpy.h>

#include <sys/mman.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "python/src/block.h"
#include "python/src/errors.h"
#include "python/src/sources.h"

namespace py = pybind11;

namespace {

// The padded array as it grows: room for nCap blocks of nPoints rows of nLayers + 3 floats.
struct Stack {
    float* data = nullptr;
    size_t nMapped = 0;  // bytes of the mapping at data
    size_t nCap = 0;
    size_t nBlocks = 0;  // blocks in place; the one being read is the next
    size_t nPoints = 0;
    size_t nLayers = 0;
    unsigned long long own = 0;  // bytes of the records of the blocks in place
    const PartialBlock* block = nullptr;  // the reader's block being read
    Pending* pending = nullptr;
    py::object check;
    py::object name;

    Stack() = default;
    Stack(const Stack&) = delete;
    Stack& operator=(const Stack&) = delete;
    ~Stack()
    {
        if (data != nullptr)
            munmap(data, nMapped);
    }
};

size_t slot_floats(size_t nPoints, size_t nLayers)
{
    return nPoints * (nLayers + 3);
}

void fill_nan(float* p, size_t n)
{
    const float nan = std::nanf("");
    for (size_t i = 0; i < n; ++i)
        p[i] = nan;
}

// nRows rows of mFrom + 3 floats at p spread to rows of mTo + 3 (mTo >= mFrom), NaN between
// the derivatives and the amplitudes; from the last row, so that no row is overwritten
// before it moved.
void spread_rows(float* p, size_t nRows, size_t mFrom, size_t mTo)
{
    if (mFrom == mTo)
        return;
    for (size_t i = nRows; i-- > 0;) {
        const float* src = p + i * (mFrom + 3);
        float* dst = p + i * (mTo + 3);
        memmove(dst + mTo, src + mFrom, 3 * sizeof(float));
        memmove(dst, src, mFrom * sizeof(float));
        fill_nan(dst + mFrom, mTo - mFrom);
    }
}

// A block's slot of nPoints rows of nLayers + 3, nRows records of mRow + 3 floats at its
// start: the records in their rows, NaN elsewhere.
void place_rows(float* slot, size_t nRows, size_t mRow, size_t nPoints, size_t nLayers)
{
    fill_nan(slot + nRows * (nLayers + 3), (nPoints - nRows) * (nLayers + 3));
    spread_rows(slot, nRows, mRow, nLayers);
}

// Room for nCap blocks of the given shape, what is there kept; false without memory.  A
// mapping of its own, grown by mremap: realloc's would copy where madvise split it.
bool reserve(Stack* s, size_t nCap, size_t nPoints, size_t nLayers)
{
    const size_t nSlot = slot_floats(nPoints, nLayers);
    const size_t page = 4096;
    if (nSlot != 0 && nCap > (SIZE_MAX - page) / sizeof(float) / nSlot)
        return false;
    const size_t nBytes = (nCap * nSlot * sizeof(float) + page) & ~(page - 1);
    void* p = s->data == nullptr
                  ? mmap(nullptr, nBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                  : mremap(s->data, s->nMapped, nBytes, MREMAP_MAYMOVE);
    if (p == MAP_FAILED)
        return false;
    // Fewer page faults as the records arrive, as NumPy asks for its own large arrays.
    madvise(p, nBytes, MADV_HUGEPAGE);
    s->data = static_cast<float*>(p);
    s->nMapped = nBytes;
    s->nCap = nCap;
    return true;
}

// The array laid out anew for blocks of nPoints2 rows of nLayers2 + 3 floats, both no smaller
// than before; the block being read keeps its nHeld floats at the start of its slot.
bool lay_out(Stack* s, size_t nPoints2, size_t nLayers2, size_t nHeld)
{
    const size_t nOld = slot_floats(s->nPoints, s->nLayers);
    const size_t nNew = slot_floats(nPoints2, nLayers2);
    if (!reserve(s, s->nCap, nPoints2, nLayers2))
        return false;
    float* data = s->data;
    // Every block moves towards the end: the last first, each from its last row.
    memmove(data + s->nBlocks * nNew, data + s->nBlocks * nOld, nHeld * sizeof(float));
    for (size_t b = s->nBlocks; b-- > 0;) {
        float* slot = data + b * nNew;
        memmove(slot, data + b * nOld, nOld * sizeof(float));
        place_rows(slot, s->nPoints, s->nLayers, nPoints2, nLayers2);
    }
    s->nPoints = nPoints2;
    s->nLayers = nLayers2;
    return true;
}

// check(name, blocks, points, layers, own bytes): false with its exception kept.
bool shape_allowed(Stack* s, size_t nBlocks, size_t nPoints, size_t nLayers,
                   unsigned long long own)
{
    try {
        s->check(s->name, nBlocks, nPoints, nLayers, own);
        return true;
    } catch (py::error_already_set& e) {
        e.restore();
        s->pending->fetch();
        return false;
    }
}

// The PartialGrowRecords of the block being read: its slot while the records fit the
// array's shape, else the array laid out anew, the shape grown to hold them.
float* grow_stacked(void* context, size_t nRecords)
{
    Stack* s = static_cast<Stack*>(context);
    const size_t mRow = partial_point_floats(s->block) - 3;
    const size_t nSlot = slot_floats(s->nPoints, s->nLayers);
    if (nRecords > s->nPoints || mRow > s->nLayers) {
        const size_t nPoints2 = nRecords > s->nPoints ? nRecords : s->nPoints;
        const size_t nLayers2 = mRow > s->nLayers ? mRow : s->nLayers;
        {
            py::gil_scoped_acquire acquire;
            const unsigned long long mine = 4ULL * nRecords * (mRow + 3);
            if (!shape_allowed(s, s->nBlocks + 1, nPoints2, nLayers2, s->own + mine))
                return nullptr;
        }
        if (!lay_out(s, nPoints2, nLayers2, nSlot))
            return nullptr;
    }
    return s->data + s->nBlocks * slot_floats(s->nPoints, s->nLayers);
}

// A mapping that a NumPy array owns.
struct Mapping {
    void* p;
    size_t n;
};

// The padded array of the blocks in place, handed to NumPy.
py::array stacked_array(Stack* s)
{
    // Smaller, or the first mapping of an input without blocks; a mapping that cannot
    // shrink stays as it is.
    if (!reserve(s, s->nBlocks, s->nPoints, s->nLayers) && s->data == nullptr) {
        PyErr_NoMemory();
        throw py::error_already_set();
    }
    auto mapping = std::make_unique<Mapping>(Mapping{s->data, s->nMapped});
    py::capsule owner(mapping.get(), [](void* p) {
        Mapping* m = static_cast<Mapping*>(p);
        munmap(m->p, m->n);
        delete m;
    });
    mapping.release();
    float* data = s->data;
    s->data = nullptr;
    const ssize_t f = static_cast<ssize_t>(sizeof(float));
    const ssize_t nCols = static_cast<ssize_t>(s->nLayers + 3);
    const ssize_t nPoints = static_cast<ssize_t>(s->nPoints);
    return py::array(py::dtype::of<float>(),
                     {static_cast<ssize_t>(s->nBlocks), nPoints, nCols},
                     {nPoints * nCols * f, nCols * f, f}, data, owner);
}

// Raises for the reader's end st (returns at the end of the input), as next() does.
void end_reading(BlockIterator& it, PartialStatus st)
{
    const long long offset = it.reader.record_offset;
    const int nErrno = it.reader.io_errno;
    it.close_input();
    if (it.pending.set())
        it.pending.raise();
    if (st == PARTIAL_END)
        return;
    raise_status(st, it.name, offset, nErrno);
}

// The next block's header into blocks and its records into the stack: false at the end.
bool stack_block(BlockIterator& it, Stack* s, py::list& blocks, py::list& counts)
{
    PartialReader* r = &it.reader;
    PartialStatus st;
    {
        py::gil_scoped_release release;
        PartialBlockPart part;
        st = partial_read_block(r, &part);
    }
    if (st != PARTIAL_OK) {
        end_reading(it, st);
        return false;
    }
    blocks.append(py::cast(make_block(r->block, empty_rows(r->block))));
    s->check(s->name, s->nBlocks + 1, s->nPoints, s->nLayers, s->own);
    if (s->nBlocks == s->nCap &&
        !reserve(s, s->nCap < 8 ? 8 : 2 * s->nCap, s->nPoints, s->nLayers)) {
        PyErr_NoMemory();
        throw py::error_already_set();
    }
    size_t nRead = 0;
    {
        py::gil_scoped_release release;
        st = partial_read_block_points(r, grow_stacked, s, &nRead);
        if (st == PARTIAL_OK)
            place_rows(s->data + s->nBlocks * slot_floats(s->nPoints, s->nLayers), nRead,
                       partial_point_floats(&r->block) - 3, s->nPoints, s->nLayers);
    }
    if (st != PARTIAL_OK) {
        end_reading(it, st);
        return false;
    }
    s->own += 4ULL * nRead * partial_point_floats(&r->block);
    s->nBlocks += 1;
    counts.append(nRead);
    return true;
}

// Clears the busy mark, and lets the input go when reading stopped early.
struct Reading {
    BlockIterator& it;
    explicit Reading(BlockIterator& iterator) : it(iterator) { it.bBusy = true; }
    ~Reading()
    {
        it.bBusy = false;
        it.close_input();
    }
};

}  // namespace

py::tuple read_stacked(const py::object& source, const py::object& check)
{
    std::unique_ptr<BlockIterator> opened;
    BlockIterator* it = nullptr;
    if (py::isinstance<BlockIterator>(source)) {
        it = &source.cast<BlockIterator&>();
    } else {
        opened = open_blocks(source);
        it = opened.get();
    }
    if (it->bBusy)
        raise_busy();
    Stack s;
    s.block = &it->reader.block;
    s.pending = &it->pending;
    s.check = check;
    s.name = it->name;
    py::list blocks;
    py::list counts;
    {
        Reading reading(*it);
        while (it->bOpen && stack_block(*it, &s, blocks, counts)) {
        }
    }
    return py::make_tuple(blocks, counts, stacked_array(&s), it->name);
}
