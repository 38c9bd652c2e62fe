// The AVX2 path: four values rounded at a time, then a shuffle a line.
//
// Four floats are widened to doubles and rounded together as the vector paths round
// (formatter/path.h: two gathers from the tables of doubles, a multiply, the tie snap and
// one rounding), giving the Rounded of each; the lines are then laid out one by one as on
// the SSSE3 path.  Zeros take their row by a blend; a run holding an infinity or a NaN is
// rounded one value at a time.
#include "formatter/path.h"

#if MYSTDS_FORMAT_SIMD_PATHS
namespace format_paths {
namespace avx2 {

#define AVX2_FEATURES(F) F(CPU_AVX2, "avx2") F(CPU_FMA, "fma") F(CPU_SSSE3, "ssse3") F(CPU_SSE4_1, "sse4.1")
#define AVX2_CODE FORMAT_TARGET(AVX2_FEATURES)

namespace {

AVX2_CODE void round_four_avx2(const float* values, Rounded* out)
{
    const __m128i bits = _mm_loadu_si128(reinterpret_cast<const __m128i*>(values));
    const __m128i magnitude = _mm_and_si128(bits, _mm_set1_epi32(0x7fffffff));
    const __m128i zero = _mm_cmpeq_epi32(magnitude, _mm_setzero_si128());
    // Zeros go through as ones and take their row at the end.
    const __m128i nonzero = _mm_blendv_epi8(magnitude, _mm_set1_epi32(0x3f800000), zero);
    const __m256d v = _mm256_cvtps_pd(_mm_castsi128_ps(nonzero));
    const __m256i iBinade = _mm256_sub_epi64(_mm256_srli_epi64(_mm256_castpd_si256(v), 52),
                                             _mm256_set1_epi64x(1023 + kMinBinade));
    const __m256i iK0 = _mm256_srli_epi64(
        _mm256_add_epi64(_mm256_mul_epu32(iBinade, _mm256_set1_epi64x(kLog10Multiplier)),
                         _mm256_set1_epi64x(kLog10Offset)),
        18);
    const __m256d up = _mm256_i64gather_pd(kDoubles.up, iBinade, 8);
    const __m256i bUp = _mm256_castpd_si256(_mm256_cmp_pd(v, up, _CMP_GE_OQ));
    __m256i iX = _mm256_sub_epi64(iK0, bUp);  // bUp is 0 or -1
    const __m256d t = _mm256_i64gather_pd(kDoubles.scale, iX, 8);
    const __m256d s = _mm256_mul_pd(v, t);
    const __m256d half = _mm256_add_pd(_mm256_floor_pd(s), _mm256_set1_pd(0.5));
    const __m256d gap = _mm256_andnot_pd(_mm256_set1_pd(-0.0), _mm256_sub_pd(s, half));
    const __m256d tie = _mm256_cmp_pd(gap, _mm256_set1_pd(kTieBand), _CMP_LE_OQ);
    const __m256d snapped = _mm256_blendv_pd(s, half, tie);
    __m128i digits = _mm256_cvttpd_epi32(_mm256_round_pd(snapped, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
    // 64-bit lanes to 32: the low halves.
    __m128i row = _mm256_castsi256_si128(_mm256_permutevar8x32_epi32(iX, _mm256_setr_epi32(0, 2, 4, 6, 0, 0, 0, 0)));
    const __m128i carry = _mm_cmpgt_epi32(digits, _mm_set1_epi32(999999));
    digits = _mm_blendv_epi8(digits, _mm_set1_epi32(100000), carry);
    row = _mm_sub_epi32(row, carry);
    row = _mm_blendv_epi8(row, _mm_set1_epi32(kExponents + SPECIAL_ZERO), zero);
    // Rounded: digits, then row | nSign << 16.
    const __m128i second = _mm_or_si128(row, _mm_slli_epi32(_mm_srli_epi32(bits, 31), 16));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi32(digits, second));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2), _mm_unpackhi_epi32(digits, second));
}
static_assert(sizeof(Rounded) == 8 && offsetof(Rounded, row) == 4 && offsetof(Rounded, nSign) == 6,
              "round_four_avx2 stores Rounded as two words");

AVX2_CODE bool has_infinity_or_nan(const float* values)
{
    const __m128i bits = _mm_loadu_si128(reinterpret_cast<const __m128i*>(values));
    const __m128i exponent = _mm_and_si128(bits, _mm_set1_epi32(0x7f800000));
    return _mm_movemask_epi8(_mm_cmpeq_epi32(exponent, _mm_set1_epi32(0x7f800000))) != 0;
}

// The Rounded of a run's m values (m <= kRun).
AVX2_CODE inline void round_run(const float* run, size_t m, Rounded* rounded)
{
    size_t k = 0;
    for (; k + 4 <= m; k += 4) {
        if (__builtin_expect(has_infinity_or_nan(run + k), 0)) {
            for (size_t j = k; j < k + 4; ++j)
                rounded[j] = round_float(run[j], true);
        } else {
            round_four_avx2(run + k, rounded + k);
        }
    }
    for (; k < m; ++k)
        rounded[k] = round_float(run[k], true);
}

AVX2_CODE char* put_column(const float* values, size_t n, long long first, const IndexLabels* labels,
                           size_t nLabels, char* p)
{
    Rounded rounded[kRun];
    for (size_t i0 = 0; i0 < n; i0 += kRun) {
        const size_t m = n - i0 < kRun ? n - i0 : kRun;
        round_run(values + i0, m, rounded);
        for (size_t k = 0; k < m; ++k)
            p = put_line<put_rounded_shuffled>(rounded[k], i0 + k, first, labels, nLabels, p);
    }
    return p;
}

AVX2_CODE void put_cells(const float* values, size_t n, char* cells)
{
    Rounded rounded[kRun];
    for (size_t i0 = 0; i0 < n; i0 += kRun) {
        const size_t m = n - i0 < kRun ? n - i0 : kRun;
        round_run(values + i0, m, rounded);
        for (size_t k = 0; k < m; ++k) {
            char* cell = cells + kFormatCell * (i0 + k);
            cell[kFormatCell - 1] = static_cast<char>(put_rounded_shuffled(rounded[k], cell));
        }
    }
}

}  // namespace

extern const PathKernels kKernels = {put_column, put_cells, FORMAT_NEEDS(AVX2_FEATURES)};

}  // namespace avx2
}  // namespace format_paths
#endif
