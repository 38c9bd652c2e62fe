// Blocks as values: built over one array of point records, compared by their bits, and
// pickled with the header records little-endian so that a pickle loads on any host.
#include "python/src/block.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace {

// A column of the rows array as a view (strided, no copy).
py::array column_view(const py::array& base, size_t first, size_t nCols, bool bMatrix)
{
    // The byte stride between rows carries over to the view, so stepping one element in the view
    // lands on the same column of the next record. With 8 floats a row that step is 32 bytes.
    // Passing base as the owner keeps the rows' memory alive for as long as a view of it is held.
    const ssize_t nRows = base.shape(0);
    const ssize_t stride = base.strides(0);
    // The cast to float* comes before the addition, so first counts columns, not bytes.
    float* start = static_cast<float*>(const_cast<void*>(base.data())) + first;
    if (bMatrix)
        return py::array(py::dtype::of<float>(), {nRows, static_cast<ssize_t>(nCols)},
                         {stride, static_cast<ssize_t>(sizeof(float))}, start, base);
    return py::array(py::dtype::of<float>(), {nRows}, {stride}, start, base);
}

// The derivative columns of a block's rows (a negative layer count gives none).
size_t layer_columns(const PartialBlock& header)
{
    // The three floats taken off are obs, pred and res, which close each row: a row of 8 floats
    // has 5 derivative columns.
    return partial_point_floats(&header) - 3;
}

// field_value picks between these two overloads by the type of the variable it read, so an int32
// field becomes a Python int and a float32 field a Python float.
py::object widen(int32_t v) { return py::int_(v); }
py::object widen(float v) { return py::float_(v); }

// Compares bits, not numbers: a NaN matches the same NaN, while 0.0 and -0.0 differ. One memcmp
// over the whole array relies on both being C-contiguous, as a block's rows are.
bool same_rows(const py::array& a, const py::array& b)
{
    if (a.ndim() != b.ndim() || a.nbytes() != b.nbytes())
        return false;
    // Equal byte counts don't settle the shape: (2, 6) and (3, 4) hold as many floats, and (0, 5)
    // and (0, 7) are both empty.
    for (ssize_t i = 0; i < a.ndim(); ++i)
        if (a.shape(i) != b.shape(i))
            return false;
    return a.nbytes() == 0 || memcmp(a.data(), b.data(), static_cast<size_t>(a.nbytes())) == 0;
}

// Swaps each 32-bit word of s on a big-endian host: host order to little-endian and back,
// the same swap either way round.
void host_to_little(std::string& s)
{
    // The lowest-addressed byte of the integer 1 is 1 on a little-endian host and 0 on a
    // big-endian one, where the swap is needed.
    const uint32_t one = 1;
    unsigned char first;
    memcpy(&first, &one, 1);
    if (first == 0)
        for (size_t i = 0; i + 4 <= s.size(); i += 4)
            std::swap(s[i], s[i + 3]), std::swap(s[i + 1], s[i + 2]);
}

// Fit only for records made wholly of 4-byte fields, as the swap goes word by word. The station
// name is characters, so block_state stores it without coming through here.
py::bytes record_bytes(const void* rec, size_t n)
{
    std::string s(static_cast<const char*>(rec), n);
    host_to_little(s);
    return py::bytes(s);
}

// The inverse of record_bytes. The size is checked first because the memcpy fills exactly n bytes
// of the record; the swap works on a copy, leaving the caller's bytes object unchanged.
void record_from_bytes(void* rec, size_t n, const py::bytes& b)
{
    std::string s = b;
    if (s.size() != n)
        throw py::value_error("partial2txt.Block: a header record of the wrong size in the state");
    host_to_little(s);
    memcpy(rec, s.data(), n);
}

// The order and number of these items are a contract with block_from_state, which reads them by
// position and refuses a state whose leading number isn't 1. The station string and the column
// views are left out, since make_block derives them again from the header and rows.
py::tuple block_state(const Block& b)
{
    return py::make_tuple(1, py::bytes(b.header.kstnm, sizeof(b.header.kstnm)),
                          record_bytes(&b.header.line1, sizeof(LINE1)),
                          record_bytes(&b.header.line2, sizeof(LINE2)), b.header.npts,
                          b.header.index_base, b.header.nPoints, b.rows);
}

}  // namespace

// The member name serves both as the Python-visible name and, through offsetof, as the place to
// read, so the two can't drift apart. The offset counts from the start of its own record, which
// the second member of Field tells apart.
#define LINE1_FIELD(name, real, doc) {#name, false, offsetof(LINE1, name), real, doc}
#define LINE2_FIELD(name, real, doc) {#name, true, offsetof(LINE2, name), real, doc}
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
const size_t nFields = sizeof(kFields) / sizeof(kFields[0]);

// Splits each row by the layer count: with 5 layers, columns 0 to 4 are the derivatives and 5, 6
// and 7 are obs, pred and res. The rows must therefore be as wide as the header says.
std::unique_ptr<Block> make_block(const PartialBlock& header, py::array rows)
{
    auto block = std::make_unique<Block>();
    block->header = header;
    char cbName[9];
    const size_t nName = partial_station_name(&header, cbName);
    // Latin-1 gives every byte value a character, so no station bytes are rejected as malformed; a
    // null result still has to be raised as the Python error already set.
    block->station = py::reinterpret_steal<py::str>(
        PyUnicode_DecodeLatin1(cbName, static_cast<Py_ssize_t>(nName), nullptr));
    if (!block->station)
        throw py::error_already_set();
    const size_t nLayers = layer_columns(header);
    // The views are cut from block->rows, not from the parameter, which is empty after the move.
    block->rows = std::move(rows);
    block->derivatives = column_view(block->rows, 0, nLayers, true);
    block->obs = column_view(block->rows, nLayers, 1, false);
    block->pred = column_view(block->rows, nLayers + 1, 1, false);
    block->res = column_view(block->rows, nLayers + 2, 1, false);
    return block;
}

