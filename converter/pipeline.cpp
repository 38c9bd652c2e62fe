// The pipeline of large runs: the calling thread reads point records into a ring of slots,
// formatting threads turn each slot into text (or the calling thread does, when it has
// none), and one writer writes the slots in input order, so memory stays bounded by the
// ring whatever the input's size.  Lines are composed only for records that have passed
// their check, so a run that ends on a damaged record keeps every line before it.  Small
// runs use one slot, formatted and written on the calling thread as soon as it is full.
#include "converter/table.h"

#include <pthread.h>

#include <atomic>
#include <cassert>
#include <condition_variable>
#include <mutex>
#include <new>

#include "converter/lines.h"
#include "converter/sink.h"

namespace {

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

// Threads beside the reading thread: the writer and up to seven formatting threads.
const unsigned kMaxThreads = kTableMaxThreads;
const size_t kThreadStack = size_t(256) << 10;
const size_t kMaxSlots = 2 * (kMaxThreads - 1) + 2;

// How the formatting threads follow the sink: the writer counts, over each stretch of this
// many slots, the slots it had to wait for while every formatting thread was busy; when half
// of a stretch's slots or more were such waits, the formatting threads set the pace, and
// the reading thread starts one more.  A writer that waits for the sink (a disk file, a pipe
// whose reader is slow) finds its slots done and never counts.  Short stretches let a run
// into a fast sink go from three formatting threads to seven within its first sixteen slots
// written; stretches of eight slots were measured slower into /dev/null.
const size_t kStretchSlots = 4;

enum PieceKind { PIECE_STATION, PIECE_HEADER, PIECE_POINTS, PIECE_COUNT };

// One stretch of the table, in input order: a block's station line, its header lines, a
// run of its point records (nRecords of them from point index ipt0, at floats[iFloat]),
// or the count line after its last record.  A run the reading thread passed over (bPassed)
// is read from the file into floats[iFloat] by the thread that formats it.
struct Piece {
    PieceKind kind;
    int nBlock;
    int ipt0;
    size_t nRecords;
    size_t iFloat;
    PartialBlock block;
    bool bPassed;
    PartialPointRun run;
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
    PartialStatus end;    // PARTIAL_OK, or how the input ended in a run read while it was formatted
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
    s.end = PARTIAL_OK;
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

// Reads the runs passed over into the slot; the slot ends with the first record that fails
// its check, as the input's reading would have ended there.
void slot_read_runs(Slot& s)
{
    for (size_t i = 0; i < s.nPieces; ++i) {
        Piece& piece = s.pieces[i];
        if (piece.kind != PIECE_POINTS || !piece.bPassed)
            continue;
        size_t nRead = 0;
        const PartialStatus st = partial_read_run(&piece.run, s.floats + piece.iFloat, &nRead);
        if (st == PARTIAL_OK)
            continue;
        piece.nRecords = nRead;
        s.nPieces = i + 1;
        s.end = st;
        return;
    }
}

void slot_format(Slot& s, size_t nText)
{
    slot_read_runs(s);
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
        case PIECE_POINTS:
            put_point_records(lines, piece.ipt0, b.index_base, s.floats + piece.iFloat, piece.nRecords,
                              b.line2.mmax);
            break;
        case PIECE_COUNT:
            s.marks[s.nMarks++] = {lines.n, piece.nBlock};
            break;
        }
    }
    s.nText = lines.n;
}

// The slot's text, with each count line between the blocks it separates.
void slot_write(TableSink& sink, const Slot& s)
{
    size_t done = 0;
    for (size_t i = 0; i < s.nMarks; ++i) {
        sink_write(sink, s.text + done, s.marks[i].offset - done);
        done = s.marks[i].offset;
        sink_count(sink, s.marks[i].nBlock);
    }
    sink_write(sink, s.text + done, s.nText - done);
}

// ---- The run -------------------------------------------------------------------------

