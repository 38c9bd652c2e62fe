// The reader on the routes that users take, against a memory reader of the same
// bytes that reads every point record on its own with partial_read_point.
//
// The reader under test takes the input
//   - from a read callback (partial_open_source) that hands it out in pieces of
//     1 to 300,000 bytes, some after an attempt that a signal interrupted and the
//     callback retried (leaving errno at EINTR, as a retry loop does), with or
//     without left();
//   - from such a callback that fails part way, with -1 and an errno, or with a
//     count above what was asked for;
//   - from a memory file or a pipe through partial_open_fd;
//   - from memory.
// It reads as the converter's pipeline and the Python module read: a block's
// header (whole, or station and settings apart), then its point records in runs
// of partial_read_points into memory of the size that partial_points_to_claim
// allows, the first through partial_read_point, or in runs of counts and room
// that the input chooses with single reads between them; some blocks are left
// part read.  After every call its status, block, values, nPointsLeft,
// record_offset and offset must be the reference's (offset not where a point
// record was cut: a run takes what the input holds, a single read on a known
// size refuses), and the bytes left, where the route can tell them, must be the
// reference's and add up with offset to the input's size.  A failing callback
// is compared with a reference of the bytes it hands out before it fails; it may
// turn the end that the reference meets at its last byte into PARTIAL_IO_ERROR,
// with its errno (EIO for a count above what was asked), and nothing else.
//
// Input: kControl bytes of choices, then the file.  Byte 0 picks the route; the
// others, then a generator seeded from them, pick pieces, reads and room.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "fuzz_common.h"
#include "reader/partial_reader.h"

namespace {

const size_t kControl = 16;

enum Route {
    kSourceLeft,     // a callback with left()
    kSourceBlind,    // a callback without left(), as a pipe or a decompressor
    kFailingLeft,    // a callback with left() whose reads fail part way
    kFailingBlind,   // the same without left()
    kMemfd,          // partial_open_fd on a regular (memory) file
    kPipe,           // partial_open_fd on a pipe that holds the whole input
    kMemory,         // partial_open_memory
    kRoutes
};

bool knows_left(Route route)
{
    return route == kSourceLeft || route == kFailingLeft || route == kMemfd || route == kMemory;
}

// The input's choices: its control bytes one by one, then a generator seeded from them,
// so that a change to the file keeps the choices the control bytes made.
struct Choices {
    fuzz::Input in;
    uint64_t state;

    Choices(const uint8_t* data, size_t size) : in(data, size), state(fuzz::seed_of(data, size)) {}
    uint32_t byte() { return in.pos < in.size ? in.byte() : fuzz::next_random(state) & 0xff; }
    uint32_t word()
    {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i)
            v = v << 8 | byte();
        return v;
    }
    // A value in [0, n).
    uint64_t below(uint64_t n) { return n == 0 ? 0 : word() % n; }
    // A value in [1, nMax], spread evenly over the powers of two.
    uint64_t spread(uint64_t nMax)
    {
        unsigned nBits = 0;
        while (nBits < 63 && (uint64_t(1) << (nBits + 1)) <= nMax)
            ++nBits;
        const unsigned e = byte() % (nBits + 1);
        const uint64_t v = (uint64_t(1) << e) | (word() & ((uint64_t(1) << e) - 1));
        return v < nMax ? v : nMax;
    }
};

// ---- The callback -----------------------------------------------------------------

// How a failing callback fails once its bytes are out.
enum Failure { kErrno, kNoErrno, kStopped, kOvercount, kFailures };

struct Feed {
    const uint8_t* data;
    size_t size;        // the bytes it hands out before its end or its failure
    size_t pos = 0;
    bool bFailing = false;
    Failure failure = kErrno;
    int nErrno = 0;     // set with kErrno
    bool bDone = false; // it returned 0, -1 or too much: never to be called again
    bool bFailed = false;
    Choices* choices;

    // The errno the reader must keep of the failure.
    int expected_errno() const
    {
        if (failure == kErrno)
            return nErrno;
        return failure == kStopped ? EINTR : EIO;
    }
};

size_t piece_size(Choices& ch, size_t n)
{
    switch (ch.byte() % 4) {
    case 0: return 1 + ch.byte() % 16;
    case 1: return 1 + ch.below(512);
    case 2: return ch.spread(300000);
    default: return n;
    }
}