std::unique_ptr<Block> empty_block()
{
    PartialBlock header;
    memset(&header, 0, sizeof(header));
    // Keeps the window in step with the zero npts: nhgh - nlow + 1 = -1 - 0 + 1 = 0.
    header.line2.nhgh = -1;
    return make_block(header, empty_rows(header));
}

py::array empty_rows(const PartialBlock& header)
{
    return py::array_t<float>(
        std::vector<ssize_t>{0, static_cast<ssize_t>(partial_point_floats(&header))});
}

py::object field_value(const Block& b, const Field& f)
{
    // Offsets in kFields are relative to one record, so the right record has to be chosen before
    // adding them.
    const unsigned char* rec = f.bLine2 ? reinterpret_cast<const unsigned char*>(&b.header.line2)
                                        : reinterpret_cast<const unsigned char*>(&b.header.line1);
    if (f.bReal) {
        float v;
        memcpy(&v, rec + f.offset, sizeof(v));
        return widen(v);
    }
    int32_t v;
    memcpy(&v, rec + f.offset, sizeof(v));
    return widen(v);
}

py::object layout_name(const Block& b)
{
    if (b.header.index_base == 1)
        return py::str("dr/db");
    if (b.header.index_base == 0)
        return py::str("dr/dh");
    return py::none();
}

py::object index_base(const Block& b)
{
    if (b.header.index_base < 0)
        return py::none();
    return py::int_(b.header.index_base);
}

py::dict header_dict(const Block& b)
{
    py::dict d;
    d["station"] = b.station;
    d["layout"] = layout_name(b);
    d["npts"] = b.header.npts;
    d["layers"] = b.header.line2.mmax;
    d["index_base"] = index_base(b);
    for (size_t i = 0; i < nFields; ++i)
        d[kFields[i].szName] = field_value(b, kFields[i]);
    return d;
}

py::str block_repr(const Block& b)
{
    return py::str("partial2txt.Block(station={!r}, layout={!r}, invdep={}, npts={}, layers={})")
        .format(b.station, layout_name(b), b.header.line2.invdep, b.header.npts,
                b.header.line2.mmax);
}

// Compares member by member, since padding between the members of PartialBlock could differ in
// equal blocks. The rows come last, so a differing header spares the scan of the points.
bool same_block(const Block& a, const Block& b)
{
    const PartialBlock& x = a.header;
    const PartialBlock& y = b.header;
    return memcmp(x.kstnm, y.kstnm, sizeof(x.kstnm)) == 0 &&
           memcmp(&x.line1, &y.line1, sizeof(x.line1)) == 0 &&
           memcmp(&x.line2, &y.line2, sizeof(x.line2)) == 0 && x.npts == y.npts &&
           x.index_base == y.index_base && x.nPoints == y.nPoints && same_rows(a.rows, b.rows);
}

py::tuple block_reduce(const Block& b)
{
    // A function of the package rather than the class and __setstate__: every protocol, 0
    // and 1 among them, then makes a block the one way the module makes blocks.
    py::object restore = py::module_::import("partial2txt").attr("_block_from_state");
    // The inner tuple is the argument list: restore gets one argument, the whole state.
    return py::make_tuple(restore, py::make_tuple(block_state(b)));
}

std::unique_ptr<Block> block_from_state(const py::tuple& t)
{
    // The size is tested first, so that indexing up to t[7] stays within the tuple.
    if (t.size() != 8 || t[0].cast<int>() != 1)
        throw py::value_error("partial2txt.Block: not a state this version can read");
    PartialBlock header;
    memset(&header, 0, sizeof(header));
    std::string kstnm = t[1].cast<py::bytes>();
    if (kstnm.size() != sizeof(header.kstnm))
        throw py::value_error("partial2txt.Block: a station field of the wrong size in the state");
    memcpy(header.kstnm, kstnm.data(), sizeof(header.kstnm));
    record_from_bytes(&header.line1, sizeof(LINE1), t[2].cast<py::bytes>());
    record_from_bytes(&header.line2, sizeof(LINE2), t[3].cast<py::bytes>());
    header.npts = t[4].cast<long long>();
    header.index_base = t[5].cast<int>();
    header.nPoints = t[6].cast<long long>();
    // A copy of its own, C-contiguous, so the loaded block shares nothing with the state.
    py::array_t<float> given = py::array_t<float, py::array::c_style | py::array::forcecast>::ensure(t[7]);
    // The header has to be filled by now, because the expected width comes from its layer count. A
    // value that can't be converted to a float array leaves given null and is refused here too.
    if (!given || given.ndim() != 2 ||
        static_cast<size_t>(given.shape(1)) != partial_point_floats(&header))
        throw py::value_error("partial2txt.Block: point records of the wrong shape in the state");
    // ensure may hand back the state's own array when it already has the right type and layout,
    // hence the explicit copy.
    py::array_t<float> rows(std::vector<ssize_t>{given.shape(0), given.shape(1)});
    if (given.nbytes() > 0)
        memcpy(rows.mutable_data(), given.data(), static_cast<size_t>(given.nbytes()));
    return make_block(header, std::move(rows));
}

void set_block_state(Block& b, const py::tuple& state)
{
    // The new block is built completely before b is touched, so an exception leaves b unchanged.
    // Arrays already handed out from the old b keep their own reference to the old rows.
    std::unique_ptr<Block> loaded = block_from_state(state);
    b = std::move(*loaded);
}
