// partial_reader: reads the partial-derivative file that rftndr96 writes.
//
// The file is a sequence of Fortran unformatted sequential records, each a
// leading record marker, its payload and a trailing marker equal to the
// leading one; the markers are 4 or 8 bytes wide and the whole file is in one
// byte order.  It holds one block per receiver function:
//   station record  8 bytes    kstnm, blank-padded
//   LINE1 record    28 bytes   nzyear nzjday nzhour nzmin nzmon nzday (int), rayp (float)
//   LINE2 record    56 bytes   nlow nhgh mmax mmax2 invdep (int), gaussalp sum2o sum2p sum2r
//                              fitv invwgt dt btime otime (float)
//   point records   4 * (mmax + 3) bytes each, nhgh - nlow + 1 of them when invdep is
//                   1 (dr/db) or 0 (dr/dh): mmax derivatives, then the observed,
//                   predicted and residual amplitude; any other invdep has none.
//
// A reader takes its bytes from a C stream (a regular file, a pipe, a FIFO, a
// character device), from memory, or from a read callback of the caller's (a
// decompressor, a Python file object), in one forward pass: it never seeks back.  It
// keeps no global state, never ends the process and never throws; every call
// returns a PartialStatus, and a reader that returned anything but
// PARTIAL_OK (or PARTIAL_NO_POINT, PARTIAL_NO_ROOM) stays at that end.  A closed
// reader answers every read with PARTIAL_CLOSED, whatever its source, until it is
// opened again.
#ifndef PARTIAL_READER_H
#define PARTIAL_READER_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include <sys/types.h>

#include "reader/partial_reader_version.h"

// ---- Version ------------------------------------------------------------------

// PARTIAL_READER_VERSION ("MAJOR.MINOR.PATCH", from the file VERSION) and its _MAJOR,
// _MINOR and _PATCH numbers are the version of this header; partial_reader_version()
// returns the version of the library linked, the same text when the two belong together.
const char* partial_reader_version();

// ---- Records -----------------------------------------------------------------

// The LINE1 and LINE2 records as they are laid out in the file, in host byte order.
struct LINE1 {
    int32_t nzyear, nzjday, nzhour, nzmin, nzmon, nzday;
    float rayp;
};
struct LINE2 {
    int32_t nlow, nhgh, mmax, mmax2, invdep;
    float gaussalp, sum2o, sum2p, sum2r, fitv, invwgt, dt, btime, otime;
};
static_assert(sizeof(LINE1) == 28, "LINE1 must match its 28-byte record");
static_assert(sizeof(LINE2) == 56, "LINE2 must match its 56-byte record");

// One block's header, filled in as its records are read.
struct PartialBlock {
    char kstnm[8];        // the station field as stored: blank-padded, no terminator
    LINE1 line1;
    LINE2 line2;
    long long npts;       // nhgh - nlow + 1, computed without overflow
    int index_base;       // first point and layer index: 1 for dr/db, 0 for dr/dh, -1 without points
    long long nPoints;    // point records that follow: npts for dr/db and dr/dh when positive, else 0
};

// ---- How a call ended -------------------------------------------------------

enum PartialStatus {
    PARTIAL_OK = 0,          // the record or block asked for was read
    PARTIAL_END,             // the input ended at a block boundary: nothing is wrong
    PARTIAL_CUT_STATION,     // the input ended inside a station record's leading marker or name
    PARTIAL_CUT_RECORD,      // the input ended inside the leading marker or payload of a
                             // LINE1, LINE2 or point record
    PARTIAL_BAD_MARKER,      // a trailing marker is there in full and differs from its leading one
    PARTIAL_BAD_WINDOW,      // LINE2's point window nhgh - nlow + 1 does not fit an int
    PARTIAL_BAD_LAYERS,      // LINE2's layer count is negative in a layout with point records
    PARTIAL_NO_MEMORY,       // a point record's buffer could not be allocated
    PARTIAL_NO_POINT,        // a point record was asked for where the block has none left
    PARTIAL_CUT_TRAILER,     // the input ended inside a record's trailing marker
    PARTIAL_IO_ERROR,        // a read of the input failed; reader->io_errno says why
    PARTIAL_NO_ROOM,         // the next point record does not fit in what is left of the
                             // caller's dst: it was not read, and the reader stays usable
    PARTIAL_CLOSED,          // the reader was closed (partial_close) and not opened again
};