ssize_t feed_read(void* context, void* dst, size_t n)
{
    Feed* f = static_cast<Feed*>(context);
    FUZZ_CHECK(!f->bDone && dst != nullptr && n > 0);
    Choices& ch = *f->choices;
    // An attempt that a signal interrupted before any byte came, retried here as the
    // contract asks: what the reader sees is errno left at EINTR by a read that worked.
    if (ch.byte() % 4 == 0)
        errno = EINTR;
    if (f->pos == f->size && f->bFailing) {
        f->bDone = true;
        f->bFailed = true;
        switch (f->failure) {
        case kErrno: errno = f->nErrno; return -1;
        case kNoErrno: errno = 0; return -1;
        case kStopped: errno = EINTR; return -1;
        default: return static_cast<ssize_t>(n) + 1;
        }
    }
    size_t k = piece_size(ch, n);
    if (k > n)
        k = n;
    if (k > f->size - f->pos)
        k = f->size - f->pos;
    if (k == 0) {
        f->bDone = true;
        return 0;
    }
    memcpy(dst, f->data + f->pos, k);
    f->pos += k;
    return static_cast<ssize_t>(k);
}

long long feed_left(void* context)
{
    const Feed* f = static_cast<const Feed*>(context);
    return static_cast<long long>(f->size - f->pos);
}

// ---- The two readers ----------------------------------------------------------------

struct Run {
    Route route;
    Choices& ch;
    Feed& feed;
    size_t nRef;          // the bytes the reference reads: the input, or what a failing
                          // callback hands out before it fails
    PartialReader src;    // the route under test
    PartialReader ref;    // memory, record by record
    bool bApart = false;  // a passed run ended: the readers no longer stand together
};

bool is_cut_end(PartialStatus st)
{
    return st == PARTIAL_END || st == PARTIAL_CUT_STATION || st == PARTIAL_CUT_RECORD ||
           st == PARTIAL_CUT_TRAILER;
}

// Whether the source's status got stands for the reference's want: the same, or a failed
// read where the reference's bytes ran out.
bool same_status(const Run& run, PartialStatus got, PartialStatus want)
{
    if (got == PARTIAL_IO_ERROR && want != PARTIAL_IO_ERROR)
        return run.feed.bFailed && is_cut_end(want) &&
               run.src.io_errno == run.feed.expected_errno();
    // Without left() nothing tells the reader that the bytes end but a read, which fails.
    if (run.feed.bFailing && !knows_left(run.route) && is_cut_end(want))
        return false;
    return got == want;
}

void expect_same_block(const PartialBlock& a, const PartialBlock& b)
{
    FUZZ_CHECK(memcmp(a.kstnm, b.kstnm, sizeof(a.kstnm)) == 0);
    FUZZ_CHECK(memcmp(&a.line1, &b.line1, sizeof(a.line1)) == 0);
    FUZZ_CHECK(memcmp(&a.line2, &b.line2, sizeof(a.line2)) == 0);
    FUZZ_CHECK(a.npts == b.npts && a.index_base == b.index_base && a.nPoints == b.nPoints);
}

// The bytes left of each reader: what the reference holds, and with offset the whole.
void expect_left(const Run& run, bool bSameOffset)
{
    const PartialReader& s = run.src;
    const PartialReader& m = run.ref;
    const long long nRef = static_cast<long long>(run.nRef);
    const long long nRefLeft = partial_bytes_left(&m);
    FUZZ_CHECK(nRefLeft == nRef - m.offset);
    const long long nLeft = partial_bytes_left(&s);
    if (knows_left(run.route)) {
        FUZZ_CHECK(nLeft == nRef - s.offset);
        FUZZ_CHECK(!bSameOffset || nLeft == nRefLeft);
        return;
    }
    // Unknown while the source may still give bytes; once it is done the reader knows.
    FUZZ_CHECK(nLeft == -1 || (s.bSourceDone && nLeft == nRef - s.offset));
}

// After a call of each reader that gave got and want: true when both went on alike (the
// caller compares what it read), false when the source failed in the reference's stead.
bool agree(Run& run, PartialStatus got, PartialStatus want)
{
    const PartialReader& s = run.src;
    const PartialReader& m = run.ref;
    FUZZ_CHECK(same_status(run, got, want));
    FUZZ_CHECK(same_status(run, s.status, m.status));
    FUZZ_CHECK(s.record_offset == m.record_offset);
    if (got != want) {
        expect_left(run, false);
        return false;
    }
    FUZZ_CHECK(s.ByteNo == m.ByteNo && s.order == m.order);
    FUZZ_CHECK(s.nPointsLeft == m.nPointsLeft);
    expect_same_block(s.block, m.block);
    const bool bSameOffset = got != PARTIAL_CUT_RECORD;
    FUZZ_CHECK(!bSameOffset || s.offset == m.offset);
    expect_left(run, bSameOffset);
    if (got == PARTIAL_IO_ERROR)
        FUZZ_CHECK(s.io_errno == m.io_errno);
    return true;
}

