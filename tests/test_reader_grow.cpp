// partial_read_block_points: a block's point records, in one call, into memory that the
// caller grows; on every kind of source, with what the memory may claim, where a refusal
// leaves the reader, and damage ending the records as partial_read_points ends them.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "reader/partial_reader.h"
#include "records.h"
#include "support.h"

namespace {

using records::floats;
using records::record;
using records::words;

const int kLayers = 3;
const size_t kFloats = kLayers + 3;

// Record i holds 10 * i + j in its column j, so a record out of place shows.
std::vector<float> point(int i)
{
    std::vector<float> v;
    for (size_t j = 0; j < kFloats; ++j)
        v.push_back(static_cast<float>(10 * i) + static_cast<float>(j));
    return v;
}

// One block (4-byte markers, little-endian) whose window claims nClaimed points, with
// nPresent point records behind its header (all of them with invdep 1; none with invdep 2).
std::string block(int nClaimed, int nPresent, int invdep = 1)
{
    const PartialByteOrder o = PARTIAL_LITTLE_ENDIAN;
    std::string s = record(4, "GROW    ", o);
    s += record(4, words({2026, 1, 0, 0, 1, 1, 0}, o), o);
    s += record(4, words({1, nClaimed, kLayers, 0, invdep, 0, 0, 0, 0, 0, 0, 0, 0, 0}, o), o);
    for (int i = 0; i < nPresent; ++i)
        s += record(4, floats(point(i), o), o);
    return s;
}

const size_t kFirstPoint = 16 + 36 + 64;       // where the first point record begins
const size_t kPointRecord = 8 + 4 * kFloats;   // each point record's bytes

// The caller's memory: a vector grown as asked, refusing the call numbered refuseAt.
struct Grower {
    std::vector<float> floats;
    std::vector<size_t> asked;
    size_t refuseAt = SIZE_MAX;
};

float* grow(void* context, size_t nRecords)
{
    Grower* g = static_cast<Grower*>(context);
    g->asked.push_back(nRecords);
    if (g->asked.size() - 1 == g->refuseAt)
        return nullptr;
    g->floats.resize(nRecords * kFloats);
    return g->floats.data();
}

// A callback source over bytes, in pieces of 1..piece bytes, with or without left().
struct Pieces {
    const std::string* bytes;
    size_t pos = 0;
    size_t piece = 7;
};

ssize_t pieces_read(void* context, void* dst, size_t n)
{
    Pieces* p = static_cast<Pieces*>(context);
    size_t k = 1 + p->pos % p->piece;
    if (k > n)
        k = n;
    if (k > p->bytes->size() - p->pos)
        k = p->bytes->size() - p->pos;
    memcpy(dst, p->bytes->data() + p->pos, k);
    p->pos += k;
    return static_cast<ssize_t>(k);
}

long long pieces_left(void* context)
{
    const Pieces* p = static_cast<const Pieces*>(context);
    return static_cast<long long>(p->bytes->size() - p->pos);
}

enum class Kind { Memory, Stream, CallbackWithLeft, CallbackWithoutLeft, FdFile, FdPipe };

struct SourceCase {
    Kind kind;
    const char* szName;
    bool bKnownSize;  // the reader can tell how much input is left
};

// Names the case in a failure, where gtest would show its bytes.
void PrintTo(const SourceCase& c, std::ostream* os)
{
    *os << c.szName;
}

const SourceCase kSources[] = {
    {Kind::Memory, "memory", true},
    {Kind::Stream, "stream", true},
    {Kind::CallbackWithLeft, "callback with left", true},
    {Kind::CallbackWithoutLeft, "callback without left", false},
    {Kind::FdFile, "descriptor of a file", true},
    {Kind::FdPipe, "descriptor of a pipe", false},
};

// Holds whatever the reader reads from, for the length of one test.
struct Opened {
    support::TempDir dir;
    std::string bytes;
    Pieces pieces{&bytes};
    FILE* fp = nullptr;
    int fd = -1;

