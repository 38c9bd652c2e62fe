// partial2txt._partial2txt: the blocks of rftndr96's partial-derivative file as NumPy arrays,
// read by the converter's own reader with the converter's own checks, from a path, a binary
// file object or a buffer.  The package's __init__.py re-exports it.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "reader/partial_reader.h"

namespace py = pybind11;

#ifndef PARTIAL2TXT_VERSION
#error "PARTIAL2TXT_VERSION must be defined by the build, from the file VERSION"
#endif

namespace {

// The module's exception types, made when it is imported.
PyObject* g_FormatError = nullptr;
// The two types below derive from g_FormatError, so one handler for that type catches both. The
// globals keep the reference that new_error returns; the module holds another of its own.
PyObject* g_TruncatedError = nullptr;
PyObject* g_RecordError = nullptr;

// ---- The point records of a block grown as they arrive ------------------------------------

// Rows of mmax + 3 floats (the derivatives, then obs, pred, res), in a malloc'd buffer
// that NumPy takes over once the block is complete.
struct PointRows {
    // Owned here until rows_array hands it on and sets it to null; while it is set, the destructor
    // frees it, which covers each early return on damage or lack of memory.
    float* data = nullptr;
    // Must be set before reserve_rows is called, which divides by it. read_growing sets it to mmax
    // + 3, so it is at least 3 for the layouts that have point records.
    size_t nRowFloats = 0;
    // Rows filled so far, not the room reserved: the buffer may be larger while a read is under
    // way.
    size_t nRows = 0;

