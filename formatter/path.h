// The column paths behind one interface: what each gives the choice among them
// (formatter/format.cpp), how each declares the instruction sets it needs, and the helpers
// they share.  Internal to the formatter; one file a path (formatter/path_*.cpp).
//
// A column of values (format_indexed_g) is converted in runs: first the digits
// and exponents of a run, whose multiplies do not depend on each other, then
// their texts, whose positions each depend on the text before.  Kept apart,
// the processor overlaps many values of either loop; interleaved, the long
// text step of one value leaves room for few others.
#ifndef FORMATTER_PATH_H
#define FORMATTER_PATH_H

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>

// Builds may set MYSTDS_FORMAT_SIMD_PATHS=0 to leave out every path but the portable one on
// x86-64; MYSTDS_SHUFFLE_TEXT is its older name.
#if !defined(MYSTDS_FORMAT_SIMD_PATHS) && defined(MYSTDS_SHUFFLE_TEXT)
#define MYSTDS_FORMAT_SIMD_PATHS MYSTDS_SHUFFLE_TEXT
#endif
#if defined(__x86_64__) && !defined(MYSTDS_FORMAT_SIMD_PATHS)
#define MYSTDS_FORMAT_SIMD_PATHS 1
#endif
#if !defined(__x86_64__)
#undef MYSTDS_FORMAT_SIMD_PATHS
#define MYSTDS_FORMAT_SIMD_PATHS 0
#endif
#if MYSTDS_FORMAT_SIMD_PATHS
// GCC 12 takes the intrinsics' own undefined registers for uninitialised variables (at -O2
// it is certain of it).
#if defined(__clang__)
#include <immintrin.h>
#else
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop
#endif
#endif

#include "formatter/format.h"
#include "formatter/scalar.h"

// ---- What a path needs --------------------------------------------------------

// A path names the processor features its code is compiled for once, as a list of
// F(bit, "target name") entries; FORMAT_TARGET(list) is the attribute that compiles a
// function for them and FORMAT_NEEDS(list) the features the processor must have to run it,
// so the two cannot disagree.  (The trailing "sse2", which every x86-64 processor has, only
// closes the list's commas.)
#define FORMAT_FEATURE_NAME(bit, name) name ","
#define FORMAT_FEATURE_BIT(bit, name) | (bit)
#define FORMAT_TARGET(LIST) __attribute__((target(LIST(FORMAT_FEATURE_NAME) "sse2")))
#define FORMAT_NEEDS(LIST) (0u LIST(FORMAT_FEATURE_BIT))

// ---- What a path gives ----------------------------------------------------------

namespace format_paths {

// The labels "%d\t" of the first lines of a column, composed once for a given first
// index and copied eight bytes at a time; kept for each thread that converts columns.
struct IndexLabels {
    static const int kMost = 4096;
    long long first;
    int nReady;
    char text[kMost][8];
    unsigned char length[kMost];
    uint32_t keep[kMost];  // (1 << length) - 1
};

// Writes lines 0 to n - 1 of a column numbered from first at p (room for 32 bytes a line);
// the labels of the first nLabels lines are kept in labels (null when nLabels is 0).
// Returns the end of the text.
using ColumnWriter = char* (*)(const float* values, size_t n, long long first, const IndexLabels* labels,
                               size_t nLabels, char* p);
// Writes the text of each value into its cell of kFormatCell bytes (format_g_cells).
using CellWriter = void (*)(const float* values, size_t n, char* cells);

// A path's two writers and the processor features they need.
struct PathKernels {
    ColumnWriter put_column;
    CellWriter put_cells;
    unsigned needs;
};

// Each path's own; those of the vector paths only in builds that hold them.
namespace portable {
extern const PathKernels kKernels;
}
namespace ssse3 {
extern const PathKernels kKernels;
}
namespace avx2 {
extern const PathKernels kKernels;
}
namespace avx512 {
extern const PathKernels kKernels;
}

}  // namespace format_paths

// ---- Helpers the paths share ------------------------------------------------------