// ---- Reading ----------------------------------------------------------------------------

// Room for a run: the end of one allocation of kMaxRoom floats, so that the address
// sanitizer sees a write past it; more than that on the heap, exactly.
const size_t kMaxRoom = size_t(160) << 10;

float* room_for(size_t nFloats, std::unique_ptr<float[]>& heap)
{
    static float* const room = new float[kMaxRoom];
    if (nFloats <= kMaxRoom)
        return room + (kMaxRoom - nFloats);
    heap.reset(new float[nFloats]);
    return heap.get();
}

bool is_usable(PartialStatus st)
{
    return st == PARTIAL_OK || st == PARTIAL_NO_POINT || st == PARTIAL_NO_ROOM;
}

// partial_read_points as its contract says, from the reference's single reads.
PartialStatus ref_points(PartialReader& m, size_t nRoom, size_t nMax, std::vector<float>& out,
                         size_t* pnRead)
{
    *pnRead = 0;
    out.clear();
    const size_t nFloats = partial_point_floats(&m.block);
    while (*pnRead < nMax) {
        if (m.status != PARTIAL_OK)
            return m.status;
        if (m.nPointsLeft <= 0)
            return *pnRead > 0 ? PARTIAL_OK : PARTIAL_NO_POINT;
        if (nFloats > nRoom)
            return PARTIAL_NO_ROOM;
        const PartialStatus st = partial_read_point(&m);
        if (st != PARTIAL_OK)
            return st;
        out.insert(out.end(), m.values, m.values + nFloats);
        nRoom -= nFloats;
        ++*pnRead;
    }
    return PARTIAL_OK;
}

// One run of up to nMax records into room for nRoom floats, by both readers.
PartialStatus read_run(Run& run, size_t nRoom, size_t nMax, size_t* pnRead)
{
    static std::vector<float> want;
    std::unique_ptr<float[]> heap;
    float* dst = room_for(nRoom, heap);
    const PartialStatus got = partial_read_points(&run.src, dst, nRoom, nMax, pnRead);
    size_t nWant = 0;
    const PartialStatus st = ref_points(run.ref, nRoom, nMax, want, &nWant);
    if (!agree(run, got, st))
        return got;
    FUZZ_CHECK(*pnRead == nWant);
    FUZZ_CHECK(nWant == 0 || memcmp(dst, want.data(), want.size() * sizeof(float)) == 0);
    return got;
}

PartialStatus read_one(Run& run)
{
    const PartialStatus got = partial_read_point(&run.src);
    const PartialStatus st = partial_read_point(&run.ref);
    if (agree(run, got, st) && got == PARTIAL_OK) {
        FUZZ_CHECK(run.src.nValues == run.ref.nValues);
        FUZZ_CHECK(memcmp(run.src.values, run.ref.values, run.ref.nValues * sizeof(float)) == 0);
    }
    return got;
}

// The claim as its contract gives it: all that is left when the input is known to hold
// it, else at most twice nHeld (0 while nHeld is 0); nHeld when nothing is left.
void expect_claim(const PartialReader& r, size_t nHeld, size_t nClaim)
{
    if (r.status != PARTIAL_OK || r.nPointsLeft <= 0) {
        FUZZ_CHECK(nClaim == nHeld);
        return;
    }
    const unsigned long long nLeft = static_cast<unsigned long long>(r.nPointsLeft);
    const unsigned long long nRecord =
        partial_point_floats(&r.block) * sizeof(float) + 2ULL * static_cast<unsigned>(r.ByteNo);
    const long long nBytes = partial_bytes_left(&r);
    if (nBytes >= 0 && nLeft <= static_cast<unsigned long long>(nBytes) / nRecord) {
        FUZZ_CHECK(nClaim == nHeld + nLeft);
        return;
    }
    FUZZ_CHECK(nClaim == (nLeft < nHeld ? nHeld + nLeft : 2 * nHeld));
}