    PointRows() = default;
    // A copy would free the same buffer a second time.
    PointRows(const PointRows&) = delete;
    PointRows& operator=(const PointRows&) = delete;
    ~PointRows() { free(data); }
};

// Room for nRows rows, more than the buffer holds (the rows already read are kept).
bool reserve_rows(PointRows* rows, size_t nRows)
{
    // Dividing instead of multiplying keeps the test itself from wrapping. With 8 layers a row has
    // 11 floats, or 44 bytes, and the limit is SIZE_MAX / 4 / 11 rows.
    if (nRows > SIZE_MAX / sizeof(float) / rows->nRowFloats)
        return false;
    // The first call passes null, which makes realloc act as malloc. The result goes to a separate
    // pointer because a failed realloc leaves the old buffer valid, and rows->data must still own
    // it.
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
    // Nothing is reserved until a whole record has arrived, so a damaged header that promises a
    // huge row costs no large allocation here.
    const PartialStatus st = partial_read_point(r);
    if (st != PARTIAL_OK)
        return st;
    *pOffset = r->offset;
    if (!reserve_rows(rows, 1))
        return PARTIAL_NO_MEMORY;
    // The reader's values hold one record in file order, which is the row layout, so a plain copy
    // of mmax + 3 floats is enough.
    memcpy(rows->data, r->values, rows->nRowFloats * sizeof(float));
    rows->nRows = 1;
    return PARTIAL_OK;
}

// The point records of the block whose settings were just read, on an input that may not
// hold them all (a pipe, a file object, a file cut short): the array grows as the reader
// allows, as the records arrive.  *pOffset is where the records stood when memory ran out.
PartialStatus read_growing(PartialReader* r, PointRows* rows, long long* pOffset)
{
    // The caller comes here only with a block that has point records, so the count is above zero
    // and the cast keeps its value.
    const size_t nRecords = static_cast<size_t>(r->block.nPoints);
    // One derivative for each layer, then obs, pred and res: 8 layers give rows of 11 floats.
    rows->nRowFloats = static_cast<size_t>(r->block.line2.mmax) + 3;
    while (rows->nRows < nRecords) {
        // The claim is a total that includes the rows already read, not an increment. Zero means
        // that not even one row may be reserved yet, and the first record then goes through
        // read_first_row.
        const size_t nClaim = partial_points_to_claim(r, rows->nRows);
        if (nClaim == 0) {
            const PartialStatus st = read_first_row(r, rows, pOffset);
            if (st != PARTIAL_OK)
                return st;
            // Asks for the claim again, now with one row read, so that the reader can allow more
            // on the strength of the bytes that came.
            continue;
        }
        *pOffset = r->offset;
        // Grows to the whole claim before reading. With 4 rows held and a claim of 10, the buffer
        // gets room for 10 rows and the call below reads 6 of them, starting at row 4.
        if (!reserve_rows(rows, nClaim))
            return PARTIAL_NO_MEMORY;
        size_t nRead = 0;
        const PartialStatus st =
            partial_read_points(r, rows->data + rows->nRows * rows->nRowFloats,
                                (nClaim - rows->nRows) * rows->nRowFloats, nClaim - rows->nRows, &nRead);
        // Added before the status is looked at, so nRows counts what was stored even when the read
        // stopped early.
        rows->nRows += nRead;
        if (st != PARTIAL_OK)
            return st;
    }
    return PARTIAL_OK;
}

// The rows of a complete block, which fill their buffer exactly, handed over to NumPy.
py::array rows_array(PointRows* rows)
{
    // The capsule is made while rows still owns the buffer: if making it throws, the PointRows
    // destructor frees the memory. From here on the capsule frees it.
    py::capsule owner(rows->data, [](void* p) { free(p); });
    float* data = rows->data;
    // Ends the ownership of rows; without this line its destructor would free memory that the
    // array still uses.
    rows->data = nullptr;
    // The strides follow from the column count: with 11 columns, 44 bytes from row to row and 4
    // from value to value. Naming the capsule as base makes NumPy use the buffer in place and keep
    // it alive as long as the array or a view of it exists.
    const ssize_t nCols = static_cast<ssize_t>(rows->nRowFloats);
    return py::array(py::dtype::of<float>(), {static_cast<ssize_t>(rows->nRows), nCols},
                     {nCols * static_cast<ssize_t>(sizeof(float)),
                      static_cast<ssize_t>(sizeof(float))},
                     data, owner);
}

// ---- Blocks as Python objects ------------------------------------------------------------

struct Block {
    // The decoded records together with what was derived from them (npts, index_base, nPoints).
    // The other members are built from it and from rows in make_block.
    PartialBlock header;
    py::str station;
    py::array rows;  // (n, columns) float32, C-contiguous: the point records as in the file
    // Views into rows, not arrays of their own; each holds a reference to rows as its base, so it
    // outlives the Block if a caller keeps it.
    py::array derivatives, obs, pred, res;
};

// A column of the rows array as a view (strided, no copy).
py::array column_view(const py::array& base, size_t first, size_t nCols, bool bMatrix)
{
    // The view takes the row stride of its base and only moves the start. With 8 layers obs begins
    // at float 8, 32 bytes into the row, and steps 44 bytes from point to point.
    const ssize_t nRows = base.shape(0);
    const ssize_t stride = base.strides(0);
    // data() gives a const pointer; the cast only serves the constructor. Whether the view is
    // writeable follows from the base array.
    float* start = static_cast<float*>(const_cast<void*>(base.data())) + first;
    // A matrix stays two-dimensional whatever its width, so derivatives has shape (n, 1) for one
    // layer and (n, 0) for none; the single columns get shape (n,).
    if (bMatrix)
        return py::array(py::dtype::of<float>(), {nRows, static_cast<ssize_t>(nCols)},
                         {stride, static_cast<ssize_t>(sizeof(float))}, start, base);
    return py::array(py::dtype::of<float>(), {nRows}, {stride}, start, base);
}

// The layer count that gives a block its columns: a negative one (possible outside dr/db
// and dr/dh, which then have no point records) gives none.
size_t layer_columns(const PartialBlock& header)
{
    // Casting a negative count straight to size_t would give an enormous width; with zero the
    // three columns obs, pred and res remain.
    return header.line2.mmax > 0 ? static_cast<size_t>(header.line2.mmax) : 0;
}

// Both ways to a Block, reading and unpickling, end here. The rows must have layer_columns(header)
// + 3 columns, because the views are cut by that width without a further check.
std::unique_ptr<Block> make_block(const PartialBlock& header, py::array rows)
{
    auto block = std::make_unique<Block>();
    block->header = header;
    // Eight characters of the station field and one byte more for a terminator.
    char cbName[9];
    const size_t nName = partial_station_name(&header, cbName);
    // Latin-1 gives a character for each possible byte, so no station name fails to decode; a null
    // result means that Python could not make the string.
    block->station = py::reinterpret_steal<py::str>(
        PyUnicode_DecodeLatin1(cbName, static_cast<Py_ssize_t>(nName), nullptr));
    if (!block->station)
        throw py::error_already_set();
    const size_t nLayers = layer_columns(header);
    // The rows move in before the views are made, so that the views have the block's own array as
    // their base.
    block->rows = std::move(rows);
    block->derivatives = column_view(block->rows, 0, nLayers, true);
    block->obs = column_view(block->rows, nLayers, 1, false);
    block->pred = column_view(block->rows, nLayers + 1, 1, false);
    block->res = column_view(block->rows, nLayers + 2, 1, false);
    return block;
}

// Zero rows but the full width: 8 layers give shape (0, 11), so derivatives comes out as (0, 8)
// and the other columns as (0,). The shape test in block_from_state relies on the same width.
py::array empty_rows(const PartialBlock& header)
{
    return py::array_t<float>(std::vector<ssize_t>{0, static_cast<ssize_t>(layer_columns(header) + 3)});
}

// Decided by index_base, which separates the layouts: 1 is dr/db, 0 is dr/dh, and a block of
// another kind has no layout name.
py::object layout_name(const Block& b)
{
    if (b.header.index_base == 1)
        return py::str("dr/db");
    if (b.header.index_base == 0)
        return py::str("dr/dh");
    return py::none();
}

// A negative base is the reader's mark for a block without point records; Python sees None instead
// of that number.
py::object index_base(const Block& b)
{
    if (b.header.index_base < 0)
        return py::none();
    return py::int_(b.header.index_base);
}

// The !r conversions quote the strings and leave a missing layout as None, for example
// partial2txt.Block(station='ABC', layout='dr/db', invdep=1, npts=100, layers=8).
py::str block_repr(const Block& b)
{
    return py::str("partial2txt.Block(station={!r}, layout={!r}, invdep={}, npts={}, layers={})")
        .format(b.station, layout_name(b), b.header.line2.invdep, b.header.npts,
                b.header.line2.mmax);
}

// Header fields as Python numbers: ints as int, float32 as the float of the same value.
py::object widen(int32_t v) { return py::int_(v); }
// Each float32 has an exact double, so nothing is rounded, but Python shows the stored value in
// full: 0.1 in the file appears as 0.10000000149011612.
py::object widen(float v) { return py::float_(v); }

// ---- Header fields by name ---------------------------------------------------------------

struct Field {
    // Serves both as the property name on Block and as the key in the header dict.
    const char* szName;
    // Chooses the record that offset counts from: LINE2 when true, LINE1 when false.
    bool bLine2;
    size_t offset;  // within the record's payload
    // Chooses how the four bytes are read: float32 when true, int32 when false. It must agree with
    // the member's type, since field_value goes by this flag alone.
    bool bReal;
    const char* szDoc;
};

// The name string and the offset come from the same member name, so they cannot drift apart; a
// misspelt member does not compile.
#define LINE1_FIELD(name, real, doc) {#name, false, offsetof(LINE1, name), real, doc}
#define LINE2_FIELD(name, real, doc) {#name, true, offsetof(LINE2, name), real, doc}
// One table feeds the properties, their help texts and the header dict. Its order is the order of
// the dict's keys, and its entries live as long as the program, which the property getters need
// because they keep pointers to them.
const Field kFields[] = {
    LINE1_FIELD(nzyear, false, "Year (LINE1 record, offset 0, int32); the converter does not use it."),
    LINE1_FIELD(nzjday, false, "Day of the year (LINE1 record, offset 4, int32); the converter does not use it."),
    LINE1_FIELD(nzhour, false, "Hour (LINE1 record, offset 8, int32); the converter does not use it."),
    LINE1_FIELD(nzmin, false, "Minute (LINE1 record, offset 12, int32); the converter does not use it."),
    LINE1_FIELD(nzmon, false, "Month (LINE1 record, offset 16, int32); the converter does not use it."),
    LINE1_FIELD(nzday, false, "Day of the month (LINE1 record, offset 20, int32); the converter does not use it."),
    LINE1_FIELD(rayp, true, "Ray parameter (LINE1 record, offset 24, float32), as the table's \"rayp=\" line prints it."),
    LINE2_FIELD(nlow, false, "Lowest point index of the block's window (LINE2 record, offset 0, int32)."),
    LINE2_FIELD(nhgh, false, "Highest point index of the window (LINE2 record, offset 4, int32); npts = nhgh - nlow + 1."),
    LINE2_FIELD(mmax, false, "Number of layers: derivative values in each point record (LINE2 record, offset 8, int32)."),
    LINE2_FIELD(mmax2, false, "LINE2 record, offset 12, int32.  The file's description does not define it; the converter does not use it."),
    LINE2_FIELD(invdep, false, "Layout of the point records (LINE2 record, offset 16, int32): 1 = dr/db, 0 = dr/dh; any other value has no point records."),
    LINE2_FIELD(gaussalp, true, "Gaussian filter parameter (LINE2 record, offset 20, float32), as the table's \"gaussalp=\" line prints it."),
    LINE2_FIELD(sum2o, true, "LINE2 record, offset 24, float32.  The file's description does not define it; the converter does not use it."),
    LINE2_FIELD(sum2p, true, "LINE2 record, offset 28, float32.  The file's description does not define it; the converter does not use it."),
    LINE2_FIELD(sum2r, true, "LINE2 record, offset 32, float32.  The file's description does not define it; the converter does not use it."),
    LINE2_FIELD(fitv, true, "LINE2 record, offset 36, float32.  The file's description does not define it; the converter does not use it."),
    LINE2_FIELD(invwgt, true, "LINE2 record, offset 40, float32.  The file's description does not define it; the converter does not use it."),
    LINE2_FIELD(dt, true, "LINE2 record, offset 44, float32.  The file's description does not define it; the converter does not use it."),
    LINE2_FIELD(btime, true, "LINE2 record, offset 48, float32.  The file's description does not define it; the converter does not use it."),
    LINE2_FIELD(otime, true, "LINE2 record, offset 52, float32.  The file's description does not define it; the converter does not use it."),
};
#undef LINE1_FIELD
#undef LINE2_FIELD

// Finds a field by record and byte offset, so one function serves the whole table.
py::object field_value(const Block& b, const Field& f)
{
    const unsigned char* rec = f.bLine2 ? reinterpret_cast<const unsigned char*>(&b.header.line2)
                                        : reinterpret_cast<const unsigned char*>(&b.header.line1);
    if (f.bReal) {
        float v;
        // memcpy reads the four bytes without treating the record as an array of another type,
        // which the language would not allow through a cast pointer.
        memcpy(&v, rec + f.offset, sizeof(v));
        return widen(v);
    }
    int32_t v;
    memcpy(&v, rec + f.offset, sizeof(v));
    return widen(v);
}

// Builds a fresh dict on each call, so changing it leaves the block as it was. The derived entries
// go in first, and a dict keeps the order of insertion.
py::dict header_dict(const Block& b)
{
    py::dict d;
    d["station"] = b.station;
    d["layout"] = layout_name(b);
    d["npts"] = b.header.npts;
    d["layers"] = b.header.line2.mmax;
    d["index_base"] = index_base(b);
    for (const Field& f : kFields)
        d[f.szName] = field_value(b, f);
    return d;
}

// ---- Equality and pickling ---------------------------------------------------------------

bool same_rows(const py::array& a, const py::array& b)
{
    // The number of dimensions is compared before the shapes, so that the loop does not ask b for
    // an axis it lacks.
    if (a.ndim() != b.ndim() || a.nbytes() != b.nbytes())
        return false;
    for (ssize_t i = 0; i < a.ndim(); ++i)
        if (a.shape(i) != b.shape(i))
            return false;
    // Bytes are compared, not numbers: equal NaN patterns match, while 0.0 and -0.0 differ. This
    // needs both arrays contiguous, as rows is; an empty array is settled before its data pointer
    // is used.
    return a.nbytes() == 0 || memcmp(a.data(), b.data(), static_cast<size_t>(a.nbytes())) == 0;
}

// Every header field by its bits (a NaN field equals itself) and every byte of the records.
bool same_block(const Block& a, const Block& b)
{
    // The raw station field is compared, not the decoded name, so two blocks that show the same
    // station can still differ in the bytes after its first zero.
    const PartialBlock& x = a.header;
    const PartialBlock& y = b.header;
    return memcmp(x.kstnm, y.kstnm, sizeof(x.kstnm)) == 0 &&
           memcmp(&x.line1, &y.line1, sizeof(x.line1)) == 0 &&
           memcmp(&x.line2, &y.line2, sizeof(x.line2)) == 0 && x.npts == y.npts &&
           x.index_base == y.index_base && x.nPoints == y.nPoints && same_rows(a.rows, b.rows);
}

// The header records as little-endian bytes, whatever the host's order, so a pickle made on
// one machine loads on any other.
// Swaps each 32-bit word of s on a big-endian host; either way round, the same swap.
void host_to_little(std::string& s)
{
    // The number 1 has its set bit in the first byte on a little-endian host and in the last on a
    // big-endian one, so a first byte of 0 calls for the swap.
    const uint32_t one = 1;
    unsigned char first;
    memcpy(&first, &one, 1);
    // Bytes 0 and 3 change places, then 1 and 2: 00 00 00 01 becomes 01 00 00 00. It suits the
    // header records because each of their fields is 32 bits wide.
    if (first == 0)
        for (size_t i = 0; i + 4 <= s.size(); i += 4)
            std::swap(s[i], s[i + 3]), std::swap(s[i + 1], s[i + 2]);
}

// The swap is done on a copy, so pickling does not touch the block's own header.
py::bytes record_bytes(const void* rec, size_t n)
{
    std::string s(static_cast<const char*>(rec), n);
    host_to_little(s);
    return py::bytes(s);
}

// The counterpart of record_bytes. The size is tested before anything is written, so bytes of
// another length cannot run past the record.
void record_from_bytes(void* rec, size_t n, const py::bytes& b)
{
    std::string s = b;
    if (s.size() != n)
        throw py::value_error("partial2txt.Block: a header record of the wrong size in the state");
    host_to_little(s);
    memcpy(rec, s.data(), n);
}

// The leading 1 is the format number that block_from_state checks, and the positions must match
// the indices there. The station field goes as raw bytes, since it has no byte order; the column
// views are left out because make_block cuts them anew.
py::tuple block_state(const Block& b)
{
    return py::make_tuple(1, py::bytes(b.header.kstnm, sizeof(b.header.kstnm)),
                          record_bytes(&b.header.line1, sizeof(LINE1)),
                          record_bytes(&b.header.line2, sizeof(LINE2)), b.header.npts,
                          b.header.index_base, b.header.nPoints, b.rows);
}

std::unique_ptr<Block> block_from_state(const py::tuple& t)
{
    // The length is tested first, so an empty tuple is refused before its first element is asked
    // for. A change in the layout of the state needs a new number here and in block_state.
    if (t.size() != 8 || t[0].cast<int>() != 1)
        throw py::value_error("partial2txt.Block: not a state this version can read");
    PartialBlock header;
    // Gives padding and fields not restored below a defined value.
    memset(&header, 0, sizeof(header));
    std::string kstnm = t[1].cast<py::bytes>();
    if (kstnm.size() != sizeof(header.kstnm))
        throw py::value_error("partial2txt.Block: a station field of the wrong size in the state");
    memcpy(header.kstnm, kstnm.data(), sizeof(header.kstnm));
    // line2 must be restored before the shape test further down, which takes the layer count from
    // it.
    record_from_bytes(&header.line1, sizeof(LINE1), t[2].cast<py::bytes>());
    record_from_bytes(&header.line2, sizeof(LINE2), t[3].cast<py::bytes>());
    header.npts = t[4].cast<long long>();
    header.index_base = t[5].cast<int>();
    header.nPoints = t[6].cast<long long>();
    // A copy of its own, C-contiguous, so the loaded block shares nothing with the state.
    py::array_t<float> given = py::array_t<float, py::array::c_style | py::array::forcecast>::ensure(t[7]);
    // ensure gives a null array when the object cannot be converted, and shape(1) exists only for
    // two dimensions, hence the order of the tests. A header with 8 layers asks for 11 columns.
    if (!given || given.ndim() != 2 ||
        static_cast<size_t>(given.shape(1)) != layer_columns(header) + 3)
        throw py::value_error("partial2txt.Block: point records of the wrong shape in the state");
    // ensure may return the very array in the state when that is already C-contiguous float32, so
    // the values are copied into a new one.
    py::array_t<float> rows(std::vector<ssize_t>{given.shape(0), given.shape(1)});
    if (given.nbytes() > 0)
        memcpy(rows.mutable_data(), given.data(), static_cast<size_t>(given.nbytes()));
    return make_block(header, std::move(rows));
}

// ---- Sources -----------------------------------------------------------------------------

// A Python exception raised inside a callback, kept until the reader has returned.
struct Pending {
    // The three are owned references, or all null when nothing is pending. An exception cannot
    // travel through the reader's code, so a callback stores it here and reports a plain read
    // failure.
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;

