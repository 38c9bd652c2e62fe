// Composing the derivative table.  Lines are composed only for records that
// have passed their check, so a run that ends on a damaged record keeps every
// line before it.  Large inputs are converted by a pipeline: the calling
// thread reads point records into a ring of slots, formatting threads turn
// each slot into text, and one writer writes the slots in input order, so
// memory stays bounded by the ring whatever the input's size.
#include "converter/table.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>

#include "mystds/mystds.h"

namespace {

// Room every line claims before it is composed; the longest line is "gaussalp= " and a
// float in fixed notation (58 bytes with its newline).
const size_t kLineMax = 96;

// Lines are composed here; when the room runs short, spill hands the text on and makes
// room again (for a slot, whose room is reserved in advance, it is never called).
struct TextBuffer {
    char* data;
    size_t cap;
    size_t n;
    void (*spill)(void* ctx, TextBuffer* text);
    void* ctx;

    char* room()
    {
        if (cap - n < kLineMax && spill != nullptr)
            spill(ctx, this);
        return data + n;
    }
    void end_line(char* p)
    {
        *p++ = '\n';
        n = static_cast<size_t>(p - data);
    }
};

// Point and layer indices are small: one or two digit pairs cover them.
char* put_int(char* p, int value)
{
    static const char kPairs[] =
        "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
        "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
        "8081828384858687888990919293949596979899";
    if (value < 0 || value >= 10000)
        return std::to_chars(p, p + 12, value).ptr;
    const int hi = value / 100;
    const int lo = value - hi * 100;
    if (hi == 0) {
        memcpy(p, kPairs + 2 * lo + (lo < 10), 2);
        return p + 1 + (lo >= 10);
    }
    memcpy(p, kPairs + 2 * hi + (hi < 10), 2);
    p += 1 + (hi >= 10);
    memcpy(p, kPairs + 2 * lo, 2);
    return p + 2;
}

char* put_text(char* p, const char* sz)
{
    const size_t n = strlen(sz);
    memcpy(p, sz, n);
    return p + n;
}

// "%f" of the float widened to double, whatever the C locale says.
char* put_fixed(char* p, float value)
{
    return std::to_chars(p, p + 64, static_cast<double>(value), std::chars_format::fixed, 6).ptr;
}

void put_station_line(TextBuffer& lines, const PartialBlock& b)
{
    char cbName[9];
    const size_t n = partial_station_name(&b, cbName);
    char* p = put_text(lines.room(), "station= ");
    memcpy(p, cbName, n);
    lines.end_line(p + n);
}

void put_header_lines(TextBuffer& lines, const PartialBlock& b)
{
    char* p = put_int(put_text(lines.room(), "npts= "), static_cast<int>(b.npts));
    lines.end_line(p);
    p = put_int(put_text(lines.room(), "layers= "), b.line2.mmax);
    lines.end_line(p);
    p = put_fixed(put_text(lines.room(), "gaussalp= "), b.line2.gaussalp);
    lines.end_line(p);
    p = put_fixed(put_text(lines.room(), "rayp= "), b.line1.rayp);
    lines.end_line(p);
}

// A layer line "%d\t%g\n" needs at most this much room (format_indexed_g's promise).
const size_t kLayerLineRoom = 32;

// "%d\t%g\t%g\t%g\n", then "%d\t%g\n" for each layer.
void put_point_lines(TextBuffer& lines, int ipt, int ibase, const float* values, int mmax)
{
    const float* obspred = values + mmax;
    char* p = put_int(lines.room(), ipt);
    for (int k = 0; k < 3; ++k) {
        *p++ = '\t';
        p += format_float_g(obspred[k], p);
    }
    lines.end_line(p);
    // As many layer lines at a time as the room holds; a room of kLineMax holds several.
    for (size_t j = 0, n = static_cast<size_t>(mmax); j < n;) {
        lines.room();
        const size_t nFit = (lines.cap - lines.n) / kLayerLineRoom;
        const size_t nRun = n - j < nFit ? n - j : nFit;
        lines.n += format_indexed_g(values + j, nRun, static_cast<int>(j) + ibase, lines.data + lines.n);
        j += nRun;
    }
}

void spill_to_stream(void* ctx, TextBuffer* text)
{
    if (text->n > 0)
        fwrite(text->data, 1, text->n, static_cast<FILE*>(ctx));
    text->n = 0;
}

// ---- Output --------------------------------------------------------------------

struct Out {
    FILE* fp;             // the table's stream when fd is negative
    int fd;
    bool bTruncate;       // still to be emptied before the first write
    bool bFailed;         // a write failed: the rest of the table is dropped
    FILE* fcount;         // where the count lines go, or null
    bool bCountShares;    // fcount writes to the table's file: flushed after each count line
};

// True when fcount and the table's descriptor reach the same file (the standard output as
// "-", or a name of it), so that the count lines must reach it exactly between the blocks.
bool count_shares_table(FILE* fcount, int fd)
{
    if (fcount == nullptr || fd < 0)
        return false;
    const int fdCount = fileno(fcount);
    if (fdCount < 0)
        return false;
    if (fdCount == fd)
        return true;
    struct stat stCount, stTable;
    return fstat(fdCount, &stCount) == 0 && fstat(fd, &stTable) == 0 &&
           stCount.st_dev == stTable.st_dev && stCount.st_ino == stTable.st_ino;
}

void out_truncate(Out& out)
{
    if (!out.bTruncate)
        return;
    out.bTruncate = false;
    if (ftruncate(out.fd, 0) != 0)
        out.bFailed = true;
}

void out_write(Out& out, const char* p, size_t n)
{
    out_truncate(out);
    if (n == 0 || out.bFailed)
        return;
    if (out.fd < 0) {
        if (fwrite(p, 1, n, out.fp) != n)
            out.bFailed = true;
        return;
    }
    while (n > 0) {
        const ssize_t k = write(out.fd, p, n);
        if (k < 0 && errno == EINTR)
            continue;
        if (k <= 0) {
            out.bFailed = true;
            return;
        }
        p += k;
        n -= static_cast<size_t>(k);
    }
}

void out_count(Out& out, int nBlock)
{
    if (out.fcount == nullptr)
        return;
    fprintf(out.fcount, "rftn: %d\n", nBlock);
    if (out.bCountShares && fflush(out.fcount) != 0)
        out.bFailed = true;
}

// ---- Slots ------------------------------------------------------------------------

// A slot holds up to nSlotFloats floats of point records and the text they become; the
// text room of each piece is reserved when the piece is added, at its longest: a point
// line of an 11-character index and three 12-character values, and a layer line of an
// index and a value, per float of the record.
const size_t kSlotFloats = size_t(1) << 16;
const size_t kSlotPieces = 1024;
const size_t kHeaderText = 256;        // the station line or the four header lines
const size_t kPointText = 64;
const size_t kLayerText = kLayerLineRoom;

size_t slot_text_size(size_t nSlotFloats)
{
    return kLayerText * nSlotFloats + 4 * kHeaderText + kLineMax;
}

const unsigned kMaxThreads = 8;
const size_t kThreadStack = size_t(256) << 10;
const size_t kMaxSlots = 2 * kMaxThreads + 2;

enum PieceKind { PIECE_STATION, PIECE_HEADER, PIECE_POINTS, PIECE_COUNT };

// One stretch of the table, in input order: a block's station line, its header lines, a
// run of its point records (nRecords of them from point index ipt0, at floats[iFloat]),
// or the count line after its last record.
struct Piece {
    PieceKind kind;
    int nBlock;
    int ipt0;
    size_t nRecords;
    size_t iFloat;
    PartialBlock block;
};

// Where a count line goes in a slot's text.
struct Mark {
    size_t offset;
    int nBlock;
};

enum SlotState { SLOT_FREE, SLOT_READY, SLOT_DONE };

struct Slot {
    size_t nPiecesMax;
    float* floats;
    size_t nFloats;
    Piece* pieces;
    Mark* marks;
    size_t nPieces, nMarks;
    char* text;
    size_t nText;
    size_t nTextReserved;
    bool bFormatted;      // its text was composed while it was read (a record larger than a slot)
    SlotState state;
};

void slot_reset(Slot& s)
{
    s.nFloats = 0;
    s.nPieces = 0;
    s.nMarks = 0;
    s.nText = 0;
    s.nTextReserved = 0;
    s.bFormatted = false;
}

void slot_release(Slot& s)
{
    delete[] s.floats;
    delete[] s.pieces;
    delete[] s.marks;
    delete[] s.text;
    s.floats = nullptr;
    s.pieces = nullptr;
    s.marks = nullptr;
    s.text = nullptr;
}

// False when memory for the slot could not be had (nothing is kept then).
bool slot_allocate(Slot& s, size_t nFloats, size_t nPieces)
{
    s.nPiecesMax = nPieces;
    s.floats = new (std::nothrow) float[nFloats];
    s.pieces = new (std::nothrow) Piece[nPieces];
    s.marks = new (std::nothrow) Mark[nPieces];
    s.text = new (std::nothrow) char[slot_text_size(nFloats)];
    slot_reset(s);
    s.state = SLOT_FREE;
    if (s.floats != nullptr && s.pieces != nullptr && s.marks != nullptr && s.text != nullptr)
        return true;
    slot_release(s);
    return false;
}

bool slot_empty(const Slot& s)
{
    return s.nPieces == 0 && s.nText == 0;
}

void slot_format(Slot& s, size_t nText)
{
    TextBuffer lines = {s.text, nText, 0, nullptr, nullptr};
    for (size_t i = 0; i < s.nPieces; ++i) {
        const Piece& piece = s.pieces[i];
        const PartialBlock& b = piece.block;
        switch (piece.kind) {
        case PIECE_STATION:
            put_station_line(lines, b);
            break;
        case PIECE_HEADER:
            put_header_lines(lines, b);
            break;
        case PIECE_POINTS: {
            const size_t nFloats = static_cast<size_t>(b.line2.mmax) + 3;
            const float* values = s.floats + piece.iFloat;
            for (size_t k = 0; k < piece.nRecords; ++k, values += nFloats)
                put_point_lines(lines, piece.ipt0 + static_cast<int>(k), b.index_base, values,
                                b.line2.mmax);
            break;
        }
        case PIECE_COUNT:
            s.marks[s.nMarks++] = {lines.n, piece.nBlock};
            break;
        }
    }
    s.nText = lines.n;
}

// The slot's text, with each count line between the blocks it separates.
void slot_write(Out& out, const Slot& s)
{
    size_t done = 0;
    for (size_t i = 0; i < s.nMarks; ++i) {
        out_write(out, s.text + done, s.marks[i].offset - done);
        done = s.marks[i].offset;
        out_count(out, s.marks[i].nBlock);
    }
    out_write(out, s.text + done, s.nText - done);
}

// ---- The run -------------------------------------------------------------------------

// Slots are filled in sequence: slot nSubmitted % nSlots is the one being filled, those
// from nFormatted to nSubmitted wait for a formatting thread, and the writer takes them in
// sequence from nWritten.  Without threads there is one slot, formatted and written as soon
// as it is full.
struct Engine {
    PartialReader* reader;
    Out out;
    TableOptions options;
    size_t nSlotFloats, nSlotText, nSlotPieces;
    bool bSwitchLater;    // the input's size is unknown: the threads start once enough was read

