// The table writer's pipeline: formatting threads and an ordered writer must
// give exactly what one thread gives, byte for byte, with the count lines in
// the same places, the same end on damaged input, and the same failures.
// The reference is the block loop on one thread (read_partial_derivatives and
// a count line after each block), independent of the pipeline.
#include <fcntl.h>
#include <sched.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "converter/table.h"
#include "support.h"

namespace {

using support::read_file;
using support::RunResult;
using support::TempDir;
using support::write_file;

const char* const kProgram = PARTIAL2TXT_BIN;

// ---- Fixtures from the Fortran writer ----

// One block of the writer's text description (see tools/write_partial.f90).
std::string block_text(const char* station, int invdep, int npts, int mmax, int seed)
{
    std::string d = std::string("'") + station + "' " + std::to_string(npts) + "\n";
    d += "2026 100 1 2 3 4 0.0" + std::to_string(50 + seed) + "\n";
    d += "3 " + std::to_string(3 + npts - 1) + " " + std::to_string(mmax) + " " +
         std::to_string(2 * mmax) + " " + std::to_string(invdep) + " 2.5 1 2 3 90.5 0.5 0.1 5 0\n";
    for (int i = 0; i < npts; ++i) {
        for (int j = 0; j < mmax + 3; ++j) {
            char sz[32];
            const double x = std::sin(0.7 * (i + 1) * (j + 2) + seed) * std::pow(10.0, (i + 2 * j) % 11 - 5);
            snprintf(sz, sizeof sz, "%.9g ", static_cast<double>(static_cast<float>(x)));
            d += sz;
        }
        d += "\n";
    }
    return d;
}

// Five blocks: both layouts, one without points, one without layers, one whose records
// are larger than the small slots below.
std::string five_blocks()
{
    return block_text("CUT1", 1, 4, 3, 1) + block_text("WIDE", 0, 3, 20, 2) +
           block_text("NOPTS", 2, 0, 0, 3) + block_text("ZERO", 1, 2, 0, 4) +
           block_text("LAST", 0, 5, 1, 5);
}

struct Writer {
    const char* name;
    int marker_width;
    bool big_endian;
};
const Writer kWriters[] = {{"4-byte markers", 4, false},
                           {"8-byte markers", 8, false},
                           {"4-byte markers, big-endian", 4, true},
                           {"8-byte markers, big-endian", 8, true}};

std::string five_blocks_file(const Writer& w, const std::string& out_path)
{
    return support::write_fixture(w.marker_width, five_blocks(), out_path, w.big_endian);
}

// A generated file of about 1.4 MB: four blocks of 2000 points and 40 layers.
std::string large_fixture(const TempDir& dir)
{
    return support::generate_fixture(4, 4, 2000, 40, dir / "large.bin");
}

// ---- Running the table writer in-process ----

struct Table {
    std::string text;     // the table with the count lines where the stream received them
    PartialStatus end;
    bool bWritten;
    unsigned nThreads;
};

// Runs convert(reader, fp) on the bytes in memory with a memory stream fp, whose text
// becomes the Table's; convert fills the rest of it.
template <typename Convert>
Table on_memory_stream(const std::string& bytes, Convert convert)
{
    auto data = support::exact_buffer(bytes);
    char* buf = nullptr;
    size_t size = 0;
    FILE* fp = open_memstream(&buf, &size);
    PartialReader reader;
    partial_open_memory(&reader, data.get(), bytes.size());
    Table t = convert(&reader, fp);
    partial_close(&reader);
    fclose(fp);
    t.text.assign(buf, size);
    free(buf);
    return t;
}

// The block loop on one thread, the table and the count lines on one stream.
Table reference(const std::string& bytes)
{
    return on_memory_stream(bytes, [](PartialReader* reader, FILE* fp) {
        PartialStatus end = PARTIAL_OK;
        for (int i = 1; read_partial_derivatives(reader, fp, &end); ++i)
            fprintf(fp, "rftn: %d\n", i);
        return Table{"", end, true, 0};
    });
}

// ---- A watchdog on the pipeline ----

// What the stages wait for, as the run's probe shows it: "the reading thread (for a free
// slot), 3 formatting threads (for a slot to format)", or that none waits on another.
std::string waiting_stages(const TableProbe& probe)
{
    const char* const kStages[TABLE_STAGES][2] = {
        {"the reading thread", "for a free slot"},
        {"formatting threads", "for a slot to format"},
        {"the writer", "for the next slot in order"}};
    std::string text;
    for (int i = 0; i < TABLE_STAGES; ++i) {
        const int n = probe.nWaiting[i].load();
        if (n == 0)
            continue;
        text += text.empty() ? "" : ", ";
        text += (i == TABLE_STAGE_FORMATTING ? std::to_string(n) + " " : std::string()) + kStages[i][0] +
                " (" + kStages[i][1] + ")";
    }
    return text.empty() ? "no stage waits on another (one is stuck in a read or a write)" : text;
}

// write_table_to under a watchdog: a run that makes no progress for nSeconds ends the test's
// process at once, with a message naming the stages that wait, rather than after CTest's
// timeout with none.
TableRun watched_write_table_to(PartialReader* reader, const TableDestination& dest, FILE* fcount,
                                TableOptions options, int nSeconds = 30)
{
    TableProbe probe;
    options.probe = &probe;
    std::mutex mutex;
    std::condition_variable done;
    bool bDone = false;
    std::thread watchdog([&] {
        using Clock = std::chrono::steady_clock;
        std::unique_lock<std::mutex> lock(mutex);
        unsigned long long nLast = probe.nSteps.load();
        Clock::time_point since = Clock::now();
        while (!done.wait_for(lock, std::chrono::milliseconds(100), [&] { return bDone; })) {
            const unsigned long long n = probe.nSteps.load();
            if (n != nLast) {
                nLast = n;
                since = Clock::now();
            } else if (Clock::now() - since >= std::chrono::seconds(nSeconds)) {
                fprintf(stderr, "pipeline watchdog: no progress for %d s; waiting: %s\n", nSeconds,
                        waiting_stages(probe).c_str());
                fflush(stderr);
                std::abort();
            }
        }
    });
    const TableRun run = write_table_to(reader, dest, fcount, options);
    {
        std::lock_guard<std::mutex> lock(mutex);
        bDone = true;
    }
    done.notify_one();
    watchdog.join();
    return run;
}

// write_table_to with the table and the count lines on one memory stream; under the
// watchdog unless bWatched is false (a run whose address space must stay small).
Table through_stream(const std::string& bytes, const TableOptions& options, bool bWatched = true)
{
    return on_memory_stream(bytes, [&options, bWatched](PartialReader* reader, FILE* fp) {
        const TableDestination dest = {fp, -1, false};
        const TableRun run = bWatched ? watched_write_table_to(reader, dest, fp, options)
                                      : write_table_to(reader, dest, fp, options);
        return Table{"", run.end, run.bWritten, run.nThreads};
    });
}

// write_table_to onto a descriptor of an existing, longer file, with the count lines on
// a stream of their own; the text is the file's, then the count lines.
Table through_file(const std::string& bytes, const TableOptions& options, const std::string& path)
{
    write_file(path, std::string(5000, '#'));
    const int fd = open(path.c_str(), O_WRONLY);
    Table t = on_memory_stream(bytes, [&options, fd](PartialReader* reader, FILE* fcount) {
        const TableRun run = watched_write_table_to(reader, {nullptr, fd, true}, fcount, options);
        return Table{"", run.end, run.bWritten, run.nThreads};
    });
    close(fd);
    t.text = read_file(path) + t.text;
    return t;
}

// write_table_to on a descriptor of a regular file holding the bytes, written at path, the
// table and count lines on one memory stream: the formatting threads read the point
// records from the file themselves.
Table through_descriptor(const std::string& bytes, const TableOptions& options, const std::string& path)
{
    write_file(path, bytes);
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0)
        throw std::runtime_error("cannot open " + path);
    char* buf = nullptr;
    size_t size = 0;
    FILE* fp = open_memstream(&buf, &size);
    PartialReader reader;
    partial_open_fd(&reader, fd);
    const TableRun run = watched_write_table_to(&reader, {fp, -1, false}, fp, options);
    partial_close(&reader);
    close(fd);
    fclose(fp);
    Table t = {std::string(buf, size), run.end, run.bWritten, run.nThreads};
    free(buf);
    return t;
}

