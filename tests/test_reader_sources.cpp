// The reader's sources beyond a C stream and memory: a read callback of the caller's, its
// contract (bytes, 0 at the end, -1 with errno), read errors as a status of their own that
// keeps the errno, and the end inside a trailing marker told apart from one that differs; a
// descriptor read while signals interrupt it, a file that changes size under the reader,
// and every kind of source once the reader is closed.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/time.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "converter/messages.h"
#include "converter/table.h"
#include "reader/partial_reader.h"
#include "records.h"
#include "support.h"

namespace {

using records::Record;
using support::TempDir;

// A source over bytes that gives at most `piece` bytes a call (cycling through 1..piece when
// bVary), fails with nErrno once `failAt` bytes are given, and counts the calls made after
// it ended, which its contract forbids.
struct Script {
    const std::string* bytes;
    size_t pos = 0;
    size_t piece = 1 << 20;
    bool bVary = false;
    size_t failAt = SIZE_MAX;
    int nErrno = EIO;
    bool bOverreport = false;  // answer one byte more than was asked for, at failAt
    bool bKnownSize = false;   // offer left()
    bool bEnded = false;
    int callsAfterEnd = 0;
    size_t largest = 0;        // the largest request
};

ssize_t script_read(void* context, void* dst, size_t n)
{
    Script* s = static_cast<Script*>(context);
    if (s->bEnded)
        ++s->callsAfterEnd;
    if (n > s->largest)
        s->largest = n;
    if (s->pos >= s->failAt) {
        s->bEnded = true;
        if (s->bOverreport)
            return static_cast<ssize_t>(n + 1);
        errno = s->nErrno;
        return -1;
    }
    size_t k = s->bytes->size() - s->pos;
    size_t piece = s->bVary ? 1 + s->pos % s->piece : s->piece;
    if (k > n)
        k = n;
    if (k > piece)
        k = piece;
    if (s->failAt - s->pos < k)
        k = s->failAt - s->pos;
    memcpy(dst, s->bytes->data() + s->pos, k);
    s->pos += k;
    if (k == 0)
        s->bEnded = true;
    return static_cast<ssize_t>(k);
}

long long script_left(void* context)
{
    const Script* s = static_cast<const Script*>(context);
    return static_cast<long long>(s->bytes->size() - s->pos);
}

void open_script(PartialReader* reader, Script* s)
{
    const PartialSource source = {script_read, s->bKnownSize ? script_left : nullptr, s};
    partial_open_source(reader, &source);
}

// What a run of the table writer gives.
struct Outcome {
    PartialStatus status;
    std::string table;
    long long record_offset;
    int io_errno;
};

Outcome finish(PartialReader* reader)
{
    char* text = nullptr;
    size_t nText = 0;
    FILE* out = open_memstream(&text, &nText);
    FILE* counts = fopen("/dev/null", "w");
    Outcome r;
    r.status = write_table(reader, out, counts);
    fclose(out);
    fclose(counts);
    r.table.assign(text, nText);
    free(text);
    r.record_offset = reader->record_offset;
    r.io_errno = reader->io_errno;
    partial_close(reader);
    return r;
}

Outcome from_memory(const std::string& bytes)
{
    PartialReader reader;
    partial_open_memory(&reader, bytes.data(), bytes.size());
    return finish(&reader);
}

Outcome from_script(Script* s)
{
    PartialReader reader;
    open_script(&reader, s);
    return finish(&reader);
}

void expect_same(const Outcome& got, const Outcome& want)
{
    EXPECT_STREQ(partial_status_text(got.status), partial_status_text(want.status));
    EXPECT_EQ(got.record_offset, want.record_offset);
    support::expect_same_text(want.table, got.table, "table");
}

// Two blocks: dr/db with 3 points over 2 layers, dr/dh with 2 points over 1 layer.
const char* const kTwoBlocks =
    "'BOSA' 3\n2026 120 3 14 4 30 0.061\n1 3 2 4 1 2.5 1 2 3 95.5 0.5 0.1 5 0\n"
    "0.1 -0.2 1 0.98 0.02\n0.3 1e-7 -1 -0.9 -0.1\n4 5 6 7 8\n"
    "'KIM AB' 2\n2026 121 3 14 4 30 0.07\n0 1 1 2 0 2.5 1 2 3 95.5 0.5 0.1 5 0\n"
    "3.5e12 0.5 0.25 0.25\n-1 -2 -3 -4\n";

std::string two_blocks(int W, bool bBig, const TempDir& dir)
{
    return support::write_fixture(W, kTwoBlocks, dir / ("two" + std::to_string(W) + ".bin"), bBig);
}

// ---- A callback source reads as memory does ------------------------------------------------

TEST(ReaderSource, EveryCutInEveryPieceSizeReadsAsMemory)
{
    TempDir dir;
    for (int W : {4, 8}) {
        for (bool bBig : {false, true}) {
            const std::string bytes = two_blocks(W, bBig, dir);
            for (size_t cut = 0; cut <= bytes.size(); ++cut) {
                const std::string prefix = bytes.substr(0, cut);
                const Outcome want = from_memory(prefix);
                for (size_t piece : {size_t(1), size_t(7), size_t(1) << 20}) {
                    for (bool bKnownSize : {false, true}) {
                        SCOPED_TRACE("width " + std::to_string(W) + (bBig ? " big" : " little") +
                                     ", cut at " + std::to_string(cut) + ", pieces of " +
                                     std::to_string(piece) + (bKnownSize ? ", size known" : ""));
                        Script s{&prefix};
                        s.piece = piece;
                        s.bVary = piece == 7;
                        s.bKnownSize = bKnownSize;
                        expect_same(from_script(&s), want);
                        EXPECT_EQ(s.callsAfterEnd, 0) << "the source was asked again after its end";
                    }
                }
            }
        }
    }
}

// A payload of 256 KiB and more goes straight to its destination, in pieces as they come;
// bytes read ahead before it are handed on first.
TEST(ReaderSource, LargeRecordsArriveWholeThroughAnyPieces)
{
    TempDir dir;
    const std::string bytes = support::generate_fixture(4, 3, 4, 70000, dir / "wide.bin");
    const Outcome want = from_memory(bytes);
    ASSERT_EQ(want.status, PARTIAL_END);
    for (size_t piece : {size_t(4093), size_t(1) << 20}) {
        SCOPED_TRACE("pieces of " + std::to_string(piece));
        Script s{&bytes};
        s.piece = piece;
        expect_same(from_script(&s), want);
        // What is left of a payload after the bytes read ahead is asked for in one call.
        if (piece < 8192) {
            EXPECT_GT(s.largest, size_t(256) << 10) << "a large payload was not read straight";
        }
    }
}

TEST(ReaderSource, BytesLeftCountsWhatTheSourceAndTheReadAheadHold)
{
    TempDir dir;
    const std::string bytes = two_blocks(4, false, dir);
    for (bool bKnownSize : {false, true}) {
        Script s{&bytes};
        s.piece = 5;
        s.bKnownSize = bKnownSize;
        PartialReader reader;
        open_script(&reader, &s);
        long long expected = bKnownSize ? static_cast<long long>(bytes.size()) : -1;
        EXPECT_EQ(partial_bytes_left(&reader), expected);
        ASSERT_EQ(partial_read_station(&reader), PARTIAL_OK);
        ASSERT_EQ(partial_read_settings(&reader), PARTIAL_OK);
        ASSERT_EQ(partial_read_point(&reader), PARTIAL_OK);
        expected = bKnownSize ? static_cast<long long>(bytes.size()) - reader.offset : -1;
        EXPECT_EQ(partial_bytes_left(&reader), expected);
        partial_close(&reader);
    }
}

// A record that claims more than the input holds: with the size known it ends at once, and
// without it the buffer grows only as the bytes arrive.
TEST(ReaderSource, ARecordClaimingMoreThanTheInputHoldsClaimsNoMoreMemory)
{
    std::string bytes = records::marker(4, 8, PARTIAL_LITTLE_ENDIAN) + "WIDE    " +
                        records::marker(4, 8, PARTIAL_LITTLE_ENDIAN);
    bytes += records::marker(4, 28, PARTIAL_LITTLE_ENDIAN) + std::string(28, '\0') +
             records::marker(4, 28, PARTIAL_LITTLE_ENDIAN);
    std::string line2(56, '\0');
    const int32_t fields[5] = {1, 1, INT_MAX - 3, 0, 1};  // one point of INT_MAX floats
    memcpy(&line2[0], fields, sizeof(fields));
    bytes += records::marker(4, 56, PARTIAL_LITTLE_ENDIAN) + line2 +
             records::marker(4, 56, PARTIAL_LITTLE_ENDIAN);
    bytes += records::marker(4, 0, PARTIAL_LITTLE_ENDIAN) + std::string(1000, '\1');
    for (bool bKnownSize : {false, true}) {
        Script s{&bytes};
        s.bKnownSize = bKnownSize;
        PartialReader reader;
        open_script(&reader, &s);
        ASSERT_EQ(partial_read_station(&reader), PARTIAL_OK);
        ASSERT_EQ(partial_read_settings(&reader), PARTIAL_OK);
        EXPECT_EQ(partial_read_point(&reader), PARTIAL_CUT_RECORD);
        EXPECT_LE(reader.nCapacity, size_t(1) << 14) << (bKnownSize ? "size known" : "size unknown");
        partial_close(&reader);
    }
}

// ---- Read errors -----------------------------------------------------------------------------

// A failure at every byte of the file ends the run with the I/O status and the source's errno,
// after the lines of every record read whole before it, whatever the bytes seemed to say.
TEST(ReaderSource, AFailedReadAnywhereEndsWithItsErrno)
{
    TempDir dir;
    const std::string bytes = two_blocks(8, false, dir);
    const std::vector<Record> recs = records::parse(bytes, 8, PARTIAL_LITTLE_ENDIAN);
    for (size_t at = 0; at <= bytes.size(); ++at) {
        SCOPED_TRACE("failing at byte " + std::to_string(at));
        Script s{&bytes};
        s.piece = 3;
        s.failAt = at;
        s.nErrno = EBADMSG;
        const Outcome r = from_script(&s);
        EXPECT_EQ(r.status, PARTIAL_IO_ERROR) << partial_status_text(r.status);
        EXPECT_EQ(r.io_errno, EBADMSG);
        EXPECT_EQ(s.callsAfterEnd, 0);
        // The read ahead is of 3 bytes a call here, so a record is complete once its bytes came.
        std::string table;
        for (const Record& rec : recs)
            if (rec.end <= at)
                table += rec.lines;
        EXPECT_EQ(r.table, table);
    }
}

TEST(ReaderSource, ACountAboveTheRequestIsAReadError)
{
    TempDir dir;
    const std::string bytes = two_blocks(4, false, dir);
    Script s{&bytes};
    s.failAt = 100;
    s.bOverreport = true;
    const Outcome r = from_script(&s);
    EXPECT_EQ(r.status, PARTIAL_IO_ERROR);
    EXPECT_EQ(r.io_errno, EIO);
    EXPECT_EQ(s.callsAfterEnd, 0);
}

// A -1 without errno still says why: EIO.
TEST(ReaderSource, AFailureWithoutErrnoIsEio)
{
    TempDir dir;
    const std::string bytes = two_blocks(4, false, dir);
    Script s{&bytes};
    s.failAt = 50;
    s.nErrno = 0;
    const Outcome r = from_script(&s);
    EXPECT_EQ(r.status, PARTIAL_IO_ERROR);
    EXPECT_EQ(r.io_errno, EIO);
}

// A C stream whose read fails (here EISDIR, and EIO from a cookie stream) ends the same way.
ssize_t failing_cookie_read(void* cookie, char* buf, size_t n)
{
    size_t* left = static_cast<size_t*>(cookie);
    if (*left == 0) {
        errno = EIO;
        return -1;
    }
    const size_t k = n < *left ? n : *left;
    memset(buf, 0, k);
    *left -= k;
    return static_cast<ssize_t>(k);
}

TEST(ReaderStream, AFailedReadIsTheIoStatusWithItsErrno)
{
    TempDir dir;
    FILE* fp = fopen(dir.path().c_str(), "rb");
    ASSERT_NE(fp, nullptr);
    PartialReader reader;
    partial_open_stream(&reader, fp);
    EXPECT_EQ(partial_read_station(&reader), PARTIAL_IO_ERROR);
    EXPECT_EQ(reader.io_errno, EISDIR);
    partial_close(&reader);
    fclose(fp);

    // 40 zero bytes, then EIO: inside the LINE1 record of a file of 4-byte markers.
    size_t left = 40;
    cookie_io_functions_t io = {failing_cookie_read, nullptr, nullptr, nullptr};
    fp = fopencookie(&left, "r", io);
    ASSERT_NE(fp, nullptr);
    setvbuf(fp, nullptr, _IONBF, 0);
    partial_open_stream(&reader, fp);
    EXPECT_EQ(partial_read_station(&reader), PARTIAL_OK);
    EXPECT_EQ(partial_read_settings(&reader), PARTIAL_IO_ERROR);
    EXPECT_EQ(reader.io_errno, EIO);
    partial_close(&reader);
    fclose(fp);
}

// ---- Ends inside a trailing marker, and markers that differ -----------------------------------

// Cut one byte short of each record's end, the input ends inside its trailing marker; with
// that byte changed instead, the marker is there and differs.  The converter says "read ...
// failed." for both, as it always has.
TEST(ReaderTrailers, ACutTrailerIsNoDifferentOne)
{
    TempDir dir;
    for (int W : {4, 8}) {
        const std::string bytes = two_blocks(W, false, dir);
        for (const Record& rec : records::parse(bytes, W, PARTIAL_LITTLE_ENDIAN)) {
            SCOPED_TRACE("width " + std::to_string(W) + ", the record at " +
                         std::to_string(rec.begin));
            const Outcome cut = from_memory(bytes.substr(0, rec.end - 1));
            EXPECT_STREQ(partial_status_text(cut.status), partial_status_text(PARTIAL_CUT_TRAILER));
            EXPECT_EQ(cut.record_offset, static_cast<long long>(rec.begin));
            std::string damaged = bytes;
            damaged[rec.end - 1] = static_cast<char>(damaged[rec.end - 1] ^ 0x40);
            const Outcome differs = from_memory(damaged);
            EXPECT_STREQ(partial_status_text(differs.status), partial_status_text(PARTIAL_BAD_MARKER));
            EXPECT_EQ(differs.record_offset, static_cast<long long>(rec.begin));
            EXPECT_EQ(differs.table, cut.table);
        }
    }
}

TEST(ReaderTrailers, NewEndsKeepTheConvertersMessage)
{
    for (PartialStatus st : {PARTIAL_CUT_TRAILER, PARTIAL_IO_ERROR}) {
        SCOPED_TRACE(partial_status_text(st));
        char sz[64];
        EXPECT_GT(partial_end_message(st, "dir/in.bin", sz, sizeof sz), 0);
        EXPECT_STREQ(sz, "Error: read dir/in.bin failed.");
        EXPECT_TRUE(partial_status_is_read_failure(st));
        EXPECT_STRNE(partial_status_text(st), partial_status_text(PARTIAL_BAD_MARKER));
    }
}

// ---- A descriptor while signals interrupt its reads --------------------------------------

volatile sig_atomic_t g_nAlarms = 0;

void count_alarm(int)
{
    g_nAlarms = g_nAlarms + 1;
}

// While it lives: SIGALRM every half millisecond, its handler installed without SA_RESTART,
// so that a read waiting on a pipe fails with EINTR.
struct AlarmRain {
    struct sigaction saved;
    AlarmRain()
    {
        struct sigaction sa;
        memset(&sa, 0, sizeof sa);
        sa.sa_handler = count_alarm;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGALRM, &sa, &saved);
        g_nAlarms = 0;
        const struct itimerval every = {{0, 500}, {0, 500}};
        setitimer(ITIMER_REAL, &every, nullptr);
    }
    ~AlarmRain()
    {
        const struct itimerval none = {{0, 0}, {0, 0}};
        setitimer(ITIMER_REAL, &none, nullptr);
        sigaction(SIGALRM, &saved, nullptr);
    }
};

