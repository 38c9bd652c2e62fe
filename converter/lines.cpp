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
    const float* obspred = values + mmax;
    char* p = put_int(lines.room(), ipt);
    for (int k = 0; k < 3; ++k) {
        *p++ = '\t';
        p += format_float_g(obspred[k], p);
    }
    lines.end_line(p);
    // As many layer lines at a time as the room holds; a room of kLineMax holds several.
    for (size_t j = 0, n = static_cast<size_t>(mmax); j < n;) {
        lines.room();
        const size_t nFit = (lines.cap - lines.n) / kLayerLineRoom;
        const size_t nRun = n - j < nFit ? n - j : nFit;
        lines.n += format_indexed_g(values + j, nRun, static_cast<int>(j) + ibase, lines.data + lines.n);
        j += nRun;
    }
}