// The reference's table and count lines apart.
std::string table_only(const Table& t, std::string* pCounts = nullptr)
{
    std::string table, counts;
    size_t pos = 0;
    while (pos < t.text.size()) {
        size_t end = t.text.find('\n', pos);
        end = end == std::string::npos ? t.text.size() : end + 1;
        const std::string line = t.text.substr(pos, end - pos);
        (line.compare(0, 6, "rftn: ") == 0 ? counts : table) += line;
        pos = end;
    }
    if (pCounts != nullptr)
        *pCounts = counts;
    return table;
}

// The reference with its count lines moved after the table, as through_file gives it.
Table counts_last(Table t)
{
    std::string counts;
    const std::string table = table_only(t, &counts);
    t.text = table + counts;
    return t;
}

struct Setting {
    const char* name;
    TableOptions options;
};

// Small slots make a few hundred bytes of input span many slots, wrap the ring several
// times and send the 20-layer records through the path for records larger than a slot.
const Setting kSettings[] = {
    {"no thread, slots of 16 floats", {0, 0, 16}},
    {"1 thread, slots of 16 floats", {1, 0, 16}},
    {"3 threads, slots of 16 floats", {3, 0, 16}},
    {"4 threads, slots of 5 floats", {4, 0, 5}},
    {"2 threads, slots as the input's size gives them", {2, 0, 0}},
};

void expect_same(const Table& want, const Table& got, const std::string& what)
{
    EXPECT_EQ(got.end, want.end) << what;
    EXPECT_TRUE(got.bWritten) << what;
    support::expect_same_text(want.text, got.text, what);
}

void expect_every_setting_as_reference(const std::string& bytes, const std::string& what,
                                       const TempDir& dir)
{
    const Table want = reference(bytes);
    for (const Setting& s : kSettings) {
        expect_same(want, through_stream(bytes, s.options), what + ", stream, " + s.name);
        if (::testing::Test::HasFailure())
            return;
    }
    const Setting& s = kSettings[2];
    expect_same(counts_last(want), through_file(bytes, s.options, dir / "table.txt"),
                what + ", file, " + s.name);
    expect_same(want, through_descriptor(bytes, s.options, dir / "input.bin"),
                what + ", from a descriptor, " + s.name);
}

// ---- In-process sweeps ----

TEST(PipelineSweeps, EveryCutOfAFortranFileGivesWhatOneThreadGives)
{
    TempDir dir;
    for (const Writer& w : kWriters) {
        const std::string full = five_blocks_file(w, dir / "full.bin");
        ASSERT_GT(full.size(), 1000u);
        for (size_t cut = 0; cut <= full.size() && !::testing::Test::HasFailure(); ++cut)
            expect_every_setting_as_reference(full.substr(0, cut),
                                              std::string(w.name) + ", cut at " + std::to_string(cut), dir);
    }
}

