// The reader's test cases share these: running the reader and write_table on bytes from
// memory, a regular file, a trickling stream or a pipe, the messages of each end, the
// detection rule as documented, and the Fortran writer's fixtures.
#include "reader_cases.h"
#include "support.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "converter/messages.h"
#include "converter/table.h"

namespace reader_cases {

namespace {

struct Trickle {
    const std::string* bytes;
    size_t pos;
    Pieces pieces;
};

ssize_t trickle_read(void* cookie, char* buf, size_t size)
{
    Trickle* t = static_cast<Trickle*>(cookie);
    const size_t left = t->bytes->size() - t->pos;
    size_t n = t->pieces.next(left);
    if (n > size)
        n = size;
    memcpy(buf, t->bytes->data() + t->pos, n);
    t->pos += n;
    return static_cast<ssize_t>(n);
}

int trickle_close(void* cookie)
{
    delete static_cast<Trickle*>(cookie);
    return 0;
}

ssize_t piece_read(void* context, void* dst, size_t n)
{
    PieceSource* s = static_cast<PieceSource*>(context);
    const size_t left = s->bytes->size() - s->pos;
    const size_t k = s->pieces.next(left < n ? left : n);
    memcpy(dst, s->bytes->data() + s->pos, k);
    s->pos += k;
    return static_cast<ssize_t>(k);
}

long long piece_left(void* context)
{
    const PieceSource* s = static_cast<const PieceSource*>(context);
    return static_cast<long long>(s->bytes->size() - s->pos);
}

}  // namespace

PartialSource piece_source(PieceSource* s)
{
    return PartialSource{piece_read, s->bSized ? piece_left : nullptr, s};
}






Outcome finish(PartialReader* reader)
{
    char* pTable = nullptr;
    char* pCounts = nullptr;
    size_t nTable = 0, nCounts = 0;
    FILE* fout = open_memstream(&pTable, &nTable);
    FILE* fcount = open_memstream(&pCounts, &nCounts);
    Outcome r;
    r.ByteNo = reader->ByteNo;
    r.order = reader->order;
    r.status = write_table(reader, fout, fcount);
    r.record_offset = reader->record_offset;
    partial_close(reader);
    fclose(fout);
    fclose(fcount);
    r.table.assign(pTable, nTable);
    r.counts.assign(pCounts, nCounts);
    free(pTable);
    free(pCounts);
    return r;
}



const char* source_name(Source s)
{
    switch (s) {
    case Source::Memory: return "memory";
    case Source::File: return "regular file";
    case Source::Trickle: return "trickling stream";
    case Source::Pipe: return "pipe";
    }
    return "?";
}



Outcome convert_trickle(const std::string& bytes, Pieces pieces)
{
    cookie_io_functions_t io = {trickle_read, nullptr, nullptr, trickle_close};
    FILE* fp = fopencookie(new Trickle{&bytes, 0, pieces}, "r", io);
    PartialReader reader;
    partial_open_stream(&reader, fp);
    Outcome r = finish(&reader);
    fclose(fp);
    return r;
}

Outcome convert_pipe(const std::string& bytes, Pieces pieces)
{
    int fds[2];
    if (pipe(fds) != 0)
        throw std::runtime_error("pipe failed");
    // A reader that stops taking bytes makes the feeder give up, and so end the input,
    // rather than hold the test up.
    std::thread feeder([&bytes, pieces, fd = fds[1]]() mutable {
        const support::Deadline deadline =
            support::deadline_in(support::kWaitSeconds, "the reader of a pipe");
        size_t pos = 0;
        while (pos < bytes.size()) {
            const size_t n = pieces.next(bytes.size() - pos);
            if (!support::write_within(fd, bytes.data() + pos, n, deadline))
                break;
            pos += n;
        }
        close(fd);
    });
    FILE* fp = fdopen(fds[0], "rb");
    PartialReader reader;
    partial_open_stream(&reader, fp);
    Outcome r = finish(&reader);
    // The reader may stop early: what it left must still leave the pipe.
    char cbRest[4096];
    while (fread(cbRest, 1, sizeof cbRest, fp) > 0) {
    }
    feeder.join();
    fclose(fp);
    return r;
}

Outcome convert(const std::string& bytes, Source source, uint32_t seed, size_t max_piece)
{
    PartialReader reader;
    switch (source) {
    case Source::Memory: {
        std::unique_ptr<char[]> exact = support::exact_buffer(bytes);
        partial_open_memory(&reader, exact.get(), bytes.size());
        return finish(&reader);
    }
    case Source::File: {
        FILE* fp = tmpfile();
        if (fp == nullptr || fwrite(bytes.data(), 1, bytes.size(), fp) != bytes.size())
            throw std::runtime_error("tmpfile failed");
        rewind(fp);
        partial_open_stream(&reader, fp);
        Outcome r = finish(&reader);
        fclose(fp);
        return r;
    }
    case Source::Trickle: return convert_trickle(bytes, Pieces{seed, max_piece});
    case Source::Pipe: return convert_pipe(bytes, Pieces{seed, max_piece});
    }
    return Outcome();
}

void expect_same_run(const Outcome& got, const Outcome& want)
{
    EXPECT_EQ(std::string(partial_status_text(got.status)), partial_status_text(want.status));
    EXPECT_EQ(got.table, want.table);
    EXPECT_EQ(got.counts, want.counts);
    EXPECT_EQ(got.record_offset, want.record_offset);
    EXPECT_EQ(got.ByteNo, want.ByteNo);
}

std::string message(PartialStatus status, const std::string& name)
{
    char sz[1024];
    partial_end_message(status, name.c_str(), sz, sizeof sz);
    return sz;
}

// The message of the failure table's row for an end, composed here.
std::string row_message(PartialStatus status, const std::string& name)
{
    if (status == PARTIAL_CUT_RECORD)
        return "Error: end of " + name + " is encountered.";
    if (status == PARTIAL_BAD_MARKER || status == PARTIAL_CUT_TRAILER)
        return "Error: read " + name + " failed.";
    return "";
}

// The width and byte order that the documented rule gives for an input's first bytes: 00 00 00
// 08 is big-endian of width 4, seven zeros and 08 big-endian of width 8; otherwise bytes 0..7
// and 16..23 compared as strncmp compares them (missing bytes are zeros) give 8 when equal.
std::pair<int, PartialByteOrder> documented_detection(const std::string& head)
{
    unsigned char h[24] = {0};
    memcpy(h, head.data(), head.size() < 24 ? head.size() : 24);
    if (h[0] == 0 && h[1] == 0 && h[2] == 0 && h[3] == 8)
        return {4, BE};
    if (h[0] == 0 && h[1] == 0 && h[2] == 0 && h[3] == 0 && h[4] == 0 && h[5] == 0 && h[6] == 0 &&
        h[7] == 8)
        return {8, BE};
    for (int i = 0; i < 8; ++i) {
        if (h[i] != h[16 + i])
            return {4, LE};
        if (h[i] == 0)
            break;
    }
    return {8, LE};
}

std::string fixture(int W, PartialByteOrder order, const std::string& description, const TempDir& dir)
{
    const std::string name = std::string(order == BE ? "be" : "le") + std::to_string(W) + ".bin";
    return support::write_fixture(W, description, dir / name, order == BE);
}

std::string param_name(int W, PartialByteOrder order)
{
    return std::string(order == BE ? "BigEndian" : "LittleEndian") + std::to_string(W);
}

// A hand-built file: one block with the given LINE2 fields and nPoints point records of
// max(mmax, 0) zero derivatives (none when mmax is 64 or more) and amplitudes 1, 2, 3.
std::string extreme_block(int W, PartialByteOrder order, int nlow, int nhgh, int mmax, int invdep,
                          int nPoints)
{
    std::string s = records::record(W, "EXTR    ", order);
    s += records::record(W, records::words({2026, 1, 0, 0, 1, 1, 0}, order), order);
    const float gauss = 2.5f;
    int gaussBits;
    memcpy(&gaussBits, &gauss, 4);
    s += records::record(
        W, records::words({nlow, nhgh, mmax, 0, invdep, gaussBits, 0, 0, 0, 0, 0, 0, 0, 0}, order),
        order);
    const size_t nLayers = static_cast<size_t>(mmax > 0 && mmax < 64 ? mmax : 0);
    std::vector<float> point(nLayers + 3, 0.0f);
    point[nLayers] = 1.0f;
    point[nLayers + 1] = 2.0f;
    point[nLayers + 2] = 3.0f;
    for (int i = 0; i < nPoints; ++i)
        s += records::record(W, records::floats(point, order), order);
    return s;
}

std::string extreme_header(long long npts, int mmax)
{
    return "station= EXTR\nnpts= " + std::to_string(npts) + "\nlayers= " + std::to_string(mmax) +
           "\ngaussalp= 2.500000\nrayp= 0.000000\n";
}

}  // namespace reader_cases
