// Arenas are mapped at a huge page's boundary and asked for huge pages; each huge page's
// memory is given back to the system as soon as no array lies on it.
#include "python/src/arena.h"

#include <sys/mman.h>

#include <cstdint>
#include <new>

namespace py = pybind11;

namespace {

const size_t kHugePage = size_t(2) << 20;
// Large enough for several blocks of the usual sizes a run; the memory of pages not reached
// is never touched, so this costs address space only.
const size_t kArenaBytes = size_t(32) << 20;
// Where each array begins: NumPy's own alignment for vector loads.
const size_t kAlign = 64;

size_t round_up(size_t n, size_t to)
{
    return (n + to - 1) / to * to;
}

// nBytes (a whole number of huge pages) of zeroed memory at a huge page's boundary.
unsigned char* map_huge(size_t nBytes)
{
    const size_t nMapped = nBytes + kHugePage;
    void* p = mmap(nullptr, nMapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED)
        return nullptr;
    const uintptr_t base = reinterpret_cast<uintptr_t>(p);
    const uintptr_t start = round_up(base, kHugePage);
    if (start > base)
        munmap(p, start - base);
    if (base + nMapped > start + nBytes)
        munmap(reinterpret_cast<void*>(start + nBytes), base + nMapped - start - nBytes);
    madvise(reinterpret_cast<void*>(start), nBytes, MADV_HUGEPAGE);
    return reinterpret_cast<unsigned char*>(start);
}

void unref(Arena* a)
{
    if (--a->nRefs > 0)
        return;
    munmap(a->start, a->nBytes);
    delete a;
}

// An arena of at least nAtLeast bytes; null without memory for it.
Arena* new_arena(size_t nAtLeast)
{
    if (nAtLeast > SIZE_MAX - kArenaBytes)
        return nullptr;
    Arena* a = new (std::nothrow) Arena;
    if (a == nullptr)
        return nullptr;
    // Under a tight address-space limit, an arena of just the array's size still may fit.
    for (size_t n : {round_up(nAtLeast, kHugePage) > kArenaBytes ? round_up(nAtLeast, kHugePage)
                                                                 : kArenaBytes,
                     round_up(nAtLeast, kHugePage)}) {
        a->start = map_huge(n);
        if (a->start != nullptr) {
            a->nBytes = n;
            break;
        }
    }
    if (a->start == nullptr) {
        delete a;
        return nullptr;
    }
    try {
        a->live.assign(a->nBytes / kHugePage, 0);
    } catch (std::bad_alloc&) {
        munmap(a->start, a->nBytes);
        delete a;
        return nullptr;
    }
    a->nRefs = 1;
    return a;
}

// One array's place in its arena.
struct Cut {
    Arena* arena;
    size_t offset;
    size_t nBytes;
};

size_t first_page(const Cut& c)
{
    return c.offset / kHugePage;
}

size_t end_page(const Cut& c)
{
    return c.nBytes == 0 ? first_page(c) : (c.offset + c.nBytes - 1) / kHugePage + 1;
}

void release_cut(void* p)
{
    Cut* c = static_cast<Cut*>(p);
    Arena* a = c->arena;
    for (size_t i = first_page(*c); i < end_page(*c); ++i)
        if (--a->live[i] == 0)
            madvise(a->start + i * kHugePage, kHugePage, MADV_DONTNEED);
    unref(a);
    delete c;
}

}  // namespace

bool numpy_wants_huge_pages()
{
    // Looked up once (a failed import searches the path each time); a reference kept for the
    // life of the process, as NumPy's own module is.
    static PyObject* fnAsk = [] {
        for (const char* szModule : {"numpy._core.multiarray", "numpy.core.multiarray"}) {
            PyObject* mod = PyImport_ImportModule(szModule);
            if (mod == nullptr) {
                PyErr_Clear();
                continue;
            }
            PyObject* fn = PyObject_GetAttrString(mod, "_get_madvise_hugepage");
            Py_DECREF(mod);
            if (fn != nullptr)
                return fn;
            PyErr_Clear();
        }
        return static_cast<PyObject*>(nullptr);
    }();
    if (fnAsk == nullptr)
        return false;
    PyObject* got = PyObject_CallNoArgs(fnAsk);
    if (got == nullptr) {
        PyErr_Clear();
        return false;
    }
    const int bOn = PyObject_IsTrue(got);
    Py_DECREF(got);
    if (bOn < 0)
        PyErr_Clear();
    return bOn > 0;
}

py::array arena_rows(Arena** pCurrent, size_t nRecords, size_t nRowFloats)
{
    const std::vector<ssize_t> shape{static_cast<ssize_t>(nRecords),
                                     static_cast<ssize_t>(nRowFloats)};
    if (nRecords > SIZE_MAX / sizeof(float) / nRowFloats)
        throw std::bad_alloc();
    const size_t nBytes = nRecords * nRowFloats * sizeof(float);
    Arena* a = *pCurrent;
    size_t offset = a == nullptr ? 0 : round_up(a->nUsed, kAlign);
    if (a == nullptr || offset > a->nBytes || a->nBytes - offset < nBytes) {
        Arena* fresh = new_arena(nBytes);
        if (fresh == nullptr)
            return py::array_t<float>(shape);
        arena_let_go(pCurrent);
        *pCurrent = a = fresh;
        offset = 0;
    }
    Cut* c = new Cut{a, offset, nBytes};
    py::capsule owner;
    try {
        owner = py::capsule(c, release_cut);
    } catch (...) {
        delete c;
        throw;
    }
    // Counted before anything can let the capsule go, which releases the cut.
    for (size_t i = first_page(*c); i < end_page(*c); ++i)
        ++a->live[i];
    ++a->nRefs;
    a->nUsed = offset + nBytes;
    return py::array(py::dtype::of<float>(), shape, reinterpret_cast<float*>(a->start + offset),
                     owner);
}

void arena_let_go(Arena** pCurrent)
{
    if (*pCurrent == nullptr)
        return;
    unref(*pCurrent);
    *pCurrent = nullptr;
}
