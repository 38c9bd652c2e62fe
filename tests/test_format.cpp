#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <random>
#include <thread>

#include <pthread.h>
#include <unistd.h>

#include "support.h"

namespace {

// The buffer format_float_g may use, and sentinel bytes after it that it must
// leave alone.
const size_t kRoom = 16;
const size_t kGuard = 16;
const unsigned char kSentinel = 0xa5;

float from_bits(uint32_t bits)
{
    float value;
    memcpy(&value, &bits, sizeof(value));
    return value;
}

std::string reference(float value)
{
    char sz[64];
    int n = snprintf(sz, sizeof(sz), "%g", static_cast<double>(value));
    return std::string(sz, static_cast<size_t>(n));
}

// The text format_float_g writes, or "<overrun>" when it touched a byte
// beyond its 16, or "<bad length>".
std::string formatted(float value)
{
    char cb[kRoom + kGuard];
    memset(cb, kSentinel, sizeof(cb));
    int n = format_float_g(value, cb);
    for (size_t i = kRoom; i < sizeof(cb); ++i) {
        if (static_cast<unsigned char>(cb[i]) != kSentinel)
            return "<overrun>";
    }
    if (n < 1 || static_cast<size_t>(n) > kRoom)
        return "<bad length>";
    return std::string(cb, static_cast<size_t>(n));
}

struct Case {
    uint32_t bits;
    const char* szExpected;
    const char* szWhat;
};

// Each row takes a different branch of "%g" or of the formatter.
const Case kCases[] = {
    {0x00000000, "0", "positive zero"},
    {0x80000000, "-0", "negative zero"},
    {0x7f800000, "inf", "positive infinity"},
    {0xff800000, "-inf", "negative infinity"},
    {0x7fc00000, "nan", "quiet NaN"},
    {0xffc00000, "-nan", "negative quiet NaN"},
    {0x7f800001, "nan", "signalling NaN"},
    {0xff800001, "-nan", "negative signalling NaN"},
    {0x7fffffff, "nan", "NaN with every payload bit"},
    {0x00000001, "1.4013e-45", "smallest subnormal"},
    {0x80000001, "-1.4013e-45", "smallest negative subnormal"},
    {0x00400000, "5.87747e-39", "subnormal"},
    {0x007fffff, "1.17549e-38", "largest subnormal"},
    {0x00800000, "1.17549e-38", "smallest normal"},
    {0x80800000, "-1.17549e-38", "smallest negative normal"},
    {0x00ffffff, "2.35099e-38", "top of the lowest binade"},
    {0x01000000, "2.35099e-38", "bottom of the second binade"},
    {0x006ce3ee, "1e-38", "near 1e-38"},
    {0x7e967699, "1e+38", "near 1e38"},
    {0x7effffff, "1.70141e+38", "top of the second-highest binade"},
    {0x7f000000, "1.70141e+38", "bottom of the highest binade"},
    {0x7f7fffff, "3.40282e+38", "largest float"},
    {0xff7fffff, "-3.40282e+38", "lowest float"},
    {0x3f800000, "1", "one: no point"},
    {0x3f000000, "0.5", "one fraction digit"},
    {0x41480000, "12.5", "integer and fraction"},
    {0x40490fdb, "3.14159", "rounded to six digits"},
    {0x3eaaaaab, "0.333333", "fraction of six digits"},
    {0x3dcccccd, "0.1", "0.1 drops its trailing zeros"},
    {0x4640e69a, "12345.7", "five integer digits"},
    {0x47c34ffa, "100000", "rounds up to the next power of ten (fixed)"},
    {0x47c35000, "100000", "100000 still fixed"},
    {0x47f12000, "123456", "six integer digits"},
    {0x497423f0, "999999", "largest fixed integer"},
    {0x497423f6, "999999", "999999.375 rounds down"},
    {0x497423f8, "1e+06", "999999.5 rounds up to 1e+06"},
    {0x497423fa, "1e+06", "999999.625 rounds up"},
    {0x49742400, "1e+06", "one million: exponent form"},
    {0x4996b438, "1.23457e+06", "seven digits"},
    {0x4996b428, "1.23456e+06", "exact tie rounds to even (down)"},
    {0x4996b478, "1.23458e+06", "exact tie rounds to even (up)"},
    {0x49742450, "1e+06", "tie to even onto trailing zeros"},
    {0x497424f0, "1.00002e+06", "1000015 tie rounds up to even"},
    {0x4b18967b, "1e+07", "9999995 rounds up a power of ten (exponent)"},
    {0x4b3c6132, "1.23456e+07", "12345650: tie under a rounded multiplier, to even (down)"},
    {0x4b3c6196, "1.23458e+07", "12345750: tie under a rounded multiplier, to even (up)"},
    {0x3f820000, "1.01562", "1.015625: tie under an exact multiplier, to even (down)"},
    {0x3f860000, "1.04688", "1.046875: tie under an exact multiplier, to even (up)"},
    {0x3a800000, "0.000976562", "2^-10: tie after the point's zeros"},
    {0x1b0f8e43, "1.18746e-22", "closest of all to a half, below it (exact multiplier)"},
    {0x6ee5ca5b, "3.55584e+28", "closest of all to a half, above it (rounded multiplier)"},
    {0x501502f9, "1e+10", "single digit with exponent"},
    {0x477fe000, "65504", "integer"},
    {0x42c80000, "100", "integer with trailing zeros"},
    {0x38d1b717, "0.0001", "0.0001: smallest fixed"},
    {0x38d1b716, "0.0001", "just below 0.0001 rounds up to it"},
    {0x38d1b711, "0.0001", "just above 9.999995e-5 rounds up to fixed"},
    {0x38d1b710, "9.99999e-05", "just below 9.999995e-5 stays exponent"},
    {0x38d1b70a, "9.99999e-05", "9.99999e-5"},
    {0x390173f8, "0.000123456", "three zeros after the point"},
    {0x3b32252c, "0.00271828", "two zeros after the point"},
    {0x3727c5ac, "1e-05", "1e-5: exponent form"},
    {0x34210fb0, "1.5e-07", "small with exponent"},
    {0x2edbe6ff, "1e-10", "negative two-digit exponent"},
};

TEST(FormatFloatG, MatchesPrintfOnEveryBranch)
{
    for (const Case& c : kCases) {
        const float value = from_bits(c.bits);
        SCOPED_TRACE(c.szWhat);
        EXPECT_EQ(reference(value), c.szExpected);
        EXPECT_EQ(formatted(value), c.szExpected);
    }
}

TEST(FormatFloatG, NegativeValuesMatchPrintf)
{
    for (const Case& c : kCases) {
        const float value = from_bits(c.bits ^ 0x80000000u);
        SCOPED_TRACE(c.szWhat);
        EXPECT_EQ(formatted(value), reference(value));
    }
}

// A fixed sample of bit patterns over the whole range (NaNs, subnormals and
// all), so a fault in any region of exponents shows without the full sweep.
TEST(FormatFloatG, MatchesPrintfOnRandomBitPatterns)
{
    std::mt19937 generator(20260107u);
    const int kSamples = 3000000;
    int nMismatches = 0;
    for (int i = 0; i < kSamples; ++i) {
        const uint32_t bits = static_cast<uint32_t>(generator());
        const float value = from_bits(bits);
        const std::string want = reference(value);
        const std::string got = formatted(value);
        if (got != want && ++nMismatches <= 10)
            ADD_FAILURE() << "bits 0x" << std::hex << bits << ": got \"" << got << "\", want \""
                          << want << "\"";
    }
    EXPECT_EQ(nMismatches, 0);
}

// Every step across the fixed and exponent ranges and around a power of ten.
TEST(FormatFloatG, MatchesPrintfAroundEveryPowerOfTen)
{
    for (int e = -45; e <= 38; ++e) {
        const float center = std::strtof(("1e" + std::to_string(e)).c_str(), nullptr);
        float below = center;
        float above = center;
        for (int k = 0; k < 64; ++k) {
            below = std::nextafter(below, 0.0f);
            above = std::nextafter(above, std::numeric_limits<float>::infinity());
            ASSERT_EQ(formatted(below), reference(below)) << "below 1e" << e;
            ASSERT_EQ(formatted(above), reference(above)) << "above 1e" << e;
        }
    }
}

// ---- Columns of numbered lines ------------------------------------------------

// A column's room: 32 bytes a line, then sentinels that must stay.
const size_t kLineRoom = 32;

std::string reference_lines(const std::vector<float>& values, int first)
{
    std::string text;
    char sz[64];
    for (size_t i = 0; i < values.size(); ++i) {
        const long long index = static_cast<long long>(first) + static_cast<long long>(i);
        const int n = snprintf(sz, sizeof(sz), "%lld\t%g\n", index, static_cast<double>(values[i]));
        text.append(sz, static_cast<size_t>(n));
    }
    return text;
}

// The lines format_indexed_g writes, or "<overrun>" when it touched a byte beyond its room,
// or "<bad length>" when its length is not that of the text before the first untouched byte.
std::string column(const std::vector<float>& values, int first)
{
    const size_t nRoom = kLineRoom * values.size();
    std::vector<char> cb(nRoom + kGuard, static_cast<char>(kSentinel));
    const size_t n = format_indexed_g(values.data(), values.size(), first, cb.data());
    for (size_t i = nRoom; i < cb.size(); ++i) {
        if (static_cast<unsigned char>(cb[i]) != kSentinel)
            return "<overrun>";
    }
    if (n > nRoom || (n > 0 && cb[n - 1] != '\n'))
        return "<bad length>";
    return std::string(cb.data(), n);
}

// Every branch of the single-value table, both signs, in one column.
std::vector<float> case_values()
{
    std::vector<float> values;
    for (const Case& c : kCases) {
        values.push_back(from_bits(c.bits));
        values.push_back(from_bits(c.bits ^ 0x80000000u));
    }
    return values;
}

std::vector<float> random_values(size_t n, uint32_t seed)
{
    std::mt19937 generator(seed);
    std::vector<float> values(n);
    for (float& v : values)
        v = from_bits(static_cast<uint32_t>(generator()));
    return values;
}

TEST(FormatIndexedG, MatchesPrintfForEveryKindOfValueAndIndex)
{
    const std::vector<float> values = case_values();
    // Index labels are kept for indices of up to seven characters; the rows put the column
    // inside, across and outside that range, and at both ends of int.
    const struct {
        int first;
        const char* szWhat;
    } kFirsts[] = {
        {1, "numbered from 1"},
        {0, "numbered from 0"},
        {-1, "numbered from -1"},
        {-999999, "lowest first index with labels kept"},
        {-1000000, "first index of eight characters"},
        {9999999 - 4096, "labels kept up to seven digits"},
        {9999950, "column crossing into eight digits"},
        {INT_MIN, "the lowest ints"},
        {INT_MAX - static_cast<int>(values.size()) + 1, "ending at the largest int"},
    };
    for (const auto& f : kFirsts) {
        SCOPED_TRACE(f.szWhat);
        EXPECT_EQ(column(values, f.first), reference_lines(values, f.first));
    }
    // Alone, each line must keep to its 32 bytes, with the longest label as well.
    for (float value : values) {
        for (int first : {1, INT_MIN}) {
            SCOPED_TRACE(first);
            EXPECT_EQ(column({value}, first), reference_lines({value}, first));
        }
    }
}

// Lengths around the runs in which values are converted (64) and around the labels kept
// (4096), each column also cut short.
TEST(FormatIndexedG, MatchesPrintfForEveryLengthOfColumn)
{
    const std::vector<float> values = random_values(5000, 20261222u);
    for (size_t n : {0, 1, 2, 63, 64, 65, 127, 128, 129, 4095, 4096, 4097, 5000}) {
        const std::vector<float> part(values.begin(), values.begin() + static_cast<long>(n));
        SCOPED_TRACE(n);
        EXPECT_EQ(column(part, 1), reference_lines(part, 1));
        EXPECT_EQ(column(part, -1), reference_lines(part, -1));
    }
}

// Labels are kept between calls: a column after one with another first index, or after a
// shorter one, must not reuse the other's labels.
TEST(FormatIndexedG, ColumnsWithOtherFirstIndicesInTurn)
{
    const std::vector<float> values = random_values(300, 7u);
    const int kFirsts[] = {1, 0, 1, 1, -1, 5, 1};
    for (int round = 0; round < 2; ++round) {
        for (int first : kFirsts) {
            const size_t n = static_cast<size_t>(10 * (first + 2) + 100 * round);
            const std::vector<float> part(values.begin(), values.begin() + static_cast<long>(n));
            SCOPED_TRACE("first " + std::to_string(first) + ", " + std::to_string(n) + " lines");
            ASSERT_EQ(column(part, first), reference_lines(part, first));
        }
    }
}

// Threads converting columns with different first indices at once each get their own lines.
TEST(FormatIndexedG, ThreadsWithOtherFirstIndicesAtOnce)
{
    const std::vector<float> values = random_values(200, 11u);
    const std::string want[2] = {reference_lines(values, 1), reference_lines(values, 0)};
    int nBad[2] = {0, 0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&, t]() {
            for (int k = 0; k < 2000; ++k)
                nBad[t] += column(values, 1 - t) != want[t];
        });
    }
    for (std::thread& th : threads)
        th.join();
    EXPECT_EQ(nBad[0], 0);
    EXPECT_EQ(nBad[1], 0);
}

