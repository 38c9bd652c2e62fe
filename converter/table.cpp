// Composing the derivative table.  Lines are composed in a buffer and handed
// to the output stream after each record has passed its check, so a run that
// ends on a damaged record keeps every line written before it.
#include "converter/table.h"

#include <charconv>
#include <cstring>

#include "mystds/mystds.h"

namespace {

// Lines are composed here and handed to the output stream in large pieces.
struct LineBuffer {
    FILE* fout;
    char cbData[1 << 16];
    size_t n = 0;

    explicit LineBuffer(FILE* out) : fout(out) {}
    void flush()
    {
        if (n > 0)
            fwrite(cbData, 1, n, fout);
        n = 0;
    }
    // Longest line: "gaussalp= " and a float in fixed notation (up to 47 characters).
    char* room()
    {
        if (sizeof(cbData) - n < 96)
            flush();
        return cbData + n;
    }
    void end_line(char* p)
    {
        *p++ = '\n';
        n = static_cast<size_t>(p - cbData);
    }
};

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

void put_station_line(LineBuffer& lines, const PartialBlock& b)
{
    char cbName[9];
    const size_t n = partial_station_name(&b, cbName);
    char* p = put_text(lines.room(), "station= ");
    memcpy(p, cbName, n);
    lines.end_line(p + n);
}

void put_header_lines(LineBuffer& lines, const PartialBlock& b)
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

// "%d\t%g\t%g\t%g\n", then "%d\t%g\n" for each layer.
void put_point_lines(LineBuffer& lines, int ipt, int ibase, const float* values, int mmax)
{
    const float* obspred = values + mmax;
    char* p = put_int(lines.room(), ipt);
    for (int k = 0; k < 3; ++k) {
        *p++ = '\t';
        p += format_float_g(obspred[k], p);
    }
    lines.end_line(p);
    for (int j = 0; j < mmax; ++j) {
        p = put_int(lines.room(), j + ibase);
        *p++ = '\t';
        p += format_float_g(values[j], p);
        lines.end_line(p);
    }
}

}  // namespace

bool read_partial_derivatives(PartialReader* reader, FILE* fout, PartialStatus* pEnd)
{
    LineBuffer lines(fout);
    PartialStatus st = partial_read_station(reader);
    if (st != PARTIAL_OK) {
        *pEnd = st;
        return false;
    }
    const PartialBlock& b = reader->block;
    put_station_line(lines, b);
    st = partial_read_settings(reader);
    if (st == PARTIAL_OK || st == PARTIAL_BAD_LAYERS)
        put_header_lines(lines, b);
    lines.flush();
    if (st != PARTIAL_OK) {
        *pEnd = st;
        return false;
    }
    for (long long i = 0; i < b.nPoints; ++i) {
        st = partial_read_point(reader);
        if (st != PARTIAL_OK) {
            *pEnd = st;
            return false;
        }
        put_point_lines(lines, static_cast<int>(i) + b.index_base, b.index_base, reader->values,
                        b.line2.mmax);
        lines.flush();
    }
    *pEnd = PARTIAL_OK;
    return true;
}

PartialStatus write_table(PartialReader* reader, FILE* fout, FILE* fcount)
{
    PartialStatus st = PARTIAL_OK;
    for (int i = 1; read_partial_derivatives(reader, fout, &st); ++i) {
        if (fcount != nullptr)
            fprintf(fcount, "rftn: %d\n", i);
    }
    return st;
}

int partial_end_message(PartialStatus status, const char* filename, char* cbMessage, size_t nMessage)
{
    if (nMessage == 0)
        return 0;
    cbMessage[0] = '\0';
    const char* szFormat = nullptr;
    if (status == PARTIAL_CUT_RECORD)
        szFormat = "Error: end of %s is encountered.";
    else if (partial_status_is_read_failure(status))
        szFormat = "Error: read %s failed.";
    if (szFormat == nullptr)
        return 0;
    const int n = snprintf(cbMessage, nMessage, szFormat, filename);
    if (n < 0)
        return 0;
    return static_cast<size_t>(n) < nMessage ? n : static_cast<int>(nMessage - 1);
}

bool check_read(PartialStatus status, const char* filename)
{
    char szMessage[1024];
    if (partial_end_message(status, filename, szMessage, sizeof(szMessage)) > 0)
        ShowWarn(szMessage, stderr);
    return status == PARTIAL_OK || status == PARTIAL_END;
}
