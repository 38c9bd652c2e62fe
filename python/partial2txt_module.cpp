// The Python module partial2txt: the blocks of rftndr96's partial-derivative file as NumPy
// arrays, read by the converter's own reader with the converter's own checks.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "reader/partial_reader.h"

namespace py = pybind11;

namespace {

// stdio's buffer for the input: the reader asks for one marker or payload at a
// time, and a large buffer turns that into few read calls.
const size_t kStreamBuffer = size_t(1) << 20;

// The module's exception types, made when it is imported.
PyObject* g_FormatError = nullptr;
PyObject* g_TruncatedError = nullptr;
PyObject* g_RecordError = nullptr;

// ---- The point records of a block, in one array ------------------------------------------

// Rows of mmax + 3 floats (the derivatives, then obs, pred, res), in a malloc'd buffer
// that NumPy takes over once the block is complete.
struct PointRows {
    float* data = nullptr;
    size_t nRowFloats = 0;
    size_t nRows = 0;

    PointRows() = default;
    PointRows(const PointRows&) = delete;
    PointRows& operator=(const PointRows&) = delete;
    ~PointRows() { free(data); }
};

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

// True when the input is a regular file with bytes enough left for nRecords point records
// of nRowFloats floats, markers included: only then is the whole array claimed at once.
bool input_holds(const PartialReader* r, unsigned long long nRecords, size_t nRowFloats)
{
    const long long nLeft = partial_bytes_left(r);
    if (nLeft < 0)
        return false;
    const unsigned long long nRecordBytes =
        nRowFloats * sizeof(float) + 2ULL * static_cast<unsigned>(r->ByteNo);
    return nRecords <= static_cast<unsigned long long>(nLeft) / nRecordBytes;
}

// Reads the point records of the block whose settings were just read.  A regular file that
// holds them all gets its array in one piece; any other input (a pipe, a file cut short)
// grows it as the records arrive, never beyond twice the records read, and its first
// record goes through the reader's own guarded buffer.  *pOffset is where the records
// stood when memory ran out.
PartialStatus read_points(PartialReader* r, PointRows* rows, long long* pOffset)
{
    const unsigned long long nRecords = static_cast<unsigned long long>(r->block.nPoints);
    if (nRecords == 0)
        return PARTIAL_OK;
    rows->nRowFloats = static_cast<size_t>(r->block.line2.mmax) + 3;
    *pOffset = r->offset;
    size_t nRead = 0;
    if (input_holds(r, nRecords, rows->nRowFloats)) {
        if (!reserve_rows(rows, nRecords))
            return PARTIAL_NO_MEMORY;
        PartialStatus st = partial_read_points(r, rows->data, nRecords, &nRead);
        rows->nRows = nRead;
        return st;
    }
    PartialStatus st = partial_read_point(r);
    if (st != PARTIAL_OK)
        return st;
    *pOffset = r->offset;
    if (!reserve_rows(rows, 1))
        return PARTIAL_NO_MEMORY;
    memcpy(rows->data, r->values, rows->nRowFloats * sizeof(float));
    rows->nRows = 1;
    while (rows->nRows < nRecords) {
        const size_t nNext = nRecords - rows->nRows < rows->nRows ? nRecords : 2 * rows->nRows;
        *pOffset = r->offset;
        if (!reserve_rows(rows, nNext))
            return PARTIAL_NO_MEMORY;
        st = partial_read_points(r, rows->data + rows->nRows * rows->nRowFloats,
                                 nNext - rows->nRows, &nRead);
        rows->nRows += nRead;
        if (st != PARTIAL_OK)
            return st;
    }
    return PARTIAL_OK;
}

// One whole block: PARTIAL_OK, PARTIAL_END, or the status that ended the input; *pOffset
// is the byte offset of the record concerned.
PartialStatus read_block(PartialReader* r, PointRows* rows, long long* pOffset)
{
    PartialStatus st = partial_read_station(r);
    if (st == PARTIAL_OK)
        st = partial_read_settings(r);
    *pOffset = r->record_offset;
    if (st != PARTIAL_OK)
        return st;
    st = read_points(r, rows, pOffset);
    if (st != PARTIAL_NO_MEMORY || r->status == PARTIAL_NO_MEMORY)
        *pOffset = r->record_offset;
    return st;
}

// ---- Blocks as Python objects ------------------------------------------------------------

struct Block {
    PartialBlock header;
    py::str station;
    py::array derivatives, obs, pred, res;
};

// A column of the rows array as a view (strided, no copy), or an empty array of that shape.
py::array column_view(const py::array& base, const PointRows& rows, size_t first, size_t nCols,
                      bool bMatrix)
{
    const ssize_t nRows = static_cast<ssize_t>(rows.nRows);
    const ssize_t stride = static_cast<ssize_t>(rows.nRowFloats * sizeof(float));
    float* start = static_cast<float*>(const_cast<void*>(base.data())) + first;
    if (bMatrix)
        return py::array(py::dtype::of<float>(), {nRows, static_cast<ssize_t>(nCols)},
                         {stride, static_cast<ssize_t>(sizeof(float))}, start, base);
    return py::array(py::dtype::of<float>(), {nRows}, {stride}, start, base);
}

// The rows of a complete block, which fill their buffer exactly, handed over to NumPy.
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

std::unique_ptr<Block> make_block(const PartialBlock& header, PointRows* rows)
{
    auto block = std::make_unique<Block>();
    block->header = header;
    char cbName[9];
    const size_t nName = partial_station_name(&header, cbName);
    block->station = py::reinterpret_steal<py::str>(
        PyUnicode_DecodeLatin1(cbName, static_cast<Py_ssize_t>(nName), nullptr));
    if (!block->station)
        throw py::error_already_set();
    if (rows->nRows == 0) {
        // No point record: a negative layer count (possible outside dr/db and dr/dh) gives
        // no columns.
        const ssize_t nLayers = header.line2.mmax > 0 ? header.line2.mmax : 0;
        block->derivatives = py::array_t<float>(std::vector<ssize_t>{0, nLayers});
        block->obs = py::array_t<float>(std::vector<ssize_t>{0});
        block->pred = py::array_t<float>(std::vector<ssize_t>{0});
        block->res = py::array_t<float>(std::vector<ssize_t>{0});
        return block;
    }
    const size_t nLayers = rows->nRowFloats - 3;
    py::array all = rows_array(rows);
    block->derivatives = column_view(all, *rows, 0, nLayers, true);
    block->obs = column_view(all, *rows, nLayers, 1, false);
    block->pred = column_view(all, *rows, nLayers + 1, 1, false);
    block->res = column_view(all, *rows, nLayers + 2, 1, false);
    return block;
}

py::object layout_name(const Block& b)
{
    if (b.header.index_base == 1)
        return py::str("dr/db");
    if (b.header.index_base == 0)
        return py::str("dr/dh");
    return py::none();
}

py::str block_repr(const Block& b)
{
    return py::str("partial2txt.Block(station={!r}, layout={!r}, invdep={}, npts={}, layers={})")
        .format(b.station, layout_name(b), b.header.line2.invdep, b.header.npts,
                b.header.line2.mmax);
}

// Header fields as Python numbers: ints as int, float32 as the float of the same value.
long long widen(int32_t v) { return v; }
double widen(float v) { return v; }

template <typename Rec, typename T>
void add_field(py::class_<Block>& cls, const char* szName, Rec PartialBlock::*rec,
               T Rec::*field)
{
    cls.def_property_readonly(szName, [rec, field](const Block& b) {
        return widen((b.header.*rec).*field);
    });
}

// ---- Reading a file ----------------------------------------------------------------------

struct BlockIterator {
    FILE* fp = nullptr;
    std::unique_ptr<char[]> cbBuffer;
    PartialReader reader{};
    py::object name;     // the path as str, for messages and OSError
    bool bBusy = false;  // a thread is reading with the interpreter lock released