    // Looks only at pointers, so it may be called without the interpreter lock; the methods that
    // follow need the lock.
    bool set() const { return type != nullptr; }
    // Takes the error away from the interpreter, which is left with none set.
    void fetch() { PyErr_Fetch(&type, &value, &traceback); }
    [[noreturn]] void raise()
    {
        // PyErr_Restore takes over the three references. They are set to null afterwards so that
        // clear() does not drop them again, and error_already_set then picks the error up from the
        // interpreter.
        PyErr_Restore(type, value, traceback);
        type = value = traceback = nullptr;
        throw py::error_already_set();
    }
    void clear()
    {
        Py_CLEAR(type);
        Py_CLEAR(value);
        Py_CLEAR(traceback);
    }
};

// The state of one reading: the input (a descriptor, a buffer or a file object), the reader that
// decodes it and any exception held back. The reader's source stores the address of this object as
// its callback context, so it must not move while open; open_blocks therefore creates it on the
// heap.
struct BlockIterator {
    // True while there is an input to let go; close_input acts only then, and next_block returns
    // None once it is false.
    bool bOpen = false;
    // Set only for a path that this module opened itself; -1 otherwise.
    int fd = -1;
    // Zeroed at the start, so a null view.obj tells close_input that no buffer is held.
    Py_buffer view{};
    py::object file;      // a file object, or the buffer's exporter
    py::object fnRead;    // its readinto1, readinto, read1 or read
    bool bInto = false;   // fnRead fills a buffer given to it (readinto1, readinto)
    Pending pending;
    PartialReader reader{};
    py::object name;      // for messages, OSError and .filename
    // Changed only with the interpreter lock held, which is why a plain bool is enough.
    bool bBusy = false;   // a thread is reading with the interpreter lock released

