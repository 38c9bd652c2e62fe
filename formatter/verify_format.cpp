// Compares format_float_g with snprintf("%g"), the lines of format_indexed_g by each of its
// paths with snprintf("%d\t%g\n") and the cells of format_g_cells (the point lines' path)
// by each with snprintf("%g"), on float bit patterns in columns (numbered from 1,
// 0, -1 or a first index whose labels are too long to be kept, chunk by chunk), split over
// threads, and prints the number of mismatches of each.
//
//   verify_format [--sample] [--path NAME] [THREADS]
//
// By default every one of the 2^32 bit patterns, in columns of 256.  --sample takes about
// five million of them in seconds, for the tests: the first, last and 4096 scattered
// significands of every exponent and sign, and the 4096 patterns on either side of every
// power of ten, in columns of 251 (so that groups of lines are cut short too).  --path
// checks that path alone (portable, ssse3, avx2, avx512), else every path this processor
// has.  Runs in the C locale (the program never calls setlocale) and the default rounding
// mode, which is where the two must agree byte for byte.  Exit status 0 when there is no
// mismatch, 1 otherwise, 2 when the path named is unknown or not available here.
#include <atomic>
#include <cfenv>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "formatter/float_samples.h"
#include "formatter/format.h"

namespace {

const int kShownMismatches = 20;
const int kSingle = kFormatPaths;  // the slot of format_float_g among the counts

std::atomic<uint64_t> nMismatches[kFormatPaths + 1];
std::atomic<uint64_t> nCellMismatches[kFormatPaths];
std::mutex showLock;

void show_mismatch(const char* szWhat, uint32_t bits, const char* szGot, int nGot, const char* szWant)
{
    std::lock_guard<std::mutex> guard(showLock);
    static int nShown = 0;
    if (nShown++ >= kShownMismatches)
        return;
    printf("%s mismatch 0x%08x: got \"%.*s\", snprintf gives \"%s\"\n", szWhat,
           static_cast<unsigned>(bits), nGot, szGot, szWant);
}

const size_t kMostColumn = 256;
const int kFirsts[] = {1, 0, -1, INT_MAX - static_cast<int>(kMostColumn) + 1};

// Checks one column of patterns, numbered from firstIndex, with format_float_g and with the
// paths given; counts the mismatches of each.
void check_column(const uint32_t* patterns, size_t n, int firstIndex, const std::vector<FormatPath>& paths)
{
    float values[kMostColumn];
    memcpy(values, patterns, n * sizeof(float));
    char szWant[kMostColumn][48];
    int nWant[kMostColumn];
    for (size_t i = 0; i < n; ++i)
        nWant[i] = snprintf(szWant[i], sizeof(szWant[i]), "%d\t%g\n", firstIndex + static_cast<int>(i),
                            static_cast<double>(values[i]));

    uint64_t nBad = 0;
    char szGot[32];
    for (size_t i = 0; i < n; ++i) {
        const char* szWantG = strchr(szWant[i], '\t') + 1;
        const int nWantG = nWant[i] - static_cast<int>(szWantG - szWant[i]) - 1;
        const int nGot = format_float_g(values[i], szGot);
        if (nGot != nWantG || memcmp(szGot, szWantG, static_cast<size_t>(nWantG)) != 0) {
            ++nBad;
            show_mismatch("format_float_g", patterns[i], szGot, nGot, std::string(szWantG, static_cast<size_t>(nWantG)).c_str());
        }
    }
    nMismatches[kSingle] += nBad;

    static thread_local char cbLines[32 * kMostColumn];
    for (FormatPath path : paths) {
        const size_t nLines = format_indexed_g_by(path, values, n, firstIndex, cbLines);
        nBad = 0;
        size_t at = 0;
        for (size_t i = 0; i < n; ++i) {
            const size_t nLeft = nLines - (at < nLines ? at : nLines);
            const size_t nLine = nLeft < static_cast<size_t>(nWant[i]) ? nLeft : static_cast<size_t>(nWant[i]);
            if (nLine != static_cast<size_t>(nWant[i]) || memcmp(cbLines + at, szWant[i], nLine) != 0) {
                ++nBad;
                char szWhat[64];
                snprintf(szWhat, sizeof(szWhat), "format_indexed_g (%s)", format_path_name(path));
                show_mismatch(szWhat, patterns[i], cbLines + at, static_cast<int>(nLine), szWant[i]);
            }
            at += static_cast<size_t>(nWant[i]);
        }
        nMismatches[path] += nBad + (at != nLines);
    }

    static thread_local char cbCells[kFormatCell * (kMostColumn + 1)];
    for (FormatPath path : paths) {
        nBad = 0;
        format_g_cells_by(path, values, n, cbCells);
        for (size_t i = 0; i < n; ++i) {
            const char* szWantG = strchr(szWant[i], '\t') + 1;
            const int nWantG = nWant[i] - static_cast<int>(szWantG - szWant[i]) - 1;
            const char* cell = cbCells + kFormatCell * i;
            const int nGot = static_cast<unsigned char>(cell[kFormatCell - 1]);
            if (nGot != nWantG || memcmp(cell, szWantG, static_cast<size_t>(nWantG)) != 0) {
                ++nBad;
                char szWhat[64];
                snprintf(szWhat, sizeof(szWhat), "format_g_cells (%s)", format_path_name(path));
                show_mismatch(szWhat, patterns[i], cell, nGot < 16 ? nGot : 16,
                              std::string(szWantG, static_cast<size_t>(nWantG)).c_str());
            }
        }
        nCellMismatches[path] += nBad;
    }
}

// The sample: 2048, 4096 and 4096 patterns a binade's edge, scatter and power of ten.
std::vector<uint32_t> sample_patterns()
{
    return float_sample_patterns(2048, 4096, 4096, 20260107u);
}

struct Options {
    bool bSample = false;
    std::vector<FormatPath> paths;
    unsigned nThreads = 0;
};

// Reads the command line; false (with a message) when it names no available path.
bool read_options(int argc, char** argv, Options* pOptions)
{
    bool bNamed = false;
    for (int a = 1; a < argc; ++a) {
        if (strcmp(argv[a], "--sample") == 0) {
            pOptions->bSample = true;
        } else if (strcmp(argv[a], "--path") == 0 && a + 1 < argc) {
            const char* szName = argv[++a];
            bNamed = true;
            int found = -1;
            for (int path = 0; path < kFormatPaths; ++path) {
                if (strcmp(szName, format_path_name(static_cast<FormatPath>(path))) == 0)
                    found = path;
            }
            if (found < 0 || !format_path_available(static_cast<FormatPath>(found))) {
                fprintf(stderr, "verify_format: %s path \"%s\"\n", found < 0 ? "no" : "this processor lacks the",
                        szName);
                return false;
            }
            pOptions->paths.push_back(static_cast<FormatPath>(found));
        } else {
            pOptions->nThreads = static_cast<unsigned>(atoi(argv[a]));
        }
    }
    if (!bNamed) {
        for (int path = 0; path < kFormatPaths; ++path) {
            if (format_path_available(static_cast<FormatPath>(path)))
                pOptions->paths.push_back(static_cast<FormatPath>(path));
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    Options options;
    if (!read_options(argc, argv, &options))
        return 2;
    unsigned nThreads = options.nThreads > 0 ? options.nThreads : std::thread::hardware_concurrency();
    if (nThreads < 1)
        nThreads = 1;
    if (fegetround() != FE_TONEAREST) {
        fprintf(stderr, "verify_format: the rounding mode is not round-to-nearest\n");
        return 2;
    }

    // Many more chunks than threads, so that slow ranges (snprintf is slower on some) do
    // not leave cores idle at the end.
    const std::vector<uint32_t> sample = options.bSample ? sample_patterns() : std::vector<uint32_t>();
    const uint64_t nPatterns = options.bSample ? sample.size() : uint64_t(1) << 32;
    const size_t nColumn = options.bSample ? 251 : kMostColumn;
    const uint64_t nColumns = (nPatterns + nColumn - 1) / nColumn;
    const uint64_t kChunks = options.bSample ? 256 : 4096;
    std::atomic<uint64_t> nextChunk{0};

    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> workers;
    for (unsigned t = 0; t < nThreads; ++t) {
        workers.emplace_back([&]() {
            uint32_t patterns[kMostColumn];
            for (uint64_t c = nextChunk++; c < kChunks; c = nextChunk++) {
                for (uint64_t col = nColumns * c / kChunks; col < nColumns * (c + 1) / kChunks; ++col) {
                    const uint64_t begin = col * nColumn;
                    const size_t n = static_cast<size_t>(nPatterns - begin < nColumn ? nPatterns - begin : nColumn);
                    for (size_t i = 0; i < n; ++i)
                        patterns[i] = options.bSample ? sample[begin + i] : static_cast<uint32_t>(begin + i);
                    check_column(patterns, n, kFirsts[c % 4], options.paths);
                }
            }
        });
    }
    for (std::thread& w : workers)
        w.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    uint64_t nAll = nMismatches[kSingle].load();
    printf("checked %llu float bit patterns%s on %u threads in %.1f s\n",
           static_cast<unsigned long long>(nPatterns), options.bSample ? " (sample)" : "", nThreads, seconds);
    printf("format_float_g: %llu mismatches\n", static_cast<unsigned long long>(nAll));
    for (FormatPath path : options.paths) {
        printf("format_indexed_g, path %s: %llu mismatches\n", format_path_name(path),
               static_cast<unsigned long long>(nMismatches[path].load()));
        nAll += nMismatches[path].load();
    }
    for (FormatPath path : options.paths) {
        printf("format_g_cells, path %s: %llu mismatches\n", format_path_name(path),
               static_cast<unsigned long long>(nCellMismatches[path].load()));
        nAll += nCellMismatches[path].load();
    }
    return nAll == 0 ? 0 : 1;
}
