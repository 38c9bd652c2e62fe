// Compares format_float_g with snprintf("%g") on every one of the 2^32 float
// bit patterns, and format_indexed_g's lines with snprintf("%d\t%g\n") on
// the same patterns in columns of 256 (numbered from 1, 0, -1 or a first index
// whose labels are too long to be kept, chunk by chunk), split over all cores,
// and prints the number of mismatches.
//
//   verify_format [THREADS]
//
// Runs in the C locale (the program never calls setlocale) and the default
// rounding mode, which is where the two must agree byte for byte.  Exit
// status 0 when there is no mismatch, 1 otherwise.
#include <atomic>
#include <climits>
#include <cfenv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "formatter/format.h"

namespace {

const int kShownMismatches = 20;

std::atomic<uint64_t> nMismatches{0};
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

const uint32_t kColumn = 256;
const int kFirsts[] = {1, 0, -1, INT_MAX - static_cast<int>(kColumn) + 1};

// Checks the patterns of one column, first + i for i < kColumn, both ways; returns the
// mismatches.
uint64_t check_column(uint32_t firstBits, int firstIndex)
{
    float values[kColumn];
    for (uint32_t i = 0; i < kColumn; ++i) {
        const uint32_t bits = firstBits + i;
        memcpy(&values[i], &bits, sizeof(bits));
    }
    static thread_local char cbLines[32 * kColumn];
    const size_t nLines = format_indexed_g(values, kColumn, firstIndex, cbLines);
    uint64_t nBad = 0;
    size_t at = 0;
    char szGot[32];
    char szWant[64];
    for (uint32_t i = 0; i < kColumn; ++i) {
        const double value = static_cast<double>(values[i]);
        const int nWant = snprintf(szWant, sizeof(szWant), "%d\t%g\n", firstIndex + static_cast<int>(i), value);
        const char* szWantG = strchr(szWant, '\t') + 1;
        const int nWantG = nWant - static_cast<int>(szWantG - szWant) - 1;
        const int nGot = format_float_g(values[i], szGot);
        if (nGot != nWantG || memcmp(szGot, szWantG, static_cast<size_t>(nWantG)) != 0) {
            ++nBad;
            show_mismatch("format_float_g", firstBits + i, szGot, nGot, szWantG);
        }
        const size_t nLeft = nLines - (at < nLines ? at : nLines);
        const int nLine = static_cast<int>(nLeft < static_cast<size_t>(nWant) ? nLeft : static_cast<size_t>(nWant));
        if (nLine != nWant || memcmp(cbLines + at, szWant, static_cast<size_t>(nWant)) != 0) {
            ++nBad;
            show_mismatch("format_indexed_g", firstBits + i, cbLines + at, nLine, szWant);
        }
        at += static_cast<size_t>(nWant);
    }
    return nBad + (at != nLines);
}

// Checks the patterns first, first + 1, ..., last (inclusive), a multiple of kColumn.
void check_range(uint32_t first, uint32_t last, int firstIndex)
{
    uint64_t nBad = 0;
    for (uint64_t b = first; b <= last; b += kColumn)
        nBad += check_column(static_cast<uint32_t>(b), firstIndex);
    nMismatches += nBad;
}

}  // namespace

int main(int argc, char** argv)
{
    unsigned nThreads = std::thread::hardware_concurrency();
    if (argc > 1)
        nThreads = static_cast<unsigned>(atoi(argv[1]));
    if (nThreads < 1)
        nThreads = 1;
    if (fegetround() != FE_TONEAREST) {
        fprintf(stderr, "verify_format: the rounding mode is not round-to-nearest\n");
        return 2;
    }

    // Many more chunks than threads, so that slow ranges (snprintf is slower on
    // some) do not leave cores idle at the end.
    const uint64_t kChunks = 4096;
    const uint64_t nPerChunk = (uint64_t(1) << 32) / kChunks;
    std::atomic<uint64_t> nextChunk{0};

    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> workers;
    for (unsigned t = 0; t < nThreads; ++t) {
        workers.emplace_back([&]() {
            for (uint64_t c = nextChunk++; c < kChunks; c = nextChunk++)
                check_range(static_cast<uint32_t>(c * nPerChunk),
                            static_cast<uint32_t>((c + 1) * nPerChunk - 1), kFirsts[c % 4]);
        });
    }
    for (std::thread& w : workers)
        w.join();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    printf("checked 4294967296 float bit patterns on %u threads in %.1f s: %llu mismatches\n",
           nThreads, seconds, static_cast<unsigned long long>(nMismatches.load()));
    return nMismatches.load() == 0 ? 0 : 1;
}
