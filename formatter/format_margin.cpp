// Checks, on every positive finite nonzero float, the one fact behind the
// exactness of format_float_g that is not proved in formatter/scalar.h: when the
// scaled value's 42 fraction bits are exactly one half, the value is a tie.
// Checks the converse, which is proved there, as well, and reports how near
// any other value's scaled form comes to a half, where the multiplier is exact
// and where it is rounded.
//
//   format_margin [THREADS]         (default 8)
//
// Exit status 0 when the ties are exactly the values at one half, 1 otherwise.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

// The formatter's tables and steps are internal to it.
#include "formatter/scalar.h"

namespace {

struct Tally {
    uint64_t nTies = 0;
    uint64_t nTiesElsewhere = 0;
    uint64_t nNonTiesAtHalf = 0;
    // Distance of V from the nearest half, in units of 2^-(64 + kFractionBits),
    // over values that are not ties; [0] exact multiplier, [1] rounded.
    u128 nearest[2] = {~u128(0), ~u128(0)};
    uint32_t nearestBits[2] = {0, 0};
};

void tally_range(uint32_t first, uint32_t step, Tally& t)
{
    const u128 half = u128(kHalf) << 64;
    const u128 fractionMask = (u128(kFractionMask) << 64) | ~uint64_t(0);
    for (uint64_t m = first; m < 0x7f800000; m += step) {
        const uint32_t magnitude = static_cast<uint32_t>(m);
        const Scaled s = scale(magnitude);
        const int q = 5 - s.x;
        const u128 fraction = s.product & fractionMask;
        const bool bAtHalf = (fraction >> 64) == kHalf;
        if (is_tie(s.M, s.e2, q)) {
            ++t.nTies;
            t.nTiesElsewhere += !bAtHalf;
            continue;
        }
        t.nNonTiesAtHalf += bAtHalf;
        const u128 distance = fraction > half ? fraction - half : half - fraction;
        const int rounded = q < 0 || q > 27;
        if (distance < t.nearest[rounded]) {
            t.nearest[rounded] = distance;
            t.nearestBits[rounded] = magnitude;
        }
    }
}

double log2_of_distance(u128 distance)
{
    return std::log2(static_cast<double>(distance)) - (64 + kFractionBits);
}

}  // namespace

int main(int argc, char** argv)
{
    unsigned nThreads = argc > 1 ? static_cast<unsigned>(atoi(argv[1])) : 8;
    if (nThreads < 1)
        nThreads = 1;
    std::vector<Tally> tallies(nThreads);
    std::vector<std::thread> workers;
    for (unsigned i = 0; i < nThreads; ++i)
        workers.emplace_back(tally_range, 1 + i, nThreads, std::ref(tallies[i]));
    for (std::thread& w : workers)
        w.join();

    Tally all;
    for (const Tally& t : tallies) {
        all.nTies += t.nTies;
        all.nTiesElsewhere += t.nTiesElsewhere;
        all.nNonTiesAtHalf += t.nNonTiesAtHalf;
        for (int k = 0; k < 2; ++k) {
            if (t.nearest[k] < all.nearest[k]) {
                all.nearest[k] = t.nearest[k];
                all.nearestBits[k] = t.nearestBits[k];
            }
        }
    }
    printf("ties: %llu, of which not at one half: %llu; other values at one half: %llu\n",
           static_cast<unsigned long long>(all.nTies), static_cast<unsigned long long>(all.nTiesElsewhere),
           static_cast<unsigned long long>(all.nNonTiesAtHalf));
    printf("nearest approach to a half: 2^%.2f with an exact multiplier (0x%08x), "
           "2^%.2f with a rounded one (0x%08x)\n",
           log2_of_distance(all.nearest[0]), static_cast<unsigned>(all.nearestBits[0]),
           log2_of_distance(all.nearest[1]), static_cast<unsigned>(all.nearestBits[1]));
    return all.nTiesElsewhere == 0 && all.nNonTiesAtHalf == 0 ? 0 : 1;
}
