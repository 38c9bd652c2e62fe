// The converter on damaged input: a deterministic sweep of cut, flipped,
// doubled and dropped records, markers of other values, and extreme header
// fields.  Every run must end with status 0 or 1, with nothing or one message
// of the failure table on stderr, and with a table that begins with what the
// undamaged bytes in front of the damage give.
#include <climits>
#include <cstdint>
#include <map>

#include "support.h"

namespace {

using support::TempDir;

struct Outcome {
    int status;
    std::string err;
    std::string table;
};

Outcome convert(const TempDir& dir, const std::string& bytes, const std::string& name = "in.dat")
{
    const std::string in = dir / name;
    const std::string out = dir / "out.txt";
    support::write_file(in, bytes);
    support::RunResult r = support::run({PARTIAL2TXT_BIN, "-s", "-partial=" + in, "-out=" + out});
    return {r.status, r.err, support::read_file(out)};
}

std::string read_failed(const TempDir& dir)
{
    return "Error: read " + (dir / "in.dat") + " failed.";
}

std::string end_found(const TempDir& dir)
{
    return "Error: end of " + (dir / "in.dat") + " is encountered.";
}

// One record of the file: where it starts and how long it is with its markers.
struct Record {
    size_t begin;
    size_t size;
    bool bStation;
};

// The records of a well-formed file with markers of width w.
std::vector<Record> records(const std::string& bytes, int w)
{
    std::vector<Record> v;
    size_t pos = 0;
    long long nPointsLeft = 0;
    int kind = 0;  // 0 station, 1 LINE1, 2 LINE2, 3 point
    while (pos < bytes.size()) {
        uint32_t n = 0;
        memcpy(&n, bytes.data() + pos, 4);
        v.push_back({pos, n + 2u * static_cast<unsigned>(w), kind == 0});
        if (kind == 2) {
            int32_t line2[5];
            memcpy(line2, bytes.data() + pos + w, sizeof line2);
            const bool bPoints = line2[4] == 0 || line2[4] == 1;
            nPointsLeft = bPoints ? static_cast<long long>(line2[1]) - line2[0] + 1 : 0;
        }
        if (kind == 3)
            --nPointsLeft;
        kind = kind < 2 ? kind + 1 : (nPointsLeft > 0 ? 3 : 0);
        pos += v.back().size;
    }
    return v;
}

const char* kTwoBlocks =
    "'BOSA' 3\n2026 120 3 14 4 30 0.061\n1 3 2 4 1 2.5 1 2 3 95.5 0.5 0.1 5 0\n"
    "0.1 -0.2 1 0.98 0.02\n0.3 1e-7 -1 -0.9 -0.1\n4 5 6 7 8\n"
    "'KIM AB' 2\n2026 121 3 14 4 30 0.07\n0 1 1 2 0 2.5 1 2 3 95.5 0.5 0.1 5 0\n"
    "3.5e12 0.5 0.25 0.25\n-1 -2 -3 -4\n";

class Damaged : public ::testing::TestWithParam<int> {
protected:
    TempDir dir;
    std::string bytes;
    std::vector<Record> recs;
    Outcome whole;

    void SetUp() override
    {
        bytes = support::write_fixture(GetParam(), kTwoBlocks, dir / "fixture.dat");
        recs = records(bytes, GetParam());
        whole = convert(dir, bytes);
        ASSERT_EQ(whole.status, 0);
        ASSERT_EQ(recs.size(), 3u + 3u + 3u + 2u);
    }

    std::map<size_t, std::string> tables_before;

    // The table of the undamaged bytes in front of offset d.
    const std::string& table_before(size_t d)
    {
        auto it = tables_before.find(d);
        if (it == tables_before.end())
            it = tables_before.emplace(d, convert(dir, bytes.substr(0, d)).table).first;
        return it->second;
    }