    BlockIterator() = default;
    BlockIterator(const BlockIterator&) = delete;
    BlockIterator& operator=(const BlockIterator&) = delete;
    ~BlockIterator() { close_input(); }

    void close_input()
    {
        if (fp == nullptr)
            return;
        partial_close(&reader);
        fclose(fp);
        fp = nullptr;
    }
};

// One iterator serves one thread at a time: its reader is not shared.
[[noreturn]] void raise_busy()
{
    PyErr_SetString(PyExc_RuntimeError, "partial2txt: the file is being read by another thread");
    throw py::error_already_set();
}

[[noreturn]] void raise_errno(int nErrno, const py::object& name)
{
    // EINTR becomes the pending KeyboardInterrupt, if any, there.
    errno = nErrno;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, name.ptr());
    throw py::error_already_set();
}

[[noreturn]] void raise_format_error(PartialStatus st, const py::object& name, long long offset)
{
    PyObject* type = g_RecordError;
    if (st == PARTIAL_CUT_STATION || st == PARTIAL_CUT_RECORD)
        type = g_TruncatedError;
    else if (st == PARTIAL_NO_MEMORY)
        type = PyExc_MemoryError;
    py::str message = py::str("{}: {} (the record at byte {})")
                          .format(name, partial_status_text(st), offset);
    py::object error = py::reinterpret_borrow<py::object>(type)(message);
    error.attr("filename") = name;
    error.attr("offset") = offset;
    PyErr_SetObject(type, error.ptr());
    throw py::error_already_set();
}

