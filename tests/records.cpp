/*
 * Turns a partial-derivative file into a list of records, predicts from that list what a reader
 * should print and how it should end, and builds such records by hand. parse walks the bytes with
 * one running offset and stores each record's bounds and table text. table and end_of_cut then
 * work from that list alone, without going back to the bytes. In the other direction, record and
 * the word builders encode their numbers through marker, so one function decides the byte order of
 * all that is written.
 */
#include "records.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "support.h"

namespace records {

namespace {

// Shifting single bytes makes the result independent of the host's byte order. Nothing is checked
// here: four bytes must exist at offset, which parse ensures with fits.
uint32_t word_at(const std::string& bytes, size_t offset, PartialByteOrder order)
{
    const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes.data()) + offset;
    if (order == PARTIAL_BIG_ENDIAN)
        return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
    return uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
}

int32_t int_at(const std::string& bytes, size_t offset, PartialByteOrder order)
{
    const uint32_t u = word_at(bytes, offset, order);
    int32_t i;
    memcpy(&i, &u, 4);
    return i;
}

double float_at(const std::string& bytes, size_t offset, PartialByteOrder order)
{
    const uint32_t u = word_at(bytes, offset, order);
    float f;
    memcpy(&f, &u, 4);
    return static_cast<double>(f);
}

using support::printed;

std::string station_lines(const std::string& field)
{
    // Only trailing blanks go, so "KIM AB  " keeps its inner one; a NUL within what remains ends
    // the name earlier.
    size_t n = field.size();
    while (n > 0 && field[n - 1] == ' ')
        --n;
    return "station= " + std::string(field.c_str(), strnlen(field.c_str(), n)) + "\n";
}

std::string point_lines(const std::string& bytes, size_t payload, int mmax, int index, int base,
                        PartialByteOrder order)
{
    // The amplitudes follow the derivatives in the payload but are printed first: with mmax 2 they
    // start 8 bytes in.
    const size_t amps = payload + 4 * static_cast<size_t>(mmax);
    std::string lines = printed("%d\t%g\t%g\t%g\n", index, float_at(bytes, amps, order),
                                float_at(bytes, amps + 4, order), float_at(bytes, amps + 8, order));
    for (int j = 0; j < mmax; ++j)
        lines += printed("%d\t%g\n", j + base, float_at(bytes, payload + 4 * size_t(j), order));
    return lines;
}

}  // namespace

std::vector<Record> parse(const std::string& bytes, int W, PartialByteOrder order)
{
    std::vector<Record> recs;
    const size_t w = static_cast<size_t>(W);
    size_t pos = 0;
    // Both lambdas hold pos by reference, so fits tests the current position and add moves it past
    // the record. With W 4 and 8 bytes of payload at 0, payload_end is 12 and end is 16.
    auto fits = [&](size_t payload) { return pos + 2 * w + payload <= bytes.size(); };
    auto add = [&](Kind kind, size_t block, size_t payload, std::string lines) {
        recs.push_back({kind, block, pos, pos + w + payload, pos + 2 * w + payload, std::move(lines)});
        pos += 2 * w + payload;
    };
    for (size_t ib = 0; pos < bytes.size(); ++ib) {
        if (!fits(8))
            break;
        add(Kind::Station, ib, 8, station_lines(bytes.substr(pos + w, 8)));
        if (!fits(28))
            break;
        // Read before add moves pos, and kept because it is printed with the next record's lines.
        const double rayp = float_at(bytes, pos + w + 24, order);
        add(Kind::Line1, ib, 28, "");
        if (!fits(56))
            break;
        const size_t line2 = pos + w;
        const int nlow = int_at(bytes, line2, order), nhgh = int_at(bytes, line2 + 4, order);
        const int mmax = int_at(bytes, line2 + 8, order), invdep = int_at(bytes, line2 + 16, order);
        // Widened before subtracting, so extreme bounds can't overflow an int; nhgh below nlow
        // gives no points.
        const long long npts = static_cast<long long>(nhgh) - nlow + 1;
        add(Kind::Line2, ib, 56,
            printed("npts= %lld\nlayers= %d\ngaussalp= %f\nrayp= %f\n", npts, mmax,
                    float_at(bytes, line2 + 20, order), rayp));
        if (invdep != 0 && invdep != 1)
            continue;
        // A negative count would turn into a huge size_t in the payload size.
        if (mmax < 0)
            break;
        const size_t payload = 4 * (static_cast<size_t>(mmax) + 3);
        for (long long i = 0; i < npts; ++i) {
            if (!fits(payload))
                return recs;
            // invdep is also the number of the first point and of the first layer, 0 or 1.
            add(Kind::Point, ib, payload,
                point_lines(bytes, pos + w, mmax, static_cast<int>(i) + invdep, invdep, order));
        }
    }
    return recs;
}

