// The output sink: where the table's text and its count lines go, and whether all of it got
// there.  It empties an old table just before the first write, writes the text to a C stream
// or a descriptor, and puts each count line between the blocks it separates when the count
// lines share the table's file.  After a failed write the rest of the table is dropped.
#ifndef PARTIAL2TXT_SINK_H
#define PARTIAL2TXT_SINK_H

#include <cstddef>
#include <cstdio>

#include "converter/table.h"

struct TableSink {
    FILE* fp;             // the table's stream when fd is negative
    int fd;
    bool bTruncate;       // still to be emptied before the first write
    bool bFailed;         // a write failed: the rest of the table is dropped
    FILE* fcount;         // where the count lines go, or null
    bool bCountShares;    // fcount writes to the table's file: flushed after each count line
};

// The sink of a run onto dest with count lines on fcount (or none for null).
TableSink sink_open(const TableDestination& dest, FILE* fcount);
// Empties the old table if that is still to be done; a failure marks the sink failed.
void sink_truncate(TableSink& sink);
// Writes n bytes of the table (after emptying it, even when n is 0); nothing once failed.
void sink_write(TableSink& sink, const char* p, size_t n);
// Writes "rftn: N\n" to the count stream, flushed at once when it shares the table's file.
void sink_count(TableSink& sink, int nBlock);

#endif  // PARTIAL2TXT_SINK_H
