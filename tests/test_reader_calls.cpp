// The reader's calls one by one, the converter's messages for each end, indices of every size,
// and the width and byte-order detection.
#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "converter/messages.h"
#include "converter/table.h"

#include "reader_cases.h"

namespace {

using namespace reader_cases;

// ---- The reader's calls one by one ----------------------------------------------------

void expect_values(const float* got, const std::vector<float>& want)
{
    for (size_t i = 0; i < want.size(); ++i)
        EXPECT_EQ(got[i], want[i]) << "value " << i;
}

TEST(ReaderCalls, FieldsInHostOrderAndPointsOneByOneOrInBatches)
{
    TempDir dir;
    const std::vector<std::vector<float>> points = {
        {0.1f, -0.2f, 1.0f, 0.98f, 0.02f}, {0.3f, 1e-7f, -1.0f, -0.9f, -0.1f}, {4, 5, 6, 7, 8}};
    for (int W : {4, 8}) {
        for (PartialByteOrder order : {LE, BE}) {
            SCOPED_TRACE(param_name(W, order));
            const std::string bytes = fixture(W, order, kFourBlocks, dir);
            PartialReader one, batch;
            partial_open_memory(&one, bytes.data(), bytes.size());
            partial_open_memory(&batch, bytes.data(), bytes.size());
            ASSERT_EQ(partial_read_station(&one), PARTIAL_OK);
            ASSERT_EQ(partial_read_settings(&one), PARTIAL_OK);
            char szName[9];
            EXPECT_EQ(partial_station_name(&one.block, szName), 4u);
            EXPECT_STREQ(szName, "BOSA");
            const LINE1& l1 = one.block.line1;
            EXPECT_EQ(std::vector<int>({l1.nzyear, l1.nzjday, l1.nzhour, l1.nzmin, l1.nzmon, l1.nzday}),
                      std::vector<int>({2026, 120, 3, 14, 4, 30}));
            EXPECT_EQ(l1.rayp, 0.061f);
            const LINE2& l2 = one.block.line2;
            EXPECT_EQ(std::vector<int>({l2.nlow, l2.nhgh, l2.mmax, l2.mmax2, l2.invdep}),
                      std::vector<int>({1, 3, 2, 4, 1}));
            EXPECT_EQ(std::vector<float>({l2.gaussalp, l2.sum2o, l2.sum2p, l2.sum2r, l2.fitv, l2.invwgt,
                                          l2.dt, l2.btime, l2.otime}),
                      std::vector<float>({2.5f, 1, 2, 3, 95.5f, 0.5f, 0.1f, 5, 0}));
            EXPECT_EQ(one.block.npts, 3);
            EXPECT_EQ(one.block.index_base, 1);
            EXPECT_EQ(one.block.nPoints, 3);
            // LINE2 follows the station record (2W + 8 bytes) and LINE1 (2W + 28 bytes).
            EXPECT_EQ(one.record_offset, 4LL * W + 36);
            for (const auto& p : points) {
                ASSERT_EQ(partial_read_point(&one), PARTIAL_OK);
                ASSERT_EQ(one.nValues, 5u);
                expect_values(one.values, p);
            }
            // Past the block's last point the reader stays usable.
            EXPECT_EQ(partial_read_point(&one), PARTIAL_NO_POINT);
            EXPECT_EQ(one.status, PARTIAL_OK);

            ASSERT_EQ(partial_read_station(&batch), PARTIAL_OK);
            ASSERT_EQ(partial_read_settings(&batch), PARTIAL_OK);
            float dst[16];
            size_t nRead = 99;
            ASSERT_EQ(partial_read_points(&batch, dst, 16, 2, &nRead), PARTIAL_OK);
            ASSERT_EQ(nRead, 2u);
            expect_values(dst, points[0]);
            expect_values(dst + 5, points[1]);
            ASSERT_EQ(partial_read_points(&batch, dst, 16, 2, &nRead), PARTIAL_OK);
            ASSERT_EQ(nRead, 1u);
            expect_values(dst, points[2]);
            EXPECT_EQ(partial_read_points(&batch, dst, 16, 2, &nRead), PARTIAL_NO_POINT);
            EXPECT_EQ(nRead, 0u);

            // The dr/dh block, its points left unread: the next station call skips them.
            ASSERT_EQ(partial_read_station(&one), PARTIAL_OK);
            ASSERT_EQ(partial_read_settings(&one), PARTIAL_OK);
            EXPECT_EQ(one.block.index_base, 0);
            EXPECT_EQ(one.block.nPoints, 2);
            ASSERT_EQ(partial_read_station(&one), PARTIAL_OK);
            partial_station_name(&one.block, szName);
            EXPECT_STREQ(szName, "OTHERLAY");
            ASSERT_EQ(partial_read_settings(&one), PARTIAL_OK);
            EXPECT_EQ(one.block.npts, 4);
            EXPECT_EQ(one.block.index_base, -1);
            EXPECT_EQ(one.block.nPoints, 0);
            EXPECT_EQ(partial_read_point(&one), PARTIAL_NO_POINT);
            ASSERT_EQ(partial_read_station(&one), PARTIAL_OK);
            ASSERT_EQ(partial_read_settings(&one), PARTIAL_OK);
            ASSERT_EQ(partial_read_point(&one), PARTIAL_OK);
            ASSERT_EQ(one.nValues, 3u);
            expect_values(one.values, {1.5f, 2.5f, -1.0f});
            EXPECT_EQ(partial_read_station(&one), PARTIAL_END);
            EXPECT_EQ(one.record_offset, static_cast<long long>(bytes.size()));
            // An end stays: every later call gives it again.
            EXPECT_EQ(partial_read_settings(&one), PARTIAL_END);
            EXPECT_EQ(partial_read_point(&one), PARTIAL_END);
            EXPECT_EQ(partial_read_station(&one), PARTIAL_END);
            partial_close(&one);
            partial_close(&one);
            partial_close(&batch);
        }
    }
    // No buffer at all is an empty input.
    PartialReader empty;
    partial_open_memory(&empty, nullptr, 0);
    EXPECT_EQ(partial_read_station(&empty), PARTIAL_END);
    partial_close(&empty);
}

// The 24 bytes read to detect the width are not yet consumed: they count as left, on a
// regular file as in memory.
TEST(ReaderCalls, BytesLeftCountsTheBytesReadForTheDetection)
{
    TempDir dir;
    const std::string bytes = fixture(4, LE, kTwoBlocks, dir);
    const long long nBytes = static_cast<long long>(bytes.size());
    const long long nStation = 2 * 4 + 8;
    FILE* fp = fopen((dir / "le4.bin").c_str(), "rb");
    ASSERT_NE(fp, nullptr);
    PartialReader file, memory;
    partial_open_stream(&file, fp);
    partial_open_memory(&memory, bytes.data(), bytes.size());
    for (PartialReader* r : {&file, &memory}) {
        SCOPED_TRACE(r == &file ? "regular file" : "memory");
        EXPECT_EQ(partial_bytes_left(r), nBytes) << "the bytes of the detection were forgotten";
        ASSERT_EQ(partial_read_station(r), PARTIAL_OK);
        EXPECT_EQ(partial_bytes_left(r), nBytes - nStation);
        partial_close(r);
    }
    fclose(fp);
}

// The one-block call numbers points and layers from 1 in the dr/db layout and from 0 in the
// dr/dh one, as the pipeline does.
TEST(ReaderCalls, OneBlockCallNumbersDrdbFromOneAndDrdhFromZero)
{
    TempDir dir;
    for (PartialByteOrder order : {LE, BE}) {
        SCOPED_TRACE(param_name(4, order));
        const std::string bytes = fixture(4, order, kTwoBlocks, dir);
        PartialReader reader;
        partial_open_memory(&reader, bytes.data(), bytes.size());
        std::string got[3];
        PartialStatus ends[3];
        for (int i = 0; i < 3; ++i) {
            char* p = nullptr;
            size_t n = 0;
            FILE* fout = open_memstream(&p, &n);
            const bool bRead = read_partial_derivatives(&reader, fout, &ends[i]);
            fclose(fout);
            got[i].assign(p, n);
            free(p);
            EXPECT_EQ(bRead, i < 2) << "block " << i;
        }
        partial_close(&reader);
        EXPECT_EQ(ends[0], PARTIAL_OK);
        EXPECT_EQ(ends[1], PARTIAL_OK);
        EXPECT_EQ(ends[2], PARTIAL_END);
        const std::string header2 = "station= KIM AB\nnpts= 2\nlayers= 1\ngaussalp= 2.500000\nrayp= 0.070000\n";
        EXPECT_EQ(got[1], header2 + "0\t0.5\t0.25\t0.25\n0\t3.5e+12\n1\t-2\t-3\t-4\n0\t-1\n")
            << "dr/dh block";
        EXPECT_EQ(got[0].substr(got[0].find("\n1\t")), "\n1\t1\t0.98\t0.02\n1\t0.1\n2\t-0.2\n"
                  "2\t-1\t-0.9\t-0.1\n1\t0.3\n2\t1e-07\n3\t6\t7\t8\n1\t4\n2\t5\n")
            << "dr/db block";
        EXPECT_EQ(got[0] + got[1], records::table(records::parse(bytes, 4, order)));
    }
}

// ---- Messages -------------------------------------------------------------------

TEST(ReaderMessages, EachEndHasTheMessageOfItsRowAndItsExitStatus)
{
    const struct {
        PartialStatus status;
        const char* text;
        bool bSound;
    } cases[] = {
        {PARTIAL_OK, "", true},
        {PARTIAL_END, "", true},
        {PARTIAL_CUT_STATION, "", false},
        {PARTIAL_CUT_RECORD, "Error: end of dir/in.bin is encountered.", false},
        {PARTIAL_BAD_MARKER, "Error: read dir/in.bin failed.", false},
        {PARTIAL_BAD_WINDOW, "Error: read dir/in.bin failed.", false},
        {PARTIAL_BAD_LAYERS, "Error: read dir/in.bin failed.", false},
        {PARTIAL_NO_MEMORY, "Error: read dir/in.bin failed.", false},
        {PARTIAL_NO_ROOM, "Error: read dir/in.bin failed.", false},
        {PARTIAL_CLOSED, "Error: read dir/in.bin failed.", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(partial_status_text(c.status));
        EXPECT_EQ(message(c.status, "dir/in.bin"), c.text);
        support::Capture err(2);
        EXPECT_EQ(check_read(c.status, "dir/in.bin"), c.bSound);
        EXPECT_EQ(err.finish(), c.text);
    }
    // A message longer than its buffer is cut, never written beyond it.
    char sz[16];
    memset(sz, 'x', sizeof sz);
    EXPECT_EQ(partial_end_message(PARTIAL_BAD_MARKER, "a/very/long/name", sz, 12), 11);
    EXPECT_STREQ(sz, "Error: read");
    EXPECT_EQ(sz[12], 'x');
}

// ---- Indices of 100 and more -------------------------------------------------------

// The writer's made-up blocks, dr/db and dr/dh in turn, converted and compared line for line
// with the record model's snprintf-composed table.
void expect_model_table(int W, PartialByteOrder order, int nblocks, int npts, int nlayers)
{
    TempDir dir;
    const std::string bytes =
        support::generate_fixture(W, nblocks, npts, nlayers, dir / "gen.bin", order == BE);
    const std::vector<Record> recs = records::parse(bytes, W, order);
    ASSERT_EQ(recs.back().end, bytes.size());
    ASSERT_EQ(recs.size(), static_cast<size_t>(nblocks) * (3 + static_cast<size_t>(npts)));
    Outcome r = convert(bytes);
    EXPECT_EQ(r.status, PARTIAL_END);
    EXPECT_EQ(r.counts, records::count_lines(static_cast<size_t>(nblocks)));
    support::expect_same_text(records::table(recs), r.table, "table");
}

TEST(ReaderIndices, HundredsOfPointsAndLayersInBothLayouts)
{
    expect_model_table(4, LE, 2, 120, 110);
    expect_model_table(8, BE, 2, 101, 105);
}

TEST(ReaderIndices, IndicesAboveNineThousandNineHundredNinetyNine)
{
    expect_model_table(4, LE, 1, 10001, 1);   // points 1 to 10001
    expect_model_table(8, LE, 2, 2, 10050);   // layers 1 to 10050, then 0 to 10049
}

// ---- Width detection and byte order ----------------------------------------------------

// Opens head from memory or, as a stream, from fmemopen (/dev/null when empty).
std::pair<int, PartialByteOrder> detected_on(PartialReader* reader, const std::string& head,
                                             bool bStream)
{
    FILE* fp = nullptr;
    if (!bStream)
        partial_open_memory(reader, head.data(), head.size());
    else {
        fp = head.empty() ? fopen("/dev/null", "rb")
                          : fmemopen(const_cast<char*>(head.data()), head.size(), "rb");
        if (fp == nullptr)
            throw std::runtime_error("fmemopen failed");
        partial_open_stream(reader, fp);
    }
    const std::pair<int, PartialByteOrder> got(reader->ByteNo, reader->order);
    partial_close(reader);
    if (fp != nullptr)
        fclose(fp);
    return got;
}

TEST(ReaderWidthDetection, WidthDetectionOfShortInputsCountsMissingBytesAsZeros)
{
    TempDir dir;
    std::vector<std::string> files;
    for (int W : {4, 8})
        for (PartialByteOrder order : {LE, BE})
            files.push_back(fixture(W, order, kTwoBlocks, dir));
    // One reader, opened again and again: what it held before, 0x08 bytes or the head of a
    // long input, must not take part in the detection of a short one.
    PartialReader reader;
    auto make_stale = [&](size_t k) {
        if (k == files.size()) {
            // 0x08 in every field the detection could meet; the buffers stay the reader's own,
            // which opening it again releases.
            partial_close(&reader);
            memset(reader.cbHead, 0x08, sizeof reader.cbHead);
            memset(&reader.nHead, 0x08, sizeof reader.nHead);
            memset(&reader.iHead, 0x08, sizeof reader.iHead);
            memset(&reader.ByteNo, 0x08, sizeof reader.ByteNo);
            memset(&reader.offset, 0x08, sizeof reader.offset);
            memset(&reader.nData, 0x08, sizeof reader.nData);
            return;
        }
        partial_open_memory(&reader, files[k].data(), files[k].size());
        partial_close(&reader);
    };
    for (const std::string& file : files) {
        const auto kind = documented_detection(file);
        for (size_t n = 0; n < 24; ++n) {
            SCOPED_TRACE("the first " + std::to_string(n) + " bytes of a " +
                         param_name(kind.first, kind.second) + " file");
            const std::string head = file.substr(0, n);
            const auto want = documented_detection(head);
            for (size_t k = 0; k <= files.size(); ++k) {
                for (bool bStream : {false, true}) {
                    make_stale(k);
                    EXPECT_EQ(detected_on(&reader, head, bStream), want)
                        << (bStream ? "stream" : "memory") << ", stale head " << k;
                }
            }
        }
    }
}

TEST(ReaderByteOrder, FirstBytesTellTheByteOrderAndLittleEndianHeadsKeepTheirPath)
{
    TempDir dir;
    for (int W : {4, 8}) {
        for (PartialByteOrder order : {LE, BE}) {
            SCOPED_TRACE(param_name(W, order));
            const std::string head = fixture(W, order, kTwoBlocks, dir).substr(0, 24);
            int ByteNo = 0;
            PartialByteOrder detected = order == LE ? BE : LE;
            partial_detect(reinterpret_cast<const unsigned char*>(head.data()), &ByteNo, &detected);
            EXPECT_EQ(ByteNo, W);
            EXPECT_EQ(detected, order);
        }
    }
    // Heads close to the big-endian ones stay little-endian, their width the strncmp rule's.
    const std::pair<std::string, int> heads[] = {
        {std::string("\0\0\0\x09", 4), 8},
        {std::string("\0\0\x08\0", 4), 8},
        {std::string("\x08\0\0\0", 4), 4},
        {std::string("\0\0\0\0\0\0\0\x09", 8), 8},
        {std::string("\0\0\0\0\x08\0\0\0", 8), 8},
        {std::string("\0\0\0\0\0\0\x08\0", 8), 8},
        {std::string("\x08\0\0\0\0\0\0\0BOSA    \x08\0\0\0\0\0\0\0", 24), 8},
        {std::string("\x08\0\0\0BOSA    \x08\0\0\0\x1c\0\0\0\xea\x07\0\0", 24), 4},
        {std::string("\0\0\0\0BOSA    \0\0\0\0\x1c\0\0\0\xea\x07\0\0", 24), 4},
        {std::string("\x01\x02\x03\x04\x05\x06\x07\x08........\x01\x02\x03\x04\x05\x06\x07\x08", 24), 8},
        {std::string("\x01\x02\x03\x04\x05\x06\x07\x08........\x01\x02\x03\x04\x05\x06\x07\x09", 24), 4},
    };
    for (const auto& h : heads) {
        unsigned char cb[24] = {0};
        memcpy(cb, h.first.data(), h.first.size());
        int ByteNo = 0;
        PartialByteOrder detected = BE;
        partial_detect(cb, &ByteNo, &detected);
        EXPECT_EQ(detected, LE) << h.first.size();
        EXPECT_EQ(ByteNo, h.second) << h.first.size();
        EXPECT_EQ(documented_detection(h.first), std::make_pair(h.second, LE));
    }
}

// The real program on a big-endian file and on the same data in little-endian order, each
// under the name in.bin: table, standard output and error, exit status alike.
TEST(ReaderByteOrder, BigEndianFilesRunByteForByteLikeLittleEndianOnes)
{
    for (int W : {4, 8}) {
        SCOPED_TRACE("width " + std::to_string(W));
        TempDir little, big;
        support::write_fixture(W, kFourBlocks, little / "in.bin", false);
        support::write_fixture(W, kFourBlocks, big / "in.bin", true);
        const std::vector<std::string> argv = {kProgram, "-partial=in.bin", "-out=out.dat"};
        support::RunResult le = support::run(argv, little.path());
        support::RunResult be = support::run(argv, big.path());
        EXPECT_EQ(le.status, 0);
        EXPECT_EQ(le.err, "ByteNo = " + std::to_string(W) + ".\n");
        EXPECT_EQ(be.status, le.status);
        EXPECT_EQ(be.out, le.out);
        EXPECT_EQ(be.err, le.err);
        EXPECT_EQ(support::read_file(big / "out.dat"), support::read_file(little / "out.dat"));
        EXPECT_EQ(support::read_file(little / "out.dat"),
                  records::table(records::parse(support::read_file(little / "in.bin"), W, LE)));
    }
}

// Each LINE1 and LINE2 field of a big-endian file reaches the host's order, the last of
// them (otime) too: distinct values, none of which reads the same unswapped.
TEST(ReaderByteOrder, EveryLine2FieldIsSwappedTheLastOneToo)
{
    TempDir dir;
    const std::string description =
        "'SWAP' 1\n2026 120 3 14 4 30 0.061\n7 7 2 4 1 2.5 11.25 12.5 13.75 95.5 0.5 0.1 5 -7.25\n"
        "1 2 3 4 5\n";
    for (int W : {4, 8}) {
        for (PartialByteOrder order : {LE, BE}) {
            SCOPED_TRACE(param_name(W, order));
            const std::string bytes = fixture(W, order, description, dir);
            PartialReader reader;
            partial_open_memory(&reader, bytes.data(), bytes.size());
            ASSERT_EQ(partial_read_station(&reader), PARTIAL_OK);
            ASSERT_EQ(partial_read_settings(&reader), PARTIAL_OK);
            const LINE1& l1 = reader.block.line1;
            const LINE2& l2 = reader.block.line2;
            EXPECT_EQ(std::vector<int>({l1.nzyear, l1.nzjday, l1.nzhour, l1.nzmin, l1.nzmon, l1.nzday}),
                      std::vector<int>({2026, 120, 3, 14, 4, 30}));
            EXPECT_EQ(l1.rayp, 0.061f);
            EXPECT_EQ(std::vector<int>({l2.nlow, l2.nhgh, l2.mmax, l2.mmax2, l2.invdep}),
                      std::vector<int>({7, 7, 2, 4, 1}));
            EXPECT_EQ(std::vector<float>({l2.gaussalp, l2.sum2o, l2.sum2p, l2.sum2r, l2.fitv, l2.invwgt,
                                          l2.dt, l2.btime}),
                      std::vector<float>({2.5f, 11.25f, 12.5f, 13.75f, 95.5f, 0.5f, 0.1f, 5}));
            EXPECT_EQ(l2.otime, -7.25f) << "LINE2's last field, otime";
            partial_close(&reader);
        }
    }
}

}  // namespace

// ---- A run of point records read at once ----------------------------------------

namespace {

// Where a reader stands after a call, and what it gave.
struct Stand {
    PartialStatus status;
    long long record_offset;
    long long offset;
    long long bytes_left;
    std::vector<float> values;
    bool operator==(const Stand& o) const
    {
        return status == o.status && record_offset == o.record_offset && offset == o.offset &&
               bytes_left == o.bytes_left && values == o.values;
    }
};

std::string describe(const Stand& s)
{
    return std::string(partial_status_text(s.status)) + " at record " +
           std::to_string(s.record_offset) + ", offset " + std::to_string(s.offset) + ", " +
           std::to_string(s.bytes_left) + " left, " +
           std::to_string(s.values.size()) + " values";
}

// Every block's point records, one call for all of them (a run) or one call a record.
std::vector<Stand> read_all(PartialReader* r, bool bRun)
{
    std::vector<Stand> stands;
    PartialBlockPart part;
    PartialStatus st;
    while ((st = partial_read_block(r, &part)) == PARTIAL_OK) {
        const size_t nFloats = static_cast<size_t>(r->block.line2.mmax) + 3;
        const size_t n = static_cast<size_t>(r->block.nPoints);
        std::vector<float> got;
        if (bRun) {
            // Room for the records with their markers: the whole block goes in runs.
            std::vector<float> dst(n * (nFloats + 4) + 1);
            size_t nRead = 0;
            st = partial_read_points(r, dst.data(), dst.size(), n, &nRead);
            got.assign(dst.begin(), dst.begin() + static_cast<long>(nRead * nFloats));
        } else {
            // Room for one record: the run has nothing to gather.
            std::vector<float> one(nFloats);
            size_t nRead = 0;
            for (size_t i = 0; i < n; ++i) {
                st = partial_read_points(r, one.data(), one.size(), 1, &nRead);
                got.insert(got.end(), one.begin(), one.begin() + static_cast<long>(nRead * nFloats));
                if (st != PARTIAL_OK)
                    break;
            }
        }
        stands.push_back({st, r->record_offset, r->offset, partial_bytes_left(r), got});
        if (st != PARTIAL_OK)
            return stands;
    }
    stands.push_back({st, r->record_offset, r->offset, partial_bytes_left(r), {}});
    return stands;
}

// The kinds of source a run is read from: memory, a descriptor of a regular file, and
// callbacks handing out pieces (1 to 64 bytes, or nearly all at once), with left() or
// without it.
enum class RunSource { Memory, Descriptor, Pieces, SizedPieces, SizedWhole };
const struct {
    RunSource source;
    const char* name;
    bool bSized;
} kRunSources[] = {
    {RunSource::Memory, "memory", true},
    {RunSource::Descriptor, "a descriptor of a regular file", true},
    {RunSource::Pieces, "a callback of 1 to 64 bytes a read", false},
    {RunSource::SizedPieces, "a callback of 1 to 64 bytes a read, with left()", true},
    {RunSource::SizedWhole, "a callback of up to 1 MiB a read, with left()", true},
};

// What read_all gives on bytes read from source; a descriptor's file is written at path.
std::vector<Stand> read_all_from(const std::string& bytes, RunSource source, bool bRun,
                                 const std::string& path)
{
    PartialReader r;
    if (source == RunSource::Memory) {
        partial_open_memory(&r, bytes.data(), bytes.size());
        return read_all(&r, bRun);
    }
    if (source == RunSource::Descriptor) {
        support::write_file(path, bytes);
        const int fd = open(path.c_str(), O_RDONLY);
        if (fd < 0)
            throw std::runtime_error("cannot open " + path);
        partial_open_fd(&r, fd);
        const std::vector<Stand> stands = read_all(&r, bRun);
        close(fd);
        return stands;
    }
    PieceSource pieces = {&bytes, 0,
                          Pieces{static_cast<uint32_t>(bytes.size()) + 1,
                                 source == RunSource::SizedWhole ? size_t(1) << 20 : 64},
                          source != RunSource::Pieces};
    const PartialSource callback = piece_source(&pieces);
    partial_open_source(&r, &callback);
    return read_all(&r, bRun);
}

struct Passed {
    std::vector<Stand> stands;
    std::vector<bool> bEndedInPass;  // a block's end was met reading a run passed over
};

// Reads the run passed over into values, as another thread would: false when it ended.
bool read_passed(const PartialPointRun& run, std::vector<float>* values, PartialStatus* pEnd)
{
    std::vector<float> raw(run.nRecords * run.nRecordBytes / sizeof(float));
    size_t nRead = 0;
    *pEnd = partial_read_run(&run, raw.data(), &nRead);
    values->insert(values->end(), raw.begin(), raw.begin() + static_cast<long>(nRead * run.nFloats));
    return *pEnd == PARTIAL_OK;
}

// Every block's point records passed over and read from the file: the first alone (from
// what the reader holds read ahead), then the rest, past it; a pass refused leaves them
// to a run of partial_read_points.
Passed pass_all(PartialReader* r)
{
    Passed p;
    PartialBlockPart part;
    PartialStatus st;
    while ((st = partial_read_block(r, &part)) == PARTIAL_OK) {
        const size_t nFloats = partial_point_floats(&r->block);
        std::vector<float> got;
        bool bInPass = false;
        for (size_t nMax : {size_t(1), size_t(1) << 20}) {
            PartialPointRun run;
            if (st == PARTIAL_OK && partial_pass_points(r, nMax, &run))
                bInPass = !read_passed(run, &got, &st);
        }
        if (st == PARTIAL_OK && r->nPointsLeft > 0) {
            const size_t n = static_cast<size_t>(r->nPointsLeft);
            std::vector<float> dst(n * (nFloats + 4) + 1);
            size_t nRead = 0;
            st = partial_read_points(r, dst.data(), dst.size(), n, &nRead);
            got.insert(got.end(), dst.begin(), dst.begin() + static_cast<long>(nRead * nFloats));
        }
        p.stands.push_back({st, r->record_offset, r->offset, partial_bytes_left(r), got});
        p.bEndedInPass.push_back(bInPass);
        if (st != PARTIAL_OK)
            return p;
    }
    p.stands.push_back({st, r->record_offset, r->offset, partial_bytes_left(r), {}});
    p.bEndedInPass.push_back(false);
    return p;
}

Passed pass_all_in_file(const std::string& bytes, const std::string& path)
{
    support::write_file(path, bytes);
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0)
        throw std::runtime_error("cannot open " + path);
    PartialReader r;
    partial_open_fd(&r, fd);
    Passed p = pass_all(&r);
    close(fd);
    return p;
}


// Passed runs against reading in order: the same values and end; where the reader itself
// met the end, or none, the same place too.
void expect_passed_as(const Passed& got, const std::vector<Stand>& want)
{
    ASSERT_EQ(got.stands.size(), want.size());
    for (size_t k = 0; k < want.size(); ++k) {
        const Stand& g = got.stands[k];
        EXPECT_TRUE(g.status == want[k].status && g.values == want[k].values &&
                    (got.bEndedInPass[k] || g == want[k]))
            << "block " << k << ": " << describe(g) << ", not " << describe(want[k]);
    }
}

// The inputs that runs are read from: the sound file, every cut from the first block's
// first point record to its last, and a leading or trailing marker that differs in points
// of either block.
std::vector<std::pair<std::string, std::string>> run_inputs(const std::string& sound,
                                                            const std::vector<Record>& recs, int W)
{
    std::vector<std::pair<std::string, std::string>> inputs = {{"sound", sound}};
    for (size_t cut = recs[3].begin; cut <= recs[5].end; ++cut)
        inputs.push_back({"cut at " + std::to_string(cut), sound.substr(0, cut)});
    for (size_t i : {3, 4, 5, 9}) {
        for (size_t at : {recs[i].begin, recs[i].payload_end, recs[i].payload_end + W - 1}) {
            std::string bad = sound;
            bad[at] ^= 0x10;
            inputs.push_back({"marker at " + std::to_string(at) + " of record " + std::to_string(i) +
                                  " differs", bad});
        }
    }
    return inputs;
}

}  // namespace