    BlockIterator() = default;
    // A copy would close the same descriptor and release the same buffer again, while its reader
    // still pointed at the first object.
    BlockIterator(const BlockIterator&) = delete;
    BlockIterator& operator=(const BlockIterator&) = delete;
    ~BlockIterator()
    {
        close_input();
        pending.clear();
    }

    // With the interpreter lock held.
    void close_input()
    {
        // Makes a second call harmless: the end of the input, close(), __exit__ and the destructor
        // can each get here.
        if (!bOpen)
            return;
        // Cleared first, because dropping the Python references below can run Python code that
        // calls close() again.
        bOpen = false;
        // The reader goes first, while the descriptor, buffer or file object it draws on still
        // exists.
        partial_close(&reader);
        if (fd >= 0)
            ::close(fd);
        fd = -1;
        if (view.obj != nullptr)
            PyBuffer_Release(&view);
        // Only the references are dropped; a caller's file object is not closed. The name stays
        // for messages, repr and .name.
        file = py::object();
        fnRead = py::object();
    }
};

// Runs the signal handlers after an interrupted wait: true to go on, false (the handler's
// exception kept in *pending) to stop.
bool handlers_let_go_on(Pending* pending)
{
    // The reader runs with the interpreter lock released, and Python's handlers may run only with
    // it held.
    py::gil_scoped_acquire acquire;
    // Zero means that no handler raised, and the interrupted call is tried again. With the default
    // handler for Ctrl-C, KeyboardInterrupt is raised here and the reading stops.
    if (PyErr_CheckSignals() == 0)
        return true;
    pending->fetch();
    return false;
}

// The reader's source of bytes for a path: a count above zero, 0 at the end of the file, or -1
// with errno set.
ssize_t fd_read(void* context, void* dst, size_t n)
{
    BlockIterator* it = static_cast<BlockIterator*>(context);
    for (;;) {
        const ssize_t got = ::read(it->fd, dst, n);
        // A short count is passed on as it is; only an interrupted read is repeated.
        if (got >= 0 || errno != EINTR)
            return got;
        if (!handlers_let_go_on(&it->pending)) {
            // Running Python handlers may have changed errno, so it is set again before the reader
            // sees the failure.
            errno = EINTR;
            return -1;
        }
    }
}

// Tells the reader how many bytes are still to come, or -1 when that cannot be known, as for a
// pipe or terminal. A file of 1000 bytes read up to byte 300 gives 700.
long long fd_left(void* context)
{
    const BlockIterator* it = static_cast<const BlockIterator*>(context);
    struct stat st;
    if (fstat(it->fd, &st) != 0 || !S_ISREG(st.st_mode))
        return -1;
    // A file cut short under the reader's feet says nothing certain either.
    const off_t pos = lseek(it->fd, 0, SEEK_CUR);
    // If the same file has shrunk to 200 bytes, the difference would be -100; it is reported as
    // unknown instead.
    if (pos < 0 || st.st_size < pos)
        return -1;
    return static_cast<long long>(st.st_size - pos);
}

// A file object's bytes: its own read runs the signal handlers (PEP 475) and raises through
// them; whatever it raises ends the reading and is raised again by next().
ssize_t file_read(void* context, void* dst, size_t n)
{
    BlockIterator* it = static_cast<BlockIterator*>(context);
    // The reader calls this without the interpreter lock, and everything below uses Python
    // objects.
    py::gil_scoped_acquire acquire;
    try {
        if (it->bInto) {
            // A memoryview straight over the reader's memory lets the file object fill it without
            // an extra bytes object; it is n bytes long, so Python code cannot write past the end.
            py::object view = py::reinterpret_steal<py::object>(
                PyMemoryView_FromMemory(static_cast<char*>(dst), static_cast<Py_ssize_t>(n), PyBUF_WRITE));
            if (!view)
                throw py::error_already_set();
            py::object got = it->fnRead(view);
            // The file object must not keep a view of memory that is the reader's.
            view.attr("release")();
            // None is how a non-blocking stream says that it has no bytes now. It is reported as
            // EAGAIN, since a count of 0 would mean the end of the input.
            if (got.is_none()) {
                errno = EAGAIN;
                return -1;
            }
            // A result that is no integer makes the cast throw, which the second handler below
            // turns into a TypeError.
            return static_cast<ssize_t>(got.cast<long long>());
        }
        // The way for objects without a readinto method: it asks for at most n bytes and copies
        // them from the object returned.
        py::object got = it->fnRead(n);
        if (got.is_none()) {
            errno = EAGAIN;
            return -1;
        }
        Py_buffer data;
        // Accepts any contiguous bytes-like result, not just bytes; a str has no buffer and raises
        // here.
        if (PyObject_GetBuffer(got.ptr(), &data, PyBUF_SIMPLE) != 0)
            throw py::error_already_set();
        const size_t k = static_cast<size_t>(data.len);
        // dst has room for n bytes only, so a longer result is not copied; its length is still
        // returned for the reader to judge.
        if (k <= n)
            memcpy(dst, data.buf, k);
        PyBuffer_Release(&data);
        return static_cast<ssize_t>(k);
    } catch (py::error_already_set& e) {
        // Puts the exception back into the interpreter, so that the one fetch below serves both
        // handlers.
        e.restore();
    } catch (py::cast_error&) {
        PyErr_SetString(PyExc_TypeError, "partial2txt: a file object's readinto returned no int");
    }
    it->pending.fetch();
    // The reader then stops with an I/O error, but the caller looks at pending first and raises
    // the real exception in its place.
    errno = EIO;
    return -1;
}

// One iterator serves one thread at a time: its reader is not shared.
[[noreturn]] void raise_busy()
{
    // The second caller gets an error at once and does not wait; the thread that is reading is not
    // disturbed.
    PyErr_SetString(PyExc_RuntimeError, "partial2txt: the file is being read by another thread");
    throw py::error_already_set();
}

[[noreturn]] void raise_errno(int nErrno, const py::object& name)
{
    // The number comes as an argument because Python calls made since the failure may have changed
    // errno. Python chooses the subclass from it: ENOENT raises FileNotFoundError.
    errno = nErrno;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, name.ptr());
    throw py::error_already_set();
}

