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

// The cells of format_g_cells (the point lines' amplitudes) on the same sample, in runs of
// 251 cut anywhere in a group; nothing is written past the n + 1 cells the room holds.
TEST_P(EachPath, CellsMatchPrintfOnASampleOfEveryExponent)
{
    const FormatPath path = GetParam();
    if (!format_path_available(path))
        GTEST_SKIP() << "this build or processor lacks the " << format_path_name(path) << " path";
    std::vector<uint32_t> patterns = sample_patterns();
    std::vector<uint32_t> shuffled = patterns;
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(11u));
    patterns.insert(patterns.end(), shuffled.begin(), shuffled.end());

    const size_t kRunLength = 251;
    const size_t kGuard = 64;
    int nBad = 0;
    for (size_t begin = 0; begin < patterns.size(); begin += kRunLength) {
        const size_t n = std::min(kRunLength, patterns.size() - begin);
        std::vector<char> cells(kFormatCell * (n + 1) + kGuard, '#');
        float values[kRunLength];
        memcpy(values, &patterns[begin], n * sizeof(float));
        ASSERT_TRUE(format_g_cells_by(path, values, n, cells.data()));
        for (size_t i = 0; i < n; ++i) {
            char sz[32];
            const int nWant = snprintf(sz, sizeof(sz), "%g", static_cast<double>(values[i]));
            const char* cell = &cells[kFormatCell * i];
            const int nGot = static_cast<unsigned char>(cell[kFormatCell - 1]);
            if ((nGot != nWant || memcmp(cell, sz, static_cast<size_t>(nWant)) != 0) && ++nBad <= 5)
                ADD_FAILURE() << "pattern 0x" << std::hex << patterns[begin + i] << ": want \"" << sz << "\", cell holds \""
                              << std::string(cell, std::min(nGot, 15)) << "\" of length " << std::dec << nGot;
        }
        EXPECT_EQ(std::string(cells.end() - kGuard, cells.end()), std::string(kGuard, '#'))
            << "written past " << n + 1 << " cells";
    }
    EXPECT_EQ(nBad, 0) << "cells that differ";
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
            EXPECT_FALSE(format_g_cells_by(path, values, 3, cb));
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

// This test program, which the tests below run again; "" when its path cannot be read whole.
std::string self_path()
{
    char szSelf[4096];
    const ssize_t nSelf = readlink("/proc/self/exe", szSelf, sizeof(szSelf));
    if (nSelf <= 0 || static_cast<size_t>(nSelf) >= sizeof(szSelf))
        return "";
    return std::string(szSelf, static_cast<size_t>(nSelf));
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
    const std::string self = self_path();
    ASSERT_FALSE(self.empty()) << "/proc/self/exe cannot be read";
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
            support::run({self, "--gtest_filter=FormatPaths.PrintsThePathTaken"}, "", {{"MYSTDS_FORMAT_PATH", c.szValue}});
        EXPECT_EQ(r.status, 0);
        EXPECT_NE(r.out.find(c.want), std::string::npos) << r.out;
    }
    for (FormatPath path : kAllPaths) {
        const std::string name = format_path_name(path);
        SCOPED_TRACE("MYSTDS_FORMAT_PATH=" + name);
        const support::RunResult r =
            support::run({self, "--gtest_filter=FormatPaths.PrintsThePathTaken"}, "", {{"MYSTDS_FORMAT_PATH", name}});
        EXPECT_EQ(r.status, 0);
        const std::string want = format_path_available(path) ? "path taken: " + name + "; request honoured: yes"
                                                             : "path taken: " + kBest + "; request honoured: no";
        EXPECT_NE(r.out.find(want), std::string::npos) << r.out;
    }
}

// ---- The processor's features ------------------------------------------------

bool build_holds_every_path()
{
    return format_path_available_on(FORMAT_PATH_AVX512, ~0u);
}