// The Python module's way: room for what the claim allows, the first record through
// partial_read_point when it allows none; up to nWant records.
bool read_growing(Run& run, long long nWant)
{
    const size_t nFloats = partial_point_floats(&run.src.block);
    size_t nHeld = 0;
    while (static_cast<long long>(nHeld) < nWant) {
        const size_t nClaim = partial_points_to_claim(&run.src, nHeld);
        expect_claim(run.src, nHeld, nClaim);
        FUZZ_CHECK(nClaim > nHeld || nClaim == 0);
        if (nClaim == 0) {
            if (read_one(run) != PARTIAL_OK)
                return false;
            ++nHeld;
            continue;
        }
        size_t n = nClaim - nHeld;
        if (static_cast<long long>(n) > nWant - static_cast<long long>(nHeld))
            n = static_cast<size_t>(nWant) - nHeld;
        size_t nRead = 0;
        const PartialStatus st = read_run(run, n * nFloats, n, &nRead);
        nHeld += nRead;
        if (st != PARTIAL_OK)
            return false;
        FUZZ_CHECK(nRead == n);
    }
    return true;
}

// Room of a size the input chooses, for nMax records: exact, with some floats to spare,
// less than one record, or anything up to kMaxRoom.
size_t chosen_room(Choices& ch, size_t nFloats, size_t nMax)
{
    const size_t nExact = nMax <= kMaxRoom / nFloats ? nMax * nFloats : kMaxRoom;
    switch (ch.byte() % 4) {
    case 0: return nExact;
    case 1: {
        const size_t nMore = nExact + static_cast<size_t>(ch.below(nFloats));
        return nMore < kMaxRoom ? nMore : nExact;
    }
    case 2: return ch.below(nFloats < kMaxRoom ? nFloats : kMaxRoom);
    default: return ch.spread(kMaxRoom);
    }
}

// Up to nMax records passed over and read from the file, as the converter's formatting
// threads read them: only a regular file through partial_open_fd lets them be passed, and
// then only records it holds.  They must be the reference's records, and end where it ends;
// a run that ends leaves the reader under test past it, so the reading stops there.  False
// when the block's reading is to stop; *pnRead, the records read.
bool read_passed(Run& run, size_t nMax, size_t* pnRead)
{
    *pnRead = 0;
    PartialPointRun passed;
    const long long nLeft = partial_bytes_left(&run.src);
    if (!partial_pass_points(&run.src, nMax, &passed))
        return true;
    FUZZ_CHECK(run.route == kMemfd && nMax > 0 && passed.nRecords > 0 && passed.nRecords <= nMax);
    FUZZ_CHECK(static_cast<unsigned long long>(nLeft) >= passed.nRecords * passed.nRecordBytes);
    static std::vector<float> raw, want;
    raw.resize(passed.nRecords * passed.nRecordBytes / sizeof(float));
    const PartialStatus got = partial_read_run(&passed, raw.data(), pnRead);
    size_t nWant = 0;
    const PartialStatus st = ref_points(run.ref, raw.size(), passed.nRecords, want, &nWant);
    FUZZ_CHECK(got == st && *pnRead == nWant);
    FUZZ_CHECK(nWant == 0 || memcmp(raw.data(), want.data(), want.size() * sizeof(float)) == 0);
    run.bApart = got != PARTIAL_OK;
    if (run.bApart)
        return false;
    FUZZ_CHECK(run.src.offset == run.ref.offset && run.src.record_offset == run.ref.record_offset);
    FUZZ_CHECK(run.src.nPointsLeft == run.ref.nPointsLeft);
    FUZZ_CHECK(partial_bytes_left(&run.src) == partial_bytes_left(&run.ref));
    return true;
}