std::string table(const std::vector<Record>& recs)
{
    std::string t;
    for (const Record& r : recs)
        t += r.lines;
    return t;
}

std::string count_lines(size_t n)
{
    std::string s;
    for (size_t i = 1; i <= n; ++i)
        s += "rftn: " + std::to_string(i) + "\n";
    return s;
}

End end_of_cut(const std::vector<Record>& recs, size_t cut, int W)
{
    End e{PARTIAL_END, "", 0, cut};
    for (size_t i = 0; i < recs.size(); ++i) {
        const Record& r = recs[i];
        if (r.end <= cut) {
            e.table += r.lines;
            // A block counts once its last record is whole, that is, when a station or nothing
            // follows.
            if (i + 1 == recs.size() || recs[i + 1].kind == Kind::Station)
                e.blocks = r.block + 1;
            continue;
        }
        // The first record reaching past the cut decides the end. For a station at 0 with W 4,
        // cuts 1 to 11 give PARTIAL_CUT_STATION and 12 to 15 PARTIAL_CUT_TRAILER.
        e.record_offset = r.begin;
        if (r.kind == Kind::Station && cut == r.begin)
            e.status = PARTIAL_END;
        else if (r.kind == Kind::Station)
            e.status = cut < r.begin + static_cast<size_t>(W) + 8 ? PARTIAL_CUT_STATION : PARTIAL_CUT_TRAILER;
        else
            e.status = cut < r.payload_end ? PARTIAL_CUT_RECORD : PARTIAL_CUT_TRAILER;
        return e;
    }
    return e;
}

std::string marker(int W, unsigned long long value, PartialByteOrder order)
{
    std::string m(static_cast<size_t>(W), '\0');
    for (size_t i = 0; i < m.size(); ++i) {
        const size_t shift = 8 * (order == PARTIAL_BIG_ENDIAN ? m.size() - 1 - i : i);
        // Shifting a 64-bit value by 64 or more is undefined, so bytes beyond the eighth are zero.
        m[i] = static_cast<char>(shift < 64 ? (value >> shift) & 0xff : 0);
    }
    return m;
}

void put_marker(std::string& bytes, size_t offset, int W, unsigned long long value,
                PartialByteOrder order)
{
    bytes.replace(offset, static_cast<size_t>(W), marker(W, value, order));
}

std::string record(int W, const std::string& payload, PartialByteOrder order)
{
    const std::string m = marker(W, payload.size(), order);
    return m + payload + m;
}

// 32-bit values in the file's byte order, whatever their type.
template <typename Word>
std::string words_of(const std::vector<Word>& values, PartialByteOrder order)
{
    static_assert(sizeof(Word) == 4, "fields are 32 bits wide");
    std::string s;
    for (Word v : values) {
        uint32_t u;
        memcpy(&u, &v, 4);
        s += marker(4, u, order);
    }
    return s;
}

std::string words(const std::vector<int>& values, PartialByteOrder order)
{
    return words_of(values, order);
}

std::string floats(const std::vector<float>& values, PartialByteOrder order)
{
    return words_of(values, order);
}

}  // namespace records
