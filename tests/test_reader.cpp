// The reader and the table writer in-process, from memory and from streams:
// cut, damaged and extreme input with both marker widths and byte orders,
// indices of every size, the memory guard under an address-space limit, the
// width detection of short inputs, piped input and host locales.  A few runs
// of the real program check what main adds: names, messages, exit statuses.
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <thread>
#include <tuple>

#include "converter/table.h"
#include "records.h"
#include "support.h"

#if defined(__SANITIZE_ADDRESS__)
#define P2T_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define P2T_UNDER_ASAN 1
#endif
#endif

namespace {

using records::Record;
using support::TempDir;

const PartialByteOrder LE = PARTIAL_LITTLE_ENDIAN;
const PartialByteOrder BE = PARTIAL_BIG_ENDIAN;
const char* const kProgram = PARTIAL2TXT_BIN;

// ---- Running the reader and the table writer -------------------------------------

// What the reader and write_table made of an input.
struct Outcome {
    PartialStatus status = PARTIAL_OK;
    std::string table;   // what went to fout
    std::string counts;  // what went to fcount
    long long record_offset = -1;
    int ByteNo = 0;
    PartialByteOrder order = LE;
};

Outcome finish(PartialReader* reader)
{
    char* pTable = nullptr;
    char* pCounts = nullptr;
    size_t nTable = 0, nCounts = 0;
    FILE* fout = open_memstream(&pTable, &nTable);
    FILE* fcount = open_memstream(&pCounts, &nCounts);
    Outcome r;
    r.ByteNo = reader->ByteNo;
    r.order = reader->order;
    r.status = write_table(reader, fout, fcount);
    r.record_offset = reader->record_offset;
    partial_close(reader);
    fclose(fout);
    fclose(fcount);
    r.table.assign(pTable, nTable);
    r.counts.assign(pCounts, nCounts);
    free(pTable);
    free(pCounts);
    return r;
}

// Where the reader takes the bytes from: memory; a regular file, whose size is known; and two
// sources of unknown size that deliver 1 to 64 bytes per read: a stream of C functions and a
// real pipe fed by a thread.
enum class Source { Memory, File, Trickle, Pipe };
const Source kSources[] = {Source::Memory, Source::File, Source::Trickle, Source::Pipe};

const char* source_name(Source s)
{
    switch (s) {
    case Source::Memory: return "memory";
    case Source::File: return "regular file";
    case Source::Trickle: return "trickling stream";
    case Source::Pipe: return "pipe";
    }
    return "?";
}

// Sizes of the pieces a pipe delivers: 1 to max, from a small generator.
struct Pieces {
    uint32_t state;
    size_t max;
    size_t next(size_t left)
    {
        state = state * 1103515245u + 12345u;
        const size_t n = 1 + (state >> 8) % max;
        return n < left ? n : left;
    }
};

struct Trickle {
    const std::string* bytes;
    size_t pos;
    Pieces pieces;
};

ssize_t trickle_read(void* cookie, char* buf, size_t size)
{
    Trickle* t = static_cast<Trickle*>(cookie);
    const size_t left = t->bytes->size() - t->pos;
    size_t n = t->pieces.next(left);
    if (n > size)
        n = size;
    memcpy(buf, t->bytes->data() + t->pos, n);
    t->pos += n;
    return static_cast<ssize_t>(n);
}

int trickle_close(void* cookie)
{
    delete static_cast<Trickle*>(cookie);
    return 0;
}

Outcome convert_trickle(const std::string& bytes, Pieces pieces)
{
    cookie_io_functions_t io = {trickle_read, nullptr, nullptr, trickle_close};
    FILE* fp = fopencookie(new Trickle{&bytes, 0, pieces}, "r", io);
    PartialReader reader;
    partial_open_stream(&reader, fp);
    Outcome r = finish(&reader);
    fclose(fp);
    return r;
}

Outcome convert_pipe(const std::string& bytes, Pieces pieces)
{
    int fds[2];
    if (pipe(fds) != 0)
        throw std::runtime_error("pipe failed");
    std::thread feeder([&bytes, pieces, fd = fds[1]]() mutable {
        size_t pos = 0;
        while (pos < bytes.size()) {
            const ssize_t n = write(fd, bytes.data() + pos, pieces.next(bytes.size() - pos));
            if (n <= 0)
                break;
            pos += static_cast<size_t>(n);
        }
        close(fd);
    });
    FILE* fp = fdopen(fds[0], "rb");
    PartialReader reader;
    partial_open_stream(&reader, fp);
    Outcome r = finish(&reader);
    // The reader may stop early: what it left must still leave the pipe.
    char cbRest[4096];
    while (fread(cbRest, 1, sizeof cbRest, fp) > 0) {
    }
    feeder.join();
    fclose(fp);
    return r;
}

Outcome convert(const std::string& bytes, Source source = Source::Memory, uint32_t seed = 1,
            size_t max_piece = 64)
{
    PartialReader reader;
    switch (source) {
    case Source::Memory: {
        std::unique_ptr<char[]> exact = support::exact_buffer(bytes);
        partial_open_memory(&reader, exact.get(), bytes.size());
        return finish(&reader);
    }
    case Source::File: {
        FILE* fp = tmpfile();
        if (fp == nullptr || fwrite(bytes.data(), 1, bytes.size(), fp) != bytes.size())
            throw std::runtime_error("tmpfile failed");
        rewind(fp);
        partial_open_stream(&reader, fp);
        Outcome r = finish(&reader);
        fclose(fp);
        return r;
    }
    case Source::Trickle: return convert_trickle(bytes, Pieces{seed, max_piece});
    case Source::Pipe: return convert_pipe(bytes, Pieces{seed, max_piece});
    }
    return Outcome();
}

void expect_same_run(const Outcome& got, const Outcome& want)
{
    EXPECT_EQ(partial_status_text(got.status), partial_status_text(want.status));
    EXPECT_EQ(got.table, want.table);
    EXPECT_EQ(got.counts, want.counts);
    EXPECT_EQ(got.record_offset, want.record_offset);
    EXPECT_EQ(got.ByteNo, want.ByteNo);
}

std::string message(PartialStatus status, const std::string& name)
{
    char sz[1024];
    partial_end_message(status, name.c_str(), sz, sizeof sz);
    return sz;
}

// The message of the failure table's row for an end, composed here.
std::string row_message(PartialStatus status, const std::string& name)
{
    if (status == PARTIAL_CUT_RECORD)
        return "Error: end of " + name + " is encountered.";
    if (status == PARTIAL_BAD_MARKER || status == PARTIAL_CUT_TRAILER)
        return "Error: read " + name + " failed.";
    return "";
}

// The width and byte order that the documented rule gives for an input's first bytes: 00 00 00
// 08 is big-endian of width 4, seven zeros and 08 big-endian of width 8; otherwise bytes 0..7
// and 16..23 compared as strncmp compares them (missing bytes are zeros) give 8 when equal.
std::pair<int, PartialByteOrder> documented_detection(const std::string& head)
{
    unsigned char h[24] = {0};
    memcpy(h, head.data(), head.size() < 24 ? head.size() : 24);
    if (h[0] == 0 && h[1] == 0 && h[2] == 0 && h[3] == 8)
        return {4, BE};
    if (h[0] == 0 && h[1] == 0 && h[2] == 0 && h[3] == 0 && h[4] == 0 && h[5] == 0 && h[6] == 0 &&
        h[7] == 8)
        return {8, BE};
    for (int i = 0; i < 8; ++i) {
        if (h[i] != h[16 + i])
            return {4, LE};
        if (h[i] == 0)
            break;
    }
    return {8, LE};
}

std::string fixture(int W, PartialByteOrder order, const std::string& description, const TempDir& dir)
{
    const std::string name = std::string(order == BE ? "be" : "le") + std::to_string(W) + ".bin";
    return support::write_fixture(W, description, dir / name, order == BE);
}

std::string param_name(int W, PartialByteOrder order)
{
    return std::string(order == BE ? "BigEndian" : "LittleEndian") + std::to_string(W);
}

// Two blocks: dr/db with 3 points over 2 layers, dr/dh with 2 points over 1 layer.
const char* const kTwoBlocks =
    "'BOSA' 3\n2026 120 3 14 4 30 0.061\n1 3 2 4 1 2.5 1 2 3 95.5 0.5 0.1 5 0\n"
    "0.1 -0.2 1 0.98 0.02\n0.3 1e-7 -1 -0.9 -0.1\n4 5 6 7 8\n"
    "'KIM AB' 2\n2026 121 3 14 4 30 0.07\n0 1 1 2 0 2.5 1 2 3 95.5 0.5 0.1 5 0\n"
    "3.5e12 0.5 0.25 0.25\n-1 -2 -3 -4\n";

// Those, then a block of another layout (no point records) and one of no layers.
const std::string kFourBlocks = std::string(kTwoBlocks) +
    "'OTHERLAY' 0\n2026 122 3 14 4 30 0.08\n1 4 3 6 2 1.5 1 2 3 95.5 0.5 0.1 5 0\n"
    "'NOLAYERS' 1\n2026 123 3 14 4 30 0.09\n1 1 0 0 1 1.25 1 2 3 95.5 0.5 0.1 5 0\n"
    "1.5 2.5 -1\n";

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
                    EXPECT_EQ(partial_status_text(r.status), partial_status_text(e.status));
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

// A hand-built file: one block with the given LINE2 fields and nPoints point records of
// max(mmax, 0) zero derivatives (none when mmax is 64 or more) and amplitudes 1, 2, 3.
std::string extreme_block(int W, PartialByteOrder order, int nlow, int nhgh, int mmax, int invdep,
                          int nPoints)
{
    std::string s = records::record(W, "EXTR    ", order);
    s += records::record(W, records::words({2026, 1, 0, 0, 1, 1, 0}, order), order);
    const float gauss = 2.5f;
    int gaussBits;
    memcpy(&gaussBits, &gauss, 4);
    s += records::record(
        W, records::words({nlow, nhgh, mmax, 0, invdep, gaussBits, 0, 0, 0, 0, 0, 0, 0, 0}, order),
        order);
    const size_t nLayers = static_cast<size_t>(mmax > 0 && mmax < 64 ? mmax : 0);
    std::vector<float> point(nLayers + 3, 0.0f);
    point[nLayers] = 1.0f;
    point[nLayers + 1] = 2.0f;
    point[nLayers + 2] = 3.0f;
    for (int i = 0; i < nPoints; ++i)
        s += records::record(W, records::floats(point, order), order);
    return s;
}

std::string extreme_header(long long npts, int mmax)
{
    return "station= EXTR\nnpts= " + std::to_string(npts) + "\nlayers= " + std::to_string(mmax) +
           "\ngaussalp= 2.500000\nrayp= 0.000000\n";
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
                    EXPECT_EQ(partial_status_text(r.status), partial_status_text(c.status));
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

// ---- The reader's calls one by one ----------------------------------------------------

void expect_values(const float* got, const std::vector<float>& want)
{
    for (size_t i = 0; i < want.size(); ++i)
        EXPECT_EQ(got[i], want[i]) << "value " << i;
}

TEST(ReaderCalls, FieldsInHostOrderAndPointsOneByOneOrInBatches)
{
    TempDir dir;
    const std::vector<std::vector<float>> points = {
        {0.1f, -0.2f, 1.0f, 0.98f, 0.02f}, {0.3f, 1e-7f, -1.0f, -0.9f, -0.1f}, {4, 5, 6, 7, 8}};
    for (int W : {4, 8}) {
        for (PartialByteOrder order : {LE, BE}) {
            SCOPED_TRACE(param_name(W, order));
            const std::string bytes = fixture(W, order, kFourBlocks, dir);
            PartialReader one, batch;
            partial_open_memory(&one, bytes.data(), bytes.size());
            partial_open_memory(&batch, bytes.data(), bytes.size());
            ASSERT_EQ(partial_read_station(&one), PARTIAL_OK);
            ASSERT_EQ(partial_read_settings(&one), PARTIAL_OK);
            char szName[9];
            EXPECT_EQ(partial_station_name(&one.block, szName), 4u);
            EXPECT_STREQ(szName, "BOSA");
            const LINE1& l1 = one.block.line1;
            EXPECT_EQ(std::vector<int>({l1.nzyear, l1.nzjday, l1.nzhour, l1.nzmin, l1.nzmon, l1.nzday}),
                      std::vector<int>({2026, 120, 3, 14, 4, 30}));
            EXPECT_EQ(l1.rayp, 0.061f);
            const LINE2& l2 = one.block.line2;
            EXPECT_EQ(std::vector<int>({l2.nlow, l2.nhgh, l2.mmax, l2.mmax2, l2.invdep}),
                      std::vector<int>({1, 3, 2, 4, 1}));
            EXPECT_EQ(std::vector<float>({l2.gaussalp, l2.sum2o, l2.sum2p, l2.sum2r, l2.fitv, l2.invwgt,
                                          l2.dt, l2.btime, l2.otime}),
                      std::vector<float>({2.5f, 1, 2, 3, 95.5f, 0.5f, 0.1f, 5, 0}));
            EXPECT_EQ(one.block.npts, 3);
            EXPECT_EQ(one.block.index_base, 1);
            EXPECT_EQ(one.block.nPoints, 3);
            // LINE2 follows the station record (2W + 8 bytes) and LINE1 (2W + 28 bytes).
            EXPECT_EQ(one.record_offset, 4LL * W + 36);
            for (const auto& p : points) {
                ASSERT_EQ(partial_read_point(&one), PARTIAL_OK);
                ASSERT_EQ(one.nValues, 5u);
                expect_values(one.values, p);
            }
            // Past the block's last point the reader stays usable.
            EXPECT_EQ(partial_read_point(&one), PARTIAL_NO_POINT);
            EXPECT_EQ(one.status, PARTIAL_OK);

            ASSERT_EQ(partial_read_station(&batch), PARTIAL_OK);
            ASSERT_EQ(partial_read_settings(&batch), PARTIAL_OK);
            float dst[16];
            size_t nRead = 99;
            ASSERT_EQ(partial_read_points(&batch, dst, 2, &nRead), PARTIAL_OK);
            ASSERT_EQ(nRead, 2u);
            expect_values(dst, points[0]);
            expect_values(dst + 5, points[1]);
            ASSERT_EQ(partial_read_points(&batch, dst, 2, &nRead), PARTIAL_OK);
            ASSERT_EQ(nRead, 1u);
            expect_values(dst, points[2]);
            EXPECT_EQ(partial_read_points(&batch, dst, 2, &nRead), PARTIAL_NO_POINT);
            EXPECT_EQ(nRead, 0u);

            // The dr/dh block, its points left unread: the next station call skips them.
            ASSERT_EQ(partial_read_station(&one), PARTIAL_OK);
            ASSERT_EQ(partial_read_settings(&one), PARTIAL_OK);
            EXPECT_EQ(one.block.index_base, 0);
            EXPECT_EQ(one.block.nPoints, 2);
            ASSERT_EQ(partial_read_station(&one), PARTIAL_OK);
            partial_station_name(&one.block, szName);
            EXPECT_STREQ(szName, "OTHERLAY");
            ASSERT_EQ(partial_read_settings(&one), PARTIAL_OK);
            EXPECT_EQ(one.block.npts, 4);
            EXPECT_EQ(one.block.index_base, -1);
            EXPECT_EQ(one.block.nPoints, 0);
            EXPECT_EQ(partial_read_point(&one), PARTIAL_NO_POINT);
            ASSERT_EQ(partial_read_station(&one), PARTIAL_OK);
            ASSERT_EQ(partial_read_settings(&one), PARTIAL_OK);
            ASSERT_EQ(partial_read_point(&one), PARTIAL_OK);
            ASSERT_EQ(one.nValues, 3u);
            expect_values(one.values, {1.5f, 2.5f, -1.0f});
            EXPECT_EQ(partial_read_station(&one), PARTIAL_END);
            EXPECT_EQ(one.record_offset, static_cast<long long>(bytes.size()));
            // An end stays: every later call gives it again.
            EXPECT_EQ(partial_read_settings(&one), PARTIAL_END);
            EXPECT_EQ(partial_read_point(&one), PARTIAL_END);
            EXPECT_EQ(partial_read_station(&one), PARTIAL_END);
            partial_close(&one);
            partial_close(&one);
            partial_close(&batch);
        }
    }
    // No buffer at all is an empty input.
    PartialReader empty;
    partial_open_memory(&empty, nullptr, 0);
    EXPECT_EQ(partial_read_station(&empty), PARTIAL_END);
    partial_close(&empty);
}

// ---- Messages -------------------------------------------------------------------

TEST(ReaderMessages, EachEndHasTheMessageOfItsRowAndItsExitStatus)
{
    const struct {
        PartialStatus status;
        const char* text;
        bool bSound;
    } cases[] = {
        {PARTIAL_OK, "", true},
        {PARTIAL_END, "", true},
        {PARTIAL_CUT_STATION, "", false},
        {PARTIAL_CUT_RECORD, "Error: end of dir/in.bin is encountered.", false},
        {PARTIAL_BAD_MARKER, "Error: read dir/in.bin failed.", false},
        {PARTIAL_BAD_WINDOW, "Error: read dir/in.bin failed.", false},
        {PARTIAL_BAD_LAYERS, "Error: read dir/in.bin failed.", false},
        {PARTIAL_NO_MEMORY, "Error: read dir/in.bin failed.", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(partial_status_text(c.status));
        EXPECT_EQ(message(c.status, "dir/in.bin"), c.text);
        support::Capture err(2);
        EXPECT_EQ(check_read(c.status, "dir/in.bin"), c.bSound);
        EXPECT_EQ(err.finish(), c.text);
    }
    // A message longer than its buffer is cut, never written beyond it.
    char sz[16];
    memset(sz, 'x', sizeof sz);
    EXPECT_EQ(partial_end_message(PARTIAL_BAD_MARKER, "a/very/long/name", sz, 12), 11);
    EXPECT_STREQ(sz, "Error: read");
    EXPECT_EQ(sz[12], 'x');
}

// ---- Indices of 100 and more -------------------------------------------------------

// The writer's made-up blocks, dr/db and dr/dh in turn, converted and compared line for line
// with the record model's snprintf-composed table.
void expect_model_table(int W, PartialByteOrder order, int nblocks, int npts, int nlayers)
{
    TempDir dir;
    const std::string bytes =
        support::generate_fixture(W, nblocks, npts, nlayers, dir / "gen.bin", order == BE);
    const std::vector<Record> recs = records::parse(bytes, W, order);
    ASSERT_EQ(recs.back().end, bytes.size());
    ASSERT_EQ(recs.size(), static_cast<size_t>(nblocks) * (3 + static_cast<size_t>(npts)));
    Outcome r = convert(bytes);
    EXPECT_EQ(r.status, PARTIAL_END);
    EXPECT_EQ(r.counts, records::count_lines(static_cast<size_t>(nblocks)));
    support::expect_same_text(records::table(recs), r.table, "table");
}

TEST(ReaderIndices, HundredsOfPointsAndLayersInBothLayouts)
{
    expect_model_table(4, LE, 2, 120, 110);
    expect_model_table(8, BE, 2, 101, 105);
}

TEST(ReaderIndices, IndicesAboveNineThousandNineHundredNinetyNine)
{
    expect_model_table(4, LE, 1, 10001, 1);   // points 1 to 10001
    expect_model_table(8, LE, 2, 2, 10050);   // layers 1 to 10050, then 0 to 10049
}

// ---- The memory guard under an address-space limit ------------------------------------

const rlim_t kAddressLimit = rlim_t(256) << 20;

// Limits the calling process to kAddressLimit of address space, and makes sure that the
// limit bites: half a GiB cannot be mapped any more.
bool limit_address_space()
{
    struct rlimit rl = {kAddressLimit, kAddressLimit};
    if (setrlimit(RLIMIT_AS, &rl) != 0)
        return false;
    void* p = mmap(nullptr, size_t(512) << 20, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED)
        return true;
    munmap(p, size_t(512) << 20);
    return false;
}

const int kNoLimit = 100;

struct GuardCase {
    std::string bytes;
    Source source;
    size_t max_piece;
};

// In a forked child: the table on the standard output, write_table's result as the status.
int convert_under_limit(void* arg)
{
    const GuardCase* c = static_cast<const GuardCase*>(arg);
    if (!limit_address_space())
        return kNoLimit;
    Outcome r = convert(c->bytes, c->source, 3, c->max_piece);
    fwrite(r.table.data(), 1, r.table.size(), stdout);
    return r.status;
}

#ifdef P2T_UNDER_ASAN
const bool kUnderAsan = true;
#else
const bool kUnderAsan = false;
#endif
const char* const kAsanReason =
    "AddressSanitizer reserves terabytes of address space: no address-space limit can be set";

TEST(ReaderMemoryGuard, ImpossibleLayerCountsClaimOnlyTheMemoryTheInputHolds)
{
    if (kUnderAsan)
        GTEST_SKIP() << kAsanReason;
    const int kBig = 1 << 30;
    // A header of 2^30 layers followed by 8 MiB of data: on a pipe the buffer grows with
    // them, far beyond its first step, and never to the 4 GiB the header claims.
    const std::string followed = extreme_block(4, LE, 1, 1, kBig, 1, 0) +
                                 records::marker(4, 4ull * (kBig + 3), LE) +
                                 std::string(size_t(8) << 20, '\x11');
    const struct {
        const char* what;
        std::string bytes;
        std::string table;
    } cases[] = {
        {"2^30 layers, dr/db, a tiny file", extreme_block(4, LE, 1, 1, kBig, 1, 1),
         extreme_header(1, kBig)},
        {"INT_MAX layers, dr/dh, a tiny file", extreme_block(8, LE, 0, 0, INT_MAX, 0, 0),
         extreme_header(1, INT_MAX)},
        {"2^30 layers, big-endian", extreme_block(8, BE, 1, 2, kBig, 1, 2), extreme_header(2, kBig)},
        {"2^30 layers and 8 MiB of data", followed, extreme_header(1, kBig)},
    };
    for (const auto& c : cases) {
        for (Source source : kSources) {
            SCOPED_TRACE(std::string(c.what) + ", " + source_name(source));
            GuardCase guard{c.bytes, source, c.bytes.size() > 4096 ? size_t(65536) : size_t(64)};
            support::RunResult r = support::run_in_child(convert_under_limit, &guard);
            ASSERT_NE(r.status, kNoLimit) << "the address-space limit could not be set";
            EXPECT_EQ(r.status, PARTIAL_CUT_RECORD)
                << partial_status_text(static_cast<PartialStatus>(r.status));
            EXPECT_EQ(r.out, c.table);
        }
    }
}

// The real program under the same limit, limited before exec, on `cat FILE |`.
struct PipedProgram {
    std::string path;
};

int run_piped_under_limit(void* arg)
{
    const PipedProgram* p = static_cast<const PipedProgram*>(arg);
    if (!limit_address_space())
        return kNoLimit;
    const std::string cmd =
        "cat '" + p->path + "' | exec '" + kProgram + "' -partial=/dev/stdin -out=- -s";
    execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
    return 127;
}

TEST(ReaderMemoryGuard, PipedHeaderOfTwoToTheThirtyLayersEndsWithEndOfUnderTheLimit)
{
    if (kUnderAsan)
        GTEST_SKIP() << kAsanReason;
    TempDir dir;
    const int kBig = 1 << 30;
    PipedProgram p{dir / "huge.bin"};
    support::write_file(p.path, extreme_block(4, LE, 1, 1, kBig, 1, 1));
    support::RunResult r = support::run_in_child(run_piped_under_limit, &p);
    ASSERT_NE(r.status, kNoLimit) << "the address-space limit could not be set";
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: end of /dev/stdin is encountered.");
    EXPECT_EQ(r.out, extreme_header(1, kBig));
}

// ---- Width detection and byte order ----------------------------------------------------

// Opens head from memory or, as a stream, from fmemopen (/dev/null when empty).
std::pair<int, PartialByteOrder> detected_on(PartialReader* reader, const std::string& head,
                                             bool bStream)
{
    FILE* fp = nullptr;
    if (!bStream)
        partial_open_memory(reader, head.data(), head.size());
    else {
        fp = head.empty() ? fopen("/dev/null", "rb")
                          : fmemopen(const_cast<char*>(head.data()), head.size(), "rb");
        if (fp == nullptr)
            throw std::runtime_error("fmemopen failed");
        partial_open_stream(reader, fp);
    }
    const std::pair<int, PartialByteOrder> got(reader->ByteNo, reader->order);
    partial_close(reader);
    if (fp != nullptr)
        fclose(fp);
    return got;
}

TEST(ReaderWidthDetection, WidthDetectionOfShortInputsCountsMissingBytesAsZeros)
{
    TempDir dir;
    std::vector<std::string> files;
    for (int W : {4, 8})
        for (PartialByteOrder order : {LE, BE})
            files.push_back(fixture(W, order, kTwoBlocks, dir));
    // One reader, opened again and again: what it held before, 0x08 bytes or the head of a
    // long input, must not take part in the detection of a short one.
    PartialReader reader;
    auto make_stale = [&](size_t k) {
        if (k == files.size()) {
            memset(&reader, 0x08, sizeof reader);
            return;
        }
        partial_open_memory(&reader, files[k].data(), files[k].size());
        partial_close(&reader);
    };
    for (const std::string& file : files) {
        const auto kind = documented_detection(file);
        for (size_t n = 0; n < 24; ++n) {
            SCOPED_TRACE("the first " + std::to_string(n) + " bytes of a " +
                         param_name(kind.first, kind.second) + " file");
            const std::string head = file.substr(0, n);
            const auto want = documented_detection(head);
            for (size_t k = 0; k <= files.size(); ++k) {
                for (bool bStream : {false, true}) {
                    make_stale(k);
                    EXPECT_EQ(detected_on(&reader, head, bStream), want)
                        << (bStream ? "stream" : "memory") << ", stale head " << k;
                }
            }
        }
    }
}

TEST(ReaderByteOrder, FirstBytesTellTheByteOrderAndLittleEndianHeadsKeepTheirPath)
{
    TempDir dir;
    for (int W : {4, 8}) {
        for (PartialByteOrder order : {LE, BE}) {
            SCOPED_TRACE(param_name(W, order));
            const std::string head = fixture(W, order, kTwoBlocks, dir).substr(0, 24);
            int ByteNo = 0;
            PartialByteOrder detected = order == LE ? BE : LE;
            partial_detect(reinterpret_cast<const unsigned char*>(head.data()), &ByteNo, &detected);
            EXPECT_EQ(ByteNo, W);
            EXPECT_EQ(detected, order);
        }
    }
    // Heads close to the big-endian ones stay little-endian, their width the strncmp rule's.
    const std::pair<std::string, int> heads[] = {
        {std::string("\0\0\0\x09", 4), 8},
        {std::string("\0\0\x08\0", 4), 8},
        {std::string("\x08\0\0\0", 4), 4},
        {std::string("\0\0\0\0\0\0\0\x09", 8), 8},
        {std::string("\0\0\0\0\x08\0\0\0", 8), 8},
        {std::string("\0\0\0\0\0\0\x08\0", 8), 8},
        {std::string("\x08\0\0\0\0\0\0\0BOSA    \x08\0\0\0\0\0\0\0", 24), 8},
        {std::string("\x08\0\0\0BOSA    \x08\0\0\0\x1c\0\0\0\xea\x07\0\0", 24), 4},
        {std::string("\0\0\0\0BOSA    \0\0\0\0\x1c\0\0\0\xea\x07\0\0", 24), 4},
        {std::string("\x01\x02\x03\x04\x05\x06\x07\x08........\x01\x02\x03\x04\x05\x06\x07\x08", 24), 8},
        {std::string("\x01\x02\x03\x04\x05\x06\x07\x08........\x01\x02\x03\x04\x05\x06\x07\x09", 24), 4},
    };
    for (const auto& h : heads) {
        unsigned char cb[24] = {0};
        memcpy(cb, h.first.data(), h.first.size());
        int ByteNo = 0;
        PartialByteOrder detected = BE;
        partial_detect(cb, &ByteNo, &detected);
        EXPECT_EQ(detected, LE) << h.first.size();
        EXPECT_EQ(ByteNo, h.second) << h.first.size();
        EXPECT_EQ(documented_detection(h.first), std::make_pair(h.second, LE));
    }
}

// The real program on a big-endian file and on the same data in little-endian order, each
// under the name in.bin: table, standard output and error, exit status alike.
TEST(ReaderByteOrder, BigEndianFilesRunByteForByteLikeLittleEndianOnes)
{
    for (int W : {4, 8}) {
        SCOPED_TRACE("width " + std::to_string(W));
        TempDir little, big;
        support::write_fixture(W, kFourBlocks, little / "in.bin", false);
        support::write_fixture(W, kFourBlocks, big / "in.bin", true);
        const std::vector<std::string> argv = {kProgram, "-partial=in.bin", "-out=out.dat"};
        support::RunResult le = support::run(argv, little.path());
        support::RunResult be = support::run(argv, big.path());
        EXPECT_EQ(le.status, 0);
        EXPECT_EQ(le.err, "ByteNo = " + std::to_string(W) + ".\n");
        EXPECT_EQ(be.status, le.status);
        EXPECT_EQ(be.out, le.out);
        EXPECT_EQ(be.err, le.err);
        EXPECT_EQ(support::read_file(big / "out.dat"), support::read_file(little / "out.dat"));
        EXPECT_EQ(support::read_file(little / "out.dat"),
                  records::table(records::parse(support::read_file(little / "in.bin"), W, LE)));
    }
}

// ---- Piped input, end to end ------------------------------------------------------------

std::string replaced(std::string s, const std::string& from, const std::string& to)
{
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
    return s;
}

// `cat FILE | partial2txt -partial=/dev/stdin` must be the run on FILE, with /dev/stdin for
// its name: whole, and cut once in each row of the failure table.
TEST(ReaderPipes, PipedInputGivesTheFileRunWholeAndCut)
{
    TempDir dir;
    for (int W : {4, 8}) {
        for (PartialByteOrder order : {LE, BE}) {
            const std::string bytes = fixture(W, order, kTwoBlocks, dir);
            const std::vector<Record> recs = records::parse(bytes, W, order);
            ASSERT_EQ(recs.size(), 11u);
            const size_t w = static_cast<size_t>(W);
            const Record& station2 = recs[6];
            const Record& point2 = recs[4];
            const std::pair<const char*, size_t> cuts[] = {
                {"whole", bytes.size()},
                {"at a block boundary", station2.begin},
                {"inside a station name", station2.begin + w + 3},
                {"in a station's trailing marker", station2.begin + w + 8 + 1},
                {"inside a LINE2 payload", recs[8].begin + w + 20},
                {"inside a point's leading marker", point2.begin + 1},
                {"in a point's trailing marker", point2.payload_end + 2},
            };
            for (const auto& cut : cuts) {
                SCOPED_TRACE(param_name(W, order) + ", cut " + cut.first);
                const std::string path = dir / "cut.bin";
                support::write_file(path, bytes.substr(0, cut.second));
                const records::End e = records::end_of_cut(recs, cut.second, W);
                for (bool bSilent : {false, true}) {
                    std::vector<std::string> argv = {kProgram, "-partial=" + path, "-out=-"};
                    if (bSilent)
                        argv.push_back("-s");
                    support::RunResult file = support::run(argv);
                    argv[1] = "-partial=/dev/stdin";
                    support::RunResult piped = support::run_piped(argv, bytes.substr(0, cut.second));
                    EXPECT_EQ(file.status, e.status == PARTIAL_END ? 0 : 1);
                    EXPECT_EQ(file.err, (bSilent ? "" : "ByteNo = " + std::to_string(W) + ".\n") +
                                            row_message(e.status, path));
                    if (bSilent) {
                        EXPECT_EQ(file.out, e.table);
                    }
                    EXPECT_EQ(piped.status, file.status);
                    EXPECT_EQ(piped.out, replaced(file.out, path, "/dev/stdin"));
                    EXPECT_EQ(piped.err, replaced(file.err, path, "/dev/stdin"));
                }
            }
        }
    }
}

// ---- Host locales ------------------------------------------------------------------------

// Locales that this machine may lack, compiled at test time from the sources of Debian's
// "locales" package.  Empty with *pSkip set when localedef or the sources are missing.
std::string build_locale(const TempDir& dir, const char* charmap, std::string* pSkip)
{
    const std::string name = std::string("de_DE.") + charmap;
    if (system("command -v localedef >/dev/null 2>&1") != 0) {
        *pSkip = "localedef is not installed";
        return "";
    }
    if (!support::exists("/usr/share/i18n/locales/de_DE") ||
        (!support::exists(std::string("/usr/share/i18n/charmaps/") + charmap + ".gz") &&
         !support::exists(std::string("/usr/share/i18n/charmaps/") + charmap))) {
        *pSkip = "the locale sources are missing (Debian package locales)";
        return "";
    }
    const std::string cmd = std::string("localedef -c -i de_DE -f ") + charmap + " '" + (dir / name) +
                            "' >'" + (dir / "localedef.log") + "' 2>&1";
    const int rc = system(cmd.c_str());
    EXPECT_TRUE(support::exists(dir / name + "/LC_NUMERIC"))
        << "localedef failed (" << rc << "): " << support::read_file(dir / "localedef.log");
    return name;
}

struct LocaleCase {
    std::string locpath;
    std::string name;
    std::string bytes;
    std::string file;  // a text file for LookUpBlock
};

const int kNoLocale = 90, kNoComma = 91;

bool set_locale(const LocaleCase* c, int category)
{
    setenv("LOCPATH", c->locpath.c_str(), 1);
    return setlocale(category, c->name.c_str()) != nullptr;
}

int table_in_locale(void* arg)
{
    const LocaleCase* c = static_cast<const LocaleCase*>(arg);
    if (!set_locale(c, LC_NUMERIC))
        return kNoLocale;
    char sz[16];
    snprintf(sz, sizeof sz, "%.1f", 2.5);
    if (strcmp(localeconv()->decimal_point, ",") != 0 || strcmp(sz, "2,5") != 0)
        return kNoComma;
    Outcome r = convert(c->bytes);
    fwrite(r.table.data(), 1, r.table.size(), stdout);
    return r.status;
}

TEST(ReaderLocale, DecimalCommaLocaleOfTheHostLeavesTheTableAlone)
{
    TempDir dir;
    const std::string bytes = fixture(4, LE, kFourBlocks, dir);
    const Outcome c_locale = convert(bytes);
    ASSERT_NE(c_locale.table.find("gaussalp= 2.500000\nrayp= 0.061000\n"), std::string::npos);
    for (const char* charmap : {"UTF-8", "ISO-8859-1"}) {
        SCOPED_TRACE(charmap);
        std::string skip;
        const std::string name = build_locale(dir, charmap, &skip);
        if (!skip.empty())
            GTEST_SKIP() << skip;
        LocaleCase c{dir.path(), name, bytes, ""};
        support::RunResult r = support::run_in_child(table_in_locale, &c);
        ASSERT_NE(r.status, kNoLocale) << "setlocale(LC_NUMERIC, " << name << ") failed";
        ASSERT_NE(r.status, kNoComma) << name << " has no decimal comma";
        EXPECT_EQ(r.status, PARTIAL_END);
        EXPECT_EQ(r.out, c_locale.table);
    }
}

const int kNoUpperMapping = 92;

// Every byte other than 'A'..'Z' must come out of str2lwr as it went in, and LookUpBlock must
// match names only as 'A'..'Z' lower-case; a report of each departure on the standard output.
int lower_casing_in_locale(void* arg)
{
    const LocaleCase* c = static_cast<const LocaleCase*>(arg);
    if (!set_locale(c, LC_ALL))
        return kNoLocale;
    // Through a volatile, so that the compiler cannot answer from the C locale.
    volatile int cUpper = 0xC4;
    if (tolower(cUpper) != 0xE4)
        return kNoUpperMapping;
    int nBad = 0;
    char cbAll[256];
    for (int i = 1; i < 256; ++i)
        cbAll[i - 1] = static_cast<char>(i);
    cbAll[255] = '\0';
    std::string strAll(cbAll);
    str2lwr(cbAll, 255);
    str2lwr(strAll);
    for (int i = 1; i < 256; ++i) {
        const char want = static_cast<char>(i >= 'A' && i <= 'Z' ? i - 'A' + 'a' : i);
        if (cbAll[i - 1] != want || strAll[static_cast<size_t>(i - 1)] != want) {
            printf("str2lwr maps byte %#x\n", i);
            ++nBad;
        }
    }
    // The file: "\xE4BC first", "next1", "\xC4bc second", "next2".  "\xC4BC" is the third line
    // when only 'A'..'Z' are lower-cased, the first when 0xC4 becomes 0xE4 as well.
    FILE* fp = fopen(c->file.c_str(), "r");
    char szLine[64] = "";
    if (LookUpBlock(fp, "\xC4" "BC") != 1 || fgets(szLine, sizeof szLine, fp) == nullptr ||
        strcmp(szLine, "next2\n") != 0) {
        printf("LookUpBlock(FILE*) stopped before \"%s\"\n", szLine);
        ++nBad;
    }
    fclose(fp);
    std::ifstream fin(c->file);
    std::string strLine;
    if (LookUpBlock(fin, "\xC4" "BC") != 1 || !std::getline(fin, strLine) || strLine != "next2") {
        printf("LookUpBlock(ifstream) stopped before \"%s\"\n", strLine.c_str());
        ++nBad;
    }
    std::ifstream fin2(c->file);
    if (LookUpBlock(fin2, "\xE4" "bc second") != 0) {
        printf("LookUpBlock(ifstream) matched \"\\xC4bc second\" to \"\\xE4bc second\"\n");
        ++nBad;
    }
    return nBad == 0 ? 0 : 1;
}

TEST(ReaderLocale, LowerCasingMapsOnlyAToZWhateverTheHostLocale)
{
    TempDir dir;
    std::string skip;
    const std::string name = build_locale(dir, "ISO-8859-1", &skip);
    if (!skip.empty())
        GTEST_SKIP() << skip;
    LocaleCase c{dir.path(), name, "", dir / "blocks.txt"};
    support::write_file(c.file, "\xE4" "BC first\nnext1\n\xC4" "bc second\nnext2\n");
    support::RunResult r = support::run_in_child(lower_casing_in_locale, &c);
    ASSERT_NE(r.status, kNoLocale) << "setlocale(LC_ALL, " << name << ") failed";
    ASSERT_NE(r.status, kNoUpperMapping) << name << " does not lower-case 0xC4 to 0xE4";
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
}

}  // namespace