[[noreturn]] void raise_format_error(PartialStatus st, const py::object& name, long long offset)
{
    // RecordError is the choice for whatever is neither a cut input nor a lack of memory, so a new
    // status of the reader ends up here unless it is added below.
    PyObject* type = g_RecordError;
    if (st == PARTIAL_CUT_STATION || st == PARTIAL_CUT_RECORD || st == PARTIAL_CUT_TRAILER)
        type = g_TruncatedError;
    else if (st == PARTIAL_NO_MEMORY)
        type = PyExc_MemoryError;
    py::str message = py::str("{}: {} (the record at byte {})")
                          .format(name, partial_status_text(st), offset);
    // The exception object is made by hand so that filename and offset can be set on it before it
    // is raised; a MemoryError gets them too.
    py::object error = py::reinterpret_borrow<py::object>(type)(message);
    error.attr("filename") = name;
    error.attr("offset") = offset;
    PyErr_SetObject(type, error.ptr());
    throw py::error_already_set();
}

// The name of a file object or buffer: its name where that is a str or bytes, else its type.
py::object source_name(const py::object& src)
{
    // A missing name, or a property that raises, counts as None: the name only serves messages and
    // must not stop the reading.
    py::object name = py::getattr(src, "name", py::none());
    if (PyErr_Occurred())
        PyErr_Clear();
    if (py::isinstance<py::str>(name))
        return name;
    if (py::isinstance<py::bytes>(name)) {
        // Uses the file-system encoding, as open_path does, so undecodable bytes are treated in
        // the same way for both.
        PyObject* decoded = PyUnicode_DecodeFSDefaultAndSize(PyBytes_AS_STRING(name.ptr()),
                                                             PyBytes_GET_SIZE(name.ptr()));
        if (decoded == nullptr)
            throw py::error_already_set();
        return py::reinterpret_steal<py::object>(decoded);
    }
    // Also reached when name is something else, such as the integer of a file opened from a
    // descriptor; an io.BytesIO gives <BytesIO>.
    return py::str("<{}>").format(py::str(src.get_type().attr("__name__")));
}

