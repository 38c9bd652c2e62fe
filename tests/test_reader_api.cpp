// What the reader's interface promises a tool that holds it: the block's beginning in one
// call on every cut, a dst of a given capacity, memory claimed as the records arrive, a
// reader that cannot be copied and closes itself, and the version of the file VERSION.
#include <sys/mman.h>
#include <sys/resource.h>

#include <climits>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "converter/lines.h"
#include "reader_cases.h"

namespace {

using namespace reader_cases;

static_assert(!std::is_copy_constructible<PartialReader>::value,
              "a copy of a reader would free its buffers twice");
static_assert(!std::is_copy_assignable<PartialReader>::value,
              "a copy of a reader would free its buffers twice");

// ---- The block's beginning in one call -----------------------------------------------

struct BlockRun {
    PartialStatus status;
    std::string table;
    size_t blocks;
    long long record_offset;
};

// The table that a caller following partial_read_block's parts writes, with nothing of the
// converter's loops: the station line for PARTIAL_PART_STATION on, the header lines for
// PARTIAL_PART_HEADER, the point lines of block.nPoints records on PARTIAL_OK.
BlockRun run_blocks(PartialReader* r)
{
    BlockRun run = {PARTIAL_OK, "", 0, -1};
    char cb[1 << 16];
    for (;;) {
        TextBuffer lines = {cb, sizeof(cb), 0, nullptr, nullptr};
        PartialBlockPart part = PARTIAL_PART_HEADER;
        PartialStatus st = partial_read_block(r, &part);
        if (part >= PARTIAL_PART_STATION)
            put_station_line(lines, r->block);
        if (part == PARTIAL_PART_HEADER)
            put_header_lines(lines, r->block);
        run.table.append(cb, lines.n);
        const PartialBlock& b = r->block;
        for (long long i = 0; st == PARTIAL_OK && i < b.nPoints; ++i) {
            st = partial_read_point(r);
            lines.n = 0;
            if (st == PARTIAL_OK)
                put_point_lines(lines, static_cast<int>(i) + b.index_base, b.index_base, r->values,
                                b.line2.mmax);
            run.table.append(cb, lines.n);
        }
        if (st != PARTIAL_OK) {
            run.status = st;
            run.record_offset = r->record_offset;
            return run;
        }
        ++run.blocks;
    }
}

TEST(ReaderBlockCall, EveryCutGivesTheLinesOfTheRecordsThatPassed)
{
    TempDir dir;
    for (int W : {4, 8}) {
        for (PartialByteOrder order : {LE, BE}) {
            const std::string bytes = fixture(W, order, kFourBlocks, dir);
            const std::vector<Record> recs = records::parse(bytes, W, order);
            for (size_t cut = 0; cut <= bytes.size(); ++cut) {
                const std::string prefix = bytes.substr(0, cut);
                // A file cut within its first 16 bytes may read with the other width.
                if (cut > 0 && documented_detection(prefix).first != W)
                    continue;
                SCOPED_TRACE(param_name(W, order) + " cut at " + std::to_string(cut));
                const records::End e = records::end_of_cut(recs, cut, W);
                for (bool bTrickle : {false, true}) {
                    SCOPED_TRACE(bTrickle ? "a source of 1 to 64 bytes a read" : "memory");
                    PieceSource t = {&prefix, 0, Pieces{static_cast<uint32_t>(cut) + 1, 64}, false};
                    const PartialSource source = piece_source(&t);
                    PartialReader r;
                    if (bTrickle)
                        partial_open_source(&r, &source);
                    else
                        partial_open_memory(&r, prefix.data(), prefix.size());
                    const BlockRun run = run_blocks(&r);
                    EXPECT_EQ(std::string(partial_status_text(run.status)), partial_status_text(e.status));
                    EXPECT_EQ(run.table, e.table);
                    EXPECT_EQ(run.blocks, e.blocks);
                    EXPECT_EQ(run.record_offset, static_cast<long long>(e.record_offset));
                }
            }
        }
    }
}

TEST(ReaderBlockCall, EachPartSaysWhatOfTheHeaderWasRead)
{
    const std::string header = extreme_header(2, -1);
    const struct {
        const char* what;
        std::string bytes;
        PartialStatus status;
        PartialBlockPart part;
    } cases[] = {
        {"no byte at all", "", PARTIAL_END, PARTIAL_PART_NONE},
        {"a station cut in its name", extreme_block(4, LE, 1, 2, 1, 1, 0).substr(0, 8),
         PARTIAL_CUT_STATION, PARTIAL_PART_NONE},
        {"LINE2 cut short", extreme_block(4, LE, 1, 2, 1, 1, 0).substr(0, 16 + 36 + 20),
         PARTIAL_CUT_RECORD, PARTIAL_PART_STATION},
        {"a window that does not fit an int", extreme_block(4, LE, INT_MIN, INT_MAX, 1, 1, 0),
         PARTIAL_BAD_WINDOW, PARTIAL_PART_STATION},
        {"a negative layer count keeps its header", extreme_block(8, BE, 1, 2, -1, 1, 0),
         PARTIAL_BAD_LAYERS, PARTIAL_PART_HEADER},
        {"a layout without point records", extreme_block(4, LE, 1, 2, -1, 5, 0), PARTIAL_OK,
         PARTIAL_PART_HEADER},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PartialReader r;
        partial_open_memory(&r, c.bytes.data(), c.bytes.size());
        PartialBlockPart part = PARTIAL_PART_HEADER;
        EXPECT_EQ(std::string(partial_status_text(partial_read_block(&r, &part))),
                  partial_status_text(c.status));
        EXPECT_EQ(part, c.part);
    }
    // The converter writes the header of the negative layer count, and nothing after it.
    EXPECT_EQ(convert(extreme_block(8, BE, 1, 2, -1, 1, 0)).table, header);
    EXPECT_EQ(convert(extreme_block(4, LE, INT_MIN, INT_MAX, 1, 1, 0)).table, "station= EXTR\n");
}

// ---- Point records into the caller's memory --------------------------------------------

TEST(ReaderPointsCapacity, ARecordThatDoesNotFitInDstIsRefusedAndLeftToRead)
{
    TempDir dir;
    // BOSA: three records of 2 layers, 5 floats each.
    const std::string bytes = fixture(4, LE, kTwoBlocks, dir);
    PartialReader r;
    partial_open_memory(&r, bytes.data(), bytes.size());
    PartialBlockPart part;
    ASSERT_EQ(partial_read_block(&r, &part), PARTIAL_OK);
    const float kCanary = -12345.0f;
    std::vector<float> dst(32, kCanary);
    size_t nRead = 99;
    // Room for one record and a half: the second is not read, nor a float of it written.
    EXPECT_EQ(partial_read_points(&r, dst.data(), 7, 3, &nRead), PARTIAL_NO_ROOM);
    EXPECT_EQ(nRead, 1u);
    EXPECT_EQ(dst[0], 0.1f);
    for (size_t i = 5; i < dst.size(); ++i)
        ASSERT_EQ(dst[i], kCanary) << "float " << i << " past the record that fitted";
    EXPECT_EQ(r.status, PARTIAL_OK);
    const long long offset = r.offset;
    // No room at all: nothing read, nothing consumed.
    EXPECT_EQ(partial_read_points(&r, dst.data(), 4, 1, &nRead), PARTIAL_NO_ROOM);
    EXPECT_EQ(nRead, 0u);
    EXPECT_EQ(r.offset, offset);
    // Given the room, the record refused comes next.
    EXPECT_EQ(partial_read_points(&r, dst.data(), 10, 2, &nRead), PARTIAL_OK);
    EXPECT_EQ(nRead, 2u);
    EXPECT_EQ(dst[0], 0.3f);
    EXPECT_EQ(dst[5], 4.0f);
    EXPECT_EQ(dst[10], kCanary);
    EXPECT_STRNE(partial_status_text(PARTIAL_NO_ROOM), partial_status_text(PARTIAL_NO_MEMORY));
    EXPECT_STRNE(partial_status_text(PARTIAL_NO_ROOM), "unknown status");
}

TEST(ReaderPointsClaim, AllAtOnceWhereTheInputHoldsThemElseDoublingAsTheyArrive)
{
    TempDir dir;
    // Ten records of one layer: 4 floats, 16 bytes and two 4-byte markers each.
    std::string description = "'ONE' 10\n2026 120 3 14 4 30 0.06\n1 10 1 2 1 2.5 1 2 3 95.5 0.5 0.1 5 0\n";
    for (int i = 0; i < 10; ++i)
        description += std::to_string(i) + " 1 2 3\n";
    const std::string bytes = fixture(4, LE, description, dir);
    const size_t kRecord = 16 + 8;

    PartialReader whole;
    partial_open_memory(&whole, bytes.data(), bytes.size());
    PartialBlockPart part;
    ASSERT_EQ(partial_read_block(&whole, &part), PARTIAL_OK);
    EXPECT_EQ(partial_points_to_claim(&whole, 0), 10u) << "the input holds them all";

    // One byte short: the last record is not there, so the claim follows what was read.
    const std::string cut = bytes.substr(0, bytes.size() - 1);
    PartialReader shorter;
    partial_open_memory(&shorter, cut.data(), cut.size());
    ASSERT_EQ(partial_read_block(&shorter, &part), PARTIAL_OK);
    EXPECT_EQ(partial_points_to_claim(&shorter, 0), 0u);

    // A source of unknown size: none before the first record, then twice what is held, and
    // no more than the block has.
    PieceSource t = {&bytes, 0, Pieces{7, 64}, false};
    const PartialSource source = piece_source(&t);
    PartialReader piped;
    partial_open_source(&piped, &source);
    ASSERT_EQ(partial_read_block(&piped, &part), PARTIAL_OK);
    EXPECT_EQ(partial_points_to_claim(&piped, 0), 0u);
    ASSERT_EQ(partial_read_point(&piped), PARTIAL_OK);
    std::vector<float> dst(10 * 4);
    const size_t want[] = {2, 4, 8, 10};
    size_t nHeld = 1;
    for (size_t w : want) {
        const size_t nClaim = partial_points_to_claim(&piped, nHeld);
        ASSERT_EQ(nClaim, w) << "holding " << nHeld;
        size_t nRead = 0;
        ASSERT_EQ(partial_read_points(&piped, dst.data(), dst.size(), nClaim - nHeld, &nRead), PARTIAL_OK);
        nHeld += nRead;
    }
    EXPECT_EQ(partial_points_to_claim(&piped, nHeld), nHeld) << "no record left";
    EXPECT_EQ(nHeld * kRecord + 3 * 8 + 8 + 28 + 56, bytes.size());
}

// A point record holds mmax derivatives and 3 amplitudes; a negative mmax counts as none, so
// that no caller sizes a buffer from it wrapped around.
TEST(ReaderPointFloats, LayersAndThreeAmplitudesNegativeCountsAsNone)
{
    const struct {
        int mmax;
        size_t floats;
    } cases[] = {{0, 3}, {2, 5}, {-1, 3}, {INT_MIN, 3}, {INT_MAX, size_t(INT_MAX) + 3}};
    for (const auto& c : cases) {
        PartialBlock block = {};
        block.line2.mmax = c.mmax;
        EXPECT_EQ(partial_point_floats(&block), c.floats) << "mmax " << c.mmax;
    }
}

// ---- A reader held in a scope -------------------------------------------------------------

#if defined(__SANITIZE_ADDRESS__)
const bool kUnderAsan = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
const bool kUnderAsan = true;
#else
const bool kUnderAsan = false;
#endif
#else
const bool kUnderAsan = false;
#endif

const int kNoLimit = 100;

// In a forked child under 256 MiB of address space: 64 readers in turn, each left to its
// scope, or opened again, with a 16 MiB point record in its buffer.  Without the release the
// buffers add up to a GiB and the reading fails.
int readers_in_turn(void* arg)
{
    const std::string& bytes = *static_cast<const std::string*>(arg);
    struct rlimit rl = {rlim_t(256) << 20, rlim_t(256) << 20};
    if (setrlimit(RLIMIT_AS, &rl) != 0)
        return kNoLimit;
    void* p = mmap(nullptr, size_t(512) << 20, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p != MAP_FAILED)
        return kNoLimit;
    for (int i = 0; i < 64; ++i) {
        PartialReader r;
        partial_open_memory(&r, bytes.data(), bytes.size());
        PartialBlockPart part;
        if (partial_read_block(&r, &part) != PARTIAL_OK || partial_read_point(&r) != PARTIAL_OK)
            return 1;
    }
    PartialReader again;
    for (int i = 0; i < 64; ++i) {
        partial_open_memory(&again, bytes.data(), bytes.size());
        PartialBlockPart part;
        if (partial_read_block(&again, &part) != PARTIAL_OK || partial_read_point(&again) != PARTIAL_OK)
            return 2;
    }
    return 0;
}

TEST(ReaderScope, AReaderReleasesItsBufferAtTheEndOfItsScopeAndWhenOpenedAgain)
{
    if (kUnderAsan)
        GTEST_SKIP() << "AddressSanitizer reserves terabytes of address space: no "
                        "address-space limit can be set (its leak check sees the same fault)";
    const int kLayers = (16 << 20) / 4;
    std::string bytes = extreme_block(4, LE, 1, 1, kLayers, 1, 0);
    bytes += records::record(4, std::string(4 * (size_t(kLayers) + 3), '\0'), LE);
    support::RunResult r = support::run_in_child(readers_in_turn, const_cast<std::string*>(&bytes));
    ASSERT_NE(r.status, kNoLimit) << "the address-space limit could not be set";
    EXPECT_EQ(r.status, 0) << (r.status == 1 ? "a reader left to its scope kept its buffer"
                                             : "a reader opened again kept its old buffer");
}

// ---- The version ------------------------------------------------------------------------

TEST(ReaderVersion, HeaderAndLibraryGiveTheVersionOfTheFileVersion)
{
    std::string version = support::read_file(std::string(PROJECT_SOURCE_DIR) + "/VERSION");
    while (!version.empty() && (version.back() == '\n' || version.back() == '\r'))
        version.pop_back();
    ASSERT_FALSE(version.empty());
    EXPECT_EQ(PARTIAL_READER_VERSION, version);
    EXPECT_EQ(partial_reader_version(), version);
    const std::string parts = std::to_string(PARTIAL_READER_VERSION_MAJOR) + "." +
                              std::to_string(PARTIAL_READER_VERSION_MINOR) + "." +
                              std::to_string(PARTIAL_READER_VERSION_PATCH);
    EXPECT_EQ(parts, version);
}

}  // namespace
