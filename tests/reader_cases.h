// What the reader's test files share (test_reader_*.cpp): running the reader and
// write_table on bytes from each kind of source, the message of each end, the detection
// rule as documented, and fixtures from the Fortran writer.
#ifndef PARTIAL2TXT_TESTS_READER_CASES_H
#define PARTIAL2TXT_TESTS_READER_CASES_H

#include <cstdint>
#include <string>
#include <utility>

#include "reader/partial_reader.h"
#include "records.h"
#include "support.h"

namespace reader_cases {

using records::Record;
using support::TempDir;

const PartialByteOrder LE = PARTIAL_LITTLE_ENDIAN;
const PartialByteOrder BE = PARTIAL_BIG_ENDIAN;
const char* const kProgram = PARTIAL2TXT_BIN;

// What the reader and write_table made of an input.
struct Outcome {
    PartialStatus status = PARTIAL_OK;
    std::string table;   // what went to fout
    std::string counts;  // what went to fcount
    long long record_offset = -1;
    int ByteNo = 0;
    PartialByteOrder order = LE;
};

// Where the reader takes the bytes from: memory; a regular file, whose size is known; and two
// sources of unknown size that deliver 1 to 64 bytes per read: a stream of C functions and a
// real pipe fed by a thread.
enum class Source { Memory, File, Trickle, Pipe };
const Source kSources[] = {Source::Memory, Source::File, Source::Trickle, Source::Pipe};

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

// A callback source over bytes that hands out what pieces gives a read (1 to 64 bytes, as a
// pipe does), saying how many bytes it still holds when bSized, else offering no left().
struct PieceSource {
    const std::string* bytes;
    size_t pos;
    Pieces pieces;
    bool bSized;
};
PartialSource piece_source(PieceSource* s);

// ---- Running the reader and the table writer -------------------------------------

// Runs write_table on the reader (counts to their own stream) and closes the reader.
Outcome finish(PartialReader* reader);
const char* source_name(Source s);
// The run on bytes delivered by a trickling C stream or a real pipe fed by a thread.
Outcome convert_trickle(const std::string& bytes, Pieces pieces);
Outcome convert_pipe(const std::string& bytes, Pieces pieces);
// The run on bytes from source; seed and max_piece shape the pieces of the last two.
Outcome convert(const std::string& bytes, Source source = Source::Memory, uint32_t seed = 1,
                size_t max_piece = 64);
// Adds a failure for each way two runs differ.
void expect_same_run(const Outcome& got, const Outcome& want);

// ---- Messages, detection and fixtures ------------------------------------------------

// The converter's message for an end, on a file of that name.
std::string message(PartialStatus status, const std::string& name);
// The message of the failure table's row for an end, composed here.
std::string row_message(PartialStatus status, const std::string& name);
// The width and byte order that the documented rule gives for an input's first bytes: 00 00 00
// 08 is big-endian of width 4, seven zeros and 08 big-endian of width 8; otherwise bytes 0..7
// and 16..23 compared as strncmp compares them (missing bytes are zeros) give 8 when equal.
std::pair<int, PartialByteOrder> documented_detection(const std::string& head);
// The Fortran writer's file of the description, with markers of width W in that byte order.
std::string fixture(int W, PartialByteOrder order, const std::string& description, const TempDir& dir);
// A hand-built file: one block with the given LINE2 fields and nPoints point records of
// max(mmax, 0) zero derivatives (none when mmax is 64 or more) and amplitudes 1, 2, 3.
std::string extreme_block(int W, PartialByteOrder order, int nlow, int nhgh, int mmax, int invdep,
                          int nPoints);
// The header lines of such a block (station EXTR, gaussalp 2.5, rayp 0).
std::string extreme_header(long long npts, int mmax);
// "LittleEndian4" and the like, for traces.
std::string param_name(int W, PartialByteOrder order);

}  // namespace reader_cases

#endif
