// The table's sink: truncation, writes in full, and count lines that share the table's file.
#include "converter/sink.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "mystds/mystds.h"

namespace {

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
    return fstat(fdCount, &stCount) == 0 && fstat(fd, &stTable) == 0 && isSameFile(stCount, stTable);
}

}  // namespace

TableSink sink_open(const TableDestination& dest, FILE* fcount)
{
    return {dest.fp, dest.fd, dest.bTruncate && dest.fd >= 0, false, fcount,
            count_shares_table(fcount, dest.fd)};
}

void sink_truncate(TableSink& sink)
{
    if (!sink.bTruncate)
        return;
    sink.bTruncate = false;
    if (ftruncate(sink.fd, 0) != 0)
        sink.bFailed = true;
}

void sink_write(TableSink& sink, const char* p, size_t n)
{
    sink_truncate(sink);
    if (n == 0 || sink.bFailed)
        return;
    if (sink.fd < 0) {
        if (fwrite(p, 1, n, sink.fp) != n)
            sink.bFailed = true;
        return;
    }
    while (n > 0) {
        const ssize_t k = retry_interrupted([&] { return write(sink.fd, p, n); });
        if (k <= 0) {
            sink.bFailed = true;
            return;
        }
        p += k;
        n -= static_cast<size_t>(k);
    }
}

void sink_count(TableSink& sink, int nBlock)
{
    if (sink.fcount == nullptr)
        return;
    fprintf(sink.fcount, "rftn: %d\n", nBlock);
    if (sink.bCountShares && fflush(sink.fcount) != 0)
        sink.bFailed = true;
}
