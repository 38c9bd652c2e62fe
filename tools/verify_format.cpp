// Compares format_float_g with snprintf("%g") on every one of the 2^32 float
// bit patterns, split over all cores, and prints the number of mismatches.
//
//   verify_format [THREADS]
//
// Runs in the C locale (the program never calls setlocale) and the default
// rounding mode, which is where the two must agree byte for byte.  Exit
// status 0 when there is no mismatch, 1 otherwise.
#include <atomic>
#include <cfenv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "mystds/mystds.h"

namespace {

const int kShownMismatches = 20;

std::atomic<uint64_t> nMismatches{0};
std::mutex showLock;

void show_mismatch(uint32_t bits, const char* szGot, int nGot, const char* szWant)
{
    std::lock_guard<std::mutex> guard(showLock);
    static int nShown = 0;
    if (nShown++ >= kShownMismatches)
        return;
    printf("mismatch 0x%08x: got \"%.*s\", snprintf gives \"%s\"\n", static_cast<unsigned>(bits), nGot,
           szGot, szWant);
}

// Checks the patterns first, first + 1, ..., last (inclusive).
void check_range(uint32_t first, uint32_t last)
{
    uint64_t nBad = 0;
    char szGot[32];
    char szWant[32];
    for (uint64_t b = first; b <= last; ++b) {
        const uint32_t bits = static_cast<uint32_t>(b);
        float value;
        memcpy(&value, &bits, sizeof(value));
        const int nGot = format_float_g(value, szGot);
        const int nWant = snprintf(szWant, sizeof(szWant), "%g", static_cast<double>(value));
        if (nGot != nWant || memcmp(szGot, szWant, static_cast<size_t>(nWant)) != 0) {
            ++nBad;
            show_mismatch(bits, szGot, nGot, szWant);
        }
    }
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

    // Many more chunks than threads, so that slow ranges (the fallback-heavy
    // ones) do not leave cores idle at the end.
    const uint64_t kChunks = 4096;
    const uint64_t nPerChunk = (uint64_t(1) << 32) / kChunks;
    std::atomic<uint64_t> nextChunk{0};

    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> workers;
    for (unsigned t = 0; t < nThreads; ++t) {
        workers.emplace_back([&]() {
            for (uint64_t c = nextChunk++; c < kChunks; c = nextChunk++)
                check_range(static_cast<uint32_t>(c * nPerChunk),
                            static_cast<uint32_t>((c + 1) * nPerChunk - 1));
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
