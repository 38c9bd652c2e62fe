// Line composition alone: the table's lines from a block and its values, compared with the
// printf formats they stand for, and the same text whatever the room the lines are composed in.
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "converter/lines.h"
#include "support.h"

namespace {

using support::printed;

PartialBlock block_of(const char (&kstnm)[9], long long npts, int mmax, float gaussalp, float rayp)
{
    PartialBlock b;
    memset(&b, 0, sizeof b);
    memcpy(b.kstnm, kstnm, 8);
    b.npts = npts;
    b.line2.mmax = mmax;
    b.line2.gaussalp = gaussalp;
    b.line1.rayp = rayp;
    return b;
}

// Lines composed into a room of nRoom bytes, spilled into a string whenever it runs short.
struct Spilled {
    std::string text;
    static void spill(void* ctx, TextBuffer* lines)
    {
        static_cast<Spilled*>(ctx)->text.append(lines->data, lines->n);
        lines->n = 0;
    }
};

// Lines composed in a room of nRoom bytes; bytes written past it are a failure.
template <typename Compose>
std::string composed(size_t nRoom, Compose compose)
{
    const size_t kGuard = 64;
    std::vector<char> room(nRoom + kGuard, '#');
    Spilled out;
    TextBuffer lines = {room.data(), nRoom, 0, Spilled::spill, &out};
    compose(lines);
    Spilled::spill(&out, &lines);
    EXPECT_EQ(std::string(room.data() + nRoom, kGuard), std::string(kGuard, '#'))
        << "written past a room of " << nRoom << " bytes";
    return out.text;
}

TEST(LineComposition, StationAndHeaderLinesAreTheirPrintfFormats)
{
    const struct {
        const char* what;
        PartialBlock block;
        const char* station;
    } cases[] = {
        {"blank-padded name", block_of("BOSA    ", 3, 2, 2.5f, 0.061f), "BOSA"},
        {"full name", block_of("ABCDEFGH", 1, 0, 0.0f, -0.0f), "ABCDEFGH"},
        {"inner blank kept, zero byte ends", block_of("KIM AB\0X", -4, 10050, 1e20f, -3.25e-7f), "KIM AB"},
        {"extreme counts", block_of("        ", INT_MIN, INT_MAX, -1.5f, 123456.789f), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const PartialBlock& b = c.block;
        const std::string want = printed("station= %s\n", c.station) +
                                 printed("npts= %d\nlayers= %d\n", static_cast<int>(b.npts), b.line2.mmax) +
                                 printed("gaussalp= %f\nrayp= %f\n", b.line2.gaussalp, b.line1.rayp);
        EXPECT_EQ(composed(4096, [&](TextBuffer& lines) {
                      put_station_line(lines, b);
                      put_header_lines(lines, b);
                  }),
                  want);
    }
}

// The point line, then one line a layer numbered from ibase: 1 for dr/db, 0 for dr/dh.
TEST(LineComposition, PointLinesNumberTheLayersFromTheLayoutsBase)
{
    const std::vector<float> values = {0.1f, -0.2f, 3.5e12f, 1e-7f, 0.98f, 0.02f, -1e-30f};
    const int mmax = 4;
    for (int ibase : {1, 0}) {
        SCOPED_TRACE("index base " + std::to_string(ibase));
        std::string want = printed("%d\t%g\t%g\t%g\n", 7, values[4], values[5], values[6]);
        for (int j = 0; j < mmax; ++j)
            want += printed("%d\t%g\n", j + ibase, values[j]);
        EXPECT_EQ(composed(4096, [&](TextBuffer& lines) {
                      put_point_lines(lines, 7, ibase, values.data(), mmax);
                  }),
                  want);
    }
}

// A record of many layers in a room of kLineMax bytes and up spills many times over and
// still gives every line once, in order.
TEST(LineComposition, AnyRoomGivesTheSameText)
{
    const int mmax = 1000;
    std::vector<float> values(mmax + 3);
    for (int i = 0; i < mmax + 3; ++i)
        values[static_cast<size_t>(i)] = static_cast<float>(i) * -1.25e-3f + 1e5f * (i % 7 == 0);
    const std::string want = composed(size_t(1) << 20, [&](TextBuffer& lines) {
        put_point_lines(lines, 10001, 0, values.data(), mmax);
    });
    ASSERT_EQ(want.substr(0, 6), "10001\t");
    for (size_t nRoom : {kLineMax, kLineMax + 1, kLineMax + kLayerLineRoom - 1, size_t(1000)}) {
        EXPECT_EQ(composed(nRoom, [&](TextBuffer& lines) {
                      put_point_lines(lines, 10001, 0, values.data(), mmax);
                  }),
                  want)
            << "room of " << nRoom << " bytes";
    }
}

// Runs of point records, their values formatted many at a time, give each record's lines in
// order on every column path: runs that end before, on and after the records formatted
// together, short records (no layer, one, ten, fifteen: every value a cell) and longer ones
// (sixteen, forty: the amplitudes as cells, the layers as a column), layers numbered from 1
// and from 0, values of every kind, in a room that spills and one that does not.
TEST(LineComposition, RunsOfRecordsGiveEachRecordsLines)
{
    const float kAmplitudes[] = {0.0f, -0.0f, 1.0f, -2.5e-5f, 3.40282347e38f, 1.4e-45f, 123456.5f, 9.999995e-5f,
                                 INFINITY, -INFINITY, NAN, 1e-4f, 0.1f, 100000.0f, 999999.5f, -7.25e12f, 5e-39f};
    const size_t nKinds = sizeof(kAmplitudes) / sizeof(kAmplitudes[0]);
    const FormatPath before = format_path();
    for (int path = 0; path < kFormatPaths; ++path) {
        if (!set_format_path(static_cast<FormatPath>(path)))
            continue;
        for (int mmax : {0, 1, 10, 15, 16, 40}) {
            for (size_t nRecords : {size_t(1), size_t(127), size_t(128), size_t(129), size_t(300)}) {
                const int ibase = nRecords % 2 == 0 ? 0 : 1;
                SCOPED_TRACE(std::string(format_path_name(static_cast<FormatPath>(path))) + " path, " +
                             std::to_string(nRecords) + " records of " + std::to_string(mmax) + " layers");
                const size_t nFloats = static_cast<size_t>(mmax) + 3;
                std::vector<float> values(nRecords * nFloats);
                std::string want;
                for (size_t k = 0; k < nRecords; ++k) {
                    float* record = &values[k * nFloats];
                    for (size_t i = 0; i < nFloats; ++i)
                        record[i] = kAmplitudes[(7 * k + i) % nKinds] * (k % 3 == 1 ? -3.0f : 1.0f);
                    want += printed("%d\t%g\t%g\t%g\n", 40 + static_cast<int>(k), record[mmax], record[mmax + 1],
                                    record[mmax + 2]);
                    for (int j = 0; j < mmax; ++j)
                        want += printed("%d\t%g\n", j + ibase, record[j]);
                }
                for (size_t nRoom : {kLineMax, size_t(1) << 20}) {
                    EXPECT_EQ(composed(nRoom, [&](TextBuffer& lines) {
                                  put_point_records(lines, 40, ibase, values.data(), nRecords, mmax);
                              }),
                              want)
                        << "room of " << nRoom << " bytes";
                }
            }
        }
    }
    set_format_path(before);
}

}  // namespace