    ~Opened()
    {
        if (fp != nullptr)
            fclose(fp);
        if (fd >= 0)
            close(fd);
    }
};

// Opens r on the bytes as the case says; a pipe gets them whole before reading starts (they
// are far below a pipe's capacity).
void open_as(PartialReader* r, const SourceCase& c, Opened* o, const std::string& bytes)
{
    o->bytes = bytes;
    const std::string path = o->dir.path() + "/grow.18";
    switch (c.kind) {
    case Kind::Memory:
        partial_open_memory(r, o->bytes.data(), o->bytes.size());
        return;
    case Kind::Stream:
        support::write_file(path, bytes);
        o->fp = fopen(path.c_str(), "rb");
        ASSERT_NE(o->fp, nullptr);
        partial_open_stream(r, o->fp);
        return;
    case Kind::CallbackWithLeft:
    case Kind::CallbackWithoutLeft: {
        const PartialSource s = {pieces_read,
                                 c.kind == Kind::CallbackWithLeft ? pieces_left : nullptr,
                                 &o->pieces};
        partial_open_source(r, &s);
        return;
    }
    case Kind::FdFile:
        support::write_file(path, bytes);
        o->fd = open(path.c_str(), O_RDONLY);
        ASSERT_GE(o->fd, 0);
        partial_open_fd(r, o->fd);
        return;
    case Kind::FdPipe: {
        int ends[2];
        ASSERT_EQ(pipe(ends), 0);
        ASSERT_LT(bytes.size(), size_t(60000));
        ASSERT_EQ(write(ends[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        close(ends[1]);
        o->fd = ends[0];
        partial_open_fd(r, o->fd);
        return;
    }
    }
}

// Opens r on bytes as the case says and reads the first block: its header, then its point
// records into g's memory; what partial_read_block_points returns.
PartialStatus first_points(PartialReader* r, const SourceCase& c, Opened* o,
                           const std::string& bytes, Grower* g, size_t* pnRead)
{
    open_as(r, c, o, bytes);
    PartialBlockPart part;
    EXPECT_EQ(partial_read_block(r, &part), PARTIAL_OK);
    return partial_read_block_points(r, grow, g, pnRead);
}

class ReaderGrow : public ::testing::TestWithParam<SourceCase> {};

TEST_P(ReaderGrow, ReadsEveryRecordInOneCall)
{
    const SourceCase& c = GetParam();
    const int n = 300;
    PartialReader r;
    Opened o;
    Grower g;
    size_t nRead = 0;
    ASSERT_EQ(first_points(&r, c, &o, block(n, n) + block(2, 2), &g, &nRead), PARTIAL_OK);
    ASSERT_EQ(nRead, size_t(n));
    for (int i = 0; i < n; ++i)
        for (size_t j = 0; j < kFloats; ++j)
            ASSERT_EQ(g.floats[i * kFloats + j], point(i)[j]) << "record " << i << " column " << j;
    if (c.bKnownSize) {
        EXPECT_EQ(g.asked, std::vector<size_t>{size_t(n)}) << "all at once where the input holds them";
    } else {
        // as they arrive: one record first, then never beyond twice what is held
        ASSERT_FALSE(g.asked.empty());
        EXPECT_EQ(g.asked.front(), size_t(1));
        for (size_t k = 1; k < g.asked.size(); ++k)
            EXPECT_LE(g.asked[k], 2 * g.asked[k - 1]) << "request " << k;
        EXPECT_EQ(g.asked.back(), size_t(n));
    }
    // the next block follows, and then the end
    PartialBlockPart part;
    ASSERT_EQ(partial_read_block(&r, &part), PARTIAL_OK);
    Grower g2;
    ASSERT_EQ(partial_read_block_points(&r, grow, &g2, &nRead), PARTIAL_OK);
    EXPECT_EQ(nRead, size_t(2));
    EXPECT_EQ(g2.floats[kFloats], point(1)[0]);
    EXPECT_EQ(partial_read_block(&r, &part), PARTIAL_END);
}

TEST_P(ReaderGrow, ClaimsNoMoreThanArrived)
{
    // a million records claimed, two there
    PartialReader r;
    Opened o;
    Grower g;
    size_t nRead = 0;
    EXPECT_EQ(first_points(&r, GetParam(), &o, block(1000000, 2), &g, &nRead),
              PARTIAL_CUT_RECORD);
    EXPECT_EQ(nRead, size_t(2));
    EXPECT_EQ(r.record_offset, static_cast<long long>(kFirstPoint + 2 * kPointRecord));
    for (size_t asked : g.asked)
        EXPECT_LE(asked, size_t(4));
    EXPECT_EQ(g.floats[kFloats + 2], point(1)[2]);
}

TEST_P(ReaderGrow, DamageEndsTheRecordsAsPartialReadPointsDoes)
{
    std::string bytes = block(40, 40);
    const size_t fifth = kFirstPoint + 5 * kPointRecord;
    bytes[fifth + kPointRecord - 1] ^= 0x01;  // its trailing marker differs
    PartialReader r;
    Opened o;
    Grower g;
    size_t nRead = 0;
    EXPECT_EQ(first_points(&r, GetParam(), &o, bytes, &g, &nRead), PARTIAL_BAD_MARKER);
    EXPECT_EQ(nRead, size_t(5));
    EXPECT_EQ(r.record_offset, static_cast<long long>(fifth));
    EXPECT_EQ(g.floats[4 * kFloats], point(4)[0]);
}

TEST_P(ReaderGrow, ABlockWithoutRecordsAsksForNothing)
{
    PartialReader r;
    Opened o;
    Grower g;
    size_t nRead = 7;
    EXPECT_EQ(first_points(&r, GetParam(), &o, block(200, 0, 2) + block(3, 3), &g, &nRead),
              PARTIAL_OK);
    EXPECT_EQ(nRead, size_t(0));
    EXPECT_TRUE(g.asked.empty());
    PartialBlockPart part;
    ASSERT_EQ(partial_read_block(&r, &part), PARTIAL_OK);
    EXPECT_EQ(r.block.nPoints, 3);
}

// Which call of grow refuses, and where the record that found no room begins.
struct Refusal {
    size_t refuseAt;
    size_t recordsHeld;  // before the record that found no room
};

TEST_P(ReaderGrow, RefusedMemoryEndsTheReaderAtTheRecordWithoutRoom)
{
    const SourceCase& c = GetParam();
    // all at once on a known size; else 1, 2, 4, ...: the third call finds 2 held
    const std::vector<Refusal> cases = c.bKnownSize
        ? std::vector<Refusal>{{0, 0}}
        : std::vector<Refusal>{{0, 0}, {1, 1}, {2, 2}};
    for (const Refusal& refusal : cases) {
        PartialReader r;
        Opened o;
        Grower g;
        g.refuseAt = refusal.refuseAt;
        size_t nRead = 0;
        EXPECT_EQ(first_points(&r, c, &o, block(40, 40) + block(2, 2), &g, &nRead),
                  PARTIAL_NO_MEMORY);
        EXPECT_EQ(nRead, refusal.recordsHeld);
        EXPECT_EQ(r.record_offset,
                  static_cast<long long>(kFirstPoint + refusal.recordsHeld * kPointRecord))
            << "refused at call " << refusal.refuseAt;
        // the reader stays at that end
        PartialBlockPart part;
        EXPECT_EQ(partial_read_block(&r, &part), PARTIAL_NO_MEMORY);
    }
}

// A callback source that gives all it is asked for, and notes where each call into the
// reader's own buffer (its read-ahead) began and how many bytes it gave.
struct Logged {
    const std::string* bytes = nullptr;
    const PartialReader* reader = nullptr;
    size_t pos = 0;
    std::vector<std::pair<size_t, size_t>> ahead;
};

ssize_t logged_read(void* context, void* dst, size_t n)
{
    Logged* l = static_cast<Logged*>(context);
    const size_t k = n < l->bytes->size() - l->pos ? n : l->bytes->size() - l->pos;
    memcpy(dst, l->bytes->data() + l->pos, k);
    if (dst == l->reader->cbAhead)
        l->ahead.emplace_back(l->pos, k);
    l->pos += k;
    return static_cast<ssize_t>(k);
}

long long logged_left(void* context)
{
    const Logged* l = static_cast<const Logged*>(context);
    return static_cast<long long>(l->bytes->size() - l->pos);
}

TEST(ReaderGrowLargeBlocks, TheNextBlocksRecordsAreNotReadAheadIntoTheReadersBuffer)
{
    // Blocks of 20,000 records (480 KB, more than a read-ahead step): once the first is read,
    // no read ahead goes past the next block's header, so that the next block's records go
    // straight into the caller's memory instead of being copied out of the read-ahead.
    const int n = 20000;
    const size_t nHeader = kFirstPoint;
    const size_t nBlock = kFirstPoint + n * kPointRecord;
    const int nBlocks = 4;
    std::string bytes;
    for (int k = 0; k < nBlocks; ++k)
        bytes += block(n, n);
    PartialReader r;
    Logged l;
    l.bytes = &bytes;
    l.reader = &r;
    const PartialSource source = {logged_read, logged_left, &l};
    partial_open_source(&r, &source);
    for (int k = 0; k < nBlocks; ++k) {
        PartialBlockPart part;
        ASSERT_EQ(partial_read_block(&r, &part), PARTIAL_OK) << "block " << k;
        Grower g;
        size_t nRead = 0;
        ASSERT_EQ(partial_read_block_points(&r, grow, &g, &nRead), PARTIAL_OK) << "block " << k;
        ASSERT_EQ(nRead, size_t(n));
        EXPECT_EQ(g.floats[(n - 1) * kFloats + 2], point(n - 1)[2]) << "block " << k;
    }
    PartialBlockPart part;
    EXPECT_EQ(partial_read_block(&r, &part), PARTIAL_END);
    ASSERT_FALSE(l.ahead.empty());
    for (const auto& call : l.ahead) {
        if (call.first < nBlock)
            continue;
        // the next header's end after where the call began
        const size_t nLimit = (call.first + nBlock - nHeader) / nBlock * nBlock + nHeader;
        EXPECT_LE(call.first + call.second, nLimit)
            << "a call at byte " << call.first << " read " << call.second << " bytes ahead";
    }
}

INSTANTIATE_TEST_SUITE_P(Sources, ReaderGrow, ::testing::ValuesIn(kSources),
                         [](const ::testing::TestParamInfo<SourceCase>& info) {
                             std::string name;
                             for (const char* p = info.param.szName; *p != '\0'; ++p)
                                 if (*p != ' ')
                                     name += *p;
                             return name;
                         });

}  // namespace