void open_path(BlockIterator* it, const py::object& path)
{
    PyObject* encoded = nullptr;
    // Accepts str, bytes and path-like objects and gives new bytes; a path with a zero byte in it
    // is refused with a Python error.
    if (!PyUnicode_FSConverter(path.ptr(), &encoded))
        throw py::error_already_set();
    auto bytesPath = py::reinterpret_steal<py::bytes>(encoded);
    // The name in messages comes from the very bytes opened: a path-like object is asked once.
    PyObject* decoded =
        PyUnicode_DecodeFSDefaultAndSize(PyBytes_AS_STRING(encoded), PyBytes_GET_SIZE(encoded));
    if (decoded == nullptr)
        throw py::error_already_set();
    it->name = py::reinterpret_steal<py::object>(decoded);
    // Points into bytesPath, which lives to the end of the function, so the pointer stays good
    // while the interpreter lock is released.
    const char* szPath = PyBytes_AS_STRING(bytesPath.ptr());
    int nErrno = 0;
    {
        // Opening a FIFO waits for its writer, and the first read for its bytes.
        py::gil_scoped_release release;
        int fd = -1;
        for (;;) {
            // O_CLOEXEC keeps the descriptor out of programs started by exec.
            fd = ::open(szPath, O_RDONLY | O_CLOEXEC);
            // Leaves the loop on success, on a real error, or when a signal handler raised; only
            // an interruption whose handlers let it go on is tried again.
            if (fd >= 0 || errno != EINTR || !handlers_let_go_on(&it->pending))
                break;
        }
        struct stat st;
        if (fd < 0) {
            // Saved at once, since taking the interpreter lock back may change errno.
            nErrno = errno;
        } else if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
            ::close(fd);
            // A directory can be opened for reading without an error, so it is turned away here
            // and raises IsADirectoryError.
            nErrno = EISDIR;
        } else {
            it->fd = fd;
            // Set together with fd, so that from here on close_input closes the descriptor
            // whatever happens next.
            it->bOpen = true;
            const PartialSource source = {fd_read, fd_left, it};
            partial_open_source(&it->reader, &source);
        }
    }
    // Looked at before nErrno: if a handler raised while open was waiting, its exception matters
    // and the interruption does not. close_input does nothing when no file was opened.
    if (it->pending.set()) {
        it->close_input();
        it->pending.raise();
    }
    if (!it->bOpen)
        raise_errno(nErrno, it->name);
}

void open_buffer(BlockIterator* it, const py::object& src)
{
    // PyBUF_SIMPLE asks for one contiguous run of bytes. While the view is held the exporter keeps
    // that memory in place; a bytearray, for one, cannot be resized until the iterator closes.
    if (PyObject_GetBuffer(src.ptr(), &it->view, PyBUF_SIMPLE) != 0) {
        // NumPy says ValueError where memoryview says BufferError: one error for both.
        if (!PyErr_ExceptionMatches(PyExc_BufferError) && !PyErr_ExceptionMatches(PyExc_ValueError))
            throw py::error_already_set();
        // Takes the current error out of the interpreter, so that its text can be used in the new
        // one.
        py::error_already_set cause;
        PyErr_Format(PyExc_BufferError,
                     "partial2txt: the buffer of a %s is not one contiguous run of bytes (%S)",
                     Py_TYPE(src.ptr())->tp_name, cause.value().ptr());
        throw py::error_already_set();
    }
    it->file = src;
    it->name = source_name(src);
    it->bOpen = true;
    // Memory needs no callbacks, so no Python code runs during the reading and nothing can become
    // pending.
    partial_open_memory(&it->reader, it->view.buf, static_cast<size_t>(it->view.len));
}

void open_file(BlockIterator* it, const py::object& src)
{
    // The order is a preference. The readinto pair fills the reader's memory directly, and within
    // each pair the form ending in 1 comes first because it makes at most one read of the raw
    // stream, so data from a pipe is handed on as it arrives.
    static const char* const kMethods[] = {"readinto1", "readinto", "read1", "read"};
    for (const char* szMethod : kMethods) {
        if (!py::hasattr(src, szMethod))
            continue;
        it->fnRead = src.attr(szMethod);
        // Eight characters cover readinto and readinto1 but not read1 or read.
        it->bInto = strncmp(szMethod, "readinto", 8) == 0;
        break;
    }
    it->file = src;
    it->name = source_name(src);
    it->bOpen = true;
    {
        // file_read takes the lock for itself at each call; between calls other Python threads can
        // run.
        py::gil_scoped_release release;
        // The null entry says that the bytes left are unknown, so the blocks are read by growing
        // their rows.
        const PartialSource source = {file_read, nullptr, it};
        partial_open_source(&it->reader, &source);
    }
    // Opening may already read from the object; an exception from its methods is raised here, not
    // at the first block.
    if (it->pending.set()) {
        it->close_input();
        it->pending.raise();
    }
}

bool is_path(const py::object& src)
{
    // A bytes object is taken as a path although it also has a buffer; data held in bytes has to
    // come as a memoryview or io.BytesIO.
    return py::isinstance<py::str>(src) || py::isinstance<py::bytes>(src) ||
           py::hasattr(src, "__fspath__");
}

bool is_file(const py::object& src)
{
    // readinto1 and read1 are not looked for: an object that has only those is not taken as a
    // file.
    return py::hasattr(src, "readinto") || py::hasattr(src, "read");
}

// The order of the tests matters. bytes would also pass as a buffer, and an mmap also has read,
// but its buffer is used. If opening throws, the unique_ptr destroys the iterator, which lets go
// of what was marked open.
std::unique_ptr<BlockIterator> open_blocks(const py::object& src)
{
    auto it = std::make_unique<BlockIterator>();
    if (is_path(src))
        open_path(it.get(), src);
    else if (PyObject_CheckBuffer(src.ptr()))
        open_buffer(it.get(), src);
    else if (is_file(src))
        open_file(it.get(), src);
    else
        throw py::type_error(
            py::str("partial2txt: the source must be a path (str, bytes or os.PathLike), a "
                    "binary file object (with readinto or read) or an object with the buffer "
                    "protocol (bytearray, memoryview, mmap), not {}")
                .format(py::str(src.get_type().attr("__name__"))));
    return it;
}

// ---- Reading blocks ----------------------------------------------------------------------

// The rows of a block whose input holds them all, read into an array of NumPy's own (which
// asks for huge pages where it is large); PARTIAL_NO_MEMORY when NumPy has none.
PartialStatus read_into_numpy(BlockIterator& it, py::array* pRows)
{
    PartialReader* r = &it.reader;
    // Called only after the reader has allowed all nPoints rows at once, so the allocation is
    // backed by bytes known to be there.
    const size_t nRecords = static_cast<size_t>(r->block.nPoints);
    const size_t nRowFloats = static_cast<size_t>(r->block.line2.mmax) + 3;
    py::array_t<float> rows;
    try {
        rows = py::array_t<float>(
            std::vector<ssize_t>{static_cast<ssize_t>(nRecords), static_cast<ssize_t>(nRowFloats)});
    } catch (py::error_already_set& e) {
        // Lack of memory becomes a status, so that next_block can report it with the file's name
        // and the byte offset; other exceptions pass through.
        if (!e.matches(PyExc_MemoryError))
            throw;
        return PARTIAL_NO_MEMORY;
    }
    // Taken while the lock is held, since it asks the Python object; the read below then uses only
    // the raw pointer.
    float* dst = rows.mutable_data();
    size_t nRead = 0;
    PartialStatus st;
    {
        py::gil_scoped_release release;
        // The room is given in floats and the count in records: 100 points of 8 layers make 1100
        // floats and 100 records.
        st = partial_read_points(r, dst, nRecords * nRowFloats, nRecords, &nRead);
    }
    *pRows = std::move(rows);
    return st;
}