// Runs of counts and room that the input chooses, passed runs, and single reads, up to
// nWant records.
bool read_chosen(Run& run, long long nWant)
{
    const size_t nFloats = partial_point_floats(&run.src.block);
    long long nDone = 0;
    int nIdle = 0;  // runs that read nothing in a row: then a single read
    while (nDone < nWant) {
        if (nIdle >= 4 || run.ch.byte() % 4 == 0) {
            if (read_one(run) != PARTIAL_OK)
                return false;
            ++nDone;
            nIdle = 0;
            continue;
        }
        const long long nRest = nWant - nDone;
        if (run.ch.byte() % 4 == 1) {
            size_t nRead = 0;
            if (!read_passed(run, 1 + run.ch.below(static_cast<uint64_t>(nRest)), &nRead))
                return false;
            nDone += static_cast<long long>(nRead);
            nIdle = nRead == 0 ? nIdle + 1 : 0;
            continue;
        }
        size_t nMax;
        switch (run.ch.byte() % 4) {
        case 0: nMax = 1 + run.ch.byte() % 8; break;
        case 1: nMax = static_cast<size_t>(nRest); break;
        case 2: nMax = run.ch.spread(size_t(1) << 20); break;
        default: nMax = run.ch.byte() % 3; break;
        }
        size_t nRead = 0;
        const PartialStatus st = read_run(run, chosen_room(run.ch, nFloats, nMax), nMax, &nRead);
        nDone += static_cast<long long>(nRead);
        nIdle = nRead == 0 ? nIdle + 1 : 0;
        if (!is_usable(st))
            return false;
        // Asked while records are left, a run reads one or makes no room for it.
        FUZZ_CHECK(st != PARTIAL_NO_POINT);
    }
    return true;
}

// A block's header, whole or as station and settings apart; true when its point records
// are to be read.
bool read_header(Run& run)
{
    if (run.ch.byte() % 4 == 0) {
        PartialStatus got = partial_read_station(&run.src);
        if (!agree(run, got, partial_read_station(&run.ref)) || got != PARTIAL_OK)
            return false;
        got = partial_read_settings(&run.src);
        return agree(run, got, partial_read_settings(&run.ref)) && got == PARTIAL_OK;
    }
    PartialBlockPart part = PARTIAL_PART_NONE, refPart = PARTIAL_PART_NONE;
    const PartialStatus got = partial_read_block(&run.src, &part);
    if (!agree(run, got, partial_read_block(&run.ref, &refPart)))
        return false;
    FUZZ_CHECK(part == refPart);
    return got == PARTIAL_OK;
}

// One block's point records, read as one of the callers reads them, some left unread
// for the next header to skip.
bool read_block_points(Run& run)
{
    const long long nPoints = run.src.block.nPoints;
    long long nWant = nPoints;
    if (nPoints > 0 && run.ch.byte() % 4 == 0)
        nWant = static_cast<long long>(run.ch.below(static_cast<uint64_t>(nPoints)));
    bool bGoOn;
    switch (run.ch.byte() % 4) {
    case 0:
        bGoOn = read_growing(run, nWant);
        break;
    case 1: {
        // Whole when the claim allows it at once, as the module reads a regular file.
        const size_t nClaim = partial_points_to_claim(&run.src, 0);
        expect_claim(run.src, 0, nClaim);
        if (nWant == nPoints && nPoints > 0 && nClaim == static_cast<size_t>(nPoints)) {
            const size_t n = static_cast<size_t>(nPoints);
            size_t nRead = 0;
            bGoOn = read_run(run, n * partial_point_floats(&run.src.block), n, &nRead) ==
                    PARTIAL_OK;
            FUZZ_CHECK(!bGoOn || nRead == n);
        } else {
            bGoOn = read_growing(run, nWant);
        }
        break;
    }
    default:
        bGoOn = read_chosen(run, nWant);
        break;
    }
    if (!bGoOn || nWant < nPoints)
        return bGoOn;
    // A block read to its end has no further record, and claims none.
    size_t nRead = 1;
    float one;
    FUZZ_CHECK(partial_read_points(&run.src, &one, 1, 1, &nRead) == PARTIAL_NO_POINT && nRead == 0);
    FUZZ_CHECK(partial_read_point(&run.src) == PARTIAL_NO_POINT);
    FUZZ_CHECK(partial_points_to_claim(&run.src, 3) == 3);
    return true;
}

// ---- Opening ------------------------------------------------------------------------------

// The input as a regular file: one memory file, set to each input's size and overwritten.
int memory_file(const uint8_t* data, size_t size)
{
    static const int fd = memfd_create("partial", MFD_CLOEXEC);
    FUZZ_CHECK(fd >= 0 && ftruncate(fd, static_cast<off_t>(size)) == 0);
    FUZZ_CHECK(size == 0 || pwrite(fd, data, size, 0) == static_cast<ssize_t>(size));
    FUZZ_CHECK(lseek(fd, 0, SEEK_SET) == 0);
    return fd;
}