// A pipe fed by a thread that waits 20 ms, then writes bytes in pieces of 1 to 256 bytes a
// millisecond apart and closes its end.  The bytes are fewer than a pipe holds, so the
// writer never waits on the reader, and the reader always meets the end: nothing waits
// without a bound.  SIGALRM is kept from the writer, so the alarms land on the reader.
struct SlowPipe {
    int fd = -1;
    std::thread writer;
    explicit SlowPipe(const std::string& bytes)
    {
        int fds[2];
        if (pipe(fds) != 0)
            throw std::runtime_error("pipe failed");
        fd = fds[0];
        sigset_t alarm, saved;
        sigemptyset(&alarm);
        sigaddset(&alarm, SIGALRM);
        pthread_sigmask(SIG_BLOCK, &alarm, &saved);
        writer = std::thread([&bytes, out = fds[1]] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            size_t pos = 0;
            for (uint32_t state = 7; pos < bytes.size();) {
                state = state * 1103515245u + 12345u;
                const size_t n = std::min<size_t>(1 + (state >> 8) % 256, bytes.size() - pos);
                const ssize_t k = write(out, bytes.data() + pos, n);
                if (k <= 0)
                    break;
                pos += static_cast<size_t>(k);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            close(out);
        });
        pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    }
    ~SlowPipe()
    {
        writer.join();
        close(fd);
    }
};