// The next block, or None at the end of the input; raises on damage, after which the
// iterator is closed.
py::object next_block(BlockIterator& it)
{
    // Must come before anything else touches the iterator, because the other thread may be
    // changing the reader at this moment.
    if (it.bBusy)
        raise_busy();
    // After the end, damage or close(), further calls give None again and do not repeat the error.
    if (!it.bOpen)
        return py::none();
    PartialReader* r = &it.reader;
    long long offset = 0;
    PartialStatus st;
    // Set before the lock is released, so another thread that gets the lock sees it. It also stops
    // a file object whose own read method asks this same iterator for a block.
    it.bBusy = true;
    {
        py::gil_scoped_release release;
        PartialBlockPart part;
        // Reads the block up to its settings, which land in r->block; the point records are left
        // for one of the branches below.
        st = partial_read_block(r, &part);
        // The start of the record the reader was working on, for the error message.
        offset = r->record_offset;
    }
    py::array rows;
    // A block without point records is complete already and goes on with an empty array.
    if (st == PARTIAL_OK && r->block.nPoints == 0)
        rows = empty_rows(r->block);
    else if (st == PARTIAL_OK &&
             partial_points_to_claim(r, 0) == static_cast<size_t>(r->block.nPoints)) {
        // Where the point records begin, kept for the case that NumPy cannot allocate and no
        // record has been read.
        offset = r->offset;
        try {
            st = read_into_numpy(it, &rows);
        } catch (...) {
            // The exception leaves the function here, so the flag must be cleared first; otherwise
            // later calls, close() included, would be refused as busy.
            it.bBusy = false;
            it.close_input();
            throw;
        }
        // The reader got to run, so its own record offset says where it stopped.
        if (st != PARTIAL_NO_MEMORY)
            offset = r->record_offset;
    } else if (st == PARTIAL_OK) {
        // Declared outside the inner scope, so the rows outlive the read and can be handed to
        // NumPy once the lock is back.
        PointRows grown;
        {
            py::gil_scoped_release release;
            st = read_growing(r, &grown, &offset);
        }
        // Lack of memory can come from the reader, whose status then says so, or from
        // reserve_rows, which the reader does not know of. Only in the second case is the offset
        // set by read_growing kept.
        if (st != PARTIAL_NO_MEMORY || r->status == PARTIAL_NO_MEMORY)
            offset = r->record_offset;
        if (st == PARTIAL_OK)
            rows = rows_array(&grown);
    }
    it.bBusy = false;
    if (st == PARTIAL_OK)
        return py::cast(make_block(r->block, std::move(rows)));
    // Copied out before close_input closes the reader that holds it.
    const int nErrno = r->io_errno;
    it.close_input();
    // Comes before the I/O error, because a callback that raised also made the reader report one.
    if (it.pending.set())
        it.pending.raise();
    if (st == PARTIAL_IO_ERROR)
        raise_errno(nErrno, it.name);
    // The end of the input is no error; the iterator is closed by now, so later calls give None
    // too.
    if (st == PARTIAL_END)
        return py::none();
    raise_format_error(st, it.name, offset);
}

// closed is passed as text so that it reads as a Python bool, for example
// partial2txt.BlockIterator(name='a.bin', marker_width=4, byteorder='little', closed=False).
py::str iterator_repr(const BlockIterator& it)
{
    return py::str("partial2txt.BlockIterator(name={!r}, marker_width={}, byteorder={!r}, "
                   "closed={})")
        .format(it.name, it.reader.ByteNo,
                it.reader.order == PARTIAL_BIG_ENDIAN ? "big" : "little",
                it.bOpen ? "False" : "True");
}

// The full name with the package in front is what tracebacks show and what pickle looks up, so the
// package has to offer the type under that name.
PyObject* new_error(py::module_& m, const char* szName, PyObject* base, const char* szDoc)
{
    std::string full = std::string("partial2txt.") + szName;
    PyObject* type = PyErr_NewExceptionWithDoc(full.c_str(), szDoc, base, nullptr);
    if (type == nullptr)
        throw py::error_already_set();
    m.add_object(szName, py::handle(type));
    return type;
}

const char* const kArrayNote =
    "  A writeable view into the block's one (n, layers + 3) array of point records, as\n"
    "they lie in the file (derivatives, then obs, pred, res): it is not C-contiguous, and\n"
    "writing into it changes the block (what == and pickle see) and no other array of any\n"
    "other block.  numpy.ascontiguousarray(x) or x.copy() gives an array of its own.";

// Returned by value: the callers take c_str() of the temporary, which lives until the end of the
// statement that registers the property.
std::string array_doc(const char* szWhat)
{
    return std::string(szWhat) + "\n\n" + kArrayNote;
}

}  // namespace