// A short English description of a status ("input cut short inside a record", ...).
const char* partial_status_text(PartialStatus status);
// True for the ends that the converter reports as "Error: read ... failed.": a cut trailing
// marker and an I/O error among them, as the converter has always reported them, a
// refused record, which no caller that sizes its dst right ever meets, and a closed reader,
// which no caller that reads only between opening and closing ever meets.
bool partial_status_is_read_failure(PartialStatus status);

// ---- The reader ---------------------------------------------------------------

enum PartialByteOrder { PARTIAL_LITTLE_ENDIAN = 0, PARTIAL_BIG_ENDIAN = 1 };

// A source of the caller's.  read puts up to n bytes (n > 0) into dst and returns how many
// it put there, 0 at the end of the input, or -1 with errno set; it handles EINTR itself
// (retrying, or ending with -1 when the caller is to stop).  A -1, or a count above n,
// ends the reader with PARTIAL_IO_ERROR and that errno (EIO for a count above n).  left,
// which may be null, returns the bytes that the source still holds, or -1 when it cannot
// tell (a pipe); it lets a regular file's records be claimed whole.  read is not called
// again after it returned 0 or -1.
struct PartialSource {
    ssize_t (*read)(void* context, void* dst, size_t n);
    long long (*left)(void* context);
    void* context;
};

// All of a reader's state; fill it with partial_open_*.  It cannot be copied (its buffers
// are its own), and it releases them when it goes out of scope, so a C++ caller holds it in
// a scope that closes it; partial_close releases them earlier.  Fields are read-only for
// callers.
struct PartialReader {
    // Where the bytes come from: fp; else source when source.read is set; else data[0..nData).
    FILE* fp = nullptr;
    const unsigned char* data = nullptr;
    size_t nData = 0;
    PartialSource source = {nullptr, nullptr, nullptr};
    int fdSource = -1;         // the descriptor partial_open_fd reads
    bool (*fdGoOn)(void*) = nullptr;  // asked after a signal interrupts a read of it
    void* fdGoOnContext = nullptr;
    // A source's bytes read ahead: cbAhead[iAhead..nAhead), in a buffer of the reader's.
    unsigned char* cbAhead = nullptr;
    size_t nAhead = 0;
    size_t iAhead = 0;
    bool bSourceDone = false;  // the source returned 0 or failed: it is not called again
    // The last block's point records filled a read-ahead step or more: read ahead no further
    // than their end and the next block's header, so that runs of the next block's records
    // go straight into a caller's memory rather than through cbAhead.
    bool bLargeBlocks = false;
    // The first bytes, read for the detection and handed on to the blocks.
    unsigned char cbHead[24] = {};
    size_t nHead = 0;
    size_t iHead = 0;

    int ByteNo = 4;            // marker width: 4 or 8
    PartialByteOrder order = PARTIAL_LITTLE_ENDIAN;

    bool bEof = false;         // a read met the end of the input, or failed
    bool bIoError = false;     // a read failed
    int io_errno = 0;          // the errno of that failure (never 0 once bIoError is set)
    long long offset = 0;      // bytes consumed so far
    long long record_offset = 0;  // where the record of the last call (or of its end) starts
    PartialStatus status = PARTIAL_OK;  // PARTIAL_OK until the reader reaches an end or is closed

    PartialBlock block = {};   // the block being read
    long long nPointsLeft = 0; // point records of that block still to come
    // The last point record that partial_read_point read: mmax derivatives, then 3
    // amplitudes.  Valid until the next partial_read_point, partial_read_station or
    // partial_read_block call (each may overwrite or move it) or partial_close.
    float* values = nullptr;
    size_t nValues = 0;        // floats in it
    size_t nCapacity = 0;      // floats allocated

    PartialReader() = default;
    PartialReader(const PartialReader&) = delete;
    PartialReader& operator=(const PartialReader&) = delete;
    ~PartialReader();
};

// Starts reading fp, which stays the caller's to close: reads its first 24 bytes (fewer when
// it is shorter) to detect the marker width and byte order (ByteNo, order).  A failed read
// shows as PARTIAL_IO_ERROR at the first block.  A reader opened before is closed first.
void partial_open_stream(PartialReader* reader, FILE* fp);
// The same for the nData bytes at data, which must outlive the reader.
void partial_open_memory(PartialReader* reader, const void* data, size_t nData);
// The same for a source of the caller's (copied; its context must outlive the reader).  Its
// bytes are read ahead in steps of up to 256 KiB (a larger payload goes straight to its
// destination).
void partial_open_source(PartialReader* reader, const PartialSource* source);
// The same for the file descriptor fd, which stays the caller's to close: read with read(2)
// (retried when a signal interrupts it), in large reads straight into the caller's memory
// where partial_read_points is given room for many records; a regular file's size lets
// its records be claimed whole.
void partial_open_fd(PartialReader* reader, int fd);
// The same, but a read that a signal interrupts is retried only while goOn(context) returns
// true; false ends the reader with PARTIAL_IO_ERROR and EINTR (a caller that runs signal
// handlers, such as Python's, stops where one of them asks it to).  goOn may be null.
void partial_open_fd_interruptible(PartialReader* reader, int fd, bool (*goOn)(void*),
                                   void* context);