// Slots are filled in sequence: slot nSubmitted % nSlots is the one being filled, those
// from nFormatted to nSubmitted wait for a formatting thread, and the writer takes them in
// sequence from nWritten.  With a writer but no formatting thread, the reading thread
// formats each slot before it hands it on.  Without threads there is one slot, formatted
// and written as soon as it is full.
struct Engine {
    PartialReader* reader;
    TableSink sink;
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
    pthread_t threads[kMaxThreads];
    unsigned nStarted;
    unsigned nFormatters;
    unsigned nFormattersAtStart;
    unsigned nFormattersMost;     // as many as the ring has slots for
    unsigned nFormattersIdle;     // waiting for a slot to format
    // A run read by a formatting thread ended the input: the reading thread stops, and the
    // writer writes nothing past the first slot in order that ended so (passedEnd, once it is
    // not PARTIAL_OK, says how).
    std::atomic<bool> bStopReading;
    PartialStatus passedEnd;
    size_t nStretchWritten;       // slots the writer wrote in its current stretch
    size_t nStretchStarved;       // of them, those it waited for while every formatting thread was busy
    bool bWantFormatter;          // the writer's word that one more would keep it busy
};

Slot& current(Engine& e)
{
    return e.slots[e.nSubmitted % e.nSlots];
}

// Shows a watchdog that the run moves on.
void probe_step(Engine& e)
{
    if (e.options.probe != nullptr)
        e.options.probe->nSteps.fetch_add(1, std::memory_order_relaxed);
}

// Waits on cv until ready(), shown to a watchdog as a wait of stage.
template <class Ready>
void wait_as(Engine& e, TableStage stage, std::condition_variable& cv,
             std::unique_lock<std::mutex>& lock, Ready ready)
{
    TableProbe* probe = e.options.probe;
    if (probe == nullptr || ready()) {
        cv.wait(lock, ready);
        return;
    }
    probe->nWaiting[stage].fetch_add(1);
    cv.wait(lock, ready);
    probe->nWaiting[stage].fetch_sub(1);
}

void* formatter_main(void* arg)
{
    Engine& e = *static_cast<Engine*>(arg);
    for (;;) {
        std::unique_lock<std::mutex> lock(e.mutex);
        ++e.nFormattersIdle;
        wait_as(e, TABLE_STAGE_FORMATTING, e.submitted, lock,
                [&e] { return e.nFormatted < e.nSubmitted || e.bFinished; });
        --e.nFormattersIdle;
        if (e.nFormatted == e.nSubmitted)
            return nullptr;
        const size_t q = e.nFormatted++;
        Slot& s = e.slots[q % e.nSlots];
        lock.unlock();
        if (!s.bFormatted)
            slot_format(s, e.nSlotText);
        if (s.end != PARTIAL_OK)
            e.bStopReading.store(true, std::memory_order_relaxed);
        lock.lock();
        s.state = SLOT_DONE;
        // The writer waits for the next slot in order only: a slot done ahead of it wakes
        // nobody (a wake-up costs the waker tens of microseconds on a busy virtual machine).
        const bool bNext = q == e.nWritten;
        lock.unlock();
        probe_step(e);
        if (bNext)
            e.formatted.notify_one();
    }
}

// Counts a slot written into the writer's stretch, bStarved when the writer waited for it
// while every formatting thread was busy; at the stretch's end, asks for one more formatting
// thread if half its slots or more were such waits.  Under the mutex.
void weigh_stretch(Engine& e, bool bStarved)
{
    e.nStretchStarved += bStarved;
    if (++e.nStretchWritten < kStretchSlots)
        return;
    if (2 * e.nStretchStarved >= kStretchSlots && e.nFormatters < e.nFormattersMost)
        e.bWantFormatter = true;
    e.nStretchWritten = e.nStretchStarved = 0;
}

