// The reader and the table writer on the fuzz input as a partial-derivative
// file, all in memory, checked against a small model of the file written here
// from its format alone (marker width and byte order, record framing, the ends
// of a damaged file) that prints with snprintf in the C locale:
//   - from memory, write_table gives the model's table, block count lines, end
//     and offset of the record concerned, and the reader never holds a point
//     buffer larger than the input;
//   - from a stream that delivers 1 to 64 bytes per read, as a pipe does (or,
//     for one input in four, from a regular file in memory), the reader gives
//     the model's blocks field by field and value by value, with points read
//     one by one and in batches and some blocks left half read, the same end,
//     and a point buffer bounded as on a pipe (or a file).  The table is
//     composed from what the reader gives, so this is the memory run's result;
//   - the end's message, into buffers of any size, is the model's.
// With P2T_REAL_BIN naming the real partial2txt (CI's replay sets it), the
// program also converts the input, from a file and from a pipe, and its table,
// message and exit status must agree.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdarg>

#include "converter/messages.h"
#include "converter/table.h"
#include "fuzz_common.h"
#include "reader/partial_reader.h"

namespace {

// ---- The model -----------------------------------------------------------------

// One block as the model reads it: its fields as 4-byte words in host order.
struct ModelBlock {
    unsigned char kstnm[8];
    uint32_t line1[7];
    uint32_t line2[14];
    long long npts = 0;
    int index_base = -1;
    long long nPoints = 0;
    size_t iValues = 0;   // where its sound point records start in Model::values
    long long nSound = 0; // how many there are
};

// The model's reading of one input; kept from one input to the next, so that
// its buffers are not allocated anew each time.
struct Model {
    int ByteNo;
    bool bBig;
    std::vector<ModelBlock> blocks;  // every block whose station record was sound
    std::vector<uint32_t> values;    // their sound point records, mmax + 3 words each
    int nComplete;                   // blocks read to their end
    PartialStatus end;
    long long end_offset;
    std::string table;
    std::string counts;
};

void append(std::string& s, const char* szFormat, ...) __attribute__((format(printf, 2, 3)));
void append(std::string& s, const char* szFormat, ...)
{
    char cbLine[128];
    va_list args;
    va_start(args, szFormat);
    const int n = vsnprintf(cbLine, sizeof(cbLine), szFormat, args);
    va_end(args);
    FUZZ_CHECK(n >= 0 && static_cast<size_t>(n) < sizeof(cbLine));
    s.append(cbLine, static_cast<size_t>(n));
}

uint32_t word_at(const uint8_t* p, bool bBig)
{
    if (bBig)
        return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
    return uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
}

int32_t as_int(uint32_t w)
{
    return static_cast<int32_t>(w);
}

double as_double(uint32_t w)
{
    float f;
    memcpy(&f, &w, sizeof(f));
    return f;
}

// Big-endian when the station record's marker reads 8 in that order; else the
// width is 8 when bytes 0..7 and 16..23 are equal up to a first zero byte.
void model_detect(const uint8_t* data, size_t size, Model& m)
{
    uint8_t head[24] = {0};
    if (size > 0)
        memcpy(head, data, size < sizeof(head) ? size : sizeof(head));
    static const uint8_t kBig[8] = {0, 0, 0, 0, 0, 0, 0, 8};
    m.bBig = true;
    if (memcmp(head, kBig + 4, 4) == 0) {
        m.ByteNo = 4;
        return;
    }
    if (memcmp(head, kBig, 8) == 0) {
        m.ByteNo = 8;
        return;
    }
    m.bBig = false;
    bool bSame = true;
    for (int i = 0; i < 8 && bSame; ++i) {
        bSame = head[i] == head[16 + i];
        if (head[i] == 0)
            break;
    }
    m.ByteNo = bSame ? 8 : 4;
}

enum Framing { kSound, kCut, kCutTrailer, kBadTrailer };

// A record of nPayload bytes at pos: whole with an equal trailing marker, cut
// before the end of its payload, cut inside its trailing marker, or with one that differs.
Framing frame(const uint8_t* data, size_t size, size_t pos, int w, uint64_t nPayload)
{
    const uint64_t nLeft = size - pos;
    if (nLeft < w + nPayload)
        return kCut;
    if (nLeft < 2 * w + nPayload)
        return kCutTrailer;
    if (memcmp(data + pos, data + pos + w + nPayload, w) != 0)
        return kBadTrailer;
    return kSound;
}

PartialStatus framing_end(Framing f)
{
    return f == kCutTrailer ? PARTIAL_CUT_TRAILER : PARTIAL_BAD_MARKER;
}

void model_station_line(const ModelBlock& b, std::string& table)
{
    size_t n = 8;
    while (n > 0 && b.kstnm[n - 1] == ' ')
        --n;
    size_t k = 0;
    while (k < n && b.kstnm[k] != 0)
        ++k;
    table += "station= ";
    table.append(reinterpret_cast<const char*>(b.kstnm), k);
    table += "\n";
}

void model_header_lines(const ModelBlock& b, std::string& table)
{
    append(table, "npts= %d\n", static_cast<int>(b.npts));
    append(table, "layers= %d\n", as_int(b.line2[2]));
    append(table, "gaussalp= %f\n", as_double(b.line2[5]));
    append(table, "rayp= %f\n", as_double(b.line1[6]));
}

// Text of one snprintf conversion.
struct Piece {
    char sz[16];
    size_t n = 0;
};

// snprintf's "%g" of a float word widened to double, remembered per bit
// pattern: one input shares most of its words with the next.
const Piece& model_g(uint32_t w)
{
    struct Entry {
        uint32_t word;
        Piece text;
    };
    static Entry cache[1 << 16];
    Entry& e = cache[(w * 2654435761u) >> 16];
    if (e.text.n == 0 || e.word != w) {
        const int n = snprintf(e.text.sz, sizeof(e.text.sz), "%g", as_double(w));
        FUZZ_CHECK(n > 0 && static_cast<size_t>(n) < sizeof(e.text.sz));
        e.word = w;
        e.text.n = static_cast<size_t>(n);
    }
    return e.text;
}

// snprintf's "%d" of an index, remembered for the small ones.
Piece model_index(int i)
{
    static Piece cache[1 << 12];
    const bool bSmall = i >= 0 && i < static_cast<int>(sizeof(cache) / sizeof(cache[0]));
    if (bSmall && cache[i].n > 0)
        return cache[i];
    Piece text;
    const int n = snprintf(text.sz, sizeof(text.sz), "%d", i);
    FUZZ_CHECK(n > 0 && static_cast<size_t>(n) < sizeof(text.sz));
    text.n = static_cast<size_t>(n);
    if (bSmall)
        cache[i] = text;
    return text;
}

// A line of pieces, each followed by its separator, appended at once.
struct Line {
    char cb[128];
    size_t n = 0;
    void put(const Piece& text, char sep)
    {
        memcpy(cb + n, text.sz, text.n);
        n += text.n;
        cb[n++] = sep;
    }
};

// "%d\t%g\t%g\t%g\n", then "%d\t%g\n" for each layer.
void model_point_lines(const ModelBlock& b, long long iPoint, const uint32_t* v, std::string& table)
{
    const size_t mmax = static_cast<size_t>(as_int(b.line2[2]));
    Line line;
    line.put(model_index(static_cast<int>(iPoint + b.index_base)), '\t');
    line.put(model_g(v[mmax]), '\t');
    line.put(model_g(v[mmax + 1]), '\t');
    line.put(model_g(v[mmax + 2]), '\n');
    table.append(line.cb, line.n);
    for (size_t j = 0; j < mmax; ++j) {
        Line layer;
        layer.put(model_index(static_cast<int>(j) + b.index_base), '\t');
        layer.put(model_g(v[j]), '\n');
        table.append(layer.cb, layer.n);
    }
}

bool model_end(Model& m, PartialStatus status, size_t pos)
{
    m.end = status;
    m.end_offset = static_cast<long long>(pos);
    return false;
}

// One block from pos, which moves past it: true when the block was read whole.
bool model_block(const uint8_t* data, size_t size, size_t& pos, Model& m)
{
    const int w = m.ByteNo;
    if (pos == size)
        return model_end(m, PARTIAL_END, pos);
    Framing f = frame(data, size, pos, w, 8);
    if (f != kSound)
        return model_end(m, f == kCut ? PARTIAL_CUT_STATION : framing_end(f), pos);
    m.blocks.emplace_back();
    ModelBlock& b = m.blocks.back();
    b.iValues = m.values.size();
    memcpy(b.kstnm, data + pos + w, 8);
    model_station_line(b, m.table);
    pos += 2 * w + 8;

    for (int r = 0; r < 2; ++r) {
        const size_t nWords = r == 0 ? 7 : 14;
        f = frame(data, size, pos, w, 4 * nWords);
        if (f != kSound)
            return model_end(m, f == kCut ? PARTIAL_CUT_RECORD : framing_end(f), pos);
        uint32_t* dst = r == 0 ? b.line1 : b.line2;
        for (size_t i = 0; i < nWords; ++i)
            dst[i] = word_at(data + pos + w + 4 * i, m.bBig);
        pos += 2 * w + 4 * nWords;
    }
    const size_t line2_pos = pos - (2 * w + 56);
    b.npts = static_cast<long long>(as_int(b.line2[1])) - as_int(b.line2[0]) + 1;
    if (b.npts < INT32_MIN || b.npts > INT32_MAX)
        return model_end(m, PARTIAL_BAD_WINDOW, line2_pos);
    model_header_lines(b, m.table);
    const int32_t invdep = as_int(b.line2[4]);
    const int32_t mmax = as_int(b.line2[2]);
    if (invdep != 0 && invdep != 1)
        return true;
    if (mmax < 0)
        return model_end(m, PARTIAL_BAD_LAYERS, line2_pos);
    b.index_base = invdep;
    b.nPoints = b.npts > 0 ? b.npts : 0;

    const uint64_t nWords = static_cast<uint64_t>(mmax) + 3;
    for (long long i = 0; i < b.nPoints; ++i) {
        f = frame(data, size, pos, w, 4 * nWords);
        if (f != kSound)
            return model_end(m, f == kCut ? PARTIAL_CUT_RECORD : framing_end(f), pos);
        const size_t iRecord = m.values.size();
        for (uint64_t k = 0; k < nWords; ++k)
            m.values.push_back(word_at(data + pos + w + 4 * k, m.bBig));
        ++b.nSound;
        model_point_lines(b, i, m.values.data() + iRecord, m.table);
        pos += 2 * w + 4 * nWords;
    }
    return true;
}

void run_model(const uint8_t* data, size_t size, Model& m)
{
    m.blocks.clear();
    m.values.clear();
    m.nComplete = 0;
    m.end = PARTIAL_END;
    m.end_offset = 0;
    m.table.clear();
    m.counts.clear();
    model_detect(data, size, m);
    size_t pos = 0;
    while (model_block(data, size, pos, m)) {
        ++m.nComplete;
        append(m.counts, "rftn: %d\n", m.nComplete);
    }
}

// The converter's message for the model's end: none for a sound end or a
// station record cut short.
std::string model_message(const Model& m, const char* szName)
{
    std::string s;
    if (m.end == PARTIAL_CUT_RECORD)
        append(s, "Error: end of %s is encountered.", szName);
    else if (m.end != PARTIAL_END && m.end != PARTIAL_CUT_STATION)
        append(s, "Error: read %s failed.", szName);
    return s;
}

// ---- From memory, through the table writer -----------------------------------------

ssize_t write_text(void* cookie, const char* buf, size_t n)
{
    static_cast<std::string*>(cookie)->append(buf, n);
    return static_cast<ssize_t>(n);
}

// A stream that appends to s, emptied first.  The string and the stream's
// buffer are kept from one input to the next: fresh memory for each input
// would cost more than the run itself.
FILE* open_text(std::string& s, char (&cbBuffer)[4096])
{
    s.clear();
    cookie_io_functions_t io = {nullptr, write_text, nullptr, nullptr};
    FILE* fp = fopencookie(&s, "w", io);
    FUZZ_CHECK(fp != nullptr);
    FUZZ_CHECK(setvbuf(fp, cbBuffer, _IOFBF, sizeof(cbBuffer)) == 0);
    return fp;
}

void expect_opened(const PartialReader& r, const Model& m)
{
    FUZZ_CHECK(r.ByteNo == m.ByteNo);
    FUZZ_CHECK(r.order == (m.bBig ? PARTIAL_BIG_ENDIAN : PARTIAL_LITTLE_ENDIAN));
}

// write_table's table, block count lines and end must be the model's.
void check_memory(const uint8_t* data, size_t size, const Model& m)
{
    static std::string table, counts;
    static char cbTable[4096], cbCounts[4096];
    FILE* fTable = open_text(table, cbTable);
    FILE* fCounts = open_text(counts, cbCounts);
    PartialReader r;
    // An empty input as a caller with an empty buffer may pass it: no pointer.
    partial_open_memory(&r, size > 0 ? data : nullptr, size);
    expect_opened(r, m);
    const PartialStatus end = write_table(&r, fTable, fCounts);
    FUZZ_CHECK(end == m.end && r.status == m.end);
    FUZZ_CHECK(r.record_offset == m.end_offset);
    // A reader stays at its end.
    FUZZ_CHECK(partial_read_station(&r) == end);
    FUZZ_CHECK(partial_read_settings(&r) == end);
    FUZZ_CHECK(partial_read_point(&r) == end);
    // Memory or a regular file: a point buffer only for a record the input holds.
    FUZZ_CHECK(r.nCapacity * sizeof(float) <= size);
    partial_close(&r);
    partial_close(&r);
    FUZZ_CHECK(fclose(fTable) == 0 && fclose(fCounts) == 0);
    FUZZ_CHECK(table == m.table);
    FUZZ_CHECK(counts == m.counts);
}

// ---- From a stream in pieces, record by record ----------------------------------------

using fuzz::next_random;
using fuzz::seed_of;

// The input handed out in pieces of 1 to 64 bytes, as a pipe hands it out.
struct Pieces {
    const uint8_t* data;
    size_t size;
    size_t pos;
    uint64_t state;
};

ssize_t read_piece(void* cookie, char* buf, size_t nBuf)
{
    Pieces* s = static_cast<Pieces*>(cookie);
    if (s->pos == s->size)
        return 0;
    size_t n = 1 + next_random(s->state) % 64;
    if (n > nBuf)
        n = nBuf;
    if (n > s->size - s->pos)
        n = s->size - s->pos;
    memcpy(buf, s->data + s->pos, n);
    s->pos += n;
    return static_cast<ssize_t>(n);
}

// ---- Record by record -------------------------------------------------------------

void expect_settings(const PartialReader& r, const ModelBlock& b)
{
    FUZZ_CHECK(memcmp(&r.block.line1, b.line1, sizeof(b.line1)) == 0);
    FUZZ_CHECK(memcmp(&r.block.line2, b.line2, sizeof(b.line2)) == 0);
    FUZZ_CHECK(r.block.npts == b.npts);
}

// Reads nWant point records of block b in batches of 1 to 8; false at an end.
// The batch buffer holds exactly the records asked for, so that the address
// sanitizer sees any write beyond them; the room past the records read is the
// reader's to leave as it likes.
bool read_points(PartialReader& r, const Model& m, const ModelBlock& b, long long nWant, uint64_t& rng)
{
    const size_t nFloats = static_cast<size_t>(b.line2[2]) + 3;
    const long long nSound = b.nSound;
    const uint32_t* values = m.values.data() + b.iValues;
    long long iPoint = 0;
    while (iPoint < nWant) {
        long long nBatch = 1 + static_cast<long long>(next_random(rng) % 8);
        if (nBatch > nWant - iPoint)
            nBatch = nWant - iPoint;
        long long nRoom = nSound - iPoint < nBatch ? nSound - iPoint : nBatch;
        // A batch may leave the record that fails in its room, so it is asked for no
        // more than one record past the sound ones; where none is sound the record may
        // claim more than the input holds, and only the single read guards against that.
        if (nRoom < nBatch)
            nBatch = nRoom + 1;
        const bool bSingle = nRoom == 0 || (nBatch == 1 && next_random(rng) % 2 == 0);
        std::vector<float> dst(bSingle ? 0 : static_cast<size_t>(nBatch) * nFloats);
        const float* got = dst.data();
        size_t nRead = 0;
        PartialStatus st;
        if (bSingle) {
            st = partial_read_point(&r);
            if (st == PARTIAL_OK) {
                FUZZ_CHECK(nRoom == 1 && r.nValues == nFloats);
                got = r.values;
                nRead = 1;
            }
        } else {
            st = partial_read_points(&r, dst.data(), dst.size(), static_cast<size_t>(nBatch), &nRead);
        }
        FUZZ_CHECK(static_cast<long long>(nRead) <= nRoom);
        FUZZ_CHECK(nRead == 0 || memcmp(got, values + iPoint * nFloats,
                                        nRead * nFloats * sizeof(float)) == 0);
        iPoint += static_cast<long long>(nRead);
        if (st != PARTIAL_OK)
            return false;
        FUZZ_CHECK(static_cast<long long>(nRead) == nBatch);
    }
    return true;
}

// The input as a regular file: a memory file, whose size the reader can know.
FILE* open_regular(const uint8_t* data, size_t size)
{
    static const int fd = memfd_create("partial", 0);
    // Set to the new size and overwritten: emptying it first would free its
    // pages only to claim them again.
    FUZZ_CHECK(fd >= 0 && ftruncate(fd, static_cast<off_t>(size)) == 0);
    FUZZ_CHECK(size == 0 || pwrite(fd, data, size, 0) == static_cast<ssize_t>(size));
    FUZZ_CHECK(lseek(fd, 0, SEEK_SET) == 0);
    FILE* fp = fdopen(dup(fd), "rb");
    FUZZ_CHECK(fp != nullptr);
    return fp;
}

// The input as a pipe delivers it, or for one input in four as a regular file: the
// stream's blocks must be the model's, field by field and value by value, and its end the
// model's end (which the table writer gave from memory).
void check_stream(const uint8_t* data, size_t size, const Model& m, uint64_t seed)
{
    const bool bRegular = seed % 4 == 0;
    Pieces pieces{data, size, 0, seed};
    cookie_io_functions_t io = {read_piece, nullptr, nullptr, nullptr};
    FILE* fp = bRegular ? open_regular(data, size) : fopencookie(&pieces, "r", io);
    FUZZ_CHECK(fp != nullptr);
    static char cbBuffer[4096];
    FUZZ_CHECK(setvbuf(fp, cbBuffer, _IOFBF, sizeof(cbBuffer)) == 0);
    PartialReader r;
    partial_open_stream(&r, fp);
    expect_opened(r, m);
    uint64_t rng = seed ^ 0x5bd1e995ULL;
    size_t iBlock = 0;
    PartialStatus st;
    while ((st = partial_read_station(&r)) == PARTIAL_OK) {
        FUZZ_CHECK(iBlock < m.blocks.size());
        const ModelBlock& b = m.blocks[iBlock++];
        FUZZ_CHECK(memcmp(r.block.kstnm, b.kstnm, 8) == 0);
        st = partial_read_settings(&r);
        if (st == PARTIAL_BAD_LAYERS)
            expect_settings(r, b);
        if (st != PARTIAL_OK)
            break;
        expect_settings(r, b);
        FUZZ_CHECK(r.block.index_base == b.index_base && r.block.nPoints == b.nPoints);
        // Now and then a block is left part read: the next station read skips the rest.
        long long nWant = b.nPoints;
        if (nWant > 0 && next_random(rng) % 4 == 0)
            nWant = static_cast<long long>(next_random(rng) % static_cast<uint64_t>(nWant));
        if (!read_points(r, m, b, nWant, rng)) {
            st = r.status;
            break;
        }
        if (nWant == b.nPoints) {
            size_t nRead = 1;
            float one;
            FUZZ_CHECK(partial_read_points(&r, &one, 1, 1, &nRead) == PARTIAL_NO_POINT && nRead == 0);
            FUZZ_CHECK(partial_read_point(&r) == PARTIAL_NO_POINT);
        }
    }
    FUZZ_CHECK(st == m.end && r.status == m.end);
    FUZZ_CHECK(r.record_offset == m.end_offset);
    size_t nRead = 1;
    float one;
    FUZZ_CHECK(partial_read_points(&r, &one, 1, 1, &nRead) == m.end && nRead == 0);
    // A regular file: a point buffer only for a record the file holds.  A pipe:
    // the buffer starts at 64 KiB and grows to at most twice what has arrived.
    if (bRegular)
        FUZZ_CHECK(r.nCapacity * sizeof(float) <= size);
    else
        FUZZ_CHECK(r.nCapacity * sizeof(float) <= 2 * size + (size_t(64) << 10));
    partial_close(&r);
    fclose(fp);
}

// ---- Messages -------------------------------------------------------------------------

// The end's message, into a buffer of 0 to 48 bytes: what fits of it, terminated.
void check_message(const Model& m, uint64_t seed)
{
    static const char kName[] = "tmpsrfi.18";
    // The message for each end, composed once.
    static std::string cache[PARTIAL_IO_ERROR + 1];
    static bool bCached[PARTIAL_IO_ERROR + 1];
    FUZZ_CHECK(m.end >= 0 && m.end <= PARTIAL_IO_ERROR);
    if (!bCached[m.end]) {
        cache[m.end] = model_message(m, kName);
        bCached[m.end] = true;
    }
    const std::string& expected = cache[m.end];
    FUZZ_CHECK(partial_status_is_read_failure(m.end) ==
               (m.end != PARTIAL_END && m.end != PARTIAL_CUT_STATION && m.end != PARTIAL_CUT_RECORD));
    const char* szText = partial_status_text(m.end);
    FUZZ_CHECK(szText != nullptr && szText[0] != '\0');

    const size_t nMessage = seed % 49;
    // Exactly nMessage bytes (one guard byte when none), so that the address
    // sanitizer sees a write beyond them.
    std::vector<char> cbMessage(nMessage > 0 ? nMessage : 1, '#');
    const int n = partial_end_message(m.end, kName, cbMessage.data(), nMessage);
    if (nMessage == 0) {
        FUZZ_CHECK(n == 0 && cbMessage[0] == '#');
        return;
    }
    const size_t nFit = expected.size() < nMessage ? expected.size() : nMessage - 1;
    FUZZ_CHECK(n == static_cast<int>(nFit));
    FUZZ_CHECK(memcmp(cbMessage.data(), expected.data(), nFit) == 0 && cbMessage[nFit] == '\0');
}

// ---- The real program ---------------------------------------------------------------

struct Run {
    int status;
    std::string out, err;
};

std::string memfd_text(int fd)
{
    std::string s;
    char buf[65536];
    ssize_t n;
    off_t at = 0;
    while ((n = pread(fd, buf, sizeof(buf), at)) > 0) {
        s.append(buf, static_cast<size_t>(n));
        at += n;
    }
    close(fd);
    return s;
}

// Runs bin -s -partial=NAME -out=- with the table and messages caught in
// memory files; the input is the memory file fdIn, or a pipe of the input
// when fdIn is negative.
Run run_real(const char* bin, const uint8_t* data, size_t size, int fdIn)
{
    int fdOut = memfd_create("out", 0), fdErr = memfd_create("err", 0);
    int fdPipe[2] = {-1, -1};
    FUZZ_CHECK(fdOut >= 0 && fdErr >= 0);
    if (fdIn < 0) {
        FUZZ_CHECK(pipe(fdPipe) == 0);
        FUZZ_CHECK(size <= static_cast<size_t>(fcntl(fdPipe[1], F_GETPIPE_SZ)));
        FUZZ_CHECK(size == 0 || write(fdPipe[1], data, size) == static_cast<ssize_t>(size));
        close(fdPipe[1]);
    }
    char szPartial[64] = "-partial=/dev/stdin";
    if (fdIn >= 0)
        snprintf(szPartial, sizeof(szPartial), "-partial=/dev/fd/%d", fdIn);
    const pid_t pid = fork();
    FUZZ_CHECK(pid >= 0);
    if (pid == 0) {
        if (fdIn < 0)
            dup2(fdPipe[0], 0);
        dup2(fdOut, 1);
        dup2(fdErr, 2);
        execl(bin, "partial2txt", "-s", szPartial, "-out=-", static_cast<char*>(nullptr));
        _exit(127);
    }
    if (fdIn < 0)
        close(fdPipe[0]);
    int wstatus = 0;
    FUZZ_CHECK(waitpid(pid, &wstatus, 0) == pid);
    Run run;
    run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    run.out = memfd_text(fdOut);
    run.err = memfd_text(fdErr);
    return run;
}

void expect_real(const char* bin, const uint8_t* data, size_t size, const Model& m)
{
    const int fdIn = memfd_create("in", 0);
    FUZZ_CHECK(fdIn >= 0);
    FUZZ_CHECK(size == 0 || write(fdIn, data, size) == static_cast<ssize_t>(size));
    for (int bPipe = 0; bPipe < 2; ++bPipe) {
        if (bPipe && size > 65536)
            break;
        const Run run = run_real(bin, data, size, bPipe ? -1 : fdIn);
        char szName[32] = "/dev/stdin";
        if (!bPipe)
            snprintf(szName, sizeof(szName), "/dev/fd/%d", fdIn);
        FUZZ_CHECK(run.status == (m.end == PARTIAL_END ? 0 : 1));
        FUZZ_CHECK(run.err == model_message(m, szName));
        FUZZ_CHECK(run.out == m.table);
    }
    close(fdIn);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Model m;
    run_model(data, size, m);
    check_memory(data, size, m);
    // Piece, batch and buffer sizes come from the input, so that a finding replays.
    const uint64_t seed = seed_of(data, size);
    check_stream(data, size, m, seed);
    check_message(m, seed);
    const char* bin = getenv("P2T_REAL_BIN");
    if (bin != nullptr && *bin != '\0')
        expect_real(bin, data, size, m);
    return 0;
}