// A run read at once lands raw in the caller's memory and is put in place there; it must
// end exactly where reading record by record ends: the same values, status, record and
// bytes left, on sound input, at every cut and with every trailing marker that differs,
// from every kind of source (what a run read past a failing record goes back to the
// source's bytes, so the bytes left agree).  Runs passed over and read from the file, as
// another thread reads them, give the same values and end; a pass never reaches past what
// the file holds, so a cut file's last records are left to the reader.
TEST(ReaderRuns, ARunEndsWhereRecordByRecordEnds)
{
    TempDir dir;
    for (int W : {4, 8}) {
        for (PartialByteOrder order : {LE, BE}) {
            SCOPED_TRACE(param_name(W, order));
            const std::string sound = fixture(W, order, kTwoBlocks, dir);
            for (const auto& in : run_inputs(sound, records::parse(sound, W, order), W)) {
                SCOPED_TRACE(in.first);
                const std::vector<Stand> byRecord =
                    read_all_from(in.second, RunSource::Memory, false, "");
                for (const auto& source : kRunSources) {
                    for (bool bRun : {true, false}) {
                        SCOPED_TRACE(std::string(bRun ? "a run from " : "record by record from ") +
                                     source.name);
                        const std::vector<Stand> got =
                            read_all_from(in.second, source.source, bRun, dir / "run.bin");
                        ASSERT_EQ(got.size(), byRecord.size());
                        // Without left() the bytes left are unknown until the source ended.
                        std::vector<Stand> want = byRecord;
                        for (size_t k = 0; k < want.size(); ++k)
                            if (!source.bSized && got[k].bytes_left == -1)
                                want[k].bytes_left = -1;
                        for (size_t k = 0; k < want.size(); ++k)
                            EXPECT_TRUE(got[k] == want[k]) << "block " << k << ": "
                                                           << describe(got[k]) << ", not "
                                                           << describe(want[k]);
                    }
                }
                SCOPED_TRACE("runs passed over and read from the file");
                expect_passed_as(pass_all_in_file(in.second, dir / "passed.bin"), byRecord);
            }
        }
    }
}

