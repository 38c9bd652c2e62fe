// How many threads a run takes: the count for the CPUs a process may use, and the
// environment's word on it.  The measurements behind these counts, with their date, are
// in docs/developers.md.
#include "converter/table.h"

#include <cstring>

namespace {

// Two CPUs take the writer alone, the reading thread formatting its own slots: two busy
// threads on two CPUs go as fast as with a formatting thread of their own, with a thread, a
// slot pair and some CPU time fewer.  More take the writer and one formatting thread fewer
// than the CPUs, since the reading thread and the writer take a CPU's worth between them,
// and never more than three, beyond which no machine measured went faster.
unsigned threads_for_cpus(int nCpus)
{
    const int kMostFormatters = 3;
    if (nCpus <= 1)
        return 0;
    if (nCpus == 2)
        return 1;
    return 1 + static_cast<unsigned>(nCpus - 1 < kMostFormatters ? nCpus - 1 : kMostFormatters);
}

// The most threads a run may grow to when its sink takes text faster than the formatting
// threads of threads_for_cpus make it (a pipe whose reader keeps up, tmpfs, /dev/null): one
// formatting thread a CPU beside the reading thread and the writer, which then wait more than
// they work, up to what the pipeline holds.  Two CPUs gain nothing: a formatting thread would
// only take over the reading thread's formatting.
unsigned most_threads_for_cpus(int nCpus)
{
    if (nCpus <= 2)
        return threads_for_cpus(nCpus);
    return static_cast<unsigned>(nCpus) < kTableMaxThreads ? static_cast<unsigned>(nCpus) : kTableMaxThreads;
}

// A count of threads as the environment gives it: true for a whole number of up to three
// digits, which is all that may be asked for.
bool parse_thread_count(const char* sz, unsigned* pCount)
{
    unsigned n = 0;
    size_t i = 0;
    for (; sz[i] >= '0' && sz[i] <= '9' && i < 3; ++i)
        n = n * 10 + static_cast<unsigned>(sz[i] - '0');
    if (i == 0 || sz[i] != '\0')
        return false;
    *pCount = n < kTableMaxThreads ? n : kTableMaxThreads;
    return true;
}

}  // namespace

TableOptions table_options_for(int nCpus, const char* szPipeline, const char* szThreads)
{
    TableOptions options = {threads_for_cpus(nCpus), 1LL << 20, 0};
    options.nThreadsMost = most_threads_for_cpus(nCpus);
    unsigned nAsked = 0;
    if (szThreads != nullptr && parse_thread_count(szThreads, &nAsked))
        options.nThreads = options.nThreadsMost = nAsked;
    if (szPipeline != nullptr && strcmp(szPipeline, "0") == 0)
        options.nThreads = options.nThreadsMost = 0;
    if (szPipeline != nullptr && strcmp(szPipeline, "1") == 0) {
        options.nThreads = options.nThreads > 2 ? options.nThreads : 2;
        options.nThreadsMost = options.nThreadsMost > options.nThreads ? options.nThreadsMost : options.nThreads;
        options.nMinInput = 0;
    }
    return options;
}