void* writer_main(void* arg)
{
    Engine& e = *static_cast<Engine*>(arg);
    // Emptying a large old table takes a while: it is done while the first slots are formatted.
    sink_truncate(e.sink);
    for (;;) {
        std::unique_lock<std::mutex> lock(e.mutex);
        auto ready = [&e] {
            return (e.nWritten < e.nSubmitted && e.slots[e.nWritten % e.nSlots].state == SLOT_DONE) ||
                   (e.bFinished && e.nWritten == e.nSubmitted);
        };
        // A wait while a formatting thread has nothing to do, or for a slot not yet handed
        // on, waits for the reading thread: more formatting threads would not shorten it.
        const bool bStarved =
            !ready() && e.nWritten < e.nSubmitted && e.nFormatters > 0 && e.nFormattersIdle == 0;
        wait_as(e, TABLE_STAGE_WRITING, e.formatted, lock, ready);
        if (e.nWritten == e.nSubmitted)
            return nullptr;
        Slot& s = e.slots[e.nWritten % e.nSlots];
        lock.unlock();
        if (e.passedEnd == PARTIAL_OK) {
            slot_write(e.sink, s);
            e.passedEnd = s.end;
        }
        slot_reset(s);
        lock.lock();
        s.state = SLOT_FREE;
        ++e.nWritten;
        weigh_stretch(e, bStarved);
        // The reading thread waits only with the ring full, and is woken once half of it is
        // free: a writer that sets the pace wakes it once for several slots, not for each.
        const bool bWake = 2 * (e.nSubmitted - e.nWritten) <= e.nSlots;
        lock.unlock();
        probe_step(e);
        if (bWake)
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

// Starts one more thread of the run: false when it could not be started.
bool start_thread(Engine& e, void* (*run)(void*))
{
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0)
        return false;
    // The threads need little stack; a small one keeps the run small in address space too.
    pthread_attr_setstacksize(&attr, kThreadStack);
    const bool bStarted = pthread_create(&e.threads[e.nStarted], &attr, run, &e) == 0;
    pthread_attr_destroy(&attr);
    if (bStarted)
        ++e.nStarted;
    return bStarted;
}

// The writer and nFormatters formatting threads: false, with none left running, when one
// of them could not be started.  The count is set before any of them runs, since the
// writer weighs its waits by it.
bool start_threads(Engine& e, unsigned nFormatters)
{
    e.nSubmitted = e.nFormatted = e.nWritten = 0;
    e.bFinished = false;
    e.nStarted = 0;
    e.nFormatters = e.nFormattersAtStart = nFormatters;
    bool bStarted = start_thread(e, writer_main);
    for (unsigned i = 0; bStarted && i < nFormatters; ++i)
        bStarted = start_thread(e, formatter_main);
    if (!bStarted) {
        stop_threads(e);
        e.nFormatters = e.nFormattersAtStart = 0;
    }
    return bStarted;
}

unsigned at_most_threads(unsigned n)
{
    return n < kMaxThreads ? n : kMaxThreads;
}

// Turns the run into a pipeline from here on; the one slot in use is empty.  Stays on the
// calling thread when no thread is asked for, or memory or a thread cannot be had.  The
// ring has the slots of the most formatting threads the run may grow to (2 a thread, one
// being filled and one being written), or as many as memory gives beyond those it starts
// with.  Those beyond are taken once the threads run, so that they never take the memory
// of a thread's stack, and before any slot is handed on: from then on the ring stays as it is.
void start_pipeline(Engine& e)
{
    const unsigned nThreads = at_most_threads(e.options.nThreads);
    if (nThreads == 0)
        return;
    const unsigned nFormatters = nThreads - 1;
    const unsigned nMost = at_most_threads(e.options.nThreadsMost);
    const unsigned nFormattersMost = nFormatters > 0 && nMost > nThreads ? nMost - 1 : nFormatters;
    const size_t nSlots = 2 * static_cast<size_t>(nFormatters) + 2;
    const size_t nSlotsMost = 2 * static_cast<size_t>(nFormattersMost) + 2;
    while (e.nSlots < nSlots && slot_allocate(e.slots[e.nSlots], e.nSlotFloats, e.nSlotPieces))
        ++e.nSlots;
    if (e.nSlots < nSlots || !start_threads(e, nFormatters)) {
        release_ring(e);
        return;
    }
    e.bPipeline = true;
    while (e.nSlots < nSlotsMost && slot_allocate(e.slots[e.nSlots], e.nSlotFloats, e.nSlotPieces)) {
        std::lock_guard<std::mutex> lock(e.mutex);
        ++e.nSlots;
    }
    std::lock_guard<std::mutex> lock(e.mutex);
    e.nFormattersMost = nFormatters > 0 ? static_cast<unsigned>((e.nSlots - 2) / 2) : 0;
}

// Starts the formatting thread the writer asked for; a thread that cannot be had ends the
// growing, and the run goes on with those it has.
void add_formatter(Engine& e)
{
    const bool bStarted = start_thread(e, formatter_main);
    std::lock_guard<std::mutex> lock(e.mutex);
    e.bWantFormatter = false;
    if (bStarted)
        ++e.nFormatters;
    else
        e.nFormattersMost = e.nFormatters;
}

// Hands the slot being filled on (to the threads, or formats and writes it at once) and
// makes the next one current.
void submit(Engine& e)
{
    Slot& s = current(e);
    const bool bFormatHere = !e.bPipeline || e.nFormatters == 0;
    if (bFormatHere && !s.bFormatted)
        slot_format(s, e.nSlotText);
    if (!e.bPipeline) {
        slot_write(e.sink, s);
        slot_reset(s);
        return;
    }
    bool bGrow = false;
    bool bWake = false;
    {
        std::lock_guard<std::mutex> lock(e.mutex);
        s.state = bFormatHere ? SLOT_DONE : SLOT_READY;
        const size_t q = e.nSubmitted++;
        if (bFormatHere)
            ++e.nFormatted;
        bGrow = e.bWantFormatter;
        // An idle formatting thread is woken only when those at work would not take the slot
        // soon: each takes the next waiting slot as it finishes one.
        const size_t nWaiting = e.nSubmitted - e.nFormatted;
        const unsigned nBusy = e.nFormatters - e.nFormattersIdle;
        bWake = bFormatHere ? q == e.nWritten : e.nFormattersIdle > 0 && nWaiting > nBusy;
    }
    if (bWake && bFormatHere)
        e.formatted.notify_one();
    else if (bWake)
        e.submitted.notify_one();
    if (bGrow)
        add_formatter(e);
    Slot& next = current(e);
    std::unique_lock<std::mutex> lock(e.mutex);
    wait_as(e, TABLE_STAGE_READING, e.freed, lock, [&next] { return next.state == SLOT_FREE; });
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

// What is left of a slot: pieces, floats of point records, and text room not yet reserved.
// Every decision of whether something fits in a slot is taken on this, so the room a piece
// reserves and the room counted before its records are read are one and the same.
struct SlotRoom {
    size_t nPieces;
    size_t nFloats;
    size_t nText;
};

SlotRoom slot_room(const Engine& e, const Slot& s)
{
    return {s.nPiecesMax - s.nPieces, e.nSlotFloats - s.nFloats, e.nSlotText - kLineMax - s.nTextReserved};
}

// Records of nFloats floats and nText bytes of text each that still fit in slot s.
size_t records_that_fit(const Engine& e, const Slot& s, size_t nFloats, size_t nText)
{
    const SlotRoom room = slot_room(e, s);
    if (room.nPieces == 0)
        return 0;
    const size_t nFit = room.nFloats / nFloats;
    const size_t nTextFit = room.nText / nText;
    return nTextFit < nFit ? nTextFit : nFit;
}

// A piece of nText bytes of text in the slot being filled, which is handed on first when
// the piece does not fit.
Piece& add_piece(Engine& e, PieceKind kind, size_t nText)
{
    const SlotRoom room = slot_room(e, current(e));
    if (room.nPieces == 0 || room.nText < nText)
        submit(e);
    Slot& s = current(e);
    probe_step(e);
    s.nTextReserved += nText;
    Piece& piece = s.pieces[s.nPieces++];
    piece.kind = kind;
    piece.block = e.reader->block;
    piece.bPassed = false;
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

// Passes over up to nWant of the block's point records, from point index ipt, as one piece of
// the slot being filled, for the formatting thread to read with the slot's other runs: the
// reading thread then reads only the blocks' headers, and the records are read by as many
// threads as format them.  False when the records are to be read here: without formatting
// threads, on an input that is not a regular file holding them, or without room in the slot
// for one record with its markers.
bool pass_point_run(Engine& e, int ipt, size_t nWant, size_t nText, size_t* pnRead)
{
    if (!e.bPipeline || e.nFormatters == 0)
        return false;
    Slot& s = current(e);
    const size_t nRecordBytes =
        partial_point_floats(&e.reader->block) * sizeof(float) + 2 * static_cast<size_t>(e.reader->ByteNo);
    const size_t nRawFit = (e.nSlotFloats - s.nFloats) / (nRecordBytes / sizeof(float));
    PartialPointRun run;
    if (!partial_pass_points(e.reader, nWant < nRawFit ? nWant : nRawFit, &run))
        return false;
    Piece& piece = add_piece(e, PIECE_POINTS, run.nRecords * nText);
    assert(&current(e) == &s);
    piece.ipt0 = ipt;
    piece.nRecords = run.nRecords;
    piece.iFloat = s.nFloats;
    piece.bPassed = true;
    piece.run = run;
    s.nFloats += run.nRecords * (nRecordBytes / sizeof(float));
    *pnRead = run.nRecords;
    return true;
}

// Reads up to nWant of the block's point records, from point index ipt, into the slot being
// filled, as one piece; *pnRead says how many were read.  The records go into the slot's
// floats before their piece is added, so the piece must find the slot it reads from still
// current: records_that_fit must have promised room for all nWant.
PartialStatus put_point_run(Engine& e, int ipt, size_t nWant, size_t nText, size_t* pnRead)
{
    Slot& s = current(e);
    const size_t nFloats = partial_point_floats(&e.reader->block);
    assert(nWant > 0 && records_that_fit(e, s, nFloats, nText) >= nWant);
    if (pass_point_run(e, ipt, nWant, nText, pnRead))
        return PARTIAL_OK;
    const PartialStatus st =
        partial_read_points(e.reader, s.floats + s.nFloats, e.nSlotFloats - s.nFloats, nWant, pnRead);
    if (*pnRead > 0) {
        Piece& piece = add_piece(e, PIECE_POINTS, *pnRead * nText);
        assert(&current(e) == &s);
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
    const size_t nFloats = partial_point_floats(&b);
    const size_t nText = kPointText + kLayerText * static_cast<size_t>(b.line2.mmax);
    const bool bLarge = nFloats > e.nSlotFloats || nText > e.nSlotText - kLineMax;
    for (long long i = 0; i < b.nPoints;) {
        if (e.bStopReading.load(std::memory_order_relaxed))
            return PARTIAL_END;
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
        if (e.bStopReading.load(std::memory_order_relaxed))
            return PARTIAL_END;
        maybe_switch(e);
        PartialBlockPart part;
        PartialStatus st = partial_read_block(r, &part);
        if (part >= PARTIAL_PART_STATION)
            add_piece(e, PIECE_STATION, kHeaderText);
        if (part == PARTIAL_PART_HEADER)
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

TableRun write_table_to(PartialReader* reader, const TableDestination& dest, FILE* fcount,
                        const TableOptions& options)
{
    Engine* e = new (std::nothrow) Engine;
    TableRun run = {PARTIAL_NO_MEMORY, false, 0};
    if (e == nullptr)
        return run;
    e->reader = reader;
    e->sink = sink_open(dest, fcount);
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
    e->nFormatters = e->nFormattersAtStart = e->nFormattersMost = e->nFormattersIdle = 0;
    e->nStretchWritten = e->nStretchStarved = 0;
    e->bWantFormatter = false;
    e->bStopReading.store(false);
    e->passedEnd = PARTIAL_OK;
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
    // A run read by a formatting thread lies before anything the reading thread met after it.
    if (e->passedEnd != PARTIAL_OK)
        run.end = e->passedEnd;
    sink_truncate(e->sink);
    run.bWritten = !e->sink.bFailed;
    run.nThreads = e->bPipeline ? e->nFormatters + 1 : 0;
    run.nThreadsAtStart = e->bPipeline ? e->nFormattersAtStart + 1 : 0;
    for (size_t i = 0; i < e->nSlots; ++i)
        slot_release(e->slots[i]);
    delete e;
    return run;
}