    Slot slots[kMaxSlots];
    size_t nSlots;
    bool bPipeline;

    // One condition a kind of waiter, each woken only by what lets it go on: a thread
    // woken for nothing takes the mutex from the one that could go on.
    std::mutex mutex;
    std::condition_variable submitted;   // formatting threads: a slot to format, or the end
    std::condition_variable formatted;   // the writer: the next slot in order is formatted, or the end
    std::condition_variable freed;       // the reading thread: the slot it fills next is free
    size_t nSubmitted, nFormatted, nWritten;
    bool bFinished;
    pthread_t threads[kMaxThreads + 1];
    unsigned nStarted;
    unsigned nFormatters;
};

Slot& current(Engine& e)
{
    return e.slots[e.nSubmitted % e.nSlots];
}

void* formatter_main(void* arg)
{
    Engine& e = *static_cast<Engine*>(arg);
    for (;;) {
        std::unique_lock<std::mutex> lock(e.mutex);
        e.submitted.wait(lock, [&e] { return e.nFormatted < e.nSubmitted || e.bFinished; });
        if (e.nFormatted == e.nSubmitted)
            return nullptr;
        Slot& s = e.slots[e.nFormatted++ % e.nSlots];
        lock.unlock();
        if (!s.bFormatted)
            slot_format(s, e.nSlotText);
        lock.lock();
        s.state = SLOT_DONE;
        lock.unlock();
        e.formatted.notify_one();
    }
}

void* writer_main(void* arg)
{
    Engine& e = *static_cast<Engine*>(arg);
    // Emptying a large old table takes a while: it is done while the first slots are formatted.
    out_truncate(e.out);
    for (;;) {
        std::unique_lock<std::mutex> lock(e.mutex);
        e.formatted.wait(lock, [&e] {
            return (e.nWritten < e.nSubmitted && e.slots[e.nWritten % e.nSlots].state == SLOT_DONE) ||
                   (e.bFinished && e.nWritten == e.nSubmitted);
        });
        if (e.nWritten == e.nSubmitted)
            return nullptr;
        Slot& s = e.slots[e.nWritten % e.nSlots];
        lock.unlock();
        slot_write(e.out, s);
        slot_reset(s);
        lock.lock();
        s.state = SLOT_FREE;
        ++e.nWritten;
        lock.unlock();
        e.freed.notify_one();
    }
}

// Ends the threads once every slot handed to them is written, and waits for them.
void stop_threads(Engine& e)
{
    {
        std::lock_guard<std::mutex> lock(e.mutex);
        e.bFinished = true;
    }
    e.submitted.notify_all();
    e.formatted.notify_all();
    for (unsigned i = 0; i < e.nStarted; ++i)
        pthread_join(e.threads[i], nullptr);
    e.nStarted = 0;
}

// Keeps only the first slot, the one a run without threads uses.
void release_ring(Engine& e)
{
    for (size_t i = 1; i < e.nSlots; ++i)
        slot_release(e.slots[i]);
    e.nSlots = 1;
    e.nSubmitted = 0;
}

// The writer and nThreads formatting threads: false, with none left running, when one
// of them could not be started.
bool start_threads(Engine& e, unsigned nThreads)
{
    e.nSubmitted = e.nFormatted = e.nWritten = 0;
    e.bFinished = false;
    e.nStarted = 0;
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0)
        return false;
    // The threads need little stack; a small one keeps the run small in address space too.
    pthread_attr_setstacksize(&attr, kThreadStack);
    bool bStarted = pthread_create(&e.threads[e.nStarted], &attr, writer_main, &e) == 0;
    for (unsigned i = 0; bStarted && i < nThreads; ++i) {
        ++e.nStarted;
        bStarted = pthread_create(&e.threads[e.nStarted], &attr, formatter_main, &e) == 0;
    }
    if (bStarted)
        ++e.nStarted;
    pthread_attr_destroy(&attr);
    if (!bStarted)
        stop_threads(e);
    return bStarted;
}

