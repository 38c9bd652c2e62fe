// The reader of the partial-derivative file: record framing, marker checks,
// byte order and the order of records within a block.
#include "reader/partial_reader.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "mystds/mystds.h"

namespace {

// A pipe's point record is read into a buffer that starts at this many floats
// (64 KiB) and at most doubles after that, so a damaged layer count claims
// memory only as bytes arrive.
const size_t kGrowStep = size_t(1) << 14;

// A source's bytes are read ahead in steps of this size; a larger request is read
// straight into its destination.
const size_t kAheadStep = size_t(256) << 10;

void fail_read(PartialReader* r, int nErrno)
{
    r->bIoError = true;
    r->io_errno = nErrno != 0 ? nErrno : EIO;
    r->bEof = true;
}

// One call of the source into dst: what it gave, 0 at the end or after a failure (which
// end the reading: the source is not asked again).
size_t call_source(PartialReader* r, unsigned char* dst, size_t n)
{
    if (r->bSourceDone) {
        r->bEof = true;
        return 0;
    }
    errno = 0;
    const ssize_t got = r->source.read(r->source.context, dst, n);
    if (got <= 0 || static_cast<size_t>(got) > n)
        r->bSourceDone = true;
    if (got < 0) {
        fail_read(r, errno);
        return 0;
    }
    if (static_cast<size_t>(got) > n) {
        fail_read(r, EIO);
        return 0;
    }
    if (got == 0)
        r->bEof = true;
    return static_cast<size_t>(got);
}

// A block's header: the station, LINE1 and LINE2 records with their markers.
size_t header_bytes(const PartialReader* r)
{
    return 6 * static_cast<size_t>(r->ByteNo) + 8 + 28 + 56;
}

// How much to read ahead: a whole step, but after a large block no more than the rest of the
// current block's point records and the next header.
size_t ahead_step(const PartialReader* r)
{
    if (!r->bLargeBlocks)
        return kAheadStep;
    if (r->nPointsLeft <= 0)
        return header_bytes(r);
    const size_t nRecord =
        partial_point_floats(&r->block) * sizeof(float) + 2 * static_cast<size_t>(r->ByteNo);
    const unsigned long long nLeft = static_cast<unsigned long long>(r->nPointsLeft) * nRecord;
    return nLeft >= kAheadStep - header_bytes(r) ? kAheadStep
                                                 : static_cast<size_t>(nLeft) + header_bytes(r);
}

size_t take_from_source(PartialReader* r, unsigned char* p, size_t n)
{
    size_t got = 0;
    while (got < n) {
        if (r->iAhead < r->nAhead) {
            size_t k = r->nAhead - r->iAhead < n - got ? r->nAhead - r->iAhead : n - got;
            memcpy(p + got, r->cbAhead + r->iAhead, k);
            r->iAhead += k;
            got += k;
            continue;
        }
        if (r->bEof)
            break;
        if (r->cbAhead == nullptr && n - got < kAheadStep)
            r->cbAhead = static_cast<unsigned char*>(malloc(kAheadStep));
        if (r->cbAhead == nullptr || n - got >= kAheadStep) {
            // Without a buffer the reading goes on unbuffered, only slower.
            got += call_source(r, p + got, n - got);
            continue;
        }
        r->nAhead = call_source(r, r->cbAhead, ahead_step(r));
        r->iAhead = 0;
    }
    return got;
}

// Takes up to n bytes of input into dst; a short read at the end of the input
// sets bEof, as the end-of-file indicator of a C stream would, and a failed one
// sets bIoError too.
size_t take(PartialReader* r, void* dst, size_t n)
{
    unsigned char* p = static_cast<unsigned char*>(dst);
    size_t got = 0;
    if (r->iHead < r->nHead) {
        got = r->nHead - r->iHead < n ? r->nHead - r->iHead : n;
        memcpy(p, r->cbHead + r->iHead, got);
        r->iHead += got;
    }
    if (got < n && r->bIoError) {
        r->bEof = true;
    } else if (got < n && r->fp != nullptr) {
        errno = 0;
        got += fread(p + got, 1, n - got, r->fp);
        if (got < n && ferror(r->fp))
            fail_read(r, errno);
        else if (got < n && feof(r->fp))
            r->bEof = true;
    } else if (got < n && r->source.read != nullptr) {
        got += take_from_source(r, p + got, n - got);
    } else if (got < n) {
        size_t more = r->nData < n - got ? r->nData : n - got;
        // An empty buffer may come as a null pointer, which memcpy must not see.
        if (more > 0)
            memcpy(p + got, r->data, more);
        r->data += more;
        r->nData -= more;
        got += more;
        if (got < n)
            r->bEof = true;
    }
    r->offset += static_cast<long long>(got);
    return got;
}

void swap_words(void* words, size_t nWords)
{
    unsigned char* p = static_cast<unsigned char*>(words);
    for (size_t i = 0; i < nWords; ++i, p += 4) {
        unsigned char t = p[0];
        p[0] = p[3];
        p[3] = t;
        t = p[1];
        p[1] = p[2];
        p[2] = t;
    }
}

// A failed read makes whatever the bytes seemed to say (a cut, a clean end) moot.
PartialStatus stop(PartialReader* r, PartialStatus status)
{
    r->status = r->bIoError ? PARTIAL_IO_ERROR : status;
    return r->status;
}

// After a record's leading marker and payload: the end of the input inside
// them or inside the trailing marker, or a trailing marker that differs, ends the reader.
PartialStatus check_trailer(PartialReader* r, const unsigned char* cbLead, PartialStatus cut)
{
    if (r->bEof)
        return stop(r, cut);
    unsigned char cbTrail[8];
    memset(cbTrail, 0, sizeof(cbTrail));
    const size_t w = static_cast<size_t>(r->ByteNo);
    if (take(r, cbTrail, w) < w)
        return stop(r, PARTIAL_CUT_TRAILER);
    if (memcmp(cbLead, cbTrail, w) != 0)
        return stop(r, PARTIAL_BAD_MARKER);
    return PARTIAL_OK;
}

// One record whose payload is nPayload bytes at payload.
PartialStatus read_record(PartialReader* r, void* payload, size_t nPayload)
{
    r->record_offset = r->offset;
    unsigned char cbLead[8];
    memset(cbLead, 0, sizeof(cbLead));
    take(r, cbLead, static_cast<size_t>(r->ByteNo));
    take(r, payload, nPayload);
    return check_trailer(r, cbLead, PARTIAL_CUT_RECORD);
}

// What a buffer holding nHeld items, nMore of them still to come, may grow to now: by
// nFirst at first, then by at most what it holds, so that the memory never exceeds twice
// what arrived (and a damaged count claims memory only as the bytes arrive).
size_t claim_as_arrived(size_t nHeld, size_t nMore, size_t nFirst)
{
    const size_t nStep = nHeld > nFirst ? nHeld : nFirst;
    return nHeld + (nMore < nStep ? nMore : nStep);
}

bool reserve(PartialReader* r, size_t nFloats)
{
    if (nFloats <= r->nCapacity)
        return true;
    float* grown = static_cast<float*>(realloc(r->values, nFloats * sizeof(float)));
    if (grown == nullptr)
        return false;
    r->values = grown;
    r->nCapacity = nFloats;
    return true;
}

// The payload of a point record of nFloats floats into r->values, claiming
// memory only for what the input holds.
PartialStatus take_point_payload(PartialReader* r, size_t nFloats)
{
    if (nFloats <= r->nCapacity) {
        take(r, r->values, nFloats * sizeof(float));
        return PARTIAL_OK;
    }
    const long long nLeft = partial_bytes_left(r);
    if (nLeft >= 0) {
        // A record longer than the rest of the input cannot be read whole.
        if (static_cast<unsigned long long>(nLeft) < nFloats * sizeof(float)) {
            r->bEof = true;
            return PARTIAL_OK;
        }
        if (!reserve(r, nFloats))
            return stop(r, PARTIAL_NO_MEMORY);
        take(r, r->values, nFloats * sizeof(float));
        return PARTIAL_OK;
    }
    size_t nHave = 0;
    while (nHave < nFloats && !r->bEof) {
        const size_t nNext = claim_as_arrived(nHave, nFloats - nHave, kGrowStep);
        if (!reserve(r, nNext))
            return stop(r, PARTIAL_NO_MEMORY);
        nHave += take(r, r->values + nHave, (nNext - nHave) * sizeof(float)) / sizeof(float);
    }
    return PARTIAL_OK;
}

// The next point record, into dst when it is given (the caller's memory, which holds
// it: nothing is allocated), else into r->values.
PartialStatus read_point_record(PartialReader* r, float* dst)
{
    const size_t nFloats = partial_point_floats(&r->block);
    r->record_offset = r->offset;
    unsigned char cbLead[8];
    memset(cbLead, 0, sizeof(cbLead));
    take(r, cbLead, static_cast<size_t>(r->ByteNo));
    if (!r->bEof && dst != nullptr)
        take(r, dst, nFloats * sizeof(float));
    if (!r->bEof && dst == nullptr) {
        PartialStatus st = take_point_payload(r, nFloats);
        if (st != PARTIAL_OK)
            return st;
    }
    PartialStatus st = check_trailer(r, cbLead, PARTIAL_CUT_RECORD);
    if (st != PARTIAL_OK)
        return st;
    if (dst == nullptr)
        r->nValues = nFloats;
    if (r->order == PARTIAL_BIG_ENDIAN)
        swap_words(dst != nullptr ? dst : r->values, nFloats);
    --r->nPointsLeft;
    return PARTIAL_OK;
}

// What a regular file holds past pos; -1 for anything else.  A file cut short under the
// reader's feet holds nothing more.
long long bytes_after(int fd, long long pos)
{
    struct stat st;
    if (pos < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return -1;
    return st.st_size > pos ? static_cast<long long>(st.st_size) - pos : 0;
}

}  // namespace

size_t partial_record_floats(int32_t mmax)
{
    return (mmax > 0 ? static_cast<size_t>(mmax) : 0) + 3;
}

size_t partial_point_floats(const PartialBlock* block)
{
    return partial_record_floats(block->line2.mmax);
}

long long partial_bytes_left(const PartialReader* r)
{
    if (r->status == PARTIAL_CLOSED)
        return -1;
    const long long nHeadLeft = static_cast<long long>(r->nHead - r->iHead);
    if (r->fp == nullptr && r->source.read != nullptr) {
        const long long nSourceLeft = r->bSourceDone           ? 0
                                      : r->source.left != nullptr ? r->source.left(r->source.context)
                                                                  : -1;
        if (nSourceLeft < 0)
            return -1;
        return nHeadLeft + static_cast<long long>(r->nAhead - r->iAhead) + nSourceLeft;
    }
    if (r->fp == nullptr)
        return nHeadLeft + static_cast<long long>(r->nData);
    const long long nFileLeft = bytes_after(fileno(r->fp), ftell(r->fp));
    return nFileLeft < 0 ? -1 : nHeadLeft + nFileLeft;
}

const char* partial_status_text(PartialStatus status)
{
    switch (status) {
    case PARTIAL_OK: return "no error";
    case PARTIAL_END: return "end of the input at a block boundary";
    case PARTIAL_CUT_STATION: return "input cut short inside a station record";
    case PARTIAL_CUT_RECORD: return "input cut short inside a record";
    case PARTIAL_BAD_MARKER: return "trailing record marker different from the leading one";
    case PARTIAL_BAD_WINDOW: return "point window does not fit an int";
    case PARTIAL_BAD_LAYERS: return "negative layer count";
    case PARTIAL_NO_MEMORY: return "no memory for a point record";
    case PARTIAL_NO_POINT: return "no further point record in the block";
    case PARTIAL_CUT_TRAILER: return "input cut short inside a trailing record marker";
    case PARTIAL_IO_ERROR: return "read error";
    case PARTIAL_NO_ROOM: return "point record larger than the room given for it";
    case PARTIAL_CLOSED: return "reader closed";
    }
    return "unknown status";
}

bool partial_status_is_read_failure(PartialStatus status)
{
    return status == PARTIAL_BAD_MARKER || status == PARTIAL_BAD_WINDOW ||
           status == PARTIAL_BAD_LAYERS || status == PARTIAL_NO_MEMORY ||
           status == PARTIAL_CUT_TRAILER || status == PARTIAL_IO_ERROR ||
           status == PARTIAL_NO_ROOM || status == PARTIAL_CLOSED;
}

void partial_detect(const unsigned char cbHead[24], int* pByteNo, PartialByteOrder* pOrder)
{
    static const unsigned char kBig4[4] = {0, 0, 0, 8};
    static const unsigned char kBig8[8] = {0, 0, 0, 0, 0, 0, 0, 8};
    *pOrder = PARTIAL_BIG_ENDIAN;
    if (memcmp(cbHead, kBig4, 4) == 0) {
        *pByteNo = 4;
        return;
    }
    if (memcmp(cbHead, kBig8, 8) == 0) {
        *pByteNo = 8;
        return;
    }
    // The station record's two 8-byte markers stand at bytes 0 and 16 when
    // the markers are 8 bytes wide; with 4-byte ones byte 16 is LINE1's marker.
    *pOrder = PARTIAL_LITTLE_ENDIAN;
    const char* size = reinterpret_cast<const char*>(cbHead);
    const char* tmp = reinterpret_cast<const char*>(cbHead + 16);
    *pByteNo = strncmp(size, tmp, 8) == 0 ? 8 : 4;
}

static void release_buffers(PartialReader* r)
{
    free(r->values);
    r->values = nullptr;
    free(r->cbAhead);
    r->cbAhead = nullptr;
    r->nAhead = 0;
    r->iAhead = 0;
    r->nCapacity = 0;
    r->nValues = 0;
}

static void open_common(PartialReader* r)
{
    release_buffers(r);
    r->nHead = 0;
    r->iHead = 0;
    r->bSourceDone = false;
    r->bLargeBlocks = false;
    r->bEof = false;
    r->bIoError = false;
    r->io_errno = 0;
    r->offset = 0;
    r->record_offset = 0;
    r->status = PARTIAL_OK;
    memset(&r->block, 0, sizeof(r->block));
    r->nPointsLeft = 0;
    // Bytes a short input lacks count as zeros in the detection.
    memset(r->cbHead, 0, sizeof(r->cbHead));
    r->nHead = take(r, r->cbHead, sizeof(r->cbHead));
    // The head is handed on to the blocks: nothing has been consumed yet.  A failed read
    // stays failed (bEof with it), to be told by the first block's read.
    r->offset = 0;
    r->bEof = r->bIoError;
    partial_detect(r->cbHead, &r->ByteNo, &r->order);
}

void partial_open_stream(PartialReader* reader, FILE* fp)
{
    reader->source = PartialSource{nullptr, nullptr, nullptr};
    reader->fp = fp;
    reader->data = nullptr;
    reader->nData = 0;
    open_common(reader);
}

void partial_open_memory(PartialReader* reader, const void* data, size_t nData)
{
    reader->source = PartialSource{nullptr, nullptr, nullptr};
    reader->fp = nullptr;
    reader->data = static_cast<const unsigned char*>(data);
    reader->nData = nData;
    open_common(reader);
}

void partial_open_source(PartialReader* reader, const PartialSource* source)
{
    reader->source = *source;
    reader->fp = nullptr;
    reader->data = nullptr;
    reader->nData = 0;
    open_common(reader);
}

namespace {

ssize_t read_fd(void* context, void* dst, size_t n)
{
    const PartialReader* r = static_cast<const PartialReader*>(context);
    return retry_interrupted([&] { return read(r->fdSource, dst, n); }, r->fdGoOn,
                             r->fdGoOnContext);
}

long long fd_left(void* context)
{
    const int fd = static_cast<const PartialReader*>(context)->fdSource;
    return bytes_after(fd, lseek(fd, 0, SEEK_CUR));
}

}  // namespace

void partial_open_fd_interruptible(PartialReader* reader, int fd, bool (*goOn)(void*),
                                   void* context)
{
    reader->fdSource = fd;
    reader->fdGoOn = goOn;
    reader->fdGoOnContext = context;
    const PartialSource source = {read_fd, fd_left, reader};
    partial_open_source(reader, &source);
}

void partial_open_fd(PartialReader* reader, int fd)
{
    partial_open_fd_interruptible(reader, fd, nullptr, nullptr);
}

PartialReader::~PartialReader()
{
    partial_close(this);
}

const char* partial_reader_version()
{
    return PARTIAL_READER_VERSION;
}

void partial_close(PartialReader* reader)
{
    release_buffers(reader);
    // Nothing of the caller's is kept, so that a stream or descriptor closed, or memory
    // freed, after this cannot be touched by a later call.
    reader->fp = nullptr;
    reader->data = nullptr;
    reader->nData = 0;
    reader->source = PartialSource{nullptr, nullptr, nullptr};
    reader->fdSource = -1;
    reader->fdGoOn = nullptr;
    reader->fdGoOnContext = nullptr;
    reader->status = PARTIAL_CLOSED;
}

size_t partial_station_name(const PartialBlock* block, char cbName[9])
{
    size_t n = sizeof(block->kstnm);
    while (n > 0 && block->kstnm[n - 1] == ' ')
        --n;
    n = strnlen(block->kstnm, n);
    memcpy(cbName, block->kstnm, n);
    cbName[n] = '\0';
    return n;
}

PartialStatus partial_read_station(PartialReader* r)
{
    if (r->status != PARTIAL_OK)
        return r->status;
    while (r->nPointsLeft > 0) {
        PartialStatus st = read_point_record(r, nullptr);
        if (st != PARTIAL_OK)
            return st;
    }
    r->record_offset = r->offset;
    if (r->bEof)
        return stop(r, PARTIAL_END);
    memset(&r->block, 0, sizeof(r->block));
    r->block.index_base = -1;
    unsigned char cbLead[8];
    memset(cbLead, 0, sizeof(cbLead));
    if (take(r, cbLead, static_cast<size_t>(r->ByteNo)) == 0 && r->bEof)
        return stop(r, PARTIAL_END);
    take(r, r->block.kstnm, sizeof(r->block.kstnm));
    return check_trailer(r, cbLead, PARTIAL_CUT_STATION);
}

PartialStatus partial_read_settings(PartialReader* r)
{
    if (r->status != PARTIAL_OK)
        return r->status;
    PartialBlock& b = r->block;
    PartialStatus st = read_record(r, &b.line1, sizeof(b.line1));
    if (st == PARTIAL_OK)
        st = read_record(r, &b.line2, sizeof(b.line2));
    if (st != PARTIAL_OK)
        return st;
    if (r->order == PARTIAL_BIG_ENDIAN) {
        swap_words(&b.line1, sizeof(b.line1) / 4);
        swap_words(&b.line2, sizeof(b.line2) / 4);
    }
    b.npts = static_cast<long long>(b.line2.nhgh) - b.line2.nlow + 1;
    if (b.npts < INT_MIN || b.npts > INT_MAX)
        return stop(r, PARTIAL_BAD_WINDOW);
    if (b.line2.invdep != 0 && b.line2.invdep != 1)
        return PARTIAL_OK;
    if (b.line2.mmax < 0)
        return stop(r, PARTIAL_BAD_LAYERS);
    b.index_base = b.line2.invdep;
    b.nPoints = b.npts > 0 ? b.npts : 0;
    r->nPointsLeft = b.nPoints;
    r->bLargeBlocks = static_cast<unsigned long long>(b.nPoints) >
                      kAheadStep / (partial_point_floats(&b) * sizeof(float) + 8);
    return PARTIAL_OK;
}

PartialStatus partial_read_block(PartialReader* r, PartialBlockPart* pPart)
{
    *pPart = PARTIAL_PART_NONE;
    PartialStatus st = partial_read_station(r);
    if (st != PARTIAL_OK)
        return st;
    *pPart = PARTIAL_PART_STATION;
    st = partial_read_settings(r);
    // A negative layer count is found once both header records have passed their checks.
    if (st == PARTIAL_OK || st == PARTIAL_BAD_LAYERS)
        *pPart = PARTIAL_PART_HEADER;
    return st;
}

PartialStatus partial_read_point(PartialReader* r)
{
    if (r->status != PARTIAL_OK)
        return r->status;
    if (r->nPointsLeft <= 0)
        return PARTIAL_NO_POINT;
    return read_point_record(r, nullptr);
}

namespace {

// A marker as one word, so that a leading and a trailing marker compare as two registers.
inline uint64_t marker_word(const unsigned char* p, size_t w)
{
    if (w == 4) {
        uint32_t v;
        memcpy(&v, p, 4);
        return v;
    }
    uint64_t v;
    memcpy(&v, p, 8);
    return v;
}

// Hands back the last n bytes a run took past a failing record, so that the reader stands
// where reading record by record would have left it.  Without memory to keep a source's
// bytes only the count of bytes left is off: the reader is at its end anyway.
void give_back(PartialReader* r, const unsigned char* bytes, size_t n)
{
    if (r->source.read == nullptr) {
        r->data -= n;
        r->nData += n;
        return;
    }
    const size_t nKept = r->nAhead - r->iAhead;
    const size_t nSize = n + nKept > kAheadStep ? n + nKept : kAheadStep;
    unsigned char* ahead = static_cast<unsigned char*>(malloc(nSize));
    if (ahead == nullptr)
        return;
    memcpy(ahead, bytes, n);
    if (nKept > 0)
        memcpy(ahead + n, r->cbAhead + r->iAhead, nKept);
    free(r->cbAhead);
    r->cbAhead = ahead;
    r->iAhead = 0;
    r->nAhead = n + nKept;
}

// Moves the payloads of the nWhole raw records at raw (nRecord bytes each, markers of w bytes
// around nFloats floats) to dst one after another, in host byte order, each once its two
// markers, compared as words, agree: how many moved, the first whose markers differ stopping
// it.  dst may be raw itself: each payload moves down over the markers before it.
size_t move_payloads(unsigned char* dst, const unsigned char* raw, size_t nWhole, size_t nRecord,
                     size_t w, size_t nFloats, PartialByteOrder order)
{
    const size_t nPayload = nFloats * sizeof(float);
    for (size_t i = 0; i < nWhole; ++i) {
        const unsigned char* rec = raw + i * nRecord;
        if (marker_word(rec, w) != marker_word(rec + w + nPayload, w))
            return i;
        memmove(dst + i * nPayload, rec + w, nPayload);
        if (order == PARTIAL_BIG_ENDIAN)
            swap_words(dst + i * nPayload, nFloats);
    }
    return nWhole;
}

// How reading ends nInto bytes into a record that the input does not hold whole.
PartialStatus cut_inside(size_t nInto, size_t w, size_t nPayload)
{
    return nInto >= w + nPayload ? PARTIAL_CUT_TRAILER : PARTIAL_CUT_RECORD;
}

// Raw runs are read in pieces of about this many bytes, so that each piece is still in the
// cache when its payloads are moved into place.
const size_t kRunPiece = size_t(512) << 10;

// Reads as many whole point records as fit, raw, straight into dst: one read of a run of
// records lands at the place of its first payload, and each payload is then moved down
// over the markers before it (the markers of a record, checked as two words, are what the
// move drops).  The reads are large enough for a source to fill dst without a copy in
// between.  Stops, with the records so far counted, where a run no longer fits in what is
// left of dst; the record-by-record path takes those last few.  Ends as that path would:
// the same status, record_offset and offset for the first record that fails.
PartialStatus read_points_in_place(PartialReader* r, float* dst, size_t nDstFloats, size_t nMax,
                                   size_t* pnRead)
{
    const size_t w = static_cast<size_t>(r->ByteNo);
    const size_t nFloats = partial_point_floats(&r->block);
    const size_t nPayload = nFloats * sizeof(float);
    const size_t nRecord = nPayload + 2 * w;
    // Counted in floats, so that no caller's capacity overflows a count of bytes.
    const size_t nRecordFloats = nRecord / sizeof(float);
    unsigned char* const base = reinterpret_cast<unsigned char*>(dst);
    for (;;) {
        const size_t nWanted = nMax - *pnRead < static_cast<size_t>(r->nPointsLeft)
                                   ? nMax - *pnRead
                                   : static_cast<size_t>(r->nPointsLeft);
        const size_t nFit = (nDstFloats - *pnRead * nFloats) / nRecordFloats;
        size_t nRun = nFit < kRunPiece / nRecord ? nFit : kRunPiece / nRecord;
        if (nRun > nWanted)
            nRun = nWanted;
        if (nRun < 2)
            return PARTIAL_OK;
        unsigned char* const raw = base + *pnRead * nPayload;
        const long long nStart = r->offset;
        const size_t got = take(r, raw, nRun * nRecord);
        const size_t nWhole = got / nRecord;
        const size_t nMoved = move_payloads(raw, raw, nWhole, nRecord, w, nFloats, r->order);
        *pnRead += nMoved;
        r->nPointsLeft -= static_cast<long long>(nMoved);
        if (nMoved < nWhole) {
            // What the run read past this record is not the caller's: the reader ends here,
            // as reading record by record would have, whatever came after.
            r->record_offset = nStart + static_cast<long long>(nMoved * nRecord);
            r->offset = r->record_offset + static_cast<long long>(nRecord);
            give_back(r, raw + (nMoved + 1) * nRecord, got - (nMoved + 1) * nRecord);
            r->status = PARTIAL_BAD_MARKER;
            return r->status;
        }
        if (nWhole < nRun) {
            // The input ended, or a read failed, inside the next record.
            const size_t nInto = got - nWhole * nRecord;
            r->record_offset = nStart + static_cast<long long>(nWhole * nRecord);
            return stop(r, cut_inside(nInto, w, nPayload));
        }
        r->record_offset = nStart + static_cast<long long>((nWhole - 1) * nRecord);
    }
}

PartialStatus read_points(PartialReader* r, float* dst, size_t nDstFloats, size_t nMax,
                          size_t* pnRead)
{
    if (r->status == PARTIAL_OK && r->nPointsLeft > 0 && r->fp == nullptr) {
        const PartialStatus st = read_points_in_place(r, dst, nDstFloats, nMax, pnRead);
        if (st != PARTIAL_OK)
            return st;
        const size_t nTaken = *pnRead * partial_point_floats(&r->block);
        dst += nTaken;
        nDstFloats -= nTaken;
    }
    while (*pnRead < nMax) {
        if (r->status != PARTIAL_OK)
            return r->status;
        if (r->nPointsLeft <= 0)
            return *pnRead > 0 ? PARTIAL_OK : PARTIAL_NO_POINT;
        const size_t nFloats = partial_point_floats(&r->block);
        if (nFloats > nDstFloats)
            return PARTIAL_NO_ROOM;
        PartialStatus st = read_point_record(r, dst);
        if (st != PARTIAL_OK)
            return st;
        dst += nFloats;
        nDstFloats -= nFloats;
        ++*pnRead;
    }
    return PARTIAL_OK;
}

}  // namespace

PartialStatus partial_read_points(PartialReader* r, float* dst, size_t nDstFloats, size_t nMax,
                                  size_t* pnRead)
{
    *pnRead = 0;
    // Even a call for no record says so, as every read of a closed reader does.
    if (r->status == PARTIAL_CLOSED)
        return r->status;
    if (r->fp == nullptr)
        return read_points(r, dst, nDstFloats, nMax, pnRead);
    // Three reads a record: once other threads run, each would take and drop the stream's
    // lock; held across the run, the reads inside it only count it.
    flockfile(r->fp);
    const PartialStatus st = read_points(r, dst, nDstFloats, nMax, pnRead);
    funlockfile(r->fp);
    return st;
}

size_t partial_points_to_claim(const PartialReader* r, size_t nHeld)
{
    if (r->status != PARTIAL_OK || r->nPointsLeft <= 0)
        return nHeld;
    const unsigned long long nLeft = static_cast<unsigned long long>(r->nPointsLeft);
    const unsigned long long nRecordBytes =
        static_cast<unsigned long long>(partial_point_floats(&r->block)) * sizeof(float) +
        2ULL * static_cast<unsigned>(r->ByteNo);
    const long long nBytes = partial_bytes_left(r);
    if (nBytes >= 0 && nLeft <= static_cast<unsigned long long>(nBytes) / nRecordBytes)
        return nHeld + static_cast<size_t>(nLeft);
    // As the records arrive, as a pipe's point buffer grows; the first one is read alone.
    return claim_as_arrived(nHeld, static_cast<size_t>(nLeft), 0);
}

// ---- Point records another thread reads ---------------------------------------------

namespace {

// Up to n bytes of fd at offset into dst, through short reads and interrupted ones, until the
// file's end: false when a read failed; *pnGot says how many came.
bool pread_all(int fd, unsigned char* dst, size_t n, long long offset, size_t* pnGot)
{
    *pnGot = 0;
    while (*pnGot < n) {
        const ssize_t got = pread(fd, dst + *pnGot, n - *pnGot, static_cast<off_t>(offset + *pnGot));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return got == 0;
        *pnGot += static_cast<size_t>(got);
    }
    return true;
}

}  // namespace

bool partial_pass_points(PartialReader* r, size_t nMax, PartialPointRun* pRun)
{
    // The head, read for the detection, is always consumed by a block's header records.
    if (r->status != PARTIAL_OK || r->nPointsLeft <= 0 || nMax == 0 || r->fdSource < 0 ||
        r->source.read != read_fd || r->fdGoOn != nullptr || r->bSourceDone || r->iHead < r->nHead)
        return false;
    const size_t nRun = static_cast<unsigned long long>(r->nPointsLeft) < nMax
                            ? static_cast<size_t>(r->nPointsLeft)
                            : nMax;
    const size_t nFloats = partial_point_floats(&r->block);
    const size_t nRecord = nFloats * sizeof(float) + 2 * static_cast<size_t>(r->ByteNo);
    const long long nLeft = partial_bytes_left(r);
    if (nLeft < 0 || static_cast<unsigned long long>(nLeft) / nRecord < nRun)
        return false;
    const size_t nBytes = nRun * nRecord;
    const size_t nHeld = r->nAhead - r->iAhead;
    const off_t pos = lseek(r->fdSource, 0, SEEK_CUR);
    if (pos < 0 || static_cast<unsigned long long>(pos) < nHeld)
        return false;
    const long long start = static_cast<long long>(pos) - static_cast<long long>(nHeld);
    // What is held read ahead is dropped: the descriptor moves to the run's end.
    if (lseek(r->fdSource, static_cast<off_t>(start + static_cast<long long>(nBytes)), SEEK_SET) < 0)
        return false;
    r->iAhead = r->nAhead;
    *pRun = {r->fdSource, start, nRun, nRecord, nFloats, r->ByteNo, r->order};
    r->record_offset = r->offset + static_cast<long long>(nBytes - nRecord);
    r->offset += static_cast<long long>(nBytes);
    r->nPointsLeft -= static_cast<long long>(nRun);
    return true;
}

PartialStatus partial_read_run(const PartialPointRun* run, float* dst, size_t* pnRead)
{
    *pnRead = 0;
    const size_t w = static_cast<size_t>(run->ByteNo);
    const size_t nPayload = run->nFloats * sizeof(float);
    const size_t nRecord = run->nRecordBytes;
    unsigned char* const base = reinterpret_cast<unsigned char*>(dst);
    // In pieces, so that each is still in the cache when its payloads are moved into place.
    const size_t nPiece = kRunPiece / nRecord > 0 ? kRunPiece / nRecord : 1;
    for (size_t i0 = 0; i0 < run->nRecords; i0 += nPiece) {
        const size_t nWant = run->nRecords - i0 < nPiece ? run->nRecords - i0 : nPiece;
        unsigned char* const raw = base + i0 * nRecord;
        size_t got = 0;
        const bool bRead = pread_all(run->fd, raw, nWant * nRecord,
                                     run->offset + static_cast<long long>(i0 * nRecord), &got);
        const size_t nWhole = got / nRecord;
        const size_t nMoved =
            move_payloads(base + *pnRead * nPayload, raw, nWhole, nRecord, w, run->nFloats, run->order);
        *pnRead += nMoved;
        if (nMoved < nWhole)
            return PARTIAL_BAD_MARKER;
        if (!bRead)
            return PARTIAL_IO_ERROR;
        if (nWhole < nWant)
            return cut_inside(got - nWhole * nRecord, w, nPayload);
    }
    return PARTIAL_OK;
}

// ---- A block's point records in memory the caller grows ----------------------------------

namespace {

// The end where the caller's memory did not grow: the reader stops at the record that found
// no room, as it stops where its own buffer cannot grow.
PartialStatus no_room_from_caller(PartialReader* r, long long recordOffset)
{
    r->record_offset = recordOffset;
    r->status = PARTIAL_NO_MEMORY;
    return r->status;
}

}  // namespace

PartialStatus partial_read_block_points(PartialReader* r, PartialGrowRecords grow, void* context,
                                        size_t* pnRead)
{
    *pnRead = 0;
    const size_t nFloats = partial_point_floats(&r->block);
    while (r->status == PARTIAL_OK && r->nPointsLeft > 0) {
        const size_t nClaim = partial_points_to_claim(r, *pnRead);
        if (nClaim == 0) {
            // Nothing held yet, on an input that may not hold even one record: its buffer
            // grows as the bytes arrive, and the record is copied from there.
            const PartialStatus st = partial_read_point(r);
            if (st != PARTIAL_OK)
                return st;
            float* dst = grow(context, 1);
            if (dst == nullptr)
                return no_room_from_caller(r, r->record_offset);
            memcpy(dst, r->values, nFloats * sizeof(float));
            *pnRead = 1;
            continue;
        }
        float* dst = grow(context, nClaim);
        if (dst == nullptr)
            return no_room_from_caller(r, r->offset);
        size_t nRead = 0;
        const PartialStatus st =
            partial_read_points(r, dst + *pnRead * nFloats, (nClaim - *pnRead) * nFloats,
                                nClaim - *pnRead, &nRead);
        *pnRead += nRead;
        if (st != PARTIAL_OK)
            return st;
    }
    return r->status;
}