std::unique_ptr<BlockIterator> open_blocks(const py::object& path)
{
    PyObject* encoded = nullptr;
    if (!PyUnicode_FSConverter(path.ptr(), &encoded))
        throw py::error_already_set();
    auto bytesPath = py::reinterpret_steal<py::bytes>(encoded);
    // The name in messages comes from the very bytes opened: a path-like object is asked once.
    PyObject* decoded = PyUnicode_DecodeFSDefaultAndSize(PyBytes_AS_STRING(encoded), PyBytes_GET_SIZE(encoded));
    if (decoded == nullptr)
        throw py::error_already_set();
    auto it = std::make_unique<BlockIterator>();
    it->name = py::reinterpret_steal<py::object>(decoded);
    it->cbBuffer.reset(new char[kStreamBuffer]);

    const char* szPath = PyBytes_AS_STRING(bytesPath.ptr());
    int nErrno = 0;
    {
        // Opening a FIFO waits for its writer, and the first read for its bytes.
        py::gil_scoped_release release;
        FILE* fp = fopen(szPath, "rb");
        struct stat st;
        if (fp == nullptr) {
            nErrno = errno;
        } else if (fstat(fileno(fp), &st) == 0 && S_ISDIR(st.st_mode)) {
            // fopen takes a directory on Linux; its first read would fail.
            fclose(fp);
            nErrno = EISDIR;
        } else {
            setvbuf(fp, it->cbBuffer.get(), _IOFBF, kStreamBuffer);
            partial_open_stream(&it->reader, fp);
            it->fp = fp;
        }
    }
    if (it->fp == nullptr)
        raise_errno(nErrno, it->name);
    return it;
}

// The next block, or None at the end of the file; raises on damage, after which the
// iterator is closed.
py::object next_block(BlockIterator& it)
{
    if (it.bBusy)
        raise_busy();
    if (it.fp == nullptr)
        return py::none();
    PointRows rows;
    long long offset = 0;
    PartialStatus st;
    int nErrno = 0;
    it.bBusy = true;
    {
        py::gil_scoped_release release;
        errno = 0;
        st = read_block(&it.reader, &rows, &offset);
        nErrno = errno;
    }
    it.bBusy = false;
    if (st == PARTIAL_OK)
        return py::cast(make_block(it.reader.block, &rows));
    const bool bReadError = ferror(it.fp) != 0;
    it.close_input();
    if (bReadError)
        raise_errno(nErrno != 0 ? nErrno : EIO, it.name);
    if (st == PARTIAL_END)
        return py::none();
    raise_format_error(st, it.name, offset);
}

PyObject* new_error(py::module_& m, const char* szName, PyObject* base, const char* szDoc)
{
    std::string full = std::string("partial2txt.") + szName;
    PyObject* type = PyErr_NewExceptionWithDoc(full.c_str(), szDoc, base, nullptr);
    if (type == nullptr)
        throw py::error_already_set();
    m.add_object(szName, py::handle(type));
    return type;
}

}  // namespace

