// Every path of format_indexed_g that this processor has, against snprintf on a sample of
// bit patterns, and the choice of a path: by set_format_path and by MYSTDS_FORMAT_PATH.
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "formatter/float_samples.h"
#include "support.h"

namespace {

const FormatPath kAllPaths[] = {FORMAT_PATH_PORTABLE, FORMAT_PATH_SSSE3, FORMAT_PATH_AVX2, FORMAT_PATH_AVX512};

std::string reference_lines(const uint32_t* patterns, size_t n, int first)
{
    std::string text;
    char sz[64];
    for (size_t i = 0; i < n; ++i) {
        float value;
        memcpy(&value, &patterns[i], sizeof(value));
        const int nText = snprintf(sz, sizeof(sz), "%lld\t%g\n", static_cast<long long>(first) + static_cast<long long>(i),
                                   static_cast<double>(value));
        text.append(sz, static_cast<size_t>(nText));
    }
    return text;
}

// The sample: 256, 1024 and 1024 patterns a binade's edge, scatter and power of ten.
std::vector<uint32_t> sample_patterns()
{
    return float_sample_patterns(256, 1024, 1024, 20260111u);
}

class EachPath : public ::testing::TestWithParam<FormatPath> {};

// In order (runs of one exponent, infinities and NaNs in groups of their own) and shuffled
// (every kind of value beside every other), in columns of 251 lines so that the groups of
// lines that the vector paths convert together are also cut short; numbered from 1, 0, -1 and
// from an index whose labels are too long to be kept.
TEST_P(EachPath, MatchesPrintfOnASampleOfEveryExponent)
{
    const FormatPath path = GetParam();
    if (!format_path_available(path))
        GTEST_SKIP() << "this build or processor lacks the " << format_path_name(path) << " path";
    std::vector<uint32_t> patterns = sample_patterns();
    std::vector<uint32_t> shuffled = patterns;
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(7u));
    patterns.insert(patterns.end(), shuffled.begin(), shuffled.end());

    const size_t kColumn = 251;
    const int kFirsts[] = {1, 0, -1, INT_MAX - static_cast<int>(kColumn) + 1};
    std::vector<char> cb(32 * kColumn);
    int nBad = 0;
    for (size_t begin = 0, c = 0; begin < patterns.size(); begin += kColumn, ++c) {
        const size_t n = std::min(kColumn, patterns.size() - begin);
        const int first = kFirsts[c % 4];
        float values[kColumn];
        memcpy(values, &patterns[begin], n * sizeof(float));
        const size_t nGot = format_indexed_g_by(path, values, n, first, cb.data());
        const std::string want = reference_lines(&patterns[begin], n, first);
        if (std::string(cb.data(), nGot) != want && ++nBad <= 3)
            support::expect_same_text(want, std::string(cb.data(), nGot), "column at pattern " + std::to_string(begin));
    }
    EXPECT_EQ(nBad, 0) << "columns that differ";
}

INSTANTIATE_TEST_SUITE_P(FormatPaths, EachPath, ::testing::ValuesIn(kAllPaths),
                         [](const ::testing::TestParamInfo<FormatPath>& info) {
                             return std::string(format_path_name(info.param));
                         });

// Paths that are not available are refused and leave the path taken as it was; those that
// are available are taken, by format_indexed_g as by format_indexed_g_by.
TEST(FormatPaths, SetTakesAvailablePathsAndRefusesOthers)
{
    const FormatPath before = format_path();
    const float values[3] = {1.5f, -0.000123f, 3e30f};
    const std::string want = "7\t1.5\n8\t-0.000123\n9\t3e+30\n";
    EXPECT_TRUE(format_path_available(FORMAT_PATH_PORTABLE));
    for (FormatPath path : kAllPaths) {
        SCOPED_TRACE(format_path_name(path));
        char cb[3 * 32];
        memset(cb, 'x', sizeof(cb));
        if (!format_path_available(path)) {
            const FormatPath current = format_path();
            EXPECT_FALSE(set_format_path(path));
            EXPECT_EQ(format_path(), current);
            EXPECT_EQ(format_indexed_g_by(path, values, 3, 7, cb), 0u);
            EXPECT_EQ(std::string(cb, sizeof(cb)), std::string(sizeof(cb), 'x'));
            continue;
        }
        ASSERT_TRUE(set_format_path(path));
        EXPECT_EQ(format_path(), path);
        EXPECT_EQ(std::string(cb, format_indexed_g(values, 3, 7, cb)), want);
        EXPECT_EQ(std::string(cb, format_indexed_g_by(path, values, 3, 7, cb)), want);
    }
    EXPECT_FALSE(set_format_path(kFormatPaths));
    EXPECT_FALSE(set_format_path(static_cast<FormatPath>(-1)));
    EXPECT_STREQ(format_path_name(kFormatPaths), "unknown");
    set_format_path(before);
}

// The path taken at start, for the test below, which runs this program again on it alone.
TEST(FormatPaths, PrintsThePathTaken)
{
    printf("path taken: %s; request honoured: %s\n", format_path_name(format_path()),
           format_path_request_honoured() ? "yes" : "no");
}

// MYSTDS_FORMAT_PATH names the path a process takes; a name that is unknown or of a path
// not available here is refused, and the process takes the fastest path it has instead.
TEST(FormatPaths, EnvironmentChoosesThePathAtStart)
{
    char szSelf[4096];
    const ssize_t nSelf = readlink("/proc/self/exe", szSelf, sizeof(szSelf) - 1);
    ASSERT_GT(nSelf, 0);
    szSelf[nSelf] = '\0';
    FormatPath best = FORMAT_PATH_PORTABLE;
    for (FormatPath path : kAllPaths) {
        if (format_path_available(path))
            best = path;
    }
    const std::string kBest = format_path_name(best);
    struct {
        const char* szValue;
        std::string want;
    } cases[] = {
        {support::kUnset, "path taken: " + kBest + "; request honoured: yes"},
        {"", "path taken: " + kBest + "; request honoured: yes"},
        {"avx-512", "path taken: " + kBest + "; request honoured: no"},
        {"AVX2", "path taken: " + kBest + "; request honoured: no"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("MYSTDS_FORMAT_PATH=") + c.szValue);
        const support::RunResult r =
            support::run({szSelf, "--gtest_filter=FormatPaths.PrintsThePathTaken"}, "", {{"MYSTDS_FORMAT_PATH", c.szValue}});
        EXPECT_EQ(r.status, 0);
        EXPECT_NE(r.out.find(c.want), std::string::npos) << r.out;
    }
    for (FormatPath path : kAllPaths) {
        const std::string name = format_path_name(path);
        SCOPED_TRACE("MYSTDS_FORMAT_PATH=" + name);
        const support::RunResult r =
            support::run({szSelf, "--gtest_filter=FormatPaths.PrintsThePathTaken"}, "", {{"MYSTDS_FORMAT_PATH", name}});
        EXPECT_EQ(r.status, 0);
        const std::string want = format_path_available(path) ? "path taken: " + name + "; request honoured: yes"
                                                             : "path taken: " + kBest + "; request honoured: no";
        EXPECT_NE(r.out.find(want), std::string::npos) << r.out;
    }
}

}  // namespace