    void expect_sound_end(const Outcome& o, size_t d, const std::string& what)
    {
        SCOPED_TRACE(what);
        EXPECT_TRUE(o.status == 0 || o.status == 1) << o.status;
        if (o.status == 0)
            EXPECT_EQ(o.err, "");
        else
            EXPECT_TRUE(o.err.empty() || o.err == read_failed(dir) || o.err == end_found(dir)) << o.err;
        // Damage within the first 24 bytes can change the detected marker
        // width, and with it the reading of everything.
        if (d < 24)
            return;
        const std::string before = table_before(d);
        EXPECT_EQ(o.table.substr(0, before.size()), before);
    }
};

INSTANTIATE_TEST_SUITE_P(BothWidths, Damaged, ::testing::Values(4, 8));

// Every cut: status 0 exactly at block boundaries, the message the failure
// table gives for where the cut falls, and a prefix of the whole table.
TEST_P(Damaged, CutAnywhereEndsAsTheFailureTableSays)
{
    const size_t w = static_cast<size_t>(GetParam());
    for (size_t d = 0; d < bytes.size(); ++d) {
        SCOPED_TRACE("cut at " + std::to_string(d));
        Outcome o = convert(dir, bytes.substr(0, d));
        EXPECT_EQ(whole.table.substr(0, o.table.size()), o.table);
        const Record* r = nullptr;
        for (const Record& rec : recs) {
            if (d >= rec.begin && d < rec.begin + rec.size)
                r = &rec;
        }
        ASSERT_NE(r, nullptr);
        const size_t at = d - r->begin;
        std::string want;
        int status = 1;
        if (r->bStation && at == 0)
            status = 0;
        else if (r->bStation && at < w + 8)
            want = "";
        else if (at >= r->size - w)
            want = read_failed(dir);
        else
            want = end_found(dir);
        // A file of 8-byte markers cut before 24 bytes can look like one of 4-byte markers.
        if (w == 8 && d < 24) {
            EXPECT_EQ(o.status, status);
            EXPECT_TRUE(o.err.empty() || o.err == read_failed(dir)) << o.err;
            continue;
        }
        EXPECT_EQ(o.status, status);
        EXPECT_EQ(o.err, want);
    }
}

TEST_P(Damaged, FlippedBytesEndSoundly)
{
    for (size_t d = 0; d < bytes.size(); ++d) {
        for (unsigned char mask : {0xffu, 0x80u}) {
            std::string damaged = bytes;
            damaged[d] = static_cast<char>(damaged[d] ^ mask);
            expect_sound_end(convert(dir, damaged), d, "flip " + std::to_string(mask) + " at " + std::to_string(d));
        }
    }
}

TEST_P(Damaged, DoubledDroppedAndShortenedRecordsEndSoundly)
{
    const size_t w = static_cast<size_t>(GetParam());
    for (const Record& r : recs) {
        const std::string rec = bytes.substr(r.begin, r.size);
        const std::string head = bytes.substr(0, r.begin + r.size);
        const std::string tail = bytes.substr(r.begin + r.size);
        expect_sound_end(convert(dir, head + rec + tail), r.begin + r.size, "doubled " + std::to_string(r.begin));
        expect_sound_end(convert(dir, bytes.substr(0, r.begin) + tail), r.begin, "dropped " + std::to_string(r.begin));

        // Four payload bytes fewer, with markers that say so.
        std::string shorter = rec.substr(0, rec.size() - w - 4) + rec.substr(rec.size() - w);
        uint32_t n = static_cast<uint32_t>(rec.size() - 2 * w - 4);
        memcpy(&shorter[0], &n, 4);
        memcpy(&shorter[shorter.size() - w], &n, 4);
        expect_sound_end(convert(dir, bytes.substr(0, r.begin) + shorter + tail), r.begin,
                         "shortened " + std::to_string(r.begin));
    }
}

// Marker values are never interpreted: only leading and trailing must agree.
TEST_P(Damaged, OtherMarkerValuesChangeNothing)
{
    const size_t w = static_cast<size_t>(GetParam());
    for (const Record& r : recs) {
        for (uint32_t value : {0u, 1u, 0x7fffffffu, 0xffffffffu}) {
            std::string damaged = bytes;
            memcpy(&damaged[r.begin], &value, 4);
            memcpy(&damaged[r.begin + r.size - w], &value, 4);
            Outcome o = convert(dir, damaged);
            SCOPED_TRACE("marker " + std::to_string(value) + " at " + std::to_string(r.begin));
            EXPECT_EQ(o.status, 0);
            EXPECT_EQ(o.table, whole.table);
        }
    }
    // Markers that differ by one byte end the run at that record.
    for (const Record& r : recs) {
        std::string damaged = bytes;
        damaged[r.begin + r.size - 1] = static_cast<char>(damaged[r.begin + r.size - 1] ^ 1);
        Outcome o = convert(dir, damaged);
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.err, read_failed(dir));
        EXPECT_EQ(o.table, table_before(r.begin + r.size - 1));
    }
}