// Turns the run into a pipeline from here on; the one slot in use is empty.  Stays on the
// calling thread when memory or a thread cannot be had.
void start_pipeline(Engine& e)
{
    const unsigned nThreads = e.options.nThreads < kMaxThreads ? e.options.nThreads : kMaxThreads;
    const size_t nSlots = 2 * static_cast<size_t>(nThreads) + 2;
    while (e.nSlots < nSlots && slot_allocate(e.slots[e.nSlots], e.nSlotFloats, e.nSlotPieces))
        ++e.nSlots;
    if (e.nSlots < nSlots || !start_threads(e, nThreads)) {
        release_ring(e);
        return;
    }
    e.bPipeline = true;
    e.nFormatters = nThreads;
}

// Hands the slot being filled on (to the threads, or formats and writes it at once) and
// makes the next one current.
void submit(Engine& e)
{
    Slot& s = current(e);
    if (!e.bPipeline) {
        if (!s.bFormatted)
            slot_format(s, e.nSlotText);
        slot_write(e.out, s);
        slot_reset(s);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(e.mutex);
        s.state = SLOT_READY;
        ++e.nSubmitted;
    }
    e.submitted.notify_one();
    Slot& next = current(e);
    std::unique_lock<std::mutex> lock(e.mutex);
    e.freed.wait(lock, [&next] { return next.state == SLOT_FREE; });
}

