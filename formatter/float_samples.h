// Float bit patterns that find a formatter's faults in seconds rather than hours: the edges
// and a scatter of every binade, and the neighbourhood of every power of ten.  Shared by
// verify_format --sample and the tests of the column paths; not installed.
#ifndef FORMATTER_FLOAT_SAMPLES_H
#define FORMATTER_FLOAT_SAMPLES_H

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

// For each sign and biased exponent (subnormals, zeros, infinities and NaNs among them) the
// first and last nEdge significands and nScattered ones drawn from seed; then the nNear
// patterns on either side of each power of ten that a float can hold or round to.
inline std::vector<uint32_t> float_sample_patterns(uint32_t nEdge, int nScattered, uint32_t nNear,
                                                   uint32_t seed)
{
    std::vector<uint32_t> patterns;
    std::mt19937 generator(seed);
    for (uint32_t top = 0; top < 512; ++top) {
        const uint32_t base = top << 23;
        for (uint32_t m = 0; m < nEdge; ++m) {
            patterns.push_back(base | m);
            patterns.push_back(base | (0x7fffff - m));
        }
        for (int k = 0; k < nScattered; ++k)
            patterns.push_back(base | (static_cast<uint32_t>(generator()) & 0x7fffff));
    }
    for (int e = -45; e <= 38; ++e) {
        const float power = std::strtof(("1e" + std::to_string(e)).c_str(), nullptr);
        uint32_t bits;
        memcpy(&bits, &power, sizeof(bits));
        for (uint32_t d = 0; d < nNear; ++d) {
            patterns.push_back(bits - d);
            patterns.push_back(bits + d);
        }
    }
    return patterns;
}

#endif  // FORMATTER_FLOAT_SAMPLES_H