struct GoOn {
    bool bAnswer;
    int nAsked;
};

bool ask_go_on(void* context)
{
    GoOn* g = static_cast<GoOn*>(context);
    ++g->nAsked;
    return g->bAnswer;
}

TEST(ReaderDescriptor, ReadsThatSignalsInterruptAreRetriedUnlessTheCallerStops)
{
    TempDir dir;
    const std::string bytes = support::generate_fixture(4, 3, 40, 5, dir / "slow.bin");
    ASSERT_LT(bytes.size(), size_t(60) << 10) << "the fixture must fit in a pipe";
    const Outcome whole = from_memory(bytes);
    ASSERT_EQ(whole.status, PARTIAL_END);
    const struct {
        const char* what;
        bool bAsk;
        bool bGoOn;
    } cases[] = {
        {"partial_open_fd", false, false},
        {"partial_open_fd_interruptible going on", true, true},
        {"partial_open_fd_interruptible stopping", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        GoOn go = {c.bGoOn, 0};
        Outcome got;
        {
            SlowPipe pipe(bytes);
            AlarmRain rain;
            PartialReader reader;
            if (c.bAsk)
                partial_open_fd_interruptible(&reader, pipe.fd, ask_go_on, &go);
            else
                partial_open_fd(&reader, pipe.fd);
            got = finish(&reader);
        }
        EXPECT_GT(g_nAlarms, 0) << "no alarm fired";
        if (!c.bAsk || c.bGoOn) {
            EXPECT_EQ(got.io_errno, 0) << strerror(got.io_errno);
            expect_same(got, whole);
        }
        if (c.bAsk && c.bGoOn) {
            EXPECT_GT(go.nAsked, 0) << "no read was interrupted: the case proves nothing";
        }
        if (c.bAsk && !c.bGoOn) {
            EXPECT_EQ(go.nAsked, 1) << "asked again after it said to stop";
            EXPECT_STREQ(partial_status_text(got.status), partial_status_text(PARTIAL_IO_ERROR));
            EXPECT_EQ(got.io_errno, EINTR) << strerror(got.io_errno);
            EXPECT_EQ(whole.table.compare(0, got.table.size(), got.table), 0)
                << "what was read before the stop is not the file's beginning";
        }
    }
}

// ---- A file that changes size under the reader ---------------------------------------------

// Read to just past its last record, a stream and a descriptor of the same file say the same
// of what it holds after it shrank (nothing) or grew (what it gained).
TEST(ReaderDescriptor, AFileThatShrankOrGrewGivesTheSameBytesLeftAsAStream)
{
    TempDir dir;
    const std::string path = dir / "two.bin";
    const std::string bytes = two_blocks(4, false, dir);
    support::write_file(path, bytes);
    FILE* fp = fopen(path.c_str(), "rb");
    const int fd = open(path.c_str(), O_RDONLY);
    ASSERT_NE(fp, nullptr);
    ASSERT_GE(fd, 0);
    PartialReader stream, descriptor;
    partial_open_stream(&stream, fp);
    partial_open_fd(&descriptor, fd);
    for (PartialReader* r : {&stream, &descriptor}) {
        PartialBlockPart part;
        for (int b = 0; b < 2; ++b) {
            ASSERT_EQ(partial_read_block(r, &part), PARTIAL_OK);
            while (partial_read_point(r) == PARTIAL_OK) {
            }
        }
        ASSERT_EQ(r->offset, static_cast<long long>(bytes.size()));
    }
    const struct {
        const char* what;
        off_t size;
        long long left;
    } cases[] = {
        {"as it was", static_cast<off_t>(bytes.size()), 0},
        {"shrunk to half", static_cast<off_t>(bytes.size() / 2), 0},
        {"emptied", 0, 0},
        {"grown by 100 bytes", static_cast<off_t>(bytes.size() + 100), 100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(truncate(path.c_str(), c.size), 0);
        EXPECT_EQ(partial_bytes_left(&stream), c.left) << "stream";
        EXPECT_EQ(partial_bytes_left(&descriptor), c.left) << "descriptor";
    }
    partial_close(&stream);
    partial_close(&descriptor);
    fclose(fp);
    close(fd);
}

// ---- A closed reader ------------------------------------------------------------------------

enum class Kind { Stream, Memory, Callback, SizedCallback, FileDescriptor, PipeDescriptor };
const struct {
    Kind kind;
    const char* name;
} kKinds[] = {
    {Kind::Stream, "a stream"},
    {Kind::Memory, "memory"},
    {Kind::Callback, "a callback"},
    {Kind::SizedCallback, "a callback with left()"},
    {Kind::FileDescriptor, "a descriptor of a regular file"},
    {Kind::PipeDescriptor, "a descriptor of a pipe"},
};

// A reader's source of one kind over bytes, and what the caller lets go of once the reader
// is closed: the stream and the descriptor closed, the memory freed, the callback told that
// any further call breaks its contract.
struct Held {
    FILE* fp = nullptr;
    int fd = -1;
    std::unique_ptr<char[]> memory;
    Script script;

    Held(PartialReader* reader, Kind kind, const std::string& bytes, const std::string& path)
        : script{&bytes}
    {
        script.piece = 5;
        if (kind == Kind::Stream) {
            support::write_file(path, bytes);
            fp = fopen(path.c_str(), "rb");
            if (fp == nullptr)
                throw std::runtime_error("cannot open " + path);
            partial_open_stream(reader, fp);
        } else if (kind == Kind::Memory) {
            memory = support::exact_buffer(bytes);
            partial_open_memory(reader, memory.get(), bytes.size());
        } else if (kind == Kind::Callback || kind == Kind::SizedCallback) {
            script.bKnownSize = kind == Kind::SizedCallback;
            open_script(reader, &script);
        } else {
            fd = open_descriptor(kind, bytes, path);
            partial_open_fd(reader, fd);
        }
    }
    static int open_descriptor(Kind kind, const std::string& bytes, const std::string& path)
    {
        if (kind == Kind::FileDescriptor) {
            support::write_file(path, bytes);
            return open(path.c_str(), O_RDONLY);
        }
        int fds[2];
        if (pipe(fds) != 0 || write(fds[1], bytes.data(), bytes.size()) !=
                                  static_cast<ssize_t>(bytes.size()))
            throw std::runtime_error("the pipe does not take the bytes");
        close(fds[1]);
        return fds[0];
    }
    void let_go()
    {
        if (fp != nullptr)
            fclose(fp);
        if (fd >= 0)
            close(fd);
        fp = nullptr;
        fd = -1;
        memory.reset();
        script.bEnded = true;
    }
    ~Held() { let_go(); }
};

// Every read call of a reader, as a row: what it returned, PARTIAL_CLOSED expected.
PartialStatus call_block(PartialReader* r)
{
    PartialBlockPart part = PARTIAL_PART_HEADER;
    const PartialStatus st = partial_read_block(r, &part);
    return part == PARTIAL_PART_NONE ? st : PARTIAL_OK;
}
PartialStatus call_station(PartialReader* r) { return partial_read_station(r); }
PartialStatus call_settings(PartialReader* r) { return partial_read_settings(r); }
PartialStatus call_point(PartialReader* r)
{
    const PartialStatus st = partial_read_point(r);
    return r->values == nullptr ? st : PARTIAL_OK;
}
PartialStatus call_points(PartialReader* r, size_t nMax)
{
    float dst[64];
    size_t nRead = 99;
    const PartialStatus st = partial_read_points(r, dst, 64, nMax, &nRead);
    return nRead == 0 ? st : PARTIAL_OK;
}
PartialStatus call_points_two(PartialReader* r) { return call_points(r, 2); }
PartialStatus call_block_points(PartialReader* r)
{
    float room[64];
    size_t nRead = 99;
    const PartialStatus st = partial_read_block_points(
        r, [](void* context, size_t) { return static_cast<float*>(context); }, room, &nRead);
    return nRead == 0 ? st : PARTIAL_OK;
}
PartialStatus call_points_none(PartialReader* r) { return call_points(r, 0); }

const struct {
    const char* name;
    PartialStatus (*call)(PartialReader*);
} kCalls[] = {
    {"partial_read_block", call_block},
    {"partial_read_station", call_station},
    {"partial_read_settings", call_settings},
    {"partial_read_point", call_point},
    {"partial_read_points of 2", call_points_two},
    {"partial_read_points of none", call_points_none},
    {"partial_read_block_points", call_block_points},
};

// Where the reader stands when it is closed: just opened, inside the first block (a point
// read, more to come) or at the end.
enum class Stand { Opened, InsideBlock, AtEnd };

void advance(PartialReader* r, Stand stand)
{
    PartialBlockPart part;
    if (stand == Stand::InsideBlock) {
        ASSERT_EQ(partial_read_block(r, &part), PARTIAL_OK);
        ASSERT_EQ(partial_read_point(r), PARTIAL_OK);
    }
    if (stand == Stand::AtEnd) {
        PartialStatus st;
        while ((st = partial_read_block(r, &part)) == PARTIAL_OK) {
        }
        ASSERT_EQ(st, PARTIAL_END);
    }
}

// Each call on each kind of source, once the reader is closed (and what the caller held
// let go of), reads nothing and says PARTIAL_CLOSED; the reader opened again reads as new.
TEST(ReaderClosed, EveryCallOnEveryKindOfSourceSaysClosed)
{
    TempDir dir;
    const std::string bytes = two_blocks(4, false, dir);
    const Outcome whole = from_memory(bytes);
    ASSERT_EQ(whole.status, PARTIAL_END);
    const std::pair<Stand, const char*> stands[] = {
        {Stand::Opened, "closed once opened"},
        {Stand::InsideBlock, "closed inside a block"},
        {Stand::AtEnd, "closed at the end"},
    };
    for (const auto& kind : kKinds) {
        for (const auto& stand : stands) {
            SCOPED_TRACE(std::string(kind.name) + ", " + stand.second);
            PartialReader reader;
            {
                Held held(&reader, kind.kind, bytes, dir / "in.bin");
                advance(&reader, stand.first);
                partial_close(&reader);
                held.let_go();
                EXPECT_EQ(held.script.callsAfterEnd, 0);
                for (const auto& c : kCalls)
                    EXPECT_STREQ(partial_status_text(c.call(&reader)),
                                 partial_status_text(PARTIAL_CLOSED))
                        << c.name;
                EXPECT_EQ(partial_bytes_left(&reader), -1);
                EXPECT_EQ(partial_points_to_claim(&reader, 0), 0u);
                EXPECT_EQ(partial_points_to_claim(&reader, 3), 3u);
                EXPECT_EQ(held.script.callsAfterEnd, 0) << "the callback was called after the close";
                partial_close(&reader);
                EXPECT_STREQ(partial_status_text(partial_read_station(&reader)),
                             partial_status_text(PARTIAL_CLOSED))
                    << "closed twice";
            }
            Held again(&reader, kind.kind, bytes, dir / "again.bin");
            expect_same(finish(&reader), whole);
        }
    }
    // A reader never opened, closed, is closed too; opened, it reads as new.
    PartialReader never;
    partial_close(&never);
    for (const auto& c : kCalls)
        EXPECT_EQ(c.call(&never), PARTIAL_CLOSED) << c.name;
    partial_open_memory(&never, bytes.data(), bytes.size());
    expect_same(finish(&never), whole);
}

TEST(ReaderClosed, ClosedHasItsOwnTextAndTheConvertersReadFailure)
{
    EXPECT_STREQ(partial_status_text(PARTIAL_CLOSED), "reader closed");
    EXPECT_TRUE(partial_status_is_read_failure(PARTIAL_CLOSED));
    char sz[64];
    EXPECT_GT(partial_end_message(PARTIAL_CLOSED, "dir/in.bin", sz, sizeof sz), 0);
    EXPECT_STREQ(sz, "Error: read dir/in.bin failed.");
    EXPECT_GT(PARTIAL_CLOSED, PARTIAL_NO_ROOM) << "a new status goes at the end";
}

}  // namespace