// A descriptor is read in large reads straight into the caller's memory, and gives what a
// stream of the same file gives, also from a pipe.
TEST(ReaderRuns, DescriptorGivesWhatAStreamGives)
{
    TempDir dir;
    const std::string bytes = support::generate_fixture(4, 3, 3000, 7, dir / "big.bin");
    FILE* fp = fopen((dir / "big.bin").c_str(), "rb");
    ASSERT_NE(fp, nullptr);
    PartialReader stream, fd;
    partial_open_stream(&stream, fp);
    const std::vector<Stand> want = read_all(&stream, false);
    fclose(fp);
    const int d = open((dir / "big.bin").c_str(), O_RDONLY);
    ASSERT_GE(d, 0);
    partial_open_fd(&fd, d);
    EXPECT_EQ(partial_bytes_left(&fd), static_cast<long long>(bytes.size()));
    const std::vector<Stand> got = read_all(&fd, true);
    close(d);
    ASSERT_EQ(got.size(), want.size());
    for (size_t k = 0; k < want.size(); ++k)
        EXPECT_TRUE(got[k] == want[k]) << "block " << k << ": " << describe(got[k]) << ", not "
                                       << describe(want[k]);
}

// ---- Point records another thread reads ----------------------------------------------

// A file cut after its records were passed over (another process truncating it) ends the
// run where the cut file, read in order, ends: at every cut inside the run; a read that
// fails is a read error.
TEST(ReaderPassedRuns, AFileCutUnderTheRunEndsWhereTheCutFileEnds)
{
    TempDir dir;
    for (int W : {4, 8}) {
        for (PartialByteOrder order : {LE, BE}) {
            SCOPED_TRACE(param_name(W, order));
            const std::string sound = fixture(W, order, kTwoBlocks, dir);
            const std::vector<Record> recs = records::parse(sound, W, order);
            const std::string path = dir / "cut.bin";
            // The first block's three records passed over, from a descriptor of the sound file.
            auto pass_three = [&](PartialReader* r, PartialPointRun* run) {
                support::write_file(path, sound);
                const int fd = open(path.c_str(), O_RDWR);
                PartialBlockPart part;
                partial_open_fd(r, fd);
                const bool bPassed = fd >= 0 && partial_read_block(r, &part) == PARTIAL_OK &&
                                     partial_pass_points(r, 3, run) && run->nRecords == 3;
                if (!bPassed && fd >= 0)
                    close(fd);
                return bPassed ? fd : -1;
            };
            for (size_t cut = recs[3].begin; cut <= recs[5].end; ++cut) {
                SCOPED_TRACE("cut at " + std::to_string(cut));
                const Stand want = read_all_from(sound.substr(0, cut), RunSource::Memory, false, "")[0];
                PartialReader r;
                PartialPointRun run;
                const int fd = pass_three(&r, &run);
                ASSERT_GE(fd, 0);
                ASSERT_EQ(ftruncate(fd, static_cast<off_t>(cut)), 0);
                std::vector<float> values;
                PartialStatus end = PARTIAL_OK;
                read_passed(run, &values, &end);
                EXPECT_EQ(partial_status_text(end), std::string(partial_status_text(want.status)));
                EXPECT_EQ(values, want.values);
                close(fd);
            }
            PartialReader r;
            PartialPointRun run;
            const int fd = pass_three(&r, &run);
            ASSERT_GE(fd, 0);
            const int dirFd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
            ASSERT_GE(dirFd, 0);
            run.fd = dirFd;
            std::vector<float> values;
            PartialStatus end = PARTIAL_OK;
            read_passed(run, &values, &end);
            EXPECT_EQ(end, PARTIAL_IO_ERROR);
            EXPECT_TRUE(values.empty());
            close(dirFd);
            close(fd);
        }
    }
}