TEST(PipelineSweeps, EveryFlippedByteGivesWhatOneThreadGives)
{
    TempDir dir;
    for (const Writer& w : {kWriters[0], kWriters[3]}) {
        const std::string full = five_blocks_file(w, dir / "full.bin");
        for (size_t i = 0; i < full.size() && !::testing::Test::HasFailure(); ++i) {
            for (unsigned char mask : {0x01, 0x80}) {
                std::string bytes = full;
                bytes[i] = static_cast<char>(bytes[i] ^ mask);
                expect_every_setting_as_reference(
                    bytes, std::string(w.name) + ", byte " + std::to_string(i) + " ^ " + std::to_string(mask), dir);
            }
        }
    }
}

// Many small blocks in small slots: the text reserved for their header lines, not the
// floats, is what fills a slot, so the room counted before a run of records is read must be
// the room its piece then takes.
TEST(PipelineSweeps, SlotsFilledByHeaderTextGiveWhatOneThreadGives)
{
    TempDir dir;
    std::string description;
    for (int i = 0; i < 60; ++i)
        description += block_text(i % 2 ? "ODD" : "EVEN", i % 2, 1 + i % 4, i % 3, i);
    for (const Writer& w : {kWriters[0], kWriters[3]}) {
        const std::string bytes =
            support::write_fixture(w.marker_width, description, dir / "small.bin", w.big_endian);
        const Table want = reference(bytes);
        for (size_t nSlotFloats : {size_t(16), size_t(40), size_t(64), size_t(100)}) {
            for (unsigned nThreads : {0u, 1u, 2u}) {
                const std::string what = std::string(w.name) + ", slots of " + std::to_string(nSlotFloats) +
                                         " floats, " + std::to_string(nThreads) + " threads";
                expect_same(want, through_stream(bytes, {nThreads, 0, nSlotFloats}), what);
            }
        }
    }
}

TEST(PipelineSweeps, LargeFileAndItsDamageGiveWhatOneThreadGives)
{
    TempDir dir;
    const std::string full = large_fixture(dir);
    // Whole, cut inside a point record of the third block, and with that record's trailing
    // marker changed: the pipeline's default slots, several of them per block.
    const size_t nRecord = 8 + 4 * 43;
    const size_t third = 2 * (116 + 2000 * nRecord) + 116 + 1234 * nRecord;
    std::string damaged = full;
    damaged[third + nRecord - 1] ^= 0x40;
    const struct {
        const char* name;
        std::string bytes;
        PartialStatus end;
    } cases[] = {
        {"whole", full, PARTIAL_END},
        {"cut inside a record", full.substr(0, third + 100), PARTIAL_CUT_RECORD},
        {"trailing marker changed", damaged, PARTIAL_BAD_MARKER},
    };
    for (const auto& c : cases) {
        const Table want = reference(c.bytes);
        EXPECT_EQ(want.end, c.end) << c.name;
        for (unsigned nThreads : {1u, 4u}) {
            const TableOptions options = {nThreads, 0, 0};
            const Table got = through_stream(c.bytes, options);
            expect_same(want, got, std::string(c.name) + ", " + std::to_string(nThreads) + " threads");
            EXPECT_EQ(got.nThreads, nThreads) << c.name;
            expect_same(counts_last(want), through_file(c.bytes, options, dir / "table.txt"),
                        std::string(c.name) + ", file");
            expect_same(want, through_descriptor(c.bytes, options, dir / "input.bin"),
                        std::string(c.name) + ", from a descriptor");
        }
    }
}

TEST(PipelineSweeps, InputsBelowTheThresholdStartNoThread)
{
    TempDir dir;
    const std::string bytes = five_blocks_file(kWriters[0], dir / "small.bin");
    const struct {
        const char* name;
        TableOptions options;
        unsigned nThreads;
    } cases[] = {
        {"below the threshold", {4, static_cast<long long>(bytes.size()) + 1, 0}, 0},
        {"at the threshold", {4, static_cast<long long>(bytes.size()), 0}, 4},
        {"no thread asked for", {0, 0, 0}, 0},
    };
    for (const auto& c : cases) {
        const Table got = through_stream(bytes, c.options);
        EXPECT_EQ(got.nThreads, c.nThreads) << c.name;
        expect_same(reference(bytes), got, c.name);
    }
}

TEST(PipelineSweeps, WriteFailureIsAValueAndTheInputIsStillReadToItsEnd)
{
    TempDir dir;
    const std::string good = large_fixture(dir);
    const struct {
        std::string bytes;
        PartialStatus end;
    } cases[] = {{good, PARTIAL_END}, {good.substr(0, good.size() - 3), PARTIAL_CUT_TRAILER}};
    for (const auto& c : cases) {
        for (unsigned nThreads : {0u, 1u, 3u}) {
            auto data = support::exact_buffer(c.bytes);
            const int fd = open("/dev/full", O_WRONLY);
            ASSERT_GE(fd, 0);
            PartialReader reader;
            partial_open_memory(&reader, data.get(), c.bytes.size());
            const TableRun run = watched_write_table_to(&reader, {nullptr, fd, false}, nullptr, {nThreads, 0, 0});
            partial_close(&reader);
            close(fd);
            EXPECT_FALSE(run.bWritten) << nThreads;
            EXPECT_EQ(run.end, c.end) << nThreads;
        }
    }
}