// Each feature a path's code is compiled for is needed: without any one of them the path is
// not available, is not chosen, and is refused when MYSTDS_FORMAT_PATH names it; the paths
// below stay.  On any processor, since the features are given, not asked.
TEST(ProcessorFeatures, EachFeatureAPathNeedsIsRequired)
{
    if (!build_holds_every_path())
        GTEST_SKIP() << "this build holds only the portable path";
    struct {
        const char* szLacking;
        unsigned lacking;
        FormatPath fastest;
    } cases[] = {
        {"nothing", 0, FORMAT_PATH_AVX512},
        {"VBMI2", CPU_AVX512VBMI2, FORMAT_PATH_AVX2},
        {"VBMI", CPU_AVX512VBMI, FORMAT_PATH_AVX2},
        {"AVX-512F", CPU_AVX512F, FORMAT_PATH_AVX2},
        {"AVX-512BW", CPU_AVX512BW, FORMAT_PATH_AVX2},
        {"AVX-512VL", CPU_AVX512VL, FORMAT_PATH_AVX2},
        {"AVX-512DQ", CPU_AVX512DQ, FORMAT_PATH_AVX2},
        {"AVX-512CD", CPU_AVX512CD, FORMAT_PATH_AVX2},
        {"POPCNT", CPU_POPCNT, FORMAT_PATH_AVX2},
        {"AVX2", CPU_AVX2, FORMAT_PATH_SSSE3},
        {"FMA", CPU_FMA, FORMAT_PATH_SSSE3},
        {"SSE4.1", CPU_SSE4_1, FORMAT_PATH_SSSE3},
        {"SSSE3", CPU_SSSE3, FORMAT_PATH_PORTABLE},
        {"everything", ~0u, FORMAT_PATH_PORTABLE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("lacking ") + c.szLacking);
        const unsigned features = ~c.lacking;
        const std::string kFastest = format_path_name(c.fastest);
        for (const char* szRequest : {static_cast<const char*>(nullptr), "", "AVX2", "avx-512"}) {
            const bool bUnset = szRequest == nullptr || *szRequest == '\0';
            bool bHonoured = !bUnset;
            EXPECT_STREQ(format_path_name(format_path_at_start(szRequest, features, &bHonoured)), kFastest.c_str());
            EXPECT_EQ(bHonoured, bUnset) << (szRequest ? szRequest : "unset");
        }
        for (FormatPath path : kAllPaths) {
            const std::string name = format_path_name(path);
            const bool bHas = path <= c.fastest;
            EXPECT_EQ(format_path_available_on(path, features), bHas) << name;
            bool bHonoured = !bHas;
            const FormatPath taken = format_path_at_start(name.c_str(), features, &bHonoured);
            EXPECT_EQ(bHonoured, bHas) << "MYSTDS_FORMAT_PATH=" << name;
            EXPECT_STREQ(format_path_name(taken), bHas ? name.c_str() : kFastest.c_str()) << "MYSTDS_FORMAT_PATH=" << name;
        }
    }
    EXPECT_FALSE(format_path_available_on(kFormatPaths, ~0u));
    EXPECT_FALSE(format_path_available_on(static_cast<FormatPath>(-1), ~0u));
}