// Releases the reader's buffers and lets go of its stream, memory, source or descriptor,
// which it does not close and never touches again: the caller may close or free them at
// once.  Until the reader is opened again, partial_read_block, partial_read_station,
// partial_read_settings, partial_read_point and partial_read_points return PARTIAL_CLOSED
// (reading nothing), partial_bytes_left -1 and partial_points_to_claim nHeld.  Safe to call
// twice, and on a reader never opened.
void partial_close(PartialReader* reader);

// Bytes of input not yet read, those the reader holds read ahead included: known in memory,
// for a regular file (read as a stream or through a descriptor, the same for both: one that
// shrank below the reader's position holds nothing more, one that grew holds what it
// gained) and for a source whose left knows or that has ended; -1 otherwise (a pipe, a
// FIFO, a character device, or when fstat, ftell or lseek fails; a source without left, or
// whose left returns -1; a closed reader).
long long partial_bytes_left(const PartialReader* reader);

// The marker width and byte order, as the first 24 bytes give them: big-endian when the
// input begins 00 00 00 08 (width 4) or 00 00 00 00 00 00 00 08 (width 8); otherwise
// little-endian, width 8 when bytes 0..7 and 16..23 compare equal as strncmp compares
// them (bytes missing from a short input count as zeros), else 4.
void partial_detect(const unsigned char cbHead[24], int* pByteNo, PartialByteOrder* pOrder);

// ---- Blocks -------------------------------------------------------------------

// The floats of each of the block's point records: mmax derivatives and 3 amplitudes (a
// negative mmax counts as none); partial_record_floats is the same for a layer count alone.
size_t partial_point_floats(const PartialBlock* block);
size_t partial_record_floats(int32_t mmax);

// The station name as the table prints it: the field without its trailing blanks, up to its
// first zero byte; writes it with a terminator into cbName and returns its length (0 to 8).
size_t partial_station_name(const PartialBlock* block, char cbName[9]);

// Every call below also ends with PARTIAL_IO_ERROR when a read fails, and with
// PARTIAL_CUT_TRAILER when the input ends inside a trailing marker.

// How far partial_read_block got into a block's header.
enum PartialBlockPart {
    PARTIAL_PART_NONE = 0,   // no station record: the block did not begin
    PARTIAL_PART_STATION,    // the station record, and not the header records
    PARTIAL_PART_HEADER,     // the station, LINE1 and LINE2 records: the whole header
};

// A block's beginning, in the order the file gives it: what the block before left unread is
// skipped (read and checked), then the station record, then the LINE1 and LINE2 records.
// *pPart says how far that got: a table's station line belongs to PARTIAL_PART_STATION and
// up, its header lines to PARTIAL_PART_HEADER, which a negative layer count
// (PARTIAL_BAD_LAYERS) leaves complete.  On PARTIAL_OK, reader->block.nPoints point records
// follow, to be read with partial_read_point or partial_read_points; any other status is the
// end that partial_read_station or partial_read_settings met.
PartialStatus partial_read_block(PartialReader* reader, PartialBlockPart* pPart);

// The two steps of partial_read_block, for callers that look at a block record by record.
// Reads the next station record into reader->block.kstnm: PARTIAL_OK; PARTIAL_END when the
// input ends before its first byte; PARTIAL_CUT_STATION; PARTIAL_BAD_MARKER.  Any point
// records the block before left unread are skipped over first (read and checked).
PartialStatus partial_read_station(PartialReader* reader);
// Reads the LINE1 and LINE2 records of the block whose station was just read, and sets
// npts, index_base and nPoints: PARTIAL_OK, PARTIAL_CUT_RECORD, PARTIAL_BAD_MARKER,
// PARTIAL_BAD_WINDOW (checked first, before the layer count) or PARTIAL_BAD_LAYERS
// (the header itself is then complete).
PartialStatus partial_read_settings(PartialReader* reader);

// ---- Point records ------------------------------------------------------------