PYBIND11_MODULE(_partial2txt, m)
{
    // Lives to the end of the function, so the setting covers each definition below; the help
    // texts that name a signature write it themselves.
    py::options options;
    options.disable_function_signatures();
    m.doc() =
        "The reader behind the partial2txt package: see help(partial2txt).";
    m.attr("__version__") = PARTIAL2TXT_VERSION;

    // Made first, because the two types after it take it as their base. Its own base is
    // ValueError, so callers who catch that catch damage as well.
    g_FormatError = new_error(m, "FormatError", PyExc_ValueError,
        "The input is damaged; .filename names it, .offset is the byte offset of the record.\n"
        "Raised by read(), it carries the complete blocks before the damage as .blocks.");
    g_TruncatedError = new_error(m, "TruncatedError", g_FormatError,
        "The input ends before a record is complete, its trailing marker included: a file\n"
        "cut short, or one still being written.");
    g_RecordError = new_error(m, "RecordError", g_FormatError,
        "A record is damaged: a trailing marker that is there and differs from the leading\n"
        "one, a point window that does not fit an int, or a negative layer count in the\n"
        "dr/db or dr/dh layout.");

    py::class_<Block> block(m, "Block",
        "One block: a receiver function's header fields and point records.\n\n"
        "obs, pred, res: float32 arrays of shape (n,); derivatives: float32, shape\n"
        "(n, layers), row i holding point i's derivative for each layer; n is the number\n"
        "of point records.  They are writeable views of one (n, layers + 3) array, as the\n"
        "records lie in the file.  Blocks compare by content (==: every header field by its\n"
        "bits, and the records' bytes), pickle and copy; they are not hashable.");
    // pickle stores this module name with the class, so saved blocks refer to the public package
    // and not to the extension inside it.
    block.attr("__module__") = "partial2txt";
    block.def_property_readonly("station", [](const Block& b) { return b.station; },
        "The station name (station record, 8 characters) as the table prints it: without\n"
        "its trailing blanks, up to its first zero byte, decoded as Latin-1.");
    block.def_property_readonly("npts", [](const Block& b) { return b.header.npts; },
        "nhgh - nlow + 1: the points of the block's window, as the table's \"npts=\" line\n"
        "prints it (point records follow only in the dr/db and dr/dh layouts).");
    block.def_property_readonly("layers", [](const Block& b) { return b.header.line2.mmax; },
        "mmax: the number of layers, as the table's \"layers=\" line prints it.");
    block.def_property_readonly("index_base", &index_base,
        "The first point and layer index in the table: 1 for invdep 1 (dr/db), 0 for\n"
        "invdep 0 (dr/dh), else None.");
    block.def_property_readonly("layout", &layout_name,
        "'dr/db' for invdep 1, 'dr/dh' for invdep 0, else None.");
    for (const Field& f : kFields) {
        // The getter keeps a pointer to the table entry, not to the loop variable's own storage;
        // the table is static, so the pointer stays good.
        const Field* pf = &f;
        block.def_property_readonly(f.szName, [pf](const Block& b) { return field_value(b, *pf); },
                                    f.szDoc);
    }
    block.def_property_readonly("header", &header_dict,
        "Every header field by name, as a new dict: station, layout, npts, layers,\n"
        "index_base, then every field of the LINE1 and LINE2 records in file order;\n"
        "pandas.DataFrame([b.header for b in blocks]) is the table of headers.");
    block.def_property_readonly("derivatives", [](const Block& b) { return b.derivatives; },
        array_doc("float32 array of shape (n, layers): row i holds point i's derivative for\n"
                  "each layer, in layer order (dr/db or dr/dh, after layout).").c_str());
    block.def_property_readonly("obs", [](const Block& b) { return b.obs; },
        array_doc("float32 array of shape (n,): each point's observed amplitude.").c_str());
    block.def_property_readonly("pred", [](const Block& b) { return b.pred; },
        array_doc("float32 array of shape (n,): each point's predicted amplitude.").c_str());
    block.def_property_readonly("res", [](const Block& b) { return b.res; },
        array_doc("float32 array of shape (n,): each point's residual amplitude.").c_str());
    block.def("__repr__", &block_repr);
    block.def("__eq__", [](const Block& a, const py::object& other) -> py::object {
        // NotImplemented lets Python ask the other operand and then fall back on identity, so
        // comparing a block with, say, an int gives False and raises nothing.
        if (!py::isinstance<Block>(other))
            return py::reinterpret_borrow<py::object>(Py_NotImplemented);
        return py::bool_(same_block(a, other.cast<const Block&>()));
    });
    block.def("__ne__", [](const Block& a, const py::object& other) -> py::object {
        if (!py::isinstance<Block>(other))
            return py::reinterpret_borrow<py::object>(Py_NotImplemented);
        return py::bool_(!same_block(a, other.cast<const Block&>()));
    });
    // The arrays are writeable and equality goes by content, so a hash could change while the
    // block sits in a set; hash(block) raises TypeError instead.
    block.attr("__hash__") = py::none();
    // The copy module goes through the same pair of functions, so a copied block gets an array of
    // its own too.
    block.def(py::pickle(&block_state, &block_from_state));

    py::class_<BlockIterator> iterator(m, "BlockIterator",
        "The blocks of one input, read as they are asked for.");
    iterator.attr("__module__") = "partial2txt";
    iterator
        .def("__iter__", [](BlockIterator& it) -> BlockIterator& { return it; })
        .def("__next__", [](BlockIterator& it) {
            // next_block marks the end with None, which no block can be, and it is turned into
            // StopIteration here.
            py::object b = next_block(it);
            if (b.is_none())
                throw py::stop_iteration();
            return b;
        })
        .def("close", [](BlockIterator& it) {
            // Closing now would take the input away from the thread that is reading it.
            if (it.bBusy)
                raise_busy();
            it.close_input();
        }, "close() -> None\n\nStops reading: a path's file is closed; a file object or "
           "buffer is let go\n(a file object stays open: it is the caller's).")
        .def("__enter__", [](BlockIterator& it) -> BlockIterator& { return it; })
        .def("__exit__", [](BlockIterator& it, py::args) {
            // Raises nothing when busy, unlike close(), so that an exception from the body of the
            // with statement is not replaced; the input then stays open.
            if (!it.bBusy)
                it.close_input();
        })
        .def("__repr__", &iterator_repr)
        .def_property_readonly("name", [](const BlockIterator& it) { return it.name; },
            "The path, a file object's name, or '<type>' for a source without a name.")
        .def_property_readonly("closed", [](const BlockIterator& it) { return !it.bOpen; },
            "True once the input was read to its end, met damage, or was closed.")
        .def_property_readonly("marker_width",
                               [](const BlockIterator& it) { return it.reader.ByteNo; },
                               "The record-marker width detected: 4 or 8 bytes.")
        .def_property_readonly("byteorder", [](const BlockIterator& it) {
            return it.reader.order == PARTIAL_BIG_ENDIAN ? "big" : "little";
        }, "The input's byte order as detected: 'little' or 'big'.");

    m.def("blocks", [](const py::object& source) { return open_blocks(source); },
          py::arg("source"),
          "blocks(source) -> BlockIterator\n\n"
          "An iterator over the blocks of source, read as they are asked for.");
    m.def("read", [](const py::object& source) {
        // Owned by this call, so the input is let go when it returns or throws.
        std::unique_ptr<BlockIterator> it = open_blocks(source);
        py::list out;
        try {
            for (py::object b = next_block(*it); !b.is_none(); b = next_block(*it))
                out.append(b);
        } catch (py::error_already_set& e) {
            // Matches both derived types as well. If the fourth block is damaged, .blocks holds
            // the three before it; I/O and memory errors go on without that attribute.
            if (e.matches(g_FormatError))
                e.value().attr("blocks") = out;
            throw;
        }
        return out;
    }, py::arg("source"), "read(source) -> list[Block]\n\nThe list of all blocks of source.");
}
