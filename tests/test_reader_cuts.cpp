// The reader and write_table on cut, damaged and extreme input, with both marker widths and
// byte orders, from memory and from streams.
#include <climits>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "reader_cases.h"

namespace {

using namespace reader_cases;

// ---- Cut at every length ----------------------------------------------------------

// How write_table must end on the first cut bytes of a file of markers of width W.
records::End expected_cut(const std::vector<Record>& recs, const std::string& bytes, size_t cut,
                          int W)
{
    if (cut == 0 || documented_detection(bytes.substr(0, cut)).first == W)
        return records::end_of_cut(recs, cut, W);
    // Only a file cut within its first 16 bytes reads with the other width: one of 8-byte
    // markers as one of 4-byte markers, whose station name is then bytes 4..11 and its
    // trailing marker bytes 12..15; a big-endian one cut inside its first marker ends
    // silently whatever the width.
    EXPECT_LE(cut, 16u);
    return {cut < 12 ? PARTIAL_CUT_STATION : cut < 16 ? PARTIAL_CUT_TRAILER : PARTIAL_BAD_MARKER, "",
            0, 0};
}

TEST(ReaderCuts, EveryCutEndsAsTheFailureTableSaysFromMemoryAndStreams)
{
    TempDir dir;
    for (int W : {4, 8}) {
        const std::string little = fixture(W, LE, kFourBlocks, dir);
        for (PartialByteOrder order : {LE, BE}) {
            const std::string bytes = order == LE ? little : fixture(W, BE, kFourBlocks, dir);
            const std::vector<Record> recs = records::parse(bytes, W, order);
            ASSERT_EQ(recs.size(), 3u + 3u + 3u + 2u + 3u + 3u + 1u);
            ASSERT_EQ(recs.back().end, bytes.size()) << "the record model must match the writer";
            ASSERT_EQ(bytes.size(), little.size());
            for (size_t cut = 0; cut <= bytes.size(); ++cut) {
                SCOPED_TRACE(param_name(W, order) + " cut at " + std::to_string(cut));
                const std::string prefix = bytes.substr(0, cut);
                const records::End e = expected_cut(recs, bytes, cut, W);
                const auto detected = documented_detection(prefix);
                Outcome first;
                for (Source source : kSources) {
                    SCOPED_TRACE(source_name(source));
                    Outcome r = convert(prefix, source, static_cast<uint32_t>(cut) + 1);
                    EXPECT_EQ(std::string(partial_status_text(r.status)), partial_status_text(e.status));
                    EXPECT_EQ(message(r.status, "in.bin"), row_message(e.status, "in.bin"));
                    EXPECT_EQ(r.table, e.table);
                    EXPECT_EQ(r.counts, records::count_lines(e.blocks));
                    EXPECT_EQ(r.record_offset, static_cast<long long>(e.record_offset));
                    EXPECT_EQ(r.ByteNo, detected.first);
                    EXPECT_EQ(r.order, detected.second);
                    if (source == Source::Memory)
                        first = r;
                    else
                        expect_same_run(r, first);
                }
                // From 24 bytes on a big-endian file gives exactly what the little-endian one does.
                if (order == BE && cut >= 24)
                    expect_same_run(first, convert(little.substr(0, cut)));
            }
        }
    }
}

TEST(ReaderCuts, WholeFileGivesEveryLineOfEveryLayout)
{
    TempDir dir;
    Outcome r = convert(fixture(4, LE, kFourBlocks, dir));
    EXPECT_EQ(r.status, PARTIAL_END);
    EXPECT_EQ(r.counts, records::count_lines(4));
    const char* const lines[] = {
        "station= BOSA\nnpts= 3\nlayers= 2\ngaussalp= 2.500000\nrayp= 0.061000\n"
        "1\t1\t0.98\t0.02\n1\t0.1\n2\t-0.2\n2\t-1\t-0.9\t-0.1\n1\t0.3\n2\t1e-07\n",
        "station= KIM AB\nnpts= 2\nlayers= 1\ngaussalp= 2.500000\nrayp= 0.070000\n"
        "0\t0.5\t0.25\t0.25\n0\t3.5e+12\n1\t-2\t-3\t-4\n0\t-1\n",
        "station= OTHERLAY\nnpts= 4\nlayers= 3\ngaussalp= 1.500000\nrayp= 0.080000\n"
        "station= NOLAYERS\nnpts= 1\nlayers= 0\ngaussalp= 1.250000\nrayp= 0.090000\n1\t1.5\t2.5\t-1\n",
    };
    EXPECT_NE(r.table.find(lines[0]), std::string::npos);
    EXPECT_NE(r.table.find(lines[1]), std::string::npos);
    EXPECT_NE(r.table.find(lines[2]), std::string::npos);
}

// A record whose payload is all there but whose trailing marker is missing: the input ended
// after the payload, so the trailer is short, not the record cut.  The size of the rest is
// known on a regular file and in memory and must not turn this into a cut record.
TEST(ReaderCuts, PayloadThatFillsTheRestOfTheFileWithItsTrailerMissing)
{
    TempDir dir;
    for (int W : {4, 8}) {
        for (PartialByteOrder order : {LE, BE}) {
            const std::string bytes = fixture(W, order, kTwoBlocks, dir);
            const std::vector<Record> recs = records::parse(bytes, W, order);
            const struct {
                const char* what;
                size_t iRecord;
            } cases[] = {{"a point record of the first block", 3}, {"the last point record", recs.size() - 1},
                         {"a LINE2 record", 2}, {"a station record", 6}};
            for (const auto& c : cases) {
                SCOPED_TRACE(std::string(c.what) + ", " + param_name(W, order));
                const size_t cut = recs[c.iRecord].payload_end;
                const records::End e = records::end_of_cut(recs, cut, W);
                ASSERT_EQ(e.status, PARTIAL_CUT_TRAILER);
                for (Source source : kSources) {
                    SCOPED_TRACE(source_name(source));
                    Outcome r = convert(bytes.substr(0, cut), source);
                    EXPECT_EQ(std::string(partial_status_text(r.status)), partial_status_text(PARTIAL_CUT_TRAILER));
                    EXPECT_EQ(message(r.status, "in.dat"), "Error: read in.dat failed.");
                    EXPECT_EQ(r.table, e.table);
                }
            }
        }
    }
}

// ---- Damaged input ---------------------------------------------------------------

// Every run on damaged bytes must end with one of the ends the failure table knows, alike
// from memory and from a stream, and with a table that begins with what the undamaged bytes
// in front of the damage give.
class Damaged : public ::testing::TestWithParam<std::tuple<int, PartialByteOrder>> {
protected:
    int W = 0;
    PartialByteOrder order = LE;
    TempDir dir;
    std::string bytes;
    std::vector<Record> recs;
    Outcome whole;
    std::map<size_t, std::string> tables_before;