// Only a regular file read through partial_open_fd, holding every record asked for, has its
// records passed over; elsewhere the pass is refused and the reader reads on as before it.
TEST(ReaderPassedRuns, RefusedWhereTheRecordsMayNotBeInTheFile)
{
    TempDir dir;
    const std::string sound = fixture(4, LE, kTwoBlocks, dir);
    const std::vector<Record> recs = records::parse(sound, 4, LE);
    const std::string path = dir / "refused.bin";
    support::write_file(path, sound);
    enum class From { Memory, Stream, Pipe, Interruptible, CutFile, NoRecord };
    const struct {
        From from;
        const char* name;
    } cases[] = {{From::Memory, "memory"},
                 {From::Stream, "a stream of the file"},
                 {From::Pipe, "a pipe"},
                 {From::Interruptible, "a descriptor opened interruptible"},
                 {From::CutFile, "a file cut inside the block's last record"},
                 {From::NoRecord, "no record asked for"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string bytes = c.from == From::CutFile ? sound.substr(0, recs[5].end - 1) : sound;
        support::write_file(path, bytes);
        int fds[2] = {-1, -1};
        FILE* fp = nullptr;
        PartialReader r;
        switch (c.from) {
        case From::Memory:
            partial_open_memory(&r, bytes.data(), bytes.size());
            break;
        case From::Stream:
            fp = fopen(path.c_str(), "rb");
            ASSERT_NE(fp, nullptr);
            partial_open_stream(&r, fp);
            break;
        case From::Pipe:
            ASSERT_EQ(pipe(fds), 0);
            ASSERT_EQ(write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
            close(fds[1]);
            partial_open_fd(&r, fds[0]);
            break;
        case From::Interruptible:
        case From::CutFile:
        case From::NoRecord:
            fds[0] = open(path.c_str(), O_RDONLY);
            ASSERT_GE(fds[0], 0);
            if (c.from == From::Interruptible)
                partial_open_fd_interruptible(&r, fds[0], [](void*) { return true; }, nullptr);
            else
                partial_open_fd(&r, fds[0]);
            break;
        }
        PartialBlockPart part;
        ASSERT_EQ(partial_read_block(&r, &part), PARTIAL_OK);
        const long long offset = r.offset, left = partial_bytes_left(&r);
        PartialPointRun run;
        EXPECT_FALSE(partial_pass_points(&r, c.from == From::NoRecord ? 0 : 3, &run));
        EXPECT_EQ(r.offset, offset);
        EXPECT_EQ(partial_bytes_left(&r), left);
        EXPECT_EQ(r.nPointsLeft, 3);
        std::vector<float> dst(3 * 5);
        size_t nRead = 0;
        const PartialStatus st = partial_read_points(&r, dst.data(), dst.size(), 3, &nRead);
        EXPECT_EQ(st, c.from == From::CutFile ? PARTIAL_CUT_TRAILER : PARTIAL_OK);
        EXPECT_EQ(nRead, c.from == From::CutFile ? 2u : 3u);
        if (fp != nullptr)
            fclose(fp);
        if (fds[0] >= 0)
            close(fds[0]);
    }
}

// Past the bytes the reader holds read ahead the descriptor moves to the run's end: blocks
// that span many read-ahead steps, sound and with a trailer that differs in the last block.
TEST(ReaderPassedRuns, RunsPastWhatIsReadAheadLeaveTheReaderWhereReadingThemLeavesIt)
{
    TempDir dir;
    const std::string sound = support::generate_fixture(4, 3, 3000, 7, dir / "big.bin");
    std::string bad = sound;
    bad[bad.size() - 1000 * 48 - 1] ^= 0x10;
    for (const std::string* bytes : {&sound, static_cast<const std::string*>(&bad)}) {
        const std::vector<Stand> want = read_all_from(*bytes, RunSource::Memory, false, "");
        const Passed got = pass_all_in_file(*bytes, dir / "passed.bin");
        expect_passed_as(got, want);
        for (size_t k = 0; k < got.bEndedInPass.size(); ++k)
            EXPECT_EQ(got.bEndedInPass[k], bytes == &bad && k == 2) << "block " << k;
    }
}
