// The derivative table: the text that partial2txt writes for each block the
// reader gives, and the messages that name how the input ended.
#ifndef PARTIAL2TXT_TABLE_H
#define PARTIAL2TXT_TABLE_H

#include <cstdio>

#include "reader/partial_reader.h"

// ---- Blocks -------------------------------------------------------------------

// Reads one block and writes its lines to fout: true when a block was read; false at the
// end of the input, and *pEnd says which end (PARTIAL_END when clean).  Every line whose
// record passed its check is written, also when a later record of the block fails.
bool read_partial_derivatives(PartialReader* reader, FILE* fout, PartialStatus* pEnd);

// Converts every block to fout, printing "rftn: N\n" to fcount after the N-th block unless
// fcount is null; returns how the input ended (PARTIAL_END when all of it was sound).
PartialStatus write_table(PartialReader* reader, FILE* fout, FILE* fcount);

// ---- Large runs ----------------------------------------------------------------

// Where the table goes: the C stream fp when fd is negative, else the descriptor fd, written
// with write(2) in pieces of about a megabyte.  bTruncate: fd is a regular file holding
// bytes, opened without O_TRUNC, emptied just before the first write (or at the end when
// nothing is written).
struct TableOutput {
    FILE* fp;
    int fd;
    bool bTruncate;
};

// How a run may use threads: nThreads formatting threads (0 or 1 and up; at most 8 are
// used) beside the reading thread and one ordered writer, once the input holds at least
// nMinInput bytes.  An input of unknown size (a pipe) starts on the calling thread and
// moves to the threads once nMinInput bytes have been read.  nSlotFloats: floats of point
// records per slot of the pipeline, 0 for the default of 65536 (tests choose small ones).
struct TableOptions {
    unsigned nThreads;
    long long nMinInput;
    size_t nSlotFloats;
};

// How a run ended: the input's end as write_table gives it, whether every byte of the table
// (and of each count line that shares its file) was written, and the formatting threads used.
struct TableRun {
    PartialStatus end;
    bool bWritten;
    unsigned nThreads;
};

// Converts every block to out as write_table does, with "rftn: N\n" on fcount at the same
// place relative to the table when both go to one file; all of the table is written, and
// every thread joined, before it returns.  Memory stays bounded whatever the input's size.
TableRun write_table_to(PartialReader* reader, const TableOutput& out, FILE* fcount,
                        const TableOptions& options);

// ---- Messages -------------------------------------------------------------------

// Composes the converter's message for how the input ended into cbMessage (nMessage bytes):
// "Error: end of NAME is encountered." for a record cut short, "Error: read NAME failed."
// for a damaged record or settings, and nothing (an empty text) for a sound end or a
// station record cut short; returns the length written.
int partial_end_message(PartialStatus status, const char* filename, char* cbMessage, size_t nMessage);
// Shows that message on the standard error: true when the run may end well (PARTIAL_OK or
// PARTIAL_END), false for any damage, with or without a message.
bool check_read(PartialStatus status, const char* filename);

#endif  // PARTIAL2TXT_TABLE_H