    void SetUp() override
    {
        W = std::get<0>(GetParam());
        order = std::get<1>(GetParam());
        bytes = fixture(W, order, kTwoBlocks, dir);
        recs = records::parse(bytes, W, order);
        whole = convert(bytes);
        ASSERT_EQ(whole.status, PARTIAL_END);
        ASSERT_EQ(recs.size(), 3u + 3u + 3u + 2u);
        ASSERT_EQ(recs.back().end, bytes.size());
        ASSERT_EQ(whole.table, records::table(recs));
    }

    // The table of the undamaged bytes in front of offset d.
    const std::string& table_before(size_t d)
    {
        auto it = tables_before.find(d);
        if (it == tables_before.end())
            it = tables_before.emplace(d, convert(bytes.substr(0, d)).table).first;
        return it->second;
    }

    Outcome expect_sound_end(const std::string& damaged, size_t d, const std::string& what)
    {
        SCOPED_TRACE(what);
        Outcome r = convert(damaged);
        const PartialStatus ends[] = {PARTIAL_END,        PARTIAL_CUT_STATION, PARTIAL_CUT_RECORD,
                                      PARTIAL_BAD_MARKER, PARTIAL_BAD_WINDOW,  PARTIAL_BAD_LAYERS,
                                      PARTIAL_CUT_TRAILER};
        EXPECT_NE(std::find(std::begin(ends), std::end(ends), r.status), std::end(ends))
            << partial_status_text(r.status);
        EXPECT_GE(r.record_offset, 0);
        EXPECT_LE(r.record_offset, static_cast<long long>(damaged.size()));
        for (Source source : {Source::File, Source::Trickle}) {
            SCOPED_TRACE(source_name(source));
            expect_same_run(convert(damaged, source, static_cast<uint32_t>(d) + 7), r);
        }
        // Damage within the first 24 bytes can change the detected marker width or byte
        // order, and with them the reading of everything.
        if (d >= 24) {
            const std::string& before = table_before(d);
            EXPECT_EQ(r.table.substr(0, before.size()), before);
        }
        return r;
    }
};

INSTANTIATE_TEST_SUITE_P(
    WidthsAndOrders, Damaged, ::testing::Combine(::testing::Values(4, 8), ::testing::Values(LE, BE)),
    [](const ::testing::TestParamInfo<Damaged::ParamType>& info) {
        return param_name(std::get<0>(info.param), std::get<1>(info.param));
    });

TEST_P(Damaged, FlippedBytesEndSoundly)
{
    for (size_t d = 0; d < bytes.size(); ++d) {
        for (unsigned char mask : {0xffu, 0x80u}) {
            std::string damaged = bytes;
            damaged[d] = static_cast<char>(damaged[d] ^ mask);
            expect_sound_end(damaged, d, "flip " + std::to_string(mask) + " at " + std::to_string(d));
        }
    }
}

TEST_P(Damaged, DoubledDroppedAndShortenedRecordsEndSoundly)
{
    const size_t w = static_cast<size_t>(W);
    for (const Record& r : recs) {
        const std::string rec = bytes.substr(r.begin, r.end - r.begin);
        const std::string head = bytes.substr(0, r.end);
        const std::string tail = bytes.substr(r.end);
        expect_sound_end(head + rec + tail, r.end, "doubled " + std::to_string(r.begin));
        expect_sound_end(bytes.substr(0, r.begin) + tail, r.begin, "dropped " + std::to_string(r.begin));

        // Four payload bytes fewer, with markers that say so.
        std::string shorter = rec.substr(0, rec.size() - w - 4) + rec.substr(rec.size() - w);
        const size_t n = rec.size() - 2 * w - 4;
        records::put_marker(shorter, 0, W, n, order);
        records::put_marker(shorter, shorter.size() - w, W, n, order);
        expect_sound_end(bytes.substr(0, r.begin) + shorter + tail, r.begin,
                         "shortened " + std::to_string(r.begin));
    }
}

// Marker values are never interpreted: only leading and trailing must agree.  The first
// marker of a big-endian file is the one that tells its byte order, so it stays.
TEST_P(Damaged, OtherMarkerValuesChangeNothing)
{
    const size_t w = static_cast<size_t>(W);
    const unsigned long long values[] = {0,           1,           0x80000,   0x9000000,
                                         0x7fffffffu, 0xffffffffu, 0x900000000000000ull};
    for (const Record& r : recs) {
        if (order == BE && r.begin == 0)
            continue;
        for (unsigned long long value : values) {
            std::string damaged = bytes;
            records::put_marker(damaged, r.begin, W, value, order);
            records::put_marker(damaged, r.end - w, W, value, order);
            SCOPED_TRACE("marker " + std::to_string(value) + " at " + std::to_string(r.begin));
            for (Source source : kSources) {
                SCOPED_TRACE(source_name(source));
                expect_same_run(convert(damaged, source), whole);
            }
        }
    }
    // Markers that differ by one byte end the run at that record.
    for (const Record& r : recs) {
        std::string damaged = bytes;
        damaged[r.end - 1] = static_cast<char>(damaged[r.end - 1] ^ 1);
        SCOPED_TRACE("trailing marker of the record at " + std::to_string(r.begin));
        Outcome o = convert(damaged);
        EXPECT_EQ(o.status, PARTIAL_BAD_MARKER);
        EXPECT_EQ(message(o.status, "in.dat"), "Error: read in.dat failed.");
        EXPECT_EQ(o.table, table_before(r.end - 1));
        EXPECT_EQ(o.record_offset, static_cast<long long>(r.begin));
    }
}

enum class Msg { None, ReadFailed, EndFound };

struct Extreme {
    const char* what;
    int nlow, nhgh, mmax, invdep, nPoints;
    PartialStatus status;
    Msg msg;
    std::string table;
};

TEST(DamagedExtremes, EndWithTheirMessageAndWhatWasRead)
{
    const int kBig = 1 << 30;
    const std::string point0 = "0\t1\t2\t3\n", point1 = "1\t1\t2\t3\n";
    const std::vector<Extreme> cases = {
        {"4 GiB array in a small file", 1, 1, kBig, 1, 1, PARTIAL_CUT_RECORD, Msg::EndFound,
         extreme_header(1, kBig)},
        {"largest mmax, dr/dh", 0, 0, INT_MAX, 0, 0, PARTIAL_CUT_RECORD, Msg::EndFound,
         extreme_header(1, INT_MAX)},
        {"negative mmax", 1, 1, -1, 1, 1, PARTIAL_BAD_LAYERS, Msg::ReadFailed, extreme_header(1, -1)},
        {"lowest mmax", 1, 4, INT_MIN, 0, 0, PARTIAL_BAD_LAYERS, Msg::ReadFailed,
         extreme_header(4, INT_MIN)},
        {"huge mmax, other layout", 1, 3, kBig, 2, 0, PARTIAL_END, Msg::None, extreme_header(3, kBig)},
        {"window wider than an int", INT_MIN, INT_MAX, 0, 1, 0, PARTIAL_BAD_WINDOW, Msg::ReadFailed,
         "station= EXTR\n"},
        {"nhgh - nlow = 2^31 - 1", 0, INT_MAX, 0, 1, 1, PARTIAL_BAD_WINDOW, Msg::ReadFailed,
         "station= EXTR\n"},
        {"window below the range of an int: nlow = INT_MAX, nhgh = INT_MIN", INT_MAX, INT_MIN, 0, 1, 0,
         PARTIAL_BAD_WINDOW, Msg::ReadFailed, "station= EXTR\n"},
        {"2^31 - 1 points, two present", 1, INT_MAX, 0, 0, 2, PARTIAL_CUT_RECORD, Msg::EndFound,
         extreme_header(INT_MAX, 0) + point0 + point1},
        {"lowest npts", 1, INT_MIN, 3, 1, 0, PARTIAL_END, Msg::None, extreme_header(INT_MIN, 3)},
        {"negative window", 5, 0, 3, 1, 0, PARTIAL_END, Msg::None, extreme_header(-4, 3)},
        {"largest invdep", 1, 9, 3, INT_MAX, 0, PARTIAL_END, Msg::None, extreme_header(9, 3)},
        {"lowest invdep", 1, 9, 3, INT_MIN, 0, PARTIAL_END, Msg::None, extreme_header(9, 3)},
        {"invdep -1", 1, 9, 3, -1, 0, PARTIAL_END, Msg::None, extreme_header(9, 3)},
    };
    for (int W : {4, 8}) {
        for (PartialByteOrder order : {LE, BE}) {
            for (const Extreme& c : cases) {
                SCOPED_TRACE(std::string(c.what) + ", " + param_name(W, order));
                const std::string bytes =
                    extreme_block(W, order, c.nlow, c.nhgh, c.mmax, c.invdep, c.nPoints);
                for (Source source : kSources) {
                    SCOPED_TRACE(source_name(source));
                    Outcome r = convert(bytes, source);
                    EXPECT_EQ(std::string(partial_status_text(r.status)), partial_status_text(c.status));
                    const std::string want = c.msg == Msg::None         ? ""
                                             : c.msg == Msg::ReadFailed ? "Error: read in.dat failed."
                                                                        : "Error: end of in.dat is encountered.";
                    EXPECT_EQ(message(r.status, "in.dat"), want);
                    EXPECT_EQ(r.table, c.table);
                }
            }
        }
    }
}

}  // namespace
