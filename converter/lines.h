// Line composition: the text of the derivative table for a block's header and for each of
// its point records, composed from the block and its values alone.  Nothing here reads,
// writes or waits; the one-block call and the pipeline's formatting threads both compose
// through these functions, so the table has one form wherever it is made.
#ifndef PARTIAL2TXT_LINES_H
#define PARTIAL2TXT_LINES_H

#include <cstddef>

#include "reader/partial_reader.h"

// Room every line claims before it is composed; the longest line is "gaussalp= " and a
// float in fixed notation (58 bytes with its newline).
const size_t kLineMax = 96;
// A layer line "%d\t%g\n" needs at most this much room (format_indexed_g's promise).
const size_t kLayerLineRoom = 32;

// ---- Where lines go ------------------------------------------------------------

// Lines are composed into data[n..cap); when fewer than kLineMax bytes are left, spill (if
// set) hands the text on and makes room again.  A caller that reserved the room of every
// line in advance sets no spill.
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

// ---- The lines of a block -------------------------------------------------------

// "station= NAME\n", the name as partial_station_name gives it.
void put_station_line(TextBuffer& lines, const PartialBlock& b);
// "npts= %d\n", "layers= %d\n", "gaussalp= %f\n" and "rayp= %f\n", whatever the C locale says.
void put_header_lines(TextBuffer& lines, const PartialBlock& b);
// The point line "%d\t%g\t%g\t%g\n" of point ipt (its observed, predicted and residual
// amplitude, values[mmax..mmax+2]), then "%d\t%g\n" for each layer, numbered from ibase.
void put_point_lines(TextBuffer& lines, int ipt, int ibase, const float* values, int mmax);
// The lines of nRecords point records in a row, mmax + 3 floats each, numbered from point
// ipt0: as many put_point_lines, with the amplitudes of many records formatted at once.
void put_point_records(TextBuffer& lines, int ipt0, int ibase, const float* values, size_t nRecords, int mmax);

#endif  // PARTIAL2TXT_LINES_H