// Reads the next point record of the block into reader->values (mmax derivatives, then the
// observed, predicted and residual amplitude): PARTIAL_OK, PARTIAL_CUT_RECORD,
// PARTIAL_BAD_MARKER, PARTIAL_NO_MEMORY, or PARTIAL_NO_POINT when the block has no
// further point record (the reader stays usable then).  Claims memory only for a record
// the input can hold: on a regular file or in memory the record must fit in what is left,
// and on a pipe the buffer grows in bounded steps as the bytes arrive.
PartialStatus partial_read_point(PartialReader* reader);
// Reads up to nMax point records straight into dst, which holds nDstFloats floats, each
// record mmax + 3 of them, and sets *pnRead: PARTIAL_OK when all nMax, or all that the block
// has left, were read; PARTIAL_NO_ROOM, before reading it, for a record that does not fit
// in what is left of dst (the reader stays usable); else as partial_read_point ends for the
// first record it could not read.  Claims no memory; reader->values is left as it was, and
// dst past the records read is unspecified.
PartialStatus partial_read_points(PartialReader* reader, float* dst, size_t nDstFloats,
                                  size_t nMax, size_t* pnRead);
// How many of the block's point records a caller that reads them into memory of its own
// (partial_read_points) may hold room for now, nHeld of them read into it already; asked
// while the block has records left, it answers more than nHeld, or 0.  All of them (nHeld
// and what the block has left) when the rest of the input is known to hold them; otherwise,
// so that the memory never exceeds twice what arrived, at most twice nHeld, and 0 while
// nHeld is 0: that first record is read with partial_read_point, whose buffer grows as its
// bytes arrive, and copied from reader->values.  nHeld once no record is left, and on a
// reader at an end or closed.
size_t partial_points_to_claim(const PartialReader* reader, size_t nHeld);

// ---- Point records another thread reads ---------------------------------------------

// Where a run of a block's point records lies in a regular file: nRecords records of
// nRecordBytes bytes each (two markers of ByteNo bytes around nFloats floats in order), the
// first at offset of fd.
struct PartialPointRun {
    int fd;
    long long offset;
    size_t nRecords;
    size_t nRecordBytes;
    size_t nFloats;
    int ByteNo;
    PartialByteOrder order;
};

// Passes over up to nMax of the block's point records without reading them, so that other
// threads may read them at once (partial_read_run): true, with *pRun filled and the reader
// standing past them as if it had read them, when the reader reads a regular file through
// partial_open_fd (not the interruptible form) and the file holds every one of them now;
// false, the reader as it was, otherwise (or when nMax is 0 or the block has none left):
// read them with partial_read_points.  Records passed are checked only when they are read.
bool partial_pass_points(PartialReader* reader, size_t nMax, PartialPointRun* pRun);

// Reads a run that partial_pass_points passed, with pread(2), into dst, which holds
// run->nRecords * run->nRecordBytes bytes: the payloads, in host byte order, end up at dst
// one after another (nFloats floats each) and the rest of dst is unspecified.  Sets *pnRead
// to the records that passed their check and returns PARTIAL_OK when all did; else the end
// that reading them in order would have met at the first that did not, where the file no
// longer holds them or a read fails (PARTIAL_CUT_RECORD, PARTIAL_CUT_TRAILER,
// PARTIAL_BAD_MARKER, PARTIAL_IO_ERROR).  Touches no reader: threads may read runs at once.
PartialStatus partial_read_run(const PartialPointRun* run, float* dst, size_t* pnRead);

// ---- A block's point records in memory the caller grows ----------------------------------

// A caller's memory for the point records of partial_read_block_points: room for nRecords
// records of mmax + 3 floats each, with the records of the memory it gave before kept in
// front (realloc does this), or null when it has none.
typedef float* (*PartialGrowRecords)(void* context, size_t nRecords);

// Reads every point record that the block has left into memory that grow(context, n) gives,
// in one call, and sets *pnRead: grow is asked only for what partial_points_to_claim allows
// (all of them at once when the rest of the input is known to hold them; otherwise at most
// twice what arrived, the first record read through the reader's own buffer), so a header
// that claims more than the input holds costs no more than what arrived.  PARTIAL_OK when
// every record was read, grow never called for a block without any; PARTIAL_NO_MEMORY,
// which ends the reader, when grow returned null (reader->record_offset is then where the
// record that found no room begins) or the reader's own buffer could not grow; else as
// partial_read_points ends, *pnRead records in the memory.  The memory is the caller's.
PartialStatus partial_read_block_points(PartialReader* reader, PartialGrowRecords grow,
                                        void* context, size_t* pnRead);

#endif  // PARTIAL_READER_H