// Count lines on a stream of another descriptor than the table's, onto the same pipe or
// the same open file (as `-out=/dev/stdout | cat` gives them): each must still come right
// after its block, not when the stream's buffer happens to be flushed.
TEST(PipelineSweeps, CountLinesOnAnotherDescriptorOfTheTablesFileStayInPlace)
{
    TempDir dir;
    const std::string bytes = five_blocks_file(kWriters[0], dir / "in.bin");
    const Table want = reference(bytes);
    for (bool bPipe : {true, false}) {
        for (const Setting& s : {kSettings[0], kSettings[2]}) {
            const std::string what = std::string(bPipe ? "a pipe, " : "a file, ") + s.name;
            int fds[2] = {-1, -1};
            if (bPipe)
                ASSERT_EQ(pipe(fds), 0);
            else
                fds[1] = open((dir / "table.txt").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
            ASSERT_GE(fds[1], 0);
            FILE* fcount = fdopen(dup(fds[1]), "w");
            ASSERT_NE(fcount, nullptr);
            ASSERT_EQ(setvbuf(fcount, nullptr, _IOFBF, 1 << 16), 0);
            auto data = support::exact_buffer(bytes);
            PartialReader reader;
            partial_open_memory(&reader, data.get(), bytes.size());
            const TableRun run = watched_write_table_to(&reader, {nullptr, fds[1], false}, fcount, s.options);
            partial_close(&reader);
            fclose(fcount);
            close(fds[1]);
            std::string text;
            if (bPipe) {
                char buf[4096];
                for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
                    text.append(buf, static_cast<size_t>(n));
                close(fds[0]);
            } else {
                text = read_file(dir / "table.txt");
            }
            EXPECT_TRUE(run.bWritten) << what;
            support::expect_same_text(want.text, text, what);
        }
    }
}

// ---- Sinks that take the text at different speeds ----

// The table written onto a pipe whose reader takes it as it comes, or at most 64 KiB a
// millisecond (a slow consumer: the writer waits in write(2), not for the formatting
// threads); the text is what the reader got.
Table through_pipe(const std::string& bytes, const TableOptions& options, bool bSlowReader)
{
    int fds[2];
    if (pipe(fds) != 0)
        return Table{"", PARTIAL_IO_ERROR, false, 0};
    std::string text;
    std::thread consumer([&] {
        std::unique_ptr<char[]> buf(new char[64 << 10]);
        for (ssize_t n; (n = read(fds[0], buf.get(), 64 << 10)) > 0;) {
            text.append(buf.get(), static_cast<size_t>(n));
            if (bSlowReader)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    auto data = support::exact_buffer(bytes);
    PartialReader reader;
    partial_open_memory(&reader, data.get(), bytes.size());
    const TableRun run = watched_write_table_to(&reader, {nullptr, fds[1], false}, nullptr, options);
    partial_close(&reader);
    close(fds[1]);
    consumer.join();
    close(fds[0]);
    // A run that did not start with the threads asked for counts as unwritten, so that
    // expect_same fails on it.
    return Table{text, run.end, run.bWritten && run.nThreadsAtStart == options.nThreads, run.nThreads};
}

// The table written onto a file that lives in memory (memfd), or onto /dev/null, which
// takes text as fast as it comes; the text is the file's (none from /dev/null).
Table through_memory_file(const std::string& bytes, const TableOptions& options, bool bNull = false)
{
    const int fd = bNull ? open("/dev/null", O_WRONLY | O_CLOEXEC) : memfd_create("table", MFD_CLOEXEC);
    if (fd < 0)
        return Table{"", PARTIAL_IO_ERROR, false, 0};
    auto data = support::exact_buffer(bytes);
    PartialReader reader;
    partial_open_memory(&reader, data.get(), bytes.size());
    const TableRun run = watched_write_table_to(&reader, {nullptr, fd, false}, nullptr, options);
    partial_close(&reader);
    std::string text;
    char buf[1 << 16];
    for (ssize_t n, at = 0; (n = pread(fd, buf, sizeof buf, at)) > 0; at += n)
        text.append(buf, static_cast<size_t>(n));
    close(fd);
    // As through_pipe, a run that did not start with the threads asked for counts as unwritten.
    return Table{text, run.end, run.bWritten && run.nThreadsAtStart == options.nThreads, run.nThreads};
}

// The formatting threads follow the sink: where the writer waits for them they grow, up to
// nThreadsMost; where it waits for the sink they stay as they started; every table is the
// same.  Slots of 16,384 floats make the 11 MB fixture span many of the writer's
// stretches, each slot still long enough to format that handing it on does not set the pace.
TEST(PipelineSinks, ThreadsGrowOnlyWhereTheWriterWaitsForThem)
{
    TempDir dir;
    const std::string bytes = support::generate_fixture(4, 4, 16000, 40, dir / "sinks.bin");
    const Table want = reference(bytes);
    enum Sink { DEV_NULL, MEMORY_FILE, FAST_PIPE, SLOW_PIPE };
    enum Expect { GROWS, STAYS, AT_MOST_MOST };
    const struct {
        const char* name;
        Sink sink;
        unsigned nThreadsMost;
        Expect expect;
    } cases[] = {
        {"/dev/null, room for eight", DEV_NULL, 8, GROWS},
        {"/dev/null, the count set by hand", DEV_NULL, 0, STAYS},
        {"/dev/null, room for six", DEV_NULL, 6, AT_MOST_MOST},
        {"a file in memory", MEMORY_FILE, 8, AT_MOST_MOST},
        {"a pipe whose reader keeps up", FAST_PIPE, 8, AT_MOST_MOST},
        {"a pipe whose reader is slow", SLOW_PIPE, 8, STAYS},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TableOptions options = {4, 0, 16384};
        options.nThreadsMost = c.nThreadsMost;
        const auto run = [&] {
            const Table got = c.sink == DEV_NULL || c.sink == MEMORY_FILE
                                  ? through_memory_file(bytes, options, c.sink == DEV_NULL)
                                  : through_pipe(bytes, options, c.sink == SLOW_PIPE);
            expect_same(Table{c.sink == DEV_NULL ? "" : table_only(want), want.end, true, 0}, got, c.name);
            return got;
        };
        Table got = run();
        // Growing needs the formatting threads to set the pace; on a machine busy with other
        // work the reading thread may set it in one run, so a run that should grow has a few.
        for (int i = 0; c.expect == GROWS && got.nThreads <= 4u && i < 4; ++i)
            got = run();
        switch (c.expect) {
        case GROWS:
            EXPECT_GT(got.nThreads, 4u);
            EXPECT_LE(got.nThreads, c.nThreadsMost);
            break;
        case STAYS:
            EXPECT_EQ(got.nThreads, 4u);
            break;
        case AT_MOST_MOST:
            EXPECT_GE(got.nThreads, 4u);
            EXPECT_LE(got.nThreads, c.nThreadsMost);
            break;
        }
    }
}

// In a fresh process whose address space may grow by 8 MiB only: room for the one slot of
// a run on one thread (2.5 MiB), none for a ring of ten and the threads' stacks.  The
// status says how it went: 0 on one thread with the same table, 2 when threads started.
int convert_without_room_for_the_ring(const std::string& bytes)
{
    support::end_after(support::kWaitSeconds, "a run without room for the ring");
    const Table want = reference(bytes);
    if (!support::limit_address_space(size_t(8) << 20))
        return 101;
    // Slots of the size a large input gets, whatever the fixture's size.
    const Table got = through_stream(bytes, {4, 0, 65536}, false);
    if (got.nThreads != 0)
        return 2;
    return got.text == want.text && got.end == want.end ? 0 : 3;
}

TEST(PipelineMemoryDeathTest, NoMemoryForTheRingStaysOnOneThreadWithTheSameTable)
{
#ifdef P2T_UNDER_SANITIZER
    GTEST_SKIP() << "the sanitizers reserve terabytes of address space: no limit can be set";
#endif
    // Re-executed afresh, so that no heap left free by other tests hides the limit.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TempDir dir;
    const std::string bytes = five_blocks_file(kWriters[0], dir / "small.bin");
    EXPECT_EXIT(_exit(convert_without_room_for_the_ring(bytes)), ::testing::ExitedWithCode(0), "");
}

// In a fresh process whose address space may grow by 9 MiB only: room for the ring of the
// four threads a run starts with (8 slots of 16,384 floats, about 6 MiB, and their stacks),
// none for the ring of the eight it may grow to (16 slots).  Every large block is its own
// mapping, so that memory freed before counts for nothing.  The status says how it went: 0
// when the run started its four threads and wrote the same table, 2 when it started otherwise.
int convert_with_room_for_the_starting_ring_only(const std::string& bytes)
{
    support::end_after(support::kWaitSeconds, "a run with room for its starting ring only");
    const Table want = reference(bytes);
    const std::string wantText = table_only(want);
    auto data = support::exact_buffer(bytes);
    const int fd = memfd_create("table", MFD_CLOEXEC);
    mallopt(M_MMAP_THRESHOLD, 32 << 10);
    if (fd < 0)
        return 100;
    if (!support::limit_address_space(size_t(9) << 20))
        return 101;
    PartialReader reader;
    partial_open_memory(&reader, data.get(), bytes.size());
    TableOptions options = {4, 0, 16384};
    options.nThreadsMost = 8;
    const TableRun run = write_table_to(&reader, {nullptr, fd, false}, nullptr, options);
    partial_close(&reader);
    if (run.nThreadsAtStart != 4 || run.nThreads < 4)
        return 2;
    // Compared piece by piece: the text of the table would not fit in what the limit leaves.
    static char buf[1 << 16];
    size_t at = 0;
    for (ssize_t n; (n = pread(fd, buf, sizeof buf, static_cast<off_t>(at))) > 0; at += static_cast<size_t>(n)) {
        if (wantText.compare(at, static_cast<size_t>(n), buf, static_cast<size_t>(n)) != 0)
            return 3;
    }
    return at == wantText.size() && run.end == want.end && run.bWritten ? 0 : 3;
}

TEST(PipelineMemoryDeathTest, RoomForTheStartingRingOnlyStartsItsThreadsWithTheSameTable)
{
#ifdef P2T_UNDER_SANITIZER
    GTEST_SKIP() << "the sanitizers reserve terabytes of address space: no limit can be set";
#endif
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TempDir dir;
    const std::string bytes = support::generate_fixture(4, 2, 4000, 40, dir / "ring.bin");
    EXPECT_EXIT(_exit(convert_with_room_for_the_starting_ring_only(bytes)), ::testing::ExitedWithCode(0), "");
}

// A table nobody reads, onto a pipe: the writer blocks in write(2) and the reading thread
// waits for a slot to come free.  The watchdog must end the run and say so.
void run_onto_unread_pipe(const std::string& bytes)
{
    support::end_after(support::kWaitSeconds, "the watchdog to end a stalled run");
    int fds[2];
    if (pipe(fds) != 0)
        _exit(100);
    auto data = support::exact_buffer(bytes);
    PartialReader reader;
    partial_open_memory(&reader, data.get(), bytes.size());
    watched_write_table_to(&reader, {nullptr, fds[1], false}, nullptr, {2, 0, 256}, 1);
    _exit(0);
}

TEST(PipelineWatchdogDeathTest, StalledRunEndsNamingTheStageThatWaits)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TempDir dir;
    const std::string bytes = large_fixture(dir);
    EXPECT_DEATH(run_onto_unread_pipe(bytes),
                 "pipeline watchdog: no progress for 1 s; waiting: the reading thread \\(for a free slot\\)");
}

// A run stalled at either end, as the watchdog must name it: the table onto a pipe nobody
// reads (the writer stuck in write(2)), or the input from a pipe that stays open with no
// more bytes (the reading thread stuck in read(2)).
struct Stall {
    const char* name;
    bool bSourceStalls;
    unsigned nThreads;
    const char* szWaiting;   // the watchdog's list of waiting stages, as a pattern
};

void run_stalled(const Stall& stall, const std::string& bytes)
{
    support::end_after(support::kWaitSeconds, "the watchdog to end a stalled run");
    int fds[2];
    if (pipe(fds) != 0)
        _exit(100);
    PartialReader reader;
    auto data = support::exact_buffer(bytes);
    int fdTable = fds[1];
    if (stall.bSourceStalls) {
        // Fewer bytes than a pipe holds, and a writing end that stays open.
        if (write(fds[1], bytes.data(), 30000) != 30000)
            _exit(101);
        partial_open_fd(&reader, fds[0]);
        fdTable = open("/dev/null", O_WRONLY);
    } else {
        partial_open_memory(&reader, data.get(), bytes.size());
    }
    watched_write_table_to(&reader, {nullptr, fdTable, false}, nullptr, {stall.nThreads, 0, 256}, 1);
    _exit(0);
}

TEST(PipelineWatchdogDeathTest, EachStalledStageIsNamedAsItWaits)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const Stall stalls[] = {
        {"writer stuck, no formatting thread", false, 1, "the reading thread \\(for a free slot\\)"},
        {"writer stuck, two formatting threads", false, 3,
         "the reading thread \\(for a free slot\\), 2 formatting threads \\(for a slot to format\\)"},
        {"reading stuck, no formatting thread", true, 1, "the writer \\(for the next slot in order\\)"},
        {"reading stuck, two formatting threads", true, 3,
         "2 formatting threads \\(for a slot to format\\), the writer \\(for the next slot in order\\)"},
        {"reading stuck, no thread", true, 0,
         "no stage waits on another \\(one is stuck in a read or a write\\)"},
    };
    TempDir dir;
    const std::string bytes = large_fixture(dir);
    for (const Stall& stall : stalls) {
        SCOPED_TRACE(stall.name);
        EXPECT_DEATH(run_stalled(stall, bytes),
                     std::string("pipeline watchdog: no progress for 1 s; waiting: ") + stall.szWaiting + "\n");
    }
}

// ---- The real program with the pipeline forced on and off ----

std::map<std::string, std::string> pipeline(const char* on)
{
    return {{"PARTIAL2TXT_PIPELINE", on}};
}

std::string summary(const std::string& out, const std::string& in)
{
    return support::options_summary(kProgram, out, in);
}

TEST(PipelineProgram, StandardOutputInterleavesCountLinesAsOneThreadDoes)
{
    TempDir dir;
    const std::string full = large_fixture(dir);
    const std::string table = reference(full).text;
    const std::string want = summary("stdout", "large.bin") + table;
    for (const char* on : {"0", "1", support::kUnset}) {
        SCOPED_TRACE(std::string("PARTIAL2TXT_PIPELINE=") + (on == support::kUnset ? "(unset)" : on));
        RunResult r = support::run({kProgram, "-partial=large.bin", "-out=-"}, dir.path(), pipeline(on));
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "ByteNo = 4.\n");
        EXPECT_TRUE(r.out == want) << "stdout differs (" << r.out.size() << " bytes, not " << want.size() << ")";
        // Through a pipe the size is unknown: the pipeline starts once a megabyte has arrived.
        RunResult p = support::run({"/bin/sh", "-c", "cat large.bin | exec '" + std::string(kProgram) +
                                                         "' -partial=/dev/stdin -out=-"},
                                   dir.path(), pipeline(on));
        EXPECT_EQ(p.status, 0);
        EXPECT_TRUE(p.out == summary("stdout", "/dev/stdin") + table) << "piped stdout differs";
    }
}

TEST(PipelineProgram, DamagedMidBlockWritesEveryLineBeforeTheMessage)
{
    TempDir dir;
    std::string bytes = large_fixture(dir);
    const size_t nRecord = 8 + 4 * 43;
    const size_t second = 116 + 2000 * nRecord + 116 + 1500 * nRecord;
    bytes[second + nRecord - 1] ^= 0x40;
    write_file(dir / "in.bin", bytes);
    const Table before = reference(bytes);
    const std::string want = summary("stdout", "in.bin") + "ByteNo = 4.\n" + before.text +
                             "Error: read in.bin failed.";
    for (const char* on : {"0", "1"}) {
        SCOPED_TRACE(std::string("PARTIAL2TXT_PIPELINE=") + on);
        // Both channels on one pipe: the message must come after the last line.
        RunResult r = support::run(
            {"/bin/sh", "-c", "exec '" + std::string(kProgram) + "' -partial=in.bin -out=- 2>&1"},
            dir.path(), pipeline(on));
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(r.out == want) << "output differs at the end: ..."
                                   << r.out.substr(r.out.size() > 80 ? r.out.size() - 80 : 0);
        RunResult f = support::run({kProgram, "-partial=in.bin", "-out=t.txt", "-s"}, dir.path(), pipeline(on));
        EXPECT_EQ(f.status, 1);
        EXPECT_EQ(f.err, "Error: read in.bin failed.");
        EXPECT_TRUE(read_file(dir / "t.txt") == table_only(before)) << "table file differs";
    }
}

TEST(PipelineProgram, WriteFailureIsReportedAsWithOneThread)
{
    TempDir dir;
    const std::string full = large_fixture(dir);
    write_file(dir / "cut.bin", full.substr(0, full.size() / 2 + 30));
    std::string bad = full;
    bad[bad.size() - 1] ^= 0x40;   // the last record's trailing marker
    write_file(dir / "bad.bin", bad);
    write_file(dir / "cutstation.bin", full + std::string("\x08\0\0\0AB", 6));
    const struct {
        const char* name;
        std::string command;
        int status;
        std::string err;
    } cases[] = {
        {"file", "exec '" + std::string(kProgram) + "' -partial=large.bin -out=/dev/full -s", 1,
         "Error: write /dev/full failed."},
        {"stdout", "exec '" + std::string(kProgram) + "' -partial=large.bin -out=- -s >/dev/full", 1,
         "Error: write stdout failed."},
        {"stdout with count lines", "exec '" + std::string(kProgram) + "' -partial=large.bin -out=- >/dev/full", 1,
         "ByteNo = 4.\nError: write stdout failed."},
        // Both failures are told, the input's first, each on a line of its own.
        {"cut input onto a full file", "exec '" + std::string(kProgram) + "' -partial=cut.bin -out=/dev/full -s", 1,
         "Error: end of cut.bin is encountered.\nError: write /dev/full failed."},
        {"cut input onto a full stdout", "exec '" + std::string(kProgram) + "' -partial=cut.bin -out=- -s >/dev/full", 1,
         "Error: end of cut.bin is encountered.\nError: write stdout failed."},
        {"damaged input onto a full file", "exec '" + std::string(kProgram) + "' -partial=bad.bin -out=/dev/full -s", 1,
         "Error: read bad.bin failed.\nError: write /dev/full failed."},
        {"cut station onto a full file", "exec '" + std::string(kProgram) + "' -partial=cutstation.bin -out=/dev/full -s", 1,
         "Error: write /dev/full failed."},
    };
    for (const auto& c : cases) {
        for (const char* on : {"0", "1"}) {
            RunResult r = support::run({"/bin/sh", "-c", c.command}, dir.path(), pipeline(on));
            EXPECT_EQ(r.status, c.status) << c.name << ", PARTIAL2TXT_PIPELINE=" << on;
            EXPECT_EQ(r.err, c.err) << c.name << ", PARTIAL2TXT_PIPELINE=" << on;
        }
    }
}

TEST(PipelineProgram, OldTableIsEmptiedInPlaceKeepingItsInodeAndPermissions)
{
    TempDir dir;
    const std::string full = large_fixture(dir);
    write_file(dir / "empty.bin", "");
    write_file(dir / "cut.bin", full.substr(0, 30));
    const struct {
        const char* name;
        const char* input;
        int status;
        std::string table;
    } cases[] = {
        {"whole input", "large.bin", 0, table_only(reference(full))},
        {"empty input", "empty.bin", 0, ""},
        {"input cut in its first LINE1", "cut.bin", 1, table_only(reference(full.substr(0, 30)))},
    };
    for (const auto& c : cases) {
        for (const char* on : {"0", "1"}) {
            SCOPED_TRACE(std::string(c.name) + ", PARTIAL2TXT_PIPELINE=" + on);
            const std::string out = dir / "old.txt";
            write_file(out, std::string(3 << 20, 'x'));
            ASSERT_EQ(chmod(out.c_str(), 0604), 0);
            struct stat before, after;
            ASSERT_EQ(stat(out.c_str(), &before), 0);
            RunResult r = support::run({kProgram, std::string("-partial=") + c.input, "-out=old.txt", "-s"},
                                       dir.path(), pipeline(on));
            ASSERT_EQ(stat(out.c_str(), &after), 0);
            EXPECT_EQ(r.status, c.status);
            EXPECT_EQ(after.st_ino, before.st_ino);
            EXPECT_EQ(after.st_mode & 07777, 0604u);
            const std::string table = read_file(out);
            EXPECT_TRUE(table == c.table) << table.size() << " bytes, not " << c.table.size();
        }
    }
}

}  // namespace