// A column a thread formats once told to, into memory taken before.
struct LateColumn {
    const std::vector<float>* values;
    std::vector<char>* out;
    size_t n;
    int fdGo;
};

void* format_when_told(void* arg)
{
    LateColumn& c = *static_cast<LateColumn*>(arg);
    char go;
    if (read(c.fdGo, &go, 1) != 1)
        return nullptr;
    c.n = format_indexed_g(c.values->data(), c.values->size(), 1, c.out->data());
    return nullptr;
}

// The lines a thread formats as its first column once the process has no memory left; 0
// when they are printf's.  Its keeping of labels must fail softly: a thread_local object
// with a destructor would make glibc end the process when the destructor cannot be
// registered.
int format_with_memory_used_up()
{
    support::end_after(support::kWaitSeconds, "a column formatted without memory");
    const std::vector<float> values = random_values(300, 5u);
    const std::string want = reference_lines(values, 1);
    std::vector<char> out(32 * values.size());
    int fds[2];
    if (pipe(fds) != 0)
        return 100;
    LateColumn c = {&values, &out, 0, fds[0]};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, size_t(256) << 10);
    pthread_t thread;
    if (pthread_create(&thread, &attr, format_when_told, &c) != 0)
        return 101;
    // No more address space, and every byte the heap still holds taken, in pieces each
    // holding the one before.
    if (!support::limit_address_space(0))
        return 103;
    void* held = nullptr;
    for (size_t size : {size_t(1) << 16, size_t(1) << 10, sizeof(void*)}) {
        for (void* p; (p = malloc(size)) != nullptr; held = p)
            *static_cast<void**>(p) = held;
    }
    if (write(fds[1], "g", 1) != 1)
        return 104;
    pthread_join(thread, nullptr);
    return c.n == want.size() && memcmp(out.data(), want.data(), c.n) == 0 ? 0 : 1;
}

TEST(FormatIndexedGDeathTest, AThreadThatFirstFormatsWithoutMemoryStillMatchesPrintf)
{
#ifdef P2T_UNDER_SANITIZER
    GTEST_SKIP() << "the sanitizers reserve terabytes of address space: no limit can be set";
#endif
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(_exit(format_with_memory_used_up()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
