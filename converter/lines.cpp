// The table's lines, composed without stdio or the C locale: integers from a table of
// digit pairs, fixed-notation floats by std::to_chars, "%g" by the formatter.
#include "converter/lines.h"

#include <charconv>
#include <cstring>

#include "formatter/format.h"

namespace {

// Point and layer indices are small: one or two digit pairs cover them.
char* put_int(char* p, int value)
{
    static const char kPairs[] =
        "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
        "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
        "8081828384858687888990919293949596979899";
    if (value < 0 || value >= 10000)
        return std::to_chars(p, p + 12, value).ptr;
    const int hi = value / 100;
    const int lo = value - hi * 100;
    if (hi == 0) {
        memcpy(p, kPairs + 2 * lo + (lo < 10), 2);
        return p + 1 + (lo >= 10);
    }
    memcpy(p, kPairs + 2 * hi + (hi < 10), 2);
    p += 1 + (hi >= 10);
    memcpy(p, kPairs + 2 * lo, 2);
    return p + 2;
}

char* put_text(char* p, const char* sz)
{
    const size_t n = strlen(sz);
    memcpy(p, sz, n);
    return p + n;
}

// "%f" of the float widened to double, whatever the C locale says.
char* put_fixed(char* p, float value)
{
    return std::to_chars(p, p + 64, static_cast<double>(value), std::chars_format::fixed, 6).ptr;
}

// Point records whose amplitudes are formatted together: enough for the vector paths'
// runs, few enough for the stack.
const size_t kAmplitudeBatch = 128;

// "%d\t%g\t%g\t%g\n" from the three cells of the point's amplitudes (format_g_cells).
void put_amplitude_line(TextBuffer& lines, int ipt, const char* cells)
{
    char* p = put_int(lines.room(), ipt);
    for (int k = 0; k < 3; ++k) {
        const char* cell = cells + k * kFormatCell;
        *p++ = '\t';
        memcpy(p, cell, kFormatCell);
        p += static_cast<unsigned char>(cell[kFormatCell - 1]);
    }
    lines.end_line(p);
}

// "%d\t%g\n" for each of the mmax layer values, numbered from ibase; as many at a time as
// the room holds (a room of kLineMax holds several).
void put_layer_lines(TextBuffer& lines, int ibase, const float* values, int mmax)
{
    for (size_t j = 0, n = static_cast<size_t>(mmax); j < n;) {
        lines.room();
        const size_t nFit = (lines.cap - lines.n) / kLayerLineRoom;
        const size_t nRun = n - j < nFit ? n - j : nFit;
        lines.n += format_indexed_g(values + j, nRun, static_cast<int>(j) + ibase, lines.data + lines.n);
        j += nRun;
    }
}

// Records of fewer layers than this have all their values formatted as cells: a column of
// a few lines would leave most of a vector path's group idle.
const int kShortRecord = 16;

// The labels "%d\t" of the layers of short records, composed once for a run of records.
struct LayerLabels {
    char text[kShortRecord][16];
    unsigned char length[kShortRecord];
};

LayerLabels layer_labels(int ibase, int mmax)
{
    LayerLabels labels;
    for (int j = 0; j < mmax; ++j) {
        char* end = put_int(labels.text[j], ibase + j);
        *end++ = '\t';
        labels.length[j] = static_cast<unsigned char>(end - labels.text[j]);
    }
    return labels;
}

// put_point_records of records with fewer than kShortRecord layers: the values of as many
// whole records as fit kAmplitudeBatch records' amplitudes are formatted together, then
// every line is laid out from its label and its cell.
void put_short_records(TextBuffer& lines, int ipt0, int ibase, const float* values, size_t nRecords, int mmax)
{
    const LayerLabels labels = layer_labels(ibase, mmax);
    const size_t nFloats = partial_record_floats(mmax);
    const size_t nBatch = 3 * kAmplitudeBatch / nFloats;
    char cells[(3 * kAmplitudeBatch + 1) * kFormatCell];
    for (size_t k0 = 0; k0 < nRecords; k0 += nBatch) {
        const size_t m = nRecords - k0 < nBatch ? nRecords - k0 : nBatch;
        format_g_cells(values + k0 * nFloats, m * nFloats, cells);
        for (size_t k = 0; k < m; ++k) {
            const char* record = cells + k * nFloats * kFormatCell;
            put_amplitude_line(lines, ipt0 + static_cast<int>(k0 + k), record + mmax * kFormatCell);
            for (int j = 0; j < mmax; ++j) {
                const char* cell = record + j * kFormatCell;
                char* p = lines.room();
                memcpy(p, labels.text[j], sizeof(labels.text[j]));
                p += labels.length[j];
                memcpy(p, cell, kFormatCell);
                lines.end_line(p + static_cast<unsigned char>(cell[kFormatCell - 1]));
            }
        }
    }
}

}  // namespace

void put_station_line(TextBuffer& lines, const PartialBlock& b)
{
    char cbName[9];
    const size_t n = partial_station_name(&b, cbName);
    char* p = put_text(lines.room(), "station= ");
    memcpy(p, cbName, n);
    lines.end_line(p + n);
}

void put_header_lines(TextBuffer& lines, const PartialBlock& b)
{
    char* p = put_int(put_text(lines.room(), "npts= "), static_cast<int>(b.npts));
    lines.end_line(p);
    p = put_int(put_text(lines.room(), "layers= "), b.line2.mmax);
    lines.end_line(p);
    p = put_fixed(put_text(lines.room(), "gaussalp= "), b.line2.gaussalp);
    lines.end_line(p);
    p = put_fixed(put_text(lines.room(), "rayp= "), b.line1.rayp);
    lines.end_line(p);
}

void put_point_lines(TextBuffer& lines, int ipt, int ibase, const float* values, int mmax)
{
    put_point_records(lines, ipt, ibase, values, 1, mmax);
}

void put_point_records(TextBuffer& lines, int ipt0, int ibase, const float* values, size_t nRecords, int mmax)
{
    if (mmax < kShortRecord) {
        put_short_records(lines, ipt0, ibase, values, nRecords, mmax);
        return;
    }
    const size_t nFloats = partial_record_floats(mmax);
    for (size_t k0 = 0; k0 < nRecords; k0 += kAmplitudeBatch) {
        const size_t m = nRecords - k0 < kAmplitudeBatch ? nRecords - k0 : kAmplitudeBatch;
        const float* batch = values + k0 * nFloats;
        float amplitudes[3 * kAmplitudeBatch];
        for (size_t k = 0; k < m; ++k)
            memcpy(amplitudes + 3 * k, batch + k * nFloats + mmax, 3 * sizeof(float));
        char cells[(3 * kAmplitudeBatch + 1) * kFormatCell];
        format_g_cells(amplitudes, 3 * m, cells);
        for (size_t k = 0; k < m; ++k) {
            put_amplitude_line(lines, ipt0 + static_cast<int>(k0 + k), cells + 3 * k * kFormatCell);
            put_layer_lines(lines, ibase, batch + k * nFloats, mmax);
        }
    }
}