// ---- How many threads a run takes ----

TEST(TableOptionsFor, CpusAndTheEnvironment)
{
    struct Case {
        const char* name;
        int nCpus;
        const char* szPipeline;
        const char* szThreads;
        unsigned nThreads;     // ~0u: the default for those CPUs, whatever it is
        long long nMinInput;
    };
    const unsigned kDefault = ~0u;
    const Case cases[] = {
        {"one CPU starts no thread", 1, nullptr, nullptr, 0, 1LL << 20},
        {"no CPU known is one", 0, nullptr, nullptr, 0, 1LL << 20},
        {"two CPUs take the writer alone", 2, nullptr, nullptr, 1, 1LL << 20},
        {"PARTIAL2TXT_THREADS sets the count", 1, nullptr, "3", 3, 1LL << 20},
        {"PARTIAL2TXT_THREADS=0 turns them off", 16, nullptr, "0", 0, 1LL << 20},
        {"no more than the pipeline takes", 2, nullptr, "99", 8, 1LL << 20},
        {"no more than three digits", 2, nullptr, "0003", kDefault, 1LL << 20},
        {"junk is not a count", 16, nullptr, "4x", kDefault, 1LL << 20},
        {"an empty value is not a count", 16, nullptr, "", kDefault, 1LL << 20},
        {"PARTIAL2TXT_PIPELINE=0 wins", 16, "0", "3", 0, 1LL << 20},
        {"PARTIAL2TXT_PIPELINE=1 forces two at least", 1, "1", nullptr, 2, 0},
        {"PARTIAL2TXT_PIPELINE=1 keeps a larger count", 1, "1", "5", 5, 0},
        {"other PARTIAL2TXT_PIPELINE values change nothing", 1, "yes", nullptr, 0, 1LL << 20},
    };
    for (const Case& c : cases) {
        const TableOptions o = table_options_for(c.nCpus, c.szPipeline, c.szThreads);
        const unsigned want = c.nThreads == kDefault ? table_options_for(c.nCpus, nullptr, nullptr).nThreads
                                                     : c.nThreads;
        EXPECT_EQ(o.nThreads, want) << c.name;
        EXPECT_EQ(o.nMinInput, c.nMinInput) << c.name;
    }
    // How far a run may grow for a sink that takes more: one thread a CPU up to eight, none
    // past a count set by hand or on two CPUs.
    const struct {
        const char* name;
        int nCpus;
        const char* szPipeline;
        const char* szThreads;
        unsigned nThreadsMost;
    } most[] = {
        {"one CPU grows to none", 1, nullptr, nullptr, 0},
        {"two CPUs keep their writer", 2, nullptr, nullptr, 1},
        {"six CPUs grow to six", 6, nullptr, nullptr, 6},
        {"sixteen CPUs grow to eight", 16, nullptr, nullptr, 8},
        {"PARTIAL2TXT_THREADS holds the count", 16, nullptr, "3", 3},
        {"PARTIAL2TXT_PIPELINE=0 holds none", 16, "0", nullptr, 0},
        {"PARTIAL2TXT_PIPELINE=1 on one CPU holds its two", 1, "1", nullptr, 2},
    };
    for (const auto& c : most)
        EXPECT_EQ(table_options_for(c.nCpus, c.szPipeline, c.szThreads).nThreadsMost, c.nThreadsMost) << c.name;
    // Many CPUs take threads, but never more than the pipeline has room for.
    for (int nCpus : {3, 4, 8, 64, 1 << 20}) {
        const unsigned n = table_options_for(nCpus, nullptr, nullptr).nThreads;
        EXPECT_GE(n, 2u) << nCpus << " CPUs";
        EXPECT_LE(n, 8u) << nCpus << " CPUs";
        EXPECT_LE(n, static_cast<unsigned>(nCpus)) << nCpus << " CPUs";
    }
}