PYBIND11_MODULE(partial2txt, m)
{
    m.doc() =
        "The partial-derivative file of rftndr96 (tmpsrfi.18) as NumPy arrays.\n\n"
        "blocks(path) iterates over its blocks, read(path) lists them.  Big-endian files,\n"
        "4- and 8-byte record markers and pipes are read as the partial2txt converter\n"
        "reads them, with the same checks.";

    g_FormatError = new_error(m, "FormatError", PyExc_ValueError,
        "The file is damaged; .filename names it, .offset is the byte offset of the record.");
    g_TruncatedError = new_error(m, "TruncatedError", g_FormatError,
        "The file ends inside a record (the converter's \"end of ... is encountered\"), or\n"
        "inside a station record's marker or name (where the converter ends silently).");
    g_RecordError = new_error(m, "RecordError", g_FormatError,
        "A record is damaged (the converter's \"read ... failed\"): a trailing marker that is\n"
        "short or differs from the leading one, a point window that does not fit an int, or\n"
        "a negative layer count in the dr/db or dr/dh layout.");

    py::class_<Block> block(m, "Block",
        "One block: a receiver function's header fields and point records.\n\n"
        "obs, pred, res: float32 arrays of shape (n,); derivatives: float32, shape\n"
        "(n, layers), row i holding point i's derivative for each layer; n is the number\n"
        "of point records.  They are views of one (n, layers + 3) array, as the records\n"
        "lie in the file.");
    block.def_property_readonly("station", [](const Block& b) { return b.station; },
                                "The station name as the table prints it (Latin-1).");
    block.def_property_readonly("npts", [](const Block& b) { return b.header.npts; },
                                "nhgh - nlow + 1.");
    block.def_property_readonly("layers", [](const Block& b) { return b.header.line2.mmax; },
                                "mmax: the number of layers.");
    block.def_property_readonly("index_base", [](const Block& b) -> py::object {
        if (b.header.index_base < 0)
            return py::none();
        return py::int_(b.header.index_base);
    }, "First point and layer index in the table: 1 for invdep 1, 0 for invdep 0, else None.");
    block.def_property_readonly("layout", &layout_name,
                                "'dr/db' for invdep 1, 'dr/dh' for invdep 0, else None.");
    add_field(block, "nzyear", &PartialBlock::line1, &LINE1::nzyear);
    add_field(block, "nzjday", &PartialBlock::line1, &LINE1::nzjday);
    add_field(block, "nzhour", &PartialBlock::line1, &LINE1::nzhour);
    add_field(block, "nzmin", &PartialBlock::line1, &LINE1::nzmin);
    add_field(block, "nzmon", &PartialBlock::line1, &LINE1::nzmon);
    add_field(block, "nzday", &PartialBlock::line1, &LINE1::nzday);
    add_field(block, "rayp", &PartialBlock::line1, &LINE1::rayp);
    add_field(block, "nlow", &PartialBlock::line2, &LINE2::nlow);
    add_field(block, "nhgh", &PartialBlock::line2, &LINE2::nhgh);
    add_field(block, "mmax", &PartialBlock::line2, &LINE2::mmax);
    add_field(block, "mmax2", &PartialBlock::line2, &LINE2::mmax2);
    add_field(block, "invdep", &PartialBlock::line2, &LINE2::invdep);
    add_field(block, "gaussalp", &PartialBlock::line2, &LINE2::gaussalp);
    add_field(block, "sum2o", &PartialBlock::line2, &LINE2::sum2o);
    add_field(block, "sum2p", &PartialBlock::line2, &LINE2::sum2p);
    add_field(block, "sum2r", &PartialBlock::line2, &LINE2::sum2r);
    add_field(block, "fitv", &PartialBlock::line2, &LINE2::fitv);
    add_field(block, "invwgt", &PartialBlock::line2, &LINE2::invwgt);
    add_field(block, "dt", &PartialBlock::line2, &LINE2::dt);
    add_field(block, "btime", &PartialBlock::line2, &LINE2::btime);
    add_field(block, "otime", &PartialBlock::line2, &LINE2::otime);
    block.def_property_readonly("derivatives", [](const Block& b) { return b.derivatives; });
    block.def_property_readonly("obs", [](const Block& b) { return b.obs; });
    block.def_property_readonly("pred", [](const Block& b) { return b.pred; });
    block.def_property_readonly("res", [](const Block& b) { return b.res; });
    block.def("__repr__", &block_repr);

    py::class_<BlockIterator>(m, "BlockIterator",
        "The blocks of one file, read as they are asked for.")
        .def("__iter__", [](BlockIterator& it) -> BlockIterator& { return it; })
        .def("__next__", [](BlockIterator& it) {
            py::object b = next_block(it);
            if (b.is_none())
                throw py::stop_iteration();
            return b;
        })
        .def("close", [](BlockIterator& it) {
            if (it.bBusy)
                raise_busy();
            it.close_input();
        }, "Closes the file; further blocks are not read.")
        .def("__enter__", [](BlockIterator& it) -> BlockIterator& { return it; })
        .def("__exit__", [](BlockIterator& it, py::args) {
            if (!it.bBusy)
                it.close_input();
        })
        .def_property_readonly("name", [](const BlockIterator& it) { return it.name; },
                               "The path, as str.")
        .def_property_readonly("marker_width",
                               [](const BlockIterator& it) { return it.reader.ByteNo; },
                               "The record-marker width detected: 4 or 8 bytes.")
        .def_property_readonly("byteorder", [](const BlockIterator& it) {
            return it.reader.order == PARTIAL_BIG_ENDIAN ? "big" : "little";
        }, "The file's byte order as detected: 'little' or 'big'.");

    m.def("blocks", [](const py::object& path) { return open_blocks(path); }, py::arg("path"),
          "An iterator over the blocks of the file at path (str, bytes or os.PathLike), read\n"
          "lazily.  It yields every complete block before any damage, then raises\n"
          "TruncatedError or RecordError.  A file that cannot be opened raises OSError.");
    m.def("read", [](const py::object& path) {
        std::unique_ptr<BlockIterator> it = open_blocks(path);
        py::list out;
        for (py::object b = next_block(*it); !b.is_none(); b = next_block(*it))
            out.append(b);
        return out;
    }, py::arg("path"), "The list of all blocks of the file at path; raises as blocks() does.");
}