// On an input of unknown size, the pipeline starts once enough of it has been read.
void maybe_switch(Engine& e)
{
    if (e.bSwitchLater && !e.bPipeline && slot_empty(current(e)) &&
        e.reader->offset >= e.options.nMinInput) {
        e.bSwitchLater = false;
        start_pipeline(e);
    }
}

Piece& add_piece(Engine& e, PieceKind kind, size_t nText)
{
    if (current(e).nPieces == current(e).nPiecesMax || current(e).nTextReserved + nText > e.nSlotText - kLineMax)
        submit(e);
    Slot& s = current(e);
    s.nTextReserved += nText;
    Piece& piece = s.pieces[s.nPieces++];
    piece.kind = kind;
    piece.block = e.reader->block;
    return piece;
}

// A record too large for a slot is composed as it is read, into as many slots as it fills.
void spill_to_slots(void* ctx, TextBuffer* text)
{
    Engine& e = *static_cast<Engine*>(ctx);
    current(e).nText = text->n;
    submit(e);
    Slot& s = current(e);
    s.bFormatted = true;
    text->data = s.text;
    text->n = 0;
}

PartialStatus put_large_record(Engine& e, int ipt)
{
    PartialReader* r = e.reader;
    const PartialStatus st = partial_read_point(r);
    if (st != PARTIAL_OK)
        return st;
    if (!slot_empty(current(e)))
        submit(e);
    current(e).bFormatted = true;
    TextBuffer lines = {current(e).text, e.nSlotText, 0, spill_to_slots, &e};
    put_point_lines(lines, ipt, r->block.index_base, r->values, r->block.line2.mmax);
    current(e).nText = lines.n;
    submit(e);
    return PARTIAL_OK;
}

