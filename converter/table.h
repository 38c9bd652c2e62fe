// The derivative table: the text that partial2txt writes for each block the reader gives,
// one block at a time or all of them through a pipeline.  The lines themselves are composed
// in lines.h, written through sink.h; the messages for how the input ended are in messages.h.
#ifndef PARTIAL2TXT_TABLE_H
#define PARTIAL2TXT_TABLE_H

#include <atomic>
#include <cstddef>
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
struct TableDestination {
    FILE* fp;
    int fd;
    bool bTruncate;
};

// The stages of a run that wait for one another.
enum TableStage { TABLE_STAGE_READING, TABLE_STAGE_FORMATTING, TABLE_STAGE_WRITING, TABLE_STAGES };

// What a run's stages are doing, read by a watchdog on another thread: nSteps grows with
// every slot filled, formatted or written; nWaiting[stage] counts that stage's threads that
// wait right now (the reading thread for a free slot, a formatting thread for a slot to
// format, the writer for the next slot in order).
struct TableProbe {
    std::atomic<unsigned long long> nSteps{0};
    std::atomic<int> nWaiting[TABLE_STAGES] = {{0}, {0}, {0}};
};

// Threads a run uses at most beside the reading thread: the writer and seven formatting
// threads.
const unsigned kTableMaxThreads = 8;

// How a run may use threads: nThreads threads beside the reading thread (at most
// kTableMaxThreads are used), once the input holds at least nMinInput bytes: 0 none; 1 an
// ordered writer, the reading thread formatting; N the writer and N - 1 formatting threads.
// An input of unknown size (a pipe) starts on the calling thread and moves to the threads
// once nMinInput bytes have been read.  nSlotFloats: floats of point records per slot of
// the pipeline, 0 for the default of 65536 (tests choose small ones).
// probe: null, or where the run shows its progress (tests watch it).
// nThreadsMost: when above nThreads, a run with formatting threads starts more of them, up
// to nThreadsMost threads in all, while its writer waits for slots that every formatting
// thread is busy with (a sink that takes text faster than they make it), as far as memory
// for their slots can be had when the run starts; 0 or nThreads: the run keeps nThreads.
struct TableOptions {
    unsigned nThreads;
    long long nMinInput;
    size_t nSlotFloats;
    TableProbe* probe = nullptr;
    unsigned nThreadsMost = 0;
};

// How a run ended: the input's end as write_table gives it, whether every byte of the table
// (and of each count line that shares its file) was written, and the threads it ran beside
// the reading thread: at its end (the most, since none ends before the run does) and at its
// start.
struct TableRun {
    PartialStatus end;
    bool bWritten;
    unsigned nThreads;
    unsigned nThreadsAtStart = 0;
};

// Converts every block to dest as write_table does, with "rftn: N\n" on fcount at the same
// place relative to the table when both go to one file; all of the table is written, and
// every thread joined, before it returns.  Memory stays bounded whatever the input's size.
// From a regular file read through partial_open_fd, the formatting threads read the point
// records (partial_pass_points, partial_read_run): the end returned is where reading in
// order would have ended, but the reader may then stand past it.
TableRun write_table_to(PartialReader* reader, const TableDestination& dest, FILE* fcount,
                        const TableOptions& options);

// ---- How many threads (threads.cpp) ---------------------------------------------

// The options of a run on nCpus usable CPUs (see usable_cpus), with the values of the
// environment variables PARTIAL2TXT_PIPELINE and PARTIAL2TXT_THREADS (null when unset):
// one CPU converts on the calling thread alone; two take a writer; more take formatting
// threads beside it as far as they were measured to help onto a file, for inputs of a
// megabyte or more, and may start more, up to one a CPU, for a sink that takes more.
// PARTIAL2TXT_THREADS=N sets the threads as nThreads counts them (0: none, at most 8), and
// no more start;
// PARTIAL2TXT_PIPELINE=0 turns the threads off, =1 on whatever the input's size (with at
// least 2), for tests and benchmarks.
TableOptions table_options_for(int nCpus, const char* szPipeline, const char* szThreads);

#endif  // PARTIAL2TXT_TABLE_H