// A pipe that holds the whole input, its writing end closed: -1 when the input does not
// fit in one.
int filled_pipe(const uint8_t* data, size_t size)
{
    int fds[2];
    FUZZ_CHECK(pipe2(fds, O_CLOEXEC) == 0);
    const int nPipe = fcntl(fds[1], F_GETPIPE_SZ);
    if (nPipe < 0 || size > static_cast<size_t>(nPipe)) {
        close(fds[0]);
        close(fds[1]);
        return -1;
    }
    FUZZ_CHECK(size == 0 || write(fds[1], data, size) == static_cast<ssize_t>(size));
    close(fds[1]);
    return fds[0];
}

bool go_on(void*)
{
    return true;
}

// The source's end, and the reader at it: every call gives that end again.
void expect_end(Run& run)
{
    FUZZ_CHECK(run.src.status != PARTIAL_OK && run.ref.status != PARTIAL_OK);
    PartialBlockPart part, refPart;
    agree(run, partial_read_block(&run.src, &part), partial_read_block(&run.ref, &refPart));
    FUZZ_CHECK(part == PARTIAL_PART_NONE && refPart == PARTIAL_PART_NONE);
    size_t nRead = 1, nRefRead = 1;
    float one, refOne;
    agree(run, partial_read_points(&run.src, &one, 1, 1, &nRead),
          partial_read_points(&run.ref, &refOne, 1, 1, &nRefRead));
    FUZZ_CHECK(nRead == 0 && nRefRead == 0);
    agree(run, partial_read_point(&run.src), partial_read_point(&run.ref));
    FUZZ_CHECK(partial_points_to_claim(&run.src, 3) == 3);
    // A point buffer only for what the input holds: on a known size a record it holds,
    // else 64 KiB to start, and then at most twice what arrived.
    const size_t nBytes = run.src.nCapacity * sizeof(float);
    if (knows_left(run.route))
        FUZZ_CHECK(nBytes <= run.nRef);
    else
        FUZZ_CHECK(nBytes <= 2 * run.nRef + (size_t(64) << 10));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const size_t nControl = size < kControl ? size : kControl;
    Choices ch(data, nControl);
    const uint8_t* file = data + nControl;
    const size_t nFile = size - nControl;
    Route route = static_cast<Route>(ch.byte() % kRoutes);

    Feed feed;
    feed.data = file;
    feed.size = nFile;
    feed.choices = &ch;
    if (route == kFailingLeft || route == kFailingBlind) {
        static const int kErrnos[] = {EIO, EINTR, ENOMEM, EBADF, ECONNRESET};
        feed.bFailing = true;
        feed.size = static_cast<size_t>(ch.below(uint64_t(nFile) + 1));
        feed.failure = static_cast<Failure>(ch.byte() % kFailures);
        feed.nErrno = kErrnos[ch.byte() % (sizeof(kErrnos) / sizeof(kErrnos[0]))];
    }
    int fd = -1;
    if (route == kPipe) {
        fd = filled_pipe(file, nFile);
        if (fd < 0)
            route = kMemfd;
    }
    if (route == kMemfd)
        fd = memory_file(file, nFile);

    Run run{route, ch, feed, feed.size, {}, {}};
    switch (route) {
    case kMemfd:
        partial_open_fd(&run.src, fd);
        break;
    case kPipe:
        partial_open_fd_interruptible(&run.src, fd, go_on, nullptr);
        break;
    case kMemory:
        partial_open_memory(&run.src, nFile > 0 ? file : nullptr, nFile);
        break;
    default: {
        const bool bLeft = route == kSourceLeft || route == kFailingLeft;
        const PartialSource source = {feed_read, bLeft ? feed_left : nullptr, &feed};
        partial_open_source(&run.src, &source);
        break;
    }
    }
    partial_open_memory(&run.ref, run.nRef > 0 ? file : nullptr, run.nRef);
    FUZZ_CHECK(run.src.ByteNo == run.ref.ByteNo && run.src.order == run.ref.order);

    if (feed.bFailed) {
        // The head that detects the markers failed: the first block says so.
        PartialBlockPart part;
        FUZZ_CHECK(partial_read_block(&run.src, &part) == PARTIAL_IO_ERROR);
        FUZZ_CHECK(part == PARTIAL_PART_NONE && run.src.io_errno == feed.expected_errno());
    } else {
        while (read_header(run) && read_block_points(run)) {
        }
        if (!run.bApart)
            expect_end(run);
    }
    partial_close(&run.src);
    partial_close(&run.ref);
    if (route == kPipe)
        close(fd);
    return 0;
}