// Internal linkage, as the scalar core's: each path compiles its own copy with its own
// target, and no copy built for AVX-512 can stand in for the portable path's.
namespace {

using format_paths::IndexLabels;

// Values converted in one run: their decimal forms stay in registers and the stack.
const size_t kRun = 64;

inline char* put_label(char* p, long long index)
{
    char* end = std::to_chars(p, p + 20, index).ptr;
    *end = '\t';
    return end + 1;
}

// Line i of a column: its label, the text of its value and the newline.
template <int (*put)(const Rounded&, char*)>
[[gnu::always_inline]] inline char* put_line(const Rounded& v, size_t i, long long first,
                                             const IndexLabels* labels, size_t nLabels, char* p)
{
    if (i < nLabels) {
        memcpy(p, labels->text[i], 8);
        p += labels->length[i];
    } else {
        p = put_label(p, first + static_cast<long long>(i));
    }
    p += put(v, p);
    *p++ = '\n';
    return p;
}

// Lines iBegin to iEnd - 1 of a column, in runs: first a run's values are rounded, then
// their texts laid out.
template <int (*put)(const Rounded&, char*)>
[[gnu::always_inline]] inline char* put_lines(const float* values, size_t iBegin, size_t iEnd,
                                              long long first, const IndexLabels* labels,
                                              size_t nLabels, char* p)
{
    Rounded rounded[kRun];
    for (size_t i0 = iBegin; i0 < iEnd; i0 += kRun) {
        const size_t m = iEnd - i0 < kRun ? iEnd - i0 : kRun;
        const float* run = values + i0;
        for (size_t k = 0; k < m; ++k)
            rounded[k] = round_float(run[k], true);
        for (size_t k = 0; k < m; ++k)
            p = put_line<put>(rounded[k], i0 + k, first, labels, nLabels, p);
    }
    return p;
}

// The cells of values iBegin to iEnd - 1 (cells holds the cell of value 0), in runs as the
// lines are.  put writes at most 17 bytes; the cells are written in order, so a text that
// runs into the next cell is overwritten there.
template <int (*put)(const Rounded&, char*)>
[[gnu::always_inline]] inline void put_cells_of(const float* values, size_t iBegin, size_t iEnd, char* cells)
{
    Rounded rounded[kRun];
    for (size_t i0 = iBegin; i0 < iEnd; i0 += kRun) {
        const size_t m = iEnd - i0 < kRun ? iEnd - i0 : kRun;
        const float* run = values + i0;
        for (size_t k = 0; k < m; ++k)
            rounded[k] = round_float(run[k], true);
        for (size_t k = 0; k < m; ++k) {
            char* cell = cells + kFormatCell * (i0 + k);
            cell[kFormatCell - 1] = static_cast<char>(put(rounded[k], cell));
        }
    }
}

// ---- Texts by one byte shuffle (x86-64 processors with SSSE3) ------------

#if MYSTDS_FORMAT_SIMD_PATHS
// The text of six digits D with decimal exponent X and n significant digits is
// gathered from a source of 16 bytes by one shuffle: bytes 0-5 the digits,
// 6 '.', 7 '0', 8-11 the exponent text "e+XX" of X.  For each X and n the
// shuffle says which source byte goes where; its byte 15 is the text's length
// (at most 12, so the shuffle's byte 15 is not part of the text).  The rows
// after the exponents' are those of zero, infinity and NaN, whose texts stand
// in their sources' bytes 8-10 and are taken whatever the digits.
const int kSourcePoint = 6;
const int kSourceZero = 7;
const int kSourceExponent = 8;

struct alignas(16) Bytes16 {
    uint8_t at[16];
};

const int kRows = kExponents + kSpecials;

struct ShuffleTable {
    Bytes16 sources[kRows];
    Bytes16 shuffles[kRows][8];  // by n, 1 to 6
};

constexpr Bytes16 shuffle_for(int x, int n)
{
    Bytes16 s{};
    int k = 0;
    if (x >= -4 && x < 0) {  // 0.000ddd
        s.at[k++] = kSourceZero;
        s.at[k++] = kSourcePoint;
        for (int i = 0; i < -x - 1; ++i)
            s.at[k++] = kSourceZero;
        for (int i = 0; i < n; ++i)
            s.at[k++] = static_cast<uint8_t>(i);
    } else if (x >= 0 && x < 6) {  // ddd.ddd: x + 1 integer digits
        const int nInteger = x + 1;
        for (int i = 0; i < nInteger || i < n; ++i) {
            if (i == nInteger)
                s.at[k++] = kSourcePoint;
            s.at[k++] = static_cast<uint8_t>(i);
        }
    } else {  // d.ddddde+XX, de+XX
        s.at[k++] = 0;
        if (n > 1)
            s.at[k++] = kSourcePoint;
        for (int i = 1; i < n; ++i)
            s.at[k++] = static_cast<uint8_t>(i);
        for (int i = 0; i < 4; ++i)
            s.at[k++] = static_cast<uint8_t>(kSourceExponent + i);
    }
    s.at[15] = static_cast<uint8_t>(k);
    return s;
}

constexpr ShuffleTable make_shuffles()
{
    ShuffleTable table{};
    for (int x = kMinExponent; x <= kMaxExponent; ++x) {
        const Layout l = layout_for(x);
        Bytes16& source = table.sources[x - kMinExponent];
        source.at[kSourcePoint] = '.';
        source.at[kSourceZero] = '0';
        for (int i = 0; i < 4; ++i)
            source.at[kSourceExponent + i] = static_cast<uint8_t>(l.exponent[i]);
        for (int n = 1; n <= 6; ++n)
            table.shuffles[x - kMinExponent][n] = shuffle_for(x, n);
    }
    for (int special = 0; special < kSpecials; ++special) {
        const int row = kExponents + special;
        for (int i = 0; i < 4; ++i)
            table.sources[row].at[kSourceExponent + i] = static_cast<uint8_t>(kSpecialText[special][i]);
        for (int n = 1; n <= 6; ++n) {
            Bytes16& shuffle = table.shuffles[row][n];
            for (int i = 0; i < kSpecialLength[special]; ++i)
                shuffle.at[i] = static_cast<uint8_t>(kSourceExponent + i);
            shuffle.at[15] = static_cast<uint8_t>(kSpecialLength[special]);
        }
    }
    return table;
}

constexpr ShuffleTable kShuffles = make_shuffles();

constexpr bool shuffles_fit()
{
    for (const auto& row : kShuffles.shuffles) {
        for (int n = 1; n <= 6; ++n) {
            if (row[n].at[15] > 12)
                return false;
        }
    }
    return true;
}
static_assert(shuffles_fit(), "every text leaves the shuffle's last byte free");

// put_rounded by one shuffle; writes 16 bytes after the sign.
inline __attribute__((target("ssse3"))) int put_rounded_shuffled(const Rounded& v, char* p)
{
    p[0] = '-';
    const DigitWord w = digit_word(v.digits);
    const __m128i digits = _mm_cvtsi64_si128(static_cast<long long>(w.word & 0xffffffffffffULL));
    const __m128i source =
        _mm_or_si128(digits, _mm_load_si128(reinterpret_cast<const __m128i*>(kShuffles.sources[v.row].at)));
    const Bytes16& shuffle = kShuffles.shuffles[v.row][w.nSignificant];
    const __m128i text =
        _mm_shuffle_epi8(source, _mm_load_si128(reinterpret_cast<const __m128i*>(shuffle.at)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p + v.nSign), text);
    return v.nSign + shuffle.at[15];
}
#endif

// ---- Vector paths: the shared arithmetic -----------------------------------

#if MYSTDS_FORMAT_SIMD_PATHS
// The vector paths round in double precision instead of 128-bit integers.  A float v is
// exact as a double; with T = 10^(5-X) rounded to the nearest double, p = v * T rounded
// lies within 0.73 * 2^-32 of S = v * 10^(5-X) (|S| < 2^19.93, T and the product each
// off by half a unit in the 53rd bit).  Every S that is no tie stays at least 2^-30.7 from
// a half (formatter/format_margin.cpp), so p is then at least 1.7 * 2^-32 from it, on the
// same side as S, and rounds as S does.  A tie S = n + 1/2 gives a p within 0.73 * 2^-32
// of n + 1/2: a p within kTieBand of a half is a tie, snapped onto the half and rounded
// to even.  Rounding to an integer and the floor take their rounding from the instruction,
// not from the current rounding mode; the product does too where the instructions allow
// it (AVX-512), and elsewhere holds under any rounding mode, its error then at most
// 0.98 * 2^-32.

constexpr double kTieBand = 1.0 / 4294967296.0;  // 2^-32

constexpr double pow2(int e)
{
    double r = 1.0;
    for (; e > 0; --e)
        r *= 2.0;
    for (; e < 0; ++e)
        r /= 2.0;
    return r;
}

// floor(log10 2^b) - kMinExponent of binade b = iBinade + kMinBinade, in unsigned
// arithmetic: b * 78913 / 2^18 is within 2^-12 of b * log10 2 and no binade's lies as close
// to an integer (checked below).
constexpr uint64_t kLog10Multiplier = 78913;
constexpr uint64_t kLog10Offset = 45 * (uint64_t(1) << 18) + kMinBinade * 78913;

constexpr bool log10_estimate_is_exact()
{
    for (int b = kMinBinade; b <= kMaxBinade; ++b) {
        const uint64_t i = static_cast<uint64_t>(b - kMinBinade);
        if (static_cast<int>((i * kLog10Multiplier + kLog10Offset) >> 18) + kMinExponent != floor_log10_pow2(b))
            return false;
    }
    return true;
}
static_assert(kMinExponent == -45 && log10_estimate_is_exact(), "floor(log10 2^b) by a multiply");

// Per binade, the smallest value from which X is k0 + 1 (above the binade when the binade
// holds no power of ten); per decimal exponent X, 10^(5-X) rounded to the nearest double.
struct DoubleTables {
    double up[kMaxBinade - kMinBinade + 1];
    double scale[kExponents];
};

constexpr DoubleTables make_double_tables()
{
    DoubleTables t{};
    for (int b = kMinBinade; b <= kMaxBinade; ++b)
        t.up[b - kMinBinade] = static_cast<double>(kBinades.at[b - kMinBinade].threshold) * pow2(b - 23);
    for (int x = kMinExponent; x <= kMaxExponent; ++x) {
        const Pow10 p = pow10_rounded_up(5 - x);
        t.scale[x - kMinExponent] = static_cast<double>(p.mantissa) * pow2(p.exponent);
    }
    return t;
}

constexpr DoubleTables kDoubles = make_double_tables();
#endif

}  // namespace

#endif  // FORMATTER_PATH_H