// What the processor is asked for, against the kernel's own reading of it: a check that
// names the wrong feature lets a path run where its instructions are missing.
TEST(ProcessorFeatures, AgreeWithTheKernelsFlags)
{
    if (!build_holds_every_path())
        GTEST_SKIP() << "this build holds only the portable path and asks the processor nothing";
    const std::string cpuinfo = support::read_file("/proc/cpuinfo");
    const size_t iFlags = cpuinfo.find("\nflags");
    if (iFlags == std::string::npos)
        GTEST_SKIP() << "/proc/cpuinfo has no flags line";
    const size_t iColon = cpuinfo.find(':', iFlags);
    const std::string flags = " " + cpuinfo.substr(iColon + 1, cpuinfo.find('\n', iColon) - iColon - 1) + " ";
    const struct {
        unsigned bit;
        const char* szFlag;
    } features[] = {
        {CPU_SSSE3, "ssse3"},           {CPU_SSE4_1, "sse4_1"},         {CPU_POPCNT, "popcnt"},
        {CPU_AVX2, "avx2"},             {CPU_FMA, "fma"},               {CPU_AVX512F, "avx512f"},
        {CPU_AVX512BW, "avx512bw"},     {CPU_AVX512VL, "avx512vl"},     {CPU_AVX512DQ, "avx512dq"},
        {CPU_AVX512CD, "avx512cd"},     {CPU_AVX512VBMI, "avx512vbmi"}, {CPU_AVX512VBMI2, "avx512_vbmi2"},
    };
    const unsigned have = processor_features();
    for (const auto& f : features) {
        const bool bKernel = flags.find(std::string(" ") + f.szFlag + " ") != std::string::npos;
        EXPECT_EQ((have & f.bit) != 0, bKernel) << f.szFlag;
    }
}


// ---- Under processors that lack features ----------------------------------------

// The program's full path along PATH, or "" where it is not there.
std::string find_program(const std::string& name)
{
    const char* szPath = getenv("PATH");
    std::string entries = szPath != nullptr ? szPath : "/usr/bin:/bin";
    for (size_t start = 0; start <= entries.size();) {
        size_t end = entries.find(':', start);
        if (end == std::string::npos)
            end = entries.size();
        const std::string candidate = entries.substr(start, end - start) + "/" + name;
        if (end > start && access(candidate.c_str(), X_OK) == 0)
            return candidate;
        start = end + 1;
    }
    return "";
}

bool built_with_address_sanitizer()
{
#if defined(__SANITIZE_ADDRESS__)
    return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    return true;
#else
    return false;
#endif
#else
    return false;
#endif
}

const int kQemuSeconds = 120;

// How a test names a value of MYSTDS_FORMAT_PATH.
std::string request_text(const char* szRequest)
{
    return strcmp(szRequest, support::kUnset) == 0 ? "unset" : std::string("\"") + szRequest + "\"";
}

// Runs argv under qemu-x86_64 with the given processor model, within kQemuSeconds.
support::RunResult run_on_processor(const std::string& qemu, const std::string& timeout, const char* szCpu,
                                    std::vector<std::string> argv, const char* szRequest)
{
    argv.insert(argv.begin(), {timeout, std::to_string(kQemuSeconds), qemu, "-cpu", szCpu});
    const support::RunResult r = support::run(argv, "", {{"MYSTDS_FORMAT_PATH", szRequest}});
    const int kTimedOut = 124;  // timeout's own status
    EXPECT_NE(r.status, kTimedOut) << "qemu-x86_64 -cpu " << szCpu << " running " << argv[5]
                                   << " did not end within " << kQemuSeconds << " s";
    return r;
}

// Debian's qemu-x86_64 (package qemu-user) emulates processors without AVX (Nehalem), with
// AVX and FMA but not AVX2 (Opteron_G5) and without AVX-512 (Haswell): the real processor checks, not given features, must then keep
// the paths these lack from being chosen or taken on request, and the converter's table
// of the sample stays the same byte for byte.  It warns of the features it cannot emulate.
// Why the programs cannot run under qemu-x86_64 here, or "" when they can; *pQemu and
// *pTimeout are then the programs' paths.
std::string qemu_missing(std::string* pQemu, std::string* pTimeout)
{
#if !defined(__x86_64__)
    return "qemu-x86_64 runs x86-64 programs only";
#endif
    if (built_with_address_sanitizer())
        return "under qemu-x86_64 a program built with AddressSanitizer fills its shadow memory (tens of gigabytes)";
    *pQemu = find_program("qemu-x86_64");
    *pTimeout = find_program("timeout");
    if (pQemu->empty() || pTimeout->empty())
        return "qemu-x86_64 (Debian package qemu-user) or timeout is not on PATH";
    return "";
}