// A hand-built file: one block with the given LINE2 fields and nPoints point
// records of max(mmax, 0) zero derivatives and amplitudes 1, 2, 3.
std::string record(int w, const std::string& payload)
{
    std::string marker(static_cast<size_t>(w), '\0');
    uint32_t n = static_cast<uint32_t>(payload.size());
    memcpy(&marker[0], &n, 4);
    return marker + payload + marker;
}

template <typename T>
std::string bytes_of(const std::vector<T>& v)
{
    return std::string(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(T));
}

std::string block(int w, int nlow, int nhgh, int mmax, int invdep, int nPoints)
{
    std::string s = record(w, "EXTR    ");
    s += record(w, bytes_of(std::vector<int32_t>{2026, 1, 0, 0, 1, 1, 0}));
    std::vector<int32_t> line2 = {nlow, nhgh, mmax, 0, invdep, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    float gauss = 2.5f;
    memcpy(&line2[5], &gauss, 4);
    s += record(w, bytes_of(line2));
    std::vector<float> point(static_cast<size_t>(mmax > 0 && mmax < 64 ? mmax : 0), 0.0f);
    point.insert(point.end(), {1.0f, 2.0f, 3.0f});
    for (int i = 0; i < nPoints; ++i)
        s += record(w, bytes_of(point));
    return s;
}

std::string header(long long npts, int mmax)
{
    return "station= EXTR\nnpts= " + std::to_string(npts) + "\nlayers= " + std::to_string(mmax) +
           "\ngaussalp= 2.500000\nrayp= 0.000000\n";
}

enum class Msg { None, ReadFailed, EndFound };

struct Extreme {
    const char* what;
    int nlow, nhgh, mmax, invdep, nPoints;
    int status;
    Msg msg;
    std::string table;
};

TEST(DamagedExtremes, EndWithTheirMessageAndWhatWasRead)
{
    const int kBig = 1 << 30;
    const std::string point0 = "0\t1\t2\t3\n", point1 = "1\t1\t2\t3\n";
    const std::vector<Extreme> cases = {
        {"4 GiB array in a small file", 1, 1, kBig, 1, 1, 1, Msg::EndFound, header(1, kBig)},
        {"largest mmax, dr/dh", 0, 0, INT_MAX, 0, 0, 1, Msg::EndFound, header(1, INT_MAX)},
        {"negative mmax", 1, 1, -1, 1, 1, 1, Msg::ReadFailed, header(1, -1)},
        {"lowest mmax", 1, 4, INT_MIN, 0, 0, 1, Msg::ReadFailed, header(4, INT_MIN)},
        {"huge mmax, other layout", 1, 3, kBig, 2, 0, 0, Msg::None, header(3, kBig)},
        {"window wider than an int", INT_MIN, INT_MAX, 0, 1, 0, 1, Msg::ReadFailed, "station= EXTR\n"},
        {"nhgh - nlow = 2^31 - 1", 0, INT_MAX, 0, 1, 1, 1, Msg::ReadFailed, "station= EXTR\n"},
        {"2^31 - 1 points, two present", 1, INT_MAX, 0, 0, 2, 1, Msg::EndFound,
         header(INT_MAX, 0) + point0 + point1},
        {"lowest npts", 1, INT_MIN, 3, 1, 0, 0, Msg::None, header(INT_MIN, 3)},
        {"negative window", 5, 0, 3, 1, 0, 0, Msg::None, header(-4, 3)},
        {"largest invdep", 1, 9, 3, INT_MAX, 0, 0, Msg::None, header(9, 3)},
        {"lowest invdep", 1, 9, 3, INT_MIN, 0, 0, Msg::None, header(9, 3)},
        {"invdep -1", 1, 9, 3, -1, 0, 0, Msg::None, header(9, 3)},
    };
    for (int w : {4, 8}) {
        for (const Extreme& c : cases) {
            SCOPED_TRACE(std::string(c.what) + ", width " + std::to_string(w));
            TempDir dir;
            Outcome o = convert(dir, block(w, c.nlow, c.nhgh, c.mmax, c.invdep, c.nPoints));
            EXPECT_EQ(o.status, c.status);
            const std::string want = c.msg == Msg::None ? "" : c.msg == Msg::ReadFailed ? read_failed(dir) : end_found(dir);
            EXPECT_EQ(o.err, want);
            EXPECT_EQ(o.table, c.table);
        }
    }
}

}  // namespace