// Records of a block of nFloats floats each that still fit in the slot being filled.
size_t records_that_fit(const Engine& e, const Slot& s, size_t nFloats, size_t nText)
{
    if (s.nPieces == s.nPiecesMax)
        return 0;
    const size_t nFit = (e.nSlotFloats - s.nFloats) / nFloats;
    const size_t nTextFit = (e.nSlotText - kLineMax - s.nTextReserved) / nText;
    return nTextFit < nFit ? nTextFit : nFit;
}

// Reads up to nWant of the block's point records, from point index ipt, into the slot being
// filled, as one piece; *pnRead says how many were read.  They fit, so the slot stays current.
PartialStatus put_point_run(Engine& e, int ipt, size_t nWant, size_t nText, size_t* pnRead)
{
    Slot& s = current(e);
    const size_t nFloats = static_cast<size_t>(e.reader->block.line2.mmax) + 3;
    const PartialStatus st = partial_read_points(e.reader, s.floats + s.nFloats, nWant, pnRead);
    if (*pnRead > 0) {
        Piece& piece = add_piece(e, PIECE_POINTS, *pnRead * nText);
        piece.ipt0 = ipt;
        piece.nRecords = *pnRead;
        piece.iFloat = s.nFloats;
        s.nFloats += *pnRead * nFloats;
    }
    return st;
}

PartialStatus put_points(Engine& e)
{
    const PartialBlock& b = e.reader->block;
    const size_t nFloats = static_cast<size_t>(b.line2.mmax) + 3;
    const size_t nText = kPointText + kLayerText * static_cast<size_t>(b.line2.mmax);
    const bool bLarge = nFloats > e.nSlotFloats || nText > e.nSlotText - kLineMax;
    for (long long i = 0; i < b.nPoints;) {
        maybe_switch(e);
        const int ipt = static_cast<int>(i) + b.index_base;
        if (bLarge) {
            const PartialStatus st = put_large_record(e, ipt);
            if (st != PARTIAL_OK)
                return st;
            ++i;
            continue;
        }
        const size_t nFit = records_that_fit(e, current(e), nFloats, nText);
        if (nFit == 0) {
            submit(e);
            continue;
        }
        const unsigned long long nLeft = static_cast<unsigned long long>(b.nPoints - i);
        size_t nRead = 0;
        const PartialStatus st =
            put_point_run(e, ipt, nLeft < nFit ? static_cast<size_t>(nLeft) : nFit, nText, &nRead);
        if (st != PARTIAL_OK)
            return st;
        i += static_cast<long long>(nRead);
    }
    return PARTIAL_OK;
}

PartialStatus put_blocks(Engine& e)
{
    PartialReader* r = e.reader;
    for (int nBlock = 1;; ++nBlock) {
        maybe_switch(e);
        PartialStatus st = partial_read_station(r);
        if (st != PARTIAL_OK)
            return st;
        add_piece(e, PIECE_STATION, kHeaderText);
        st = partial_read_settings(r);
        if (st == PARTIAL_OK || st == PARTIAL_BAD_LAYERS)
            add_piece(e, PIECE_HEADER, kHeaderText);
        if (st != PARTIAL_OK)
            return st;
        st = put_points(e);
        if (st != PARTIAL_OK)
            return st;
        add_piece(e, PIECE_COUNT, 0).nBlock = nBlock;
    }
}

// Floats per slot: as asked, else the default, or fewer when the whole input holds fewer
// (a small input then claims only a little memory).
size_t slot_floats(const TableOptions& options, long long nLeft)
{
    if (options.nSlotFloats > 0)
        return options.nSlotFloats;
    if (nLeft >= 0 && static_cast<unsigned long long>(nLeft) / 4 < kSlotFloats)
        return static_cast<size_t>(nLeft) / 4 + 1;
    return kSlotFloats;
}