TEST(FormatPaths, UnderProcessorsThatLackFeatures)
{
    std::string qemu, timeout;
    const std::string why = qemu_missing(&qemu, &timeout);
    if (!why.empty())
        GTEST_SKIP() << why;
    const std::string self = self_path();
    ASSERT_FALSE(self.empty()) << "/proc/self/exe cannot be read";
    const struct {
        const char* szCpu;
        const char* szRequest;
        const char* szWant;
    } cases[] = {
        {"Nehalem", support::kUnset, "path taken: ssse3; request honoured: yes"},
        {"Nehalem", "avx2", "path taken: ssse3; request honoured: no"},
        {"Nehalem", "avx512", "path taken: ssse3; request honoured: no"},
        {"Opteron_G5", support::kUnset, "path taken: ssse3; request honoured: yes"},
        {"Opteron_G5", "avx2", "path taken: ssse3; request honoured: no"},
        {"Haswell", support::kUnset, "path taken: avx2; request honoured: yes"},
        {"Haswell", "avx512", "path taken: avx2; request honoured: no"},
        {"Haswell", "ssse3", "path taken: ssse3; request honoured: yes"},
    };
    // A build of the portable path alone takes it everywhere; its tables are still checked.
    for (const auto& c : cases) {
        if (!build_holds_every_path())
            break;
        SCOPED_TRACE(std::string("-cpu ") + c.szCpu + ", MYSTDS_FORMAT_PATH " + request_text(c.szRequest));
        const support::RunResult r = run_on_processor(
            qemu, timeout, c.szCpu, {self, "--gtest_filter=FormatPaths.PrintsThePathTaken"}, c.szRequest);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find(c.szWant), std::string::npos) << r.out;
    }
    const std::string sample = std::string(PROJECT_SOURCE_DIR) + "/examples/tmpsrfi.18";
    const std::string table = support::read_file(std::string(PROJECT_SOURCE_DIR) + "/examples/partial.dat");
    ASSERT_FALSE(table.empty());
    for (const char* szCpu : {"Nehalem", "Haswell"}) {
        for (const char* szRequest : {support::kUnset, "avx2", "avx512"}) {
            SCOPED_TRACE(std::string("-cpu ") + szCpu + ", MYSTDS_FORMAT_PATH " + request_text(szRequest));
            const support::RunResult r = run_on_processor(
                qemu, timeout, szCpu, {PARTIAL2TXT_BIN, "-partial=" + sample, "-out=-", "-s"}, szRequest);
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_TRUE(r.out == table) << "the sample's table differs from examples/partial.dat";
        }
    }
}

// A table of 4 blocks x 28,000 points x 40 layers (20 MB of input), whose point and layer
// lines go through every kind of group the vector paths convert, made under a processor
// without AVX: no code built for AVX or AVX-512 may run there, not even an inline helper
// that the linker took from a vector path's object for the portable path's.
TEST(FormatPaths, LargeTableUnderAProcessorWithoutAvx)
{
    std::string qemu, timeout;
    const std::string why = qemu_missing(&qemu, &timeout);
    if (!why.empty())
        GTEST_SKIP() << why;
    support::TempDir dir;
    const std::string input = dir / "large.18";
    support::generate_fixture(4, 4, 28000, 40, input);
    const std::vector<std::string> argv = {PARTIAL2TXT_BIN, "-partial=" + input, "-out=-", "-s"};
    const support::RunResult want = support::run(argv);
    ASSERT_EQ(want.status, 0) << want.err;
    ASSERT_GT(want.out.size(), size_t(20) << 20);
    const support::RunResult r = run_on_processor(qemu, timeout, "Nehalem", argv, support::kUnset);
    EXPECT_EQ(r.status, 0) << r.err;
    support::expect_same_text(want.out, r.out, "the table under -cpu Nehalem");
}

}  // namespace