namespace {

// Threads of a process, as /proc counts them.
int task_count(pid_t pid)
{
    const std::string path = "/proc/" + std::to_string(pid) + "/status";
    FILE* fp = fopen(path.c_str(), "r");
    if (fp == nullptr)
        return -1;
    char line[256];
    int n = -1;
    while (fgets(line, sizeof(line), fp) != nullptr)
        if (sscanf(line, "Threads: %d", &n) == 1)
            break;
    fclose(fp);
    return n;
}

// Starts the converter on nCpus CPUs of this process's mask, reading a pipe, hands it more
// than the pipeline's threshold and, while it waits for the rest, returns the most threads
// it ran at once within a few seconds; -1 when the run could not be set up.
int threads_seen(const std::string& bytes, int nCpus, const std::string& out)
{
    cpu_set_t mask;
    if (sched_getaffinity(0, sizeof(mask), &mask) != 0 || CPU_COUNT(&mask) < nCpus)
        return -1;
    cpu_set_t narrow;
    CPU_ZERO(&narrow);
    for (int cpu = 0, taken = 0; taken < nCpus; ++cpu)
        if (CPU_ISSET(cpu, &mask)) {
            CPU_SET(cpu, &narrow);
            ++taken;
        }
    int fds[2];
    if (pipe(fds) != 0)
        return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[0], 0);
        close(fds[0]);
        close(fds[1]);
        // The input ends cut short when the pipe closes: its message is not the test's.
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 2);
        unsetenv("PARTIAL2TXT_PIPELINE");
        unsetenv("PARTIAL2TXT_THREADS");
        sched_setaffinity(0, sizeof(narrow), &narrow);
        const std::string outArg = "-out=" + out;
        execl(kProgram, kProgram, "-partial=/dev/stdin", outArg.c_str(), "-s", (char*)nullptr);
        _exit(127);
    }
    close(fds[0]);
    const support::Deadline deadline =
        support::deadline_in(support::kWaitSeconds, "the converter on " + std::to_string(nCpus) + " CPUs");
    // Everything but the last byte: the run cannot end before the pipe is closed.
    support::write_within(fds[1], bytes.data(), bytes.size() - 1, deadline);
    int most = 0;
    for (int i = 0; i < 300; ++i) {
        const int n = task_count(pid);
        most = n > most ? n : most;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    close(fds[1]);
    support::wait_child(pid, deadline);
    return most;
}

}  // namespace

TEST(PipelineProgram, OneCpuStartsNoThreadAndMoreCpusDo)
{
    TempDir dir;
    const std::string bytes = large_fixture(dir);
    const int onTwo = threads_seen(bytes, 2, dir / "two.dat");
    if (onTwo < 0)
        GTEST_SKIP() << "fewer than two CPUs are allowed here";
    // The count seen on two CPUs shows that the threads are seen when they run.
    EXPECT_EQ(onTwo, 2) << "on two CPUs: the reader and a writer";
    EXPECT_EQ(threads_seen(bytes, 1, dir / "one.dat"), 1) << "on one CPU";
    const int onFour = threads_seen(bytes, 4, dir / "four.dat");
    if (onFour >= 0) {
        EXPECT_GE(onFour, 3) << "on four CPUs: the reader, a writer and formatting threads";
    }
}