// Pieces per slot: a full slot's worth, or what a small input can give (a block of at least
// three records of two markers each gives four pieces), so a small input claims little.
size_t slot_pieces(long long nLeft)
{
    if (nLeft >= 0 && static_cast<unsigned long long>(nLeft) / 16 + 8 < kSlotPieces)
        return static_cast<size_t>(nLeft) / 16 + 8;
    return kSlotPieces;
}

}  // namespace

bool read_partial_derivatives(PartialReader* reader, FILE* fout, PartialStatus* pEnd)
{
    char cbData[1 << 16];
    TextBuffer lines = {cbData, sizeof(cbData), 0, spill_to_stream, fout};
    PartialStatus st = partial_read_station(reader);
    if (st != PARTIAL_OK) {
        *pEnd = st;
        return false;
    }
    const PartialBlock& b = reader->block;
    put_station_line(lines, b);
    st = partial_read_settings(reader);
    if (st == PARTIAL_OK || st == PARTIAL_BAD_LAYERS)
        put_header_lines(lines, b);
    spill_to_stream(fout, &lines);
    if (st != PARTIAL_OK) {
        *pEnd = st;
        return false;
    }
    for (long long i = 0; i < b.nPoints; ++i) {
        st = partial_read_point(reader);
        if (st != PARTIAL_OK) {
            *pEnd = st;
            return false;
        }
        put_point_lines(lines, static_cast<int>(i) + b.index_base, b.index_base, reader->values,
                        b.line2.mmax);
        spill_to_stream(fout, &lines);
    }
    *pEnd = PARTIAL_OK;
    return true;
}

TableRun write_table_to(PartialReader* reader, const TableOutput& out, FILE* fcount,
                        const TableOptions& options)
{
    Engine* e = new (std::nothrow) Engine;
    TableRun run = {PARTIAL_NO_MEMORY, false, 0};
    if (e == nullptr)
        return run;
    e->reader = reader;
    e->out = {out.fp, out.fd, out.bTruncate && out.fd >= 0, false, fcount,
              count_shares_table(fcount, out.fd)};
    e->options = options;
    const long long nLeft = partial_bytes_left(reader);
    e->nSlotFloats = slot_floats(options, nLeft);
    e->nSlotText = slot_text_size(e->nSlotFloats);
    e->nSlotPieces = slot_pieces(nLeft);
    e->nSlots = 1;
    e->bPipeline = false;
    e->nSubmitted = e->nFormatted = e->nWritten = 0;
    e->bFinished = false;
    e->nStarted = 0;
    e->nFormatters = 0;
    if (!slot_allocate(e->slots[0], e->nSlotFloats, e->nSlotPieces)) {
        delete e;
        return run;
    }
    e->bSwitchLater = false;
    if (options.nThreads > 0 && nLeft >= options.nMinInput)
        start_pipeline(*e);
    else if (options.nThreads > 0 && nLeft < 0)
        e->bSwitchLater = true;

    run.end = put_blocks(*e);
    if (!slot_empty(current(*e)))
        submit(*e);
    if (e->bPipeline)
        stop_threads(*e);
    out_truncate(e->out);
    run.bWritten = !e->out.bFailed;
    run.nThreads = e->nFormatters;
    for (size_t i = 0; i < e->nSlots; ++i)
        slot_release(e->slots[i]);
    delete e;
    return run;
}

PartialStatus write_table(PartialReader* reader, FILE* fout, FILE* fcount)
{
    const TableOutput out = {fout, -1, false};
    const TableOptions options = {0, 0, 0};
    return write_table_to(reader, out, fcount, options).end;
}

int partial_end_message(PartialStatus status, const char* filename, char* cbMessage, size_t nMessage)
{
    if (nMessage == 0)
        return 0;
    cbMessage[0] = '\0';
    const char* szFormat = nullptr;
    if (status == PARTIAL_CUT_RECORD)
        szFormat = "Error: end of %s is encountered.";
    else if (partial_status_is_read_failure(status))
        szFormat = "Error: read %s failed.";
    if (szFormat == nullptr)
        return 0;
    const int n = snprintf(cbMessage, nMessage, szFormat, filename);
    if (n < 0)
        return 0;
    return static_cast<size_t>(n) < nMessage ? n : static_cast<int>(nMessage - 1);
}

bool check_read(PartialStatus status, const char* filename)
{
    char szMessage[1024];
    if (partial_end_message(status, filename, szMessage, sizeof(szMessage)) > 0)
        ShowWarn(szMessage, stderr);
    return status == PARTIAL_OK || status == PARTIAL_END;
}
