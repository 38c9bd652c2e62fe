// printf("%g") of a float, exact for every bit pattern and without a slow
// path.
//
// A finite nonzero float is M * 2^e2 with an integer significand M, 2^23 <= M
// < 2^24 once a subnormal is normalised.  Its "%g" text is D * 10^(X-5) for the
// decimal exponent X = floor(log10 |v|) and D = S rounded half to even, where
// S = M * 2^e2 * 10^q, q = 5 - X, lies in [10^5, 10^6); a D that rounds up to
// 10^6 becomes 10^5 with X + 1.
//
// 1. X.  A binade [2^b, 2^(b+1)) holds at most one power of ten, so X is
//    floor(log10 2^b), or one more from the first M at which the value reaches
//    the next power of ten: one table read and one comparison.
// 2. S.  One 64x64->128-bit multiply of M, shifted left by r, with T, 10^q
//    normalised to [2^63, 2^64) and rounded up.  The high word holds
//    V = S * (1 + eps) as a fixed-point number with kFractionBits = 42 bits
//    below the point, 0 <= eps < 2^-63, so 0 <= V - S < 10^6 * 2^-63 < 2^-43.
//    T is exact for 0 <= q <= 27 (10^q = 5^q * 2^q and 5^27 < 2^64): there V = S.
// 3. D = floor(V + 1/2), one add.  Let n = floor(V).  When V's fraction is
//    below one half, n - 2^-43 < S <= V < n + 1/2: S rounds to n, as D says.
//    When it is at least 1/2 + 2^-42, n + 1/2 < S <= V < n + 1: S rounds to
//    n + 1, as D says.  A tie S = n + 1/2 gives V in [n + 1/2, n + 1/2 + 2^-43),
//    so ties all land where the 42 fraction bits are exactly one half; there an
//    exact test (is_tie) says whether S is one, and a tie rounds to even.  No
//    other value lands there: formatter/format_margin.cpp checks this on every
//    float (every other V stays at least 2^-30.7 from a half), and
//    formatter/verify_format.cpp compares the whole text with snprintf on all 2^32
//    bit patterns.
// 4. Text.  The six digits come from a table of digit triples, which also
//    gives the number of significant digits; a layout table indexed by X says
//    where the "0.000" prefix, the point and the exponent go, so no branch
//    depends on the magnitude or on the digits.
//
// Zeros, infinities and NaNs take one short branch.  Everything is written with
// fixed-size stores inside the caller's 16 bytes.
//
// A column of values (format_indexed_g) is converted in runs: first the digits
// and exponents of a run, whose multiplies do not depend on each other, then
// their texts, whose positions each depend on the text before.  Kept apart,
// the processor overlaps many values of either loop; interleaved, the long
// text step of one value leaves room for few others.
#include <atomic>
#include <charconv>
#include <cstddef>
#include <cstdlib>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

// Builds may set MYSTDS_SHUFFLE_TEXT=0 to leave out every path but the portable one on x86-64.
#if defined(__x86_64__) && !defined(MYSTDS_SHUFFLE_TEXT)
#define MYSTDS_SHUFFLE_TEXT 1
#endif
#if MYSTDS_SHUFFLE_TEXT
// GCC 12 takes the intrinsics' own undefined registers for uninitialised variables.
#if defined(__clang__)
#include <immintrin.h>
#else
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop
#endif
#endif

#include "formatter/format.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "digits are assembled in little-endian words");

namespace {

using u128 = unsigned __int128;

// ---- Compile-time exact arithmetic for the tables -------------------------

constexpr u128 pow5(int n)
{
    u128 p = 1;
    for (int i = 0; i < n; ++i)
        p *= 5;
    return p;
}

constexpr int bit_length(u128 x)
{
    const uint64_t high = static_cast<uint64_t>(x >> 64);
    const uint64_t low = static_cast<uint64_t>(x);
    if (high != 0)
        return 128 - __builtin_clzll(high);
    return low != 0 ? 64 - __builtin_clzll(low) : 0;
}

// ceil(2^a / d) for d >= 1, by long division; the quotient must fit 64 bits.
constexpr uint64_t ceil_pow2_over(int a, u128 d)
{
    uint64_t quotient = d == 1 ? 1 : 0;
    u128 remainder = d == 1 ? 0 : 1;
    for (int i = 0; i < a; ++i) {
        remainder <<= 1;
        quotient <<= 1;
        if (remainder >= d) {
            remainder -= d;
            quotient |= 1;
        }
    }
    return quotient + (remainder != 0);
}

// Whether 10^k <= 2^b, exactly (10^k = 5^k * 2^k).
constexpr bool pow10_at_most_pow2(int k, int b)
{
    if (k >= 0)
        return b >= k && pow5(k) <= (u128(1) << (b - k));
    return k <= b || (u128(1) << (k - b)) <= pow5(-k);
}

// floor(log10 2^b).
constexpr int floor_log10_pow2(int b)
{
    int k = b * 30103 / 100000;  // within one of the answer
    while (!pow10_at_most_pow2(k, b))
        --k;
    while (pow10_at_most_pow2(k + 1, b))
        ++k;
    return k;
}

// 10^q = mantissa * 2^exponent, the mantissa in [2^63, 2^64) rounded up.
struct Pow10 {
    uint64_t mantissa;
    int exponent;
};

constexpr Pow10 pow10_rounded_up(int q)
{
    if (q >= 0) {
        const u128 f = pow5(q);
        const int n = bit_length(f);
        if (n <= 64)
            return {static_cast<uint64_t>(f << (64 - n)), q - (64 - n)};
        const u128 up = (f + (u128(1) << (n - 64)) - 1) >> (n - 64);
        return {static_cast<uint64_t>(up), q + (n - 64)};
    }
    // 10^q = 2^q / 5^-q; 2^(n-1) < 5^-q < 2^n puts 2^(63+n) / 5^-q in (2^63, 2^64).
    const u128 d = pow5(-q);
    const int n = bit_length(d);
    return {ceil_pow2_over(63 + n, d), q - 63 - n};
}

// The smallest significand M with M * 2^e2 >= 10^j, ceil(5^j * 2^(j - e2)),
// or 2^24 when there is none below 2^24.
constexpr uint32_t first_significand_reaching(int j, int e2)
{
    const u128 kNone = u128(1) << 24;
    const int a = j - e2;
    u128 m = 0;
    if (j < 0) {
        const u128 d = pow5(-j);
        if (a < 0)
            m = 1;
        else if (a - bit_length(d) < 26)  // the quotient fits 32 bits
            m = ceil_pow2_over(a, d);
        else
            m = kNone;
    } else if (a >= 0) {
        m = bit_length(pow5(j)) + a <= 25 ? pow5(j) << a : kNone;
    } else {
        m = -a >= 128 ? 1 : (pow5(j) + (u128(1) << -a) - 1) >> -a;
    }
    return static_cast<uint32_t>(m < kNone ? m : kNone);
}

// ---- Tables ----------------------------------------------------------------

// Bits of the scaled value below the binary point in the product's high word.
const int kFractionBits = 42;
const uint64_t kHalf = uint64_t(1) << (kFractionBits - 1);
const uint64_t kFractionMask = (uint64_t(1) << kFractionBits) - 1;

// Binary exponents b of floats, value in [2^b, 2^(b+1)): -149 (the smallest
// subnormal) to 127.
const int kMinBinade = -149;
const int kMaxBinade = 127;

// Per binade, the two candidates for X: k0 = floor(log10 2^b) and k0 + 1 for
// significands from `threshold` on (2^24: no power of ten in the binade).  For
// each, the multiplier T = 10^(5-X) rounded up to 64 bits and the shift r of M
// that leaves S in the high word of (M << r) * T with kFractionBits below the
// point.
struct Binade {
    uint64_t multiplier[2];
    uint32_t threshold;
    int8_t shift[2];
    int8_t k0;
};

struct BinadeTable {
    Binade at[kMaxBinade - kMinBinade + 1];
};

constexpr int shift_for(int b, const Pow10& t)
{
    // (M << r) * T / 2^64 = M * 2^e2 * 10^q * 2^kFractionBits with T = 10^q / 2^exponent, e2 = b - 23.
    return 64 + kFractionBits + (b - 23) + t.exponent;
}

constexpr BinadeTable make_binades()
{
    BinadeTable table{};
    for (int b = kMinBinade; b <= kMaxBinade; ++b) {
        Binade& entry = table.at[b - kMinBinade];
        const int k0 = floor_log10_pow2(b);
        entry.k0 = static_cast<int8_t>(k0);
        entry.threshold = first_significand_reaching(k0 + 1, b - 23);
        const bool bTwo = entry.threshold < (uint32_t(1) << 24);
        for (int i = 0; i < 2; ++i) {
            const Pow10 t = pow10_rounded_up(5 - k0 - (bTwo ? i : 0));
            entry.multiplier[i] = t.mantissa;
            entry.shift[i] = static_cast<int8_t>(shift_for(b, t));
        }
    }
    return table;
}

constexpr BinadeTable kBinades = make_binades();

// The table's promises: the threshold lies inside the binade, M << r fits 64
// bits, and the multipliers are normalised.
constexpr bool binades_are_sound()
{
    for (const Binade& entry : kBinades.at) {
        if (entry.threshold <= (uint32_t(1) << 23) || entry.threshold > (uint32_t(1) << 24))
            return false;
        for (int i = 0; i < 2; ++i) {
            if (entry.shift[i] < 0 || entry.shift[i] > 40 || (entry.multiplier[i] >> 63) == 0)
                return false;
        }
    }
    return true;
}
static_assert(binades_are_sound(), "binade table");

// 5^p for the tie test; 5^11 exceeds every significand.
const int kMaxPow5 = 10;
const uint32_t kPow5[kMaxPow5 + 1] = {1,     5,      25,      125,      625,     3125,
                                      15625, 78125, 390625, 1953125, 9765625};

// "000" to "999" as three characters in the low bytes of a word; the top byte
// is the number of significant digits of six that end in these three (6 less
// their trailing zeros), 0 for "000".
struct DigitTable {
    uint32_t at[1000];
};

constexpr DigitTable make_digits()
{
    DigitTable table{};
    for (uint32_t i = 0; i < 1000; ++i) {
        uint32_t nSignificant = 0;
        if (i != 0)
            nSignificant = i % 10 != 0 ? 6 : i % 100 != 0 ? 5 : 4;
        table.at[i] = ('0' + i / 100) | ('0' + i / 10 % 10) << 8 | ('0' + i % 10) << 16 |
                      nSignificant << 24;
    }
    return table;
}

constexpr DigitTable kDigits = make_digits();

// Decimal exponents after rounding: 1.4013e-45 to 3.40282e+38.
const int kMinExponent = -45;
const int kMaxExponent = 38;
const int kExponents = kMaxExponent - kMinExponent + 1;

// Where the pieces of the text go for decimal exponent X: nPrefix bytes of
// "0.000", then the digits with a point after the first iPoint of them:
// the n significant ones but at least nMinDigits (the integer digits of fixed
// notation), and the point only when a digit follows it, max(n, nMinDigits) +
// (n > iPoint) places; then nSuffix bytes of the exponent text "e+XX".
struct Layout {
    char exponent[4];
    uint8_t nPrefix;
    uint8_t iPoint;
    uint8_t nMinDigits;
    uint8_t nSuffix;
};

struct LayoutTable {
    Layout at[kExponents];
};

constexpr Layout layout_for(int x)
{
    const int absX = x < 0 ? -x : x;
    Layout l{{'e', x < 0 ? '-' : '+', static_cast<char>('0' + absX / 10), static_cast<char>('0' + absX % 10)},
             0, 1, 1, 4};  // d.ddddde+XX, de+XX
    if (x >= -4 && x < 0) {  // 0.000ddddd
        l.nPrefix = static_cast<uint8_t>(1 - x);
        l.iPoint = 6;
        l.nMinDigits = 0;
        l.nSuffix = 0;
    } else if (x >= 0 && x < 6) {  // ddd.ddd: x + 1 integer digits
        l.iPoint = static_cast<uint8_t>(x + 1);
        l.nMinDigits = static_cast<uint8_t>(x + 1);
        l.nSuffix = 0;
    }
    return l;
}

constexpr LayoutTable make_layouts()
{
    LayoutTable table{};
    for (int x = kMinExponent; x <= kMaxExponent; ++x)
        table.at[x - kMinExponent] = layout_for(x);
    return table;
}

constexpr LayoutTable kLayouts = make_layouts();

// ---- Conversion ------------------------------------------------------------

// The steps of a value are inlined into both callers, so that format_indexed_g's loops hold
// no calls.

// Six digits D (100000 <= D <= 999999) and the decimal exponent X of the first.
struct Decimal {
    uint32_t digits;
    int exponent;
};

// Whether S = M * 2^e2 * 10^q is exactly halfway between two integers, i.e. 2S
// is odd.  With M = m * 2^z, m odd: 2S = m * 5^q * 2^(z + e2 + q + 1), odd
// exactly when z + e2 + q + 1 = 0 and, for q < 0, 5^-q divides m.
bool is_tie(uint32_t M, int e2, int q)
{
    if (__builtin_ctz(M) + e2 + q + 1 != 0)
        return false;
    return q >= 0 || (-q <= kMaxPow5 && M % kPow5[-q] == 0);
}

// A finite nonzero magnitude (sign bit clear) as M * 2^e2, scaled by 10^(5-X).
struct Scaled {
    u128 product;  // V * 2^(64 + kFractionBits)
    uint32_t M;
    int e2;
    int x;
};

// bByIndex picks the second candidate by index, for values converted many at a time.
[[gnu::always_inline]] inline Scaled scale(uint32_t magnitude, bool bByIndex = false)
{
    // The binade b is at index b - kMinBinade, the biased exponent plus 22.
    uint32_t M = (magnitude & 0x7fffff) | 0x800000;
    uint32_t iBinade = (magnitude >> 23) + 22;
    if (__builtin_expect(magnitude < 0x800000, 0)) {  // subnormal: normalise
        const int nShift = __builtin_clz(magnitude) - 8;
        M = magnitude << nShift;
        iBinade = 23 - nShift;
    }
    const Binade& entry = kBinades.at[iBinade];
    const int e2 = static_cast<int>(iBinade) + kMinBinade - 23;
    const int bUp = M >= entry.threshold;
    // Of one value alone, the second candidate is picked by masks: as a branch (what
    // compilers make of a conditional) it would be mispredicted for values on both sides
    // of a power of ten, and as an index it would put the comparison before the loads.
    // Of many values, which overlap, the index's fewer instructions count for more.
    if (bByIndex)
        return {u128(uint64_t(M) << entry.shift[bUp]) * entry.multiplier[bUp], M, e2, entry.k0 + bUp};
    const uint64_t mUp = 0 - static_cast<uint64_t>(bUp);
    const uint64_t multiplier = entry.multiplier[0] ^ ((entry.multiplier[0] ^ entry.multiplier[1]) & mUp);
    const int shift = entry.shift[0] + ((entry.shift[1] - entry.shift[0]) & static_cast<int>(mUp));
    return {u128(uint64_t(M) << shift) * multiplier, M, e2, entry.k0 + bUp};
}

// A finite nonzero magnitude (sign bit clear) to six rounded digits.
[[gnu::always_inline]] inline Decimal to_decimal(uint32_t magnitude, bool bByIndex = false)
{
    const Scaled s = scale(magnitude, bByIndex);
    const uint64_t high = static_cast<uint64_t>(s.product >> 64);
    uint32_t digits = static_cast<uint32_t>((high + kHalf) >> kFractionBits);
    if ((high & kFractionMask) == kHalf && is_tie(s.M, s.e2, 5 - s.x))
        digits &= ~1u;
    if (__builtin_expect(digits >= 1000000, 0))  // rounded up to the next power of ten
        return {100000, s.x + 1};
    return {digits, s.x};
}

// The six digits as characters in the low six bytes of a word, first digit
// lowest (the high bytes are not digits), and how many are significant.
struct DigitWord {
    uint64_t word;
    int nSignificant;
};

DigitWord digit_word(uint32_t digits)
{
    const uint32_t high = kDigits.at[digits / 1000];
    const uint32_t low = kDigits.at[digits % 1000];
    const int nHigh = static_cast<int>(high >> 24) - 3;  // the first three are never "000"
    const int nLow = static_cast<int>(low >> 24);
    return {(high & 0xffffff) | uint64_t(low) << 24, nLow > nHigh ? nLow : nHigh};
}

// Writes the text of d without sign at p (at most 15 bytes on); returns its length.
[[gnu::always_inline]] inline int lay_out(const Decimal& d, char* p)
{
    const Layout& l = kLayouts.at[d.exponent - kMinExponent];
    const DigitWord w = digit_word(d.digits);
    const uint64_t word = w.word;
    const int n = w.nSignificant;
    const int nDigits = (n > l.nMinDigits ? n : l.nMinDigits) + (n > l.iPoint);

    const uint64_t before = word & ((uint64_t(1) << (8 * l.iPoint)) - 1);
    const uint64_t body = before | uint64_t('.') << (8 * l.iPoint) | (word - before) << 8;
    memcpy(p, "0.000000", 8);
    memcpy(p + l.nPrefix, &body, 8);
    memcpy(p + l.nPrefix + nDigits, l.exponent, 4);
    return l.nPrefix + nDigits + l.nSuffix;
}

// Zero, infinity and NaN: their texts and lengths.
enum Special { SPECIAL_ZERO, SPECIAL_INFINITY, SPECIAL_NAN, kSpecials };
constexpr char kSpecialText[kSpecials][4] = {"0", "inf", "nan"};
constexpr int kSpecialLength[kSpecials] = {1, 3, 3};

// Which one a magnitude that is zero, infinite or NaN is.
Special special_of(uint32_t magnitude)
{
    return magnitude == 0 ? SPECIAL_ZERO : magnitude == 0x7f800000 ? SPECIAL_INFINITY : SPECIAL_NAN;
}

// "0", "inf" or "nan" at p (4 bytes written); returns the length.
int put_special(Special special, char* p)
{
    memcpy(p, kSpecialText[special], 4);
    return kSpecialLength[special];
}

// Zero, infinity or NaN: zero wraps to the top, infinities and NaNs are 0x7f800000 and above.
bool is_special(uint32_t magnitude)
{
    return magnitude - 1 >= 0x7f7fffffu;
}

uint32_t bits_of(float value)
{
    uint32_t bits;
    memcpy(&bits, &value, sizeof(bits));
    return bits;
}

// ---- A float in two steps ---------------------------------------------------

// A float rounded to six digits: the digits, the row of the tables that lay them out (the
// decimal exponent's, or one of zero, infinity and NaN after them) and whether it is
// negative.
struct Rounded {
    uint32_t digits;
    uint16_t row;
    uint16_t nSign;
};

// bByIndex as for scale.
[[gnu::always_inline]] inline Rounded round_float(float value, bool bByIndex)
{
    const uint32_t bits = bits_of(value);
    const uint32_t magnitude = bits & 0x7fffffff;
    const uint16_t nSign = static_cast<uint16_t>(bits >> 31);
    if (__builtin_expect(is_special(magnitude), 0))
        return {100000, static_cast<uint16_t>(kExponents + special_of(magnitude)), nSign};
    const Decimal d = to_decimal(magnitude, bByIndex);
    return {d.digits, static_cast<uint16_t>(d.exponent - kMinExponent), nSign};
}

// Writes the text of a rounded float at p (at most 16 bytes on); returns its length.
[[gnu::always_inline]] inline int put_rounded(const Rounded& v, char* p)
{
    // glibc prints the sign of zeros and NaNs as well.
    p[0] = '-';
    if (__builtin_expect(v.row >= kExponents, 0))
        return v.nSign + put_special(static_cast<Special>(v.row - kExponents), p + v.nSign);
    return v.nSign + lay_out({v.digits, v.row + kMinExponent}, p + v.nSign);
}

// ---- Texts by one byte shuffle (x86-64 processors with SSSE3) ------------

#if MYSTDS_SHUFFLE_TEXT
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

// ---- Columns ----------------------------------------------------------------

// Values converted in one run: their decimal forms stay in registers and the stack.
const size_t kRun = 64;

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

char* put_label(char* p, long long index)
{
    char* end = std::to_chars(p, p + 20, index).ptr;
    *end = '\t';
    return end + 1;
}

// The labels of indices first, first + 1, ... for the first lines of a column of n, or null
// when they are not kept (no memory, or labels longer than eight bytes); *pnLabels says how many.
const IndexLabels* index_labels(long long first, size_t n, size_t* pnLabels)
{
    static thread_local std::unique_ptr<IndexLabels> cache;
    *pnLabels = 0;
    // Seven characters and the tab: -999999 to 9999999.
    if (first < -999999 || first + IndexLabels::kMost > 10000000)
        return nullptr;
    if (!cache) {
        cache.reset(new (std::nothrow) IndexLabels);
        if (!cache)
            return nullptr;
        cache->first = LLONG_MIN;
    }
    IndexLabels& labels = *cache;
    if (labels.first != first) {
        labels.first = first;
        labels.nReady = 0;
    }
    const int nWant = n < size_t(IndexLabels::kMost) ? static_cast<int>(n) : IndexLabels::kMost;
    for (; labels.nReady < nWant; ++labels.nReady) {
        char* p = labels.text[labels.nReady];
        const int length = static_cast<int>(put_label(p, first + labels.nReady) - p);
        labels.length[labels.nReady] = static_cast<unsigned char>(length);
        labels.keep[labels.nReady] = (uint32_t(1) << length) - 1;
    }
    *pnLabels = static_cast<size_t>(nWant);
    return &labels;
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

char* put_column(const float* values, size_t n, long long first, const IndexLabels* labels,
                 size_t nLabels, char* p)
{
    return put_lines<put_rounded>(values, 0, n, first, labels, nLabels, p);
}

#if MYSTDS_SHUFFLE_TEXT
__attribute__((target("ssse3"))) char* put_column_shuffled(const float* values, size_t n,
                                                           long long first,
                                                           const IndexLabels* labels,
                                                           size_t nLabels, char* p)
{
    return put_lines<put_rounded_shuffled>(values, 0, n, first, labels, nLabels, p);
}
#endif

// ---- Vector paths: the shared arithmetic -----------------------------------

#if MYSTDS_SHUFFLE_TEXT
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

// ---- AVX2: four values rounded at a time, then a shuffle a line ------------

#if MYSTDS_SHUFFLE_TEXT
// Four floats are widened to doubles and rounded together as above (two gathers from the
// tables of doubles, a multiply, the tie snap and one rounding), giving the Rounded of
// each; the lines are then laid out one by one as on the SSSE3 path.  Zeros take their
// row by a blend; a run holding an infinity or a NaN is rounded one value at a time.
#define MYSTDS_AVX2_TARGET "avx2,fma,ssse3,sse4.1"
// What the processor must have to run code of MYSTDS_AVX2_TARGET: the same features.
const unsigned kAvx2Needs = CPU_AVX2 | CPU_FMA | CPU_SSSE3 | CPU_SSE4_1;

__attribute__((target(MYSTDS_AVX2_TARGET))) void round_four_avx2(const float* values, Rounded* out)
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

__attribute__((target(MYSTDS_AVX2_TARGET))) bool has_infinity_or_nan(const float* values)
{
    const __m128i bits = _mm_loadu_si128(reinterpret_cast<const __m128i*>(values));
    const __m128i exponent = _mm_and_si128(bits, _mm_set1_epi32(0x7f800000));
    return _mm_movemask_epi8(_mm_cmpeq_epi32(exponent, _mm_set1_epi32(0x7f800000))) != 0;
}

__attribute__((target(MYSTDS_AVX2_TARGET))) char* put_column_avx2(const float* values, size_t n,
                                                                  long long first,
                                                                  const IndexLabels* labels,
                                                                  size_t nLabels, char* p)
{
    Rounded rounded[kRun];
    for (size_t i0 = 0; i0 < n; i0 += kRun) {
        const size_t m = n - i0 < kRun ? n - i0 : kRun;
        const float* run = values + i0;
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
        for (k = 0; k < m; ++k)
            p = put_line<put_rounded_shuffled>(rounded[k], i0 + k, first, labels, nLabels, p);
    }
    return p;
}
#endif

// ---- AVX-512: sixteen lines at a time --------------------------------------

#if MYSTDS_SHUFFLE_TEXT
// Sixteen floats are rounded together: the decimal exponent X and the digits' integer work
// in sixteen 32-bit lanes, only the scaling in double precision, eight lanes at a time.
// Each value then has a word of eight characters: its six digits and the two of |X|.
//
// Each line is first laid out in a slot of 32 bytes that holds every character any line
// could need, in order:
//
//   label(8)  '-'  "0.000"  d0 . d1 . d2 . d3 . d4 . d5  'e' '+' '-'  X1 X0  '\n'
//
// and a mask of 32 bits says which of them this line keeps: the label's length, the sign,
// the prefix of 0.000ddd, the digits and the one point that the decimal exponent and the
// number of significant digits ask for, the exponent's sign.  One byte permute builds two
// slots from the eight digit words and the eight labels (the constant characters come from
// the permute's own index), and one compress packs the kept bytes of two lines together,
// so no step depends on a line's length except the pointer's advance by the mask's count.
// The mask is three small tables ORed: what decimal exponent X always keeps (by a class
// of X: below -4, each of -4 to 5, above 5), what n significant digits keep (digits and
// points before the n-th digit), ANDed with what X allows (every digit, and the point
// after digit X in fixed notation or after the first in exponent notation).  A line's
// mask is one 32-bit lane, so two neighbouring lanes are the 64-bit mask of their pair.
#define MYSTDS_AVX512_TARGET \
    "avx512f,avx512bw,avx512vl,avx512dq,avx512cd,avx512vbmi,avx512vbmi2,popcnt," MYSTDS_AVX2_TARGET
// What the processor must have to run code of MYSTDS_AVX512_TARGET: the same features.
const unsigned kAvx512Needs = CPU_AVX512F | CPU_AVX512BW | CPU_AVX512VL | CPU_AVX512DQ | CPU_AVX512CD |
                              CPU_AVX512VBMI | CPU_AVX512VBMI2 | CPU_POPCNT | kAvx2Needs;

// Positions in a slot.
const int kSlotSign = 8;
const int kSlotPrefix = 9;  // "0.000"
const int kSlotDigit = 14;  // digit i at 14 + 2i, the point after it at 15 + 2i
const int kSlotE = 25;
const int kSlotPlus = 26;
const int kSlotMinus = 27;
const int kSlotExponent = 28;  // two digits
const int kSlotNewline = 30;
const int kClasses = 12;       // X below -4, -4 to 5, above 5

constexpr uint32_t bit(int position)
{
    return uint32_t(1) << position;
}

constexpr uint32_t digit_bits(int nFirst)
{
    uint32_t m = 0;
    for (int i = 0; i < nFirst; ++i)
        m |= bit(kSlotDigit + 2 * i);
    return m;
}

// The class tables are indexed by X clamped to -5..6, taken modulo 16 (the permute reads
// the index's low four bits); upTo by 8 - n, the leading zero count of a digit word's six
// digits over eight.
struct alignas(64) SlotMasks {
    uint32_t always[16];
    uint32_t allowed[16];
    uint32_t upTo[16];
};

constexpr SlotMasks make_slot_masks()
{
    SlotMasks t{};
    for (int c = 0; c < kClasses; ++c) {
        const int x = c - 5;
        uint32_t always = bit(kSlotNewline);
        uint32_t allowed = digit_bits(6);
        if (c == 0 || c == kClasses - 1) {  // d.ddddde+XX
            always |= digit_bits(1) | bit(kSlotE) | bit(c == 0 ? kSlotMinus : kSlotPlus) |
                      bit(kSlotExponent) | bit(kSlotExponent + 1);
            allowed |= bit(kSlotDigit + 1);
        } else if (x < 0) {  // 0.000ddd: 1 - x bytes of the prefix
            for (int i = 0; i < 1 - x; ++i)
                always |= bit(kSlotPrefix + i);
        } else {  // ddd.ddd: x + 1 integer digits
            always |= digit_bits(x + 1);
            if (x < 5)
                allowed |= bit(kSlotDigit + 2 * x + 1);
        }
        t.always[x & 15] = always;
        t.allowed[x & 15] = allowed;
    }
    for (int n = 0; n <= 6; ++n) {
        uint32_t m = digit_bits(n);
        for (int i = 0; i + 1 < n; ++i)
            m |= bit(kSlotDigit + 2 * i + 1);
        t.upTo[8 - n] = m;
    }
    return t;
}

constexpr SlotMasks kSlotMasks = make_slot_masks();

struct alignas(64) Bytes64 {
    uint8_t at[64];
};

// Pair k of eight lines: lines 2k and 2k + 1 in slots of 32 bytes.  The permute's first
// source is the eight digit words, its second (index + 64) the eight labels.
struct SlotIndices {
    Bytes64 pair[4];
    uint64_t fromSources;  // which bytes come from the sources, not from the index
};

constexpr SlotIndices make_slot_indices()
{
    SlotIndices t{};
    const char kConstant[33] = "--------" "-0.000" "0.0.0.0.0.0" "e+-00" "\n";
    for (int s = 0; s < 2; ++s) {
        uint64_t& from = t.fromSources;
        for (int b = 0; b < 32; ++b)
            t.pair[0].at[32 * s + b] = static_cast<uint8_t>(kConstant[b]);
        for (int b = 0; b < 8; ++b)
            from |= uint64_t(1) << (32 * s + b);
        for (int i = 0; i < 6; ++i)
            from |= uint64_t(1) << (32 * s + kSlotDigit + 2 * i);
        from |= uint64_t(3) << (32 * s + kSlotExponent);
    }
    t.pair[0].at[31] = 0;
    t.pair[0].at[63] = 0;
    for (int k = 1; k < 4; ++k)
        t.pair[k] = t.pair[0];
    for (int k = 0; k < 4; ++k) {
        for (int s = 0; s < 2; ++s) {
            const int line = 2 * k + s;
            uint8_t* slot = t.pair[k].at + 32 * s;
            for (int b = 0; b < 8; ++b)
                slot[b] = static_cast<uint8_t>(64 + 8 * line + b);
            for (int i = 0; i < 6; ++i)
                slot[kSlotDigit + 2 * i] = static_cast<uint8_t>(8 * line + i);
            slot[kSlotExponent] = static_cast<uint8_t>(8 * line + 6);
            slot[kSlotExponent + 1] = static_cast<uint8_t>(8 * line + 7);
        }
    }
    return t;
}

constexpr SlotIndices kSlotIndices = make_slot_indices();

// 10^e for -kTenBias <= e < 56, as the product of kTens.low[(e + kTenBias) % 8], exact, and
// kTens.high[(e + kTenBias) / 8], rounded: two permutes from registers.
const int kTenBias = 48;

struct TenFactors {
    double low[8];
    double high[16];
};

constexpr TenFactors make_ten_factors()
{
    TenFactors t{};
    double p = 1.0;
    for (int b = 0; b < 8; ++b, p *= 10.0)
        t.low[b] = p;
    for (int a = 0; a < 13; ++a) {
        const Pow10 h = pow10_rounded_up(8 * a - kTenBias);
        t.high[a] = static_cast<double>(h.mantissa) * pow2(h.exponent);
    }
    return t;
}

constexpr TenFactors kTens = make_ten_factors();

// X without a power of ten: k0 = floor(log10 2^b) is floor(b * log10 2) in single
// precision, b coming exact from the float's exponent (getexp normalises subnormals); no
// binade's b * log10 2 lies within 2^-12 of an integer, far beyond the product's error
// (checked below).  Then X = k0 + 1 from the smallest float at or above 10^(k0+1) on, an
// exact comparison of the bits of two positive floats: kPowerFloors holds that float for
// k0 + 1 = -44 to 39 (infinity where no float reaches the power), three registers' worth
// of 32 entries, picked by the index's bits 5 and 6.
constexpr float kLog10Of2 = 0.30103f;

constexpr bool log10_by_float_is_exact()
{
    for (int b = kMinBinade; b <= kMaxBinade; ++b) {
        const float product = static_cast<float>(b) * kLog10Of2;
        const int k0 = static_cast<int>(product) - (product < static_cast<float>(static_cast<int>(product)));
        if (k0 != floor_log10_pow2(b))
            return false;
    }
    return true;
}
static_assert(log10_by_float_is_exact(), "floor(log10 2^b) by a float multiply");

const int kPowerFloorBias = 45;  // index of k0: k0 + 45, so that of 10^(k0+1) at k0 + 45 = j + 44

struct alignas(64) PowerFloors {
    uint32_t bits[96];
};

// The bits of the float M * 2^(b-23), 2^23 <= M <= 2^24, rounded up where it is subnormal.
constexpr uint32_t float_bits_at_least(int b, uint32_t M)
{
    if (b >= -126)
        return (uint32_t(b + 127) << 23) + (M - (uint32_t(1) << 23));
    const int k = -126 - b;
    return (M + (uint32_t(1) << k) - 1) >> k;
}

constexpr PowerFloors make_power_floors()
{
    PowerFloors t{};
    for (uint32_t& bits : t.bits)
        bits = 0x7f800000;
    for (int j = -44; j <= 39; ++j) {
        // Of the binades whose k0 + 1 is j, the highest holds 10^j or ends below it.
        uint32_t floor = 0;
        for (int b = kMinBinade; b <= kMaxBinade; ++b) {
            const Binade& entry = kBinades.at[b - kMinBinade];
            if (entry.k0 + 1 == j && float_bits_at_least(b, entry.threshold) > floor)
                floor = float_bits_at_least(b, entry.threshold);
        }
        t.bits[j + 44] = floor;
    }
    return t;
}

constexpr PowerFloors kPowerFloors = make_power_floors();
static_assert(kPowerFloors.bits[44] == 0x3f800000 && kPowerFloors.bits[45] == 0x41200000 &&
                  kPowerFloors.bits[83] == 0x7f800000,
              "1, 10 and 10^39 in the power floors");

// The rounding to an integer with ties snapped: S + kQuantum, in [2^21, 2^22), keeps S to
// a multiple of 2^-31, moving it by at most 2^-32.  A tie's p (within 0.73 * 2^-32 of n +
// 1/2) lands on n + 1/2 exactly; any other p (at least 1.7 * 2^-32 from it) stays on its
// side.  Rounding that to the nearest integer, ties to even, is D + kQuantum, kQuantum
// being an even integer.  Both roundings are the instructions' own, not the current mode's.
constexpr double kQuantum = 3145728.0;  // 1.5 * 2^21
const int kQuantumInt = 3145728;

// Where a digit word's bytes come from, for lines 0-7 (first) and 8-15 of a group: the
// first source holds per line hundreds and tens of D / 1000 and of D % 1000, the second
// (+ 64) their units and the two digits of |X|, four bytes a line.
struct alignas(64) WordOrder {
    uint8_t at[2][64];
};

constexpr WordOrder make_word_order()
{
    WordOrder t{};
    const uint8_t kLane[8] = {0, 1, 64, 2, 3, 66, 65, 67};  // h0 h1 h2 l0 l1 l2 X1 X0
    for (int half = 0; half < 2; ++half) {
        for (int lane = 0; lane < 8; ++lane) {
            for (int b = 0; b < 8; ++b)
                t.at[half][8 * lane + b] = static_cast<uint8_t>(kLane[b] + 4 * (8 * half + lane));
        }
    }
    return t;
}

constexpr WordOrder kWordOrder = make_word_order();

// Dword i of a vector into the low half of qword i (lines 0-7) or of qword i - 8 (8-15),
// and the low dwords of two vectors of qwords into one vector.
struct alignas(64) LaneMoves {
    uint32_t spread[2][16];
    uint32_t lowHalves[16];
};

constexpr LaneMoves make_lane_moves()
{
    LaneMoves t{};
    for (int i = 0; i < 16; ++i) {
        t.spread[0][i] = static_cast<uint32_t>(i / 2);
        t.spread[1][i] = static_cast<uint32_t>(8 + i / 2);
        t.lowHalves[i] = static_cast<uint32_t>(2 * i);
    }
    return t;
}

constexpr LaneMoves kLaneMoves = make_lane_moves();

// Two lines from their slots: the kept bytes packed together at p; returns their count.
// bRoom says whether 64 bytes may be written at p, else only the kept ones are.
__attribute__((target(MYSTDS_AVX512_TARGET))) inline int put_pair_avx512(__m512i words, __m512i texts, int k,
                                                                         uint64_t keep, bool bRoom, char* p)
{
    const __m512i slots = _mm512_mask2_permutex2var_epi8(words, _mm512_load_si512(kSlotIndices.pair[k].at),
                                                         _cvtu64_mask64(kSlotIndices.fromSources), texts);
    const __m512i packed = _mm512_maskz_compress_epi8(_cvtu64_mask64(keep), slots);
    const int nBytes = __builtin_popcountll(keep);
    if (__builtin_expect(bRoom, 1))
        _mm512_storeu_si512(p, packed);
    else
        _mm512_mask_storeu_epi8(p, _cvtu64_mask64((uint64_t(1) << nBytes) - 1), packed);
    return nBytes;
}

// A group of up to sixteen lines laid out but not yet written: the characters of each value
// (lines 0-7, then 8-15) and the masks of the slots, a pair to each 64-bit lane.
struct alignas(64) SixteenLines {
    __m512i words[2];
    __m512i pairs;
};

// The broadcast constants of put_column_avx512, as tables in memory: a column of a few
// dozen lines cannot repay building them from immediates, and inside the loop a load (or an
// instruction's memory operand) is as cheap as a register.
struct alignas(64) Lanes {
    uint32_t at[16];
};

constexpr Lanes lanes_of(uint32_t value)
{
    Lanes l{};
    for (uint32_t& lane : l.at)
        lane = value;
    return l;
}

constexpr Lanes lanes_of_words(uint16_t value)
{
    return lanes_of(uint32_t(value) * 0x10001u);
}

constexpr uint32_t float_bits(float value)
{
    return __builtin_bit_cast(uint32_t, value);
}

struct Avx512Constants {
    Lanes magnitudeBits, infinity, floorBias, bit5, bit6, one, scaleBias, quantumInt, million, hundredThousand;
    Lanes thousand, hundredth16, tenth16, ten16, low48, characters, classLow, classHigh, signBit;
    Lanes log10Of2, thousandth, halfThousandth;
    double quantum[8];
};

constexpr Avx512Constants make_avx512_constants()
{
    Avx512Constants c{};
    c.magnitudeBits = lanes_of(0x7fffffff);
    c.infinity = lanes_of(0x7f800000);
    c.floorBias = lanes_of(kPowerFloorBias);
    c.bit5 = lanes_of(32);
    c.bit6 = lanes_of(64);
    c.one = lanes_of(1);
    c.scaleBias = lanes_of(5 + kPowerFloorBias + kTenBias);
    c.quantumInt = lanes_of(kQuantumInt);
    c.million = lanes_of(999999);
    c.hundredThousand = lanes_of(100000);
    c.thousand = lanes_of(1000);
    c.hundredth16 = lanes_of_words(5243);
    c.tenth16 = lanes_of_words(6554);
    c.ten16 = lanes_of_words(10);
    for (int i = 0; i < 16; ++i) {
        c.low48.at[i] = i % 2 == 0 ? 0xffffffffu : 0xffffu;
        c.characters.at[i] = 0x30303030u;
    }
    c.classLow = lanes_of(static_cast<uint32_t>(-5));
    c.classHigh = lanes_of(6);
    c.signBit = lanes_of(1 << kSlotSign);
    c.log10Of2 = lanes_of(float_bits(kLog10Of2));
    c.thousandth = lanes_of(float_bits(0.001f));
    c.halfThousandth = lanes_of(float_bits(0.0005f));
    for (double& lane : c.quantum)
        lane = kQuantum;
    return c;
}

constexpr Avx512Constants kAvx512 = make_avx512_constants();

__attribute__((target(MYSTDS_AVX512_TARGET))) inline __m512i load(const Lanes& l)
{
    return _mm512_load_si512(l.at);
}

__attribute__((target(MYSTDS_AVX512_TARGET))) inline __m512 load_ps(const Lanes& l)
{
    return _mm512_castsi512_ps(_mm512_load_si512(l.at));
}

// S = v * 10^(5-X) of eight values (the first or second half of sixteen) rounded with ties
// snapped, as D + kQuantum.
__attribute__((target(MYSTDS_AVX512_TARGET))) inline __m256i round_half_avx512(__m256 magnitude, __m512i iScale,
                                                                               __m512i iScaleHigh, int half)
{
    const __m512i spread = _mm512_load_si512(kLaneMoves.spread[half]);
    const __m512d v = _mm512_cvtps_pd(magnitude);
    // v times the exact factor is exact, then one rounding.
    const __m512d exact =
        _mm512_mul_pd(v, _mm512_permutexvar_pd(_mm512_permutexvar_epi32(spread, iScale), _mm512_loadu_pd(kTens.low)));
    const __m512d high = _mm512_permutex2var_pd(_mm512_loadu_pd(kTens.high), _mm512_permutexvar_epi32(spread, iScaleHigh),
                                                _mm512_loadu_pd(kTens.high + 8));
    const __m512d s = _mm512_mul_round_pd(exact, high, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    const __m512d kept =
        _mm512_add_round_pd(s, _mm512_load_pd(kAvx512.quantum), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    return _mm512_cvt_roundpd_epi32(kept, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
}

// Lines i to i + m - 1 (m <= 16), none infinite or NaN, rounded and laid out into *pOut.
__attribute__((target(MYSTDS_AVX512_TARGET))) inline void lay_out_sixteen_avx512(const float* values, size_t i,
                                                                                 __mmask16 lanes,
                                                                                 const IndexLabels* labels,
                                                                                 SixteenLines* pOut)
{
    const __m512i bits = _mm512_maskz_loadu_epi32(lanes, values + i);
    const __m512i magnitude = _mm512_and_si512(bits, load(kAvx512.magnitudeBits));
    // Zeros (and the lanes past the column) go through with any X: D = 0 and X = 0 at the end.
    const __mmask16 zeros = _mm512_testn_epi32_mask(magnitude, magnitude);
    const __m512 b = _mm512_getexp_ps(_mm512_castsi512_ps(magnitude));
    const __m512i iK0 = _mm512_add_epi32(
        _mm512_cvt_roundps_epi32(_mm512_mul_round_ps(b, load_ps(kAvx512.log10Of2), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC),
                                 _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC),
        load(kAvx512.floorBias));
    const __m512i floorLow = _mm512_permutex2var_epi32(_mm512_load_si512(kPowerFloors.bits), iK0,
                                                       _mm512_load_si512(kPowerFloors.bits + 16));
    const __m512i floorMid = _mm512_permutex2var_epi32(_mm512_load_si512(kPowerFloors.bits + 32), iK0,
                                                       _mm512_load_si512(kPowerFloors.bits + 48));
    const __m512i floorHigh = _mm512_permutex2var_epi32(_mm512_load_si512(kPowerFloors.bits + 64), iK0,
                                                        _mm512_load_si512(kPowerFloors.bits + 80));
    __m512i floor = _mm512_mask_mov_epi32(floorLow, _mm512_test_epi32_mask(iK0, load(kAvx512.bit5)), floorMid);
    floor = _mm512_mask_mov_epi32(floor, _mm512_test_epi32_mask(iK0, load(kAvx512.bit6)), floorHigh);
    const __mmask16 bUp = _mm512_cmpge_epu32_mask(magnitude, floor);
    // iX = X + kPowerFloorBias.
    const __m512i iX = _mm512_mask_add_epi32(iK0, bUp, iK0, load(kAvx512.one));

    const __m512i iScale = _mm512_sub_epi32(load(kAvx512.scaleBias), iX);
    const __m512i iScaleHigh = _mm512_srli_epi32(iScale, 3);
    const __m256i low = round_half_avx512(_mm512_castps512_ps256(_mm512_castsi512_ps(magnitude)), iScale, iScaleHigh, 0);
    // A group of eight lines or fewer (a short column's last) skips the second half.
    const bool bHigh = lanes > 0xff;
    const __m256i high = bHigh ? round_half_avx512(_mm256_castsi256_ps(_mm512_extracti64x4_epi64(magnitude, 1)),
                                                   iScale, iScaleHigh, 1)
                               : _mm256_setzero_si256();
    __m512i digits =
        _mm512_sub_epi32(_mm512_inserti64x4(_mm512_castsi256_si512(low), high, 1), load(kAvx512.quantumInt));
    __m512i x = _mm512_sub_epi32(iX, load(kAvx512.floorBias));
    const __mmask16 carry = _mm512_cmpgt_epi32_mask(digits, load(kAvx512.million));  // to the next power
    digits = _mm512_mask_mov_epi32(digits, carry, load(kAvx512.hundredThousand));
    x = _mm512_mask_add_epi32(x, carry, x, load(kAvx512.one));
    digits = _mm512_maskz_mov_epi32(static_cast<__mmask16>(~zeros), digits);
    x = _mm512_maskz_mov_epi32(static_cast<__mmask16>(~zeros), x);

    // D / 1000 in single precision: (D + 1/2) / 1000 stays 0.0005 from an integer and its
    // error is below 10^-4.  D / 1000 and D % 1000 then go into the two 16-bit words of each
    // lane, whose hundreds, tens and units come from 16-bit multiplies, as do |X|'s two
    // digits; a byte permute puts each line's eight in order.
    const __m512i thousands = _mm512_cvttps_epi32(
        _mm512_fmadd_ps(_mm512_cvtepi32_ps(digits), load_ps(kAvx512.thousandth), load_ps(kAvx512.halfThousandth)));
    const __m512i rest = _mm512_sub_epi32(digits, _mm512_mullo_epi32(thousands, load(kAvx512.thousand)));
    const __m512i words = _mm512_or_si512(thousands, _mm512_slli_epi32(rest, 16));
    const __m512i ten16 = load(kAvx512.ten16);
    const __m512i hundreds = _mm512_srli_epi16(_mm512_mulhi_epu16(words, load(kAvx512.hundredth16)), 3);
    const __m512i tens = _mm512_mulhi_epu16(words, load(kAvx512.tenth16));
    const __m512i second = _mm512_sub_epi16(tens, _mm512_mullo_epi16(hundreds, ten16));
    const __m512i third = _mm512_sub_epi16(words, _mm512_mullo_epi16(tens, ten16));
    const __m512i absX = _mm512_abs_epi32(x);
    const __m512i tensX = _mm512_mulhi_epu16(absX, load(kAvx512.tenth16));
    const __m512i unitsX = _mm512_sub_epi16(absX, _mm512_mullo_epi16(tensX, ten16));
    const __m512i first = _mm512_or_si512(hundreds, _mm512_slli_epi16(second, 8));
    const __m512i last = _mm512_ternarylogic_epi32(third, _mm512_slli_epi32(tensX, 8), _mm512_slli_epi32(unitsX, 24), 0xfe);
    const __m512i low48 = load(kAvx512.low48);
    const __m512i characters = load(kAvx512.characters);
    __m512i leadingZeros[2] = {_mm512_setzero_si512(), _mm512_setzero_si512()};
    for (int half = 0; half < 1 + bHigh; ++half) {
        const __m512i word = _mm512_permutex2var_epi8(first, _mm512_load_si512(kWordOrder.at[half]), last);
        leadingZeros[half] = _mm512_lzcnt_epi64(_mm512_and_si512(word, low48));
        pOut->words[half] = _mm512_or_si512(word, characters);
    }
    const __m512i nInsignificant = _mm512_srli_epi32(
        _mm512_permutex2var_epi32(leadingZeros[0], _mm512_load_si512(kLaneMoves.lowHalves), leadingZeros[1]), 3);

    // The masks of the sixteen slots.
    const __m512i klass = _mm512_min_epi32(_mm512_max_epi32(x, load(kAvx512.classLow)), load(kAvx512.classHigh));
    const __m512i always = _mm512_permutexvar_epi32(klass, _mm512_load_si512(kSlotMasks.always));
    const __m512i allowed = _mm512_permutexvar_epi32(klass, _mm512_load_si512(kSlotMasks.allowed));
    const __m512i wanted = _mm512_permutexvar_epi32(nInsignificant, _mm512_load_si512(kSlotMasks.upTo));
    const __m512i label = _mm512_maskz_loadu_epi32(lanes, labels->keep + i);
    const __m512i sign = _mm512_and_si512(_mm512_srli_epi32(bits, 31 - kSlotSign), load(kAvx512.signBit));
    const __m512i keep = _mm512_ternarylogic_epi32(always, wanted, allowed, 0xf8);  // a | (b & c)
    pOut->pairs = _mm512_maskz_ternarylogic_epi32(lanes, keep, label, sign, 0xfe);
}

__attribute__((target(MYSTDS_AVX512_TARGET))) char* put_column_avx512(const float* values, size_t n,
                                                                      long long first,
                                                                      const IndexLabels* labels,
                                                                      size_t nLabels, char* p)
{
    // In runs, as on the other paths: the rounding of sixteen lines is one long chain of
    // dependent steps, which the processor overlaps with the next groups' only when no
    // writing of lines stands between them.
    const size_t kGroups = kRun / 16;
    const size_t nKept = nLabels < n ? nLabels : n;  // lines whose labels are kept
    SixteenLines run[kGroups];
    bool bSpecial[kGroups];
    for (size_t i0 = 0; i0 < nKept; i0 += kRun) {
        const size_t nRun = nKept - i0 < kRun ? nKept - i0 : kRun;
        for (size_t g = 0; 16 * g < nRun; ++g) {
            const size_t i = i0 + 16 * g;
            const size_t m = nRun - 16 * g < 16 ? nRun - 16 * g : 16;
            const __mmask16 lanes = static_cast<__mmask16>((1u << m) - 1);
            const __m512i magnitude =
                _mm512_and_si512(_mm512_maskz_loadu_epi32(lanes, values + i), load(kAvx512.magnitudeBits));
            bSpecial[g] = _mm512_cmpge_epu32_mask(magnitude, load(kAvx512.infinity)) != 0;
            if (__builtin_expect(!bSpecial[g], 1))
                lay_out_sixteen_avx512(values, i, lanes, labels, &run[g]);
        }
        for (size_t g = 0; 16 * g < nRun; ++g) {
            const size_t i = i0 + 16 * g;
            const size_t m = nRun - 16 * g < 16 ? nRun - 16 * g : 16;
            if (__builtin_expect(bSpecial[g], 0)) {
                p = put_lines<put_rounded_shuffled>(values, i, i + m, first, labels, nLabels, p);
                continue;
            }
            const uint32_t lanes = (1u << m) - 1;
            const __m512i texts[2] = {_mm512_maskz_loadu_epi64(static_cast<__mmask8>(lanes), labels->text[i]),
                                      _mm512_maskz_loadu_epi64(static_cast<__mmask8>(lanes >> 8), labels->text[i + 8])};
            alignas(64) uint64_t pairs[8];
            _mm512_store_si512(pairs, run[g].pairs);
            // The room is 32 bytes a line from here on, and no line is longer than 31: unless
            // the column ends on the first line of a pair, every pair writes whole vectors.
            const size_t nAfter = n - i;
            if (__builtin_expect(nAfter >= m + (m & 1), 1)) {
#pragma GCC unroll 8
                for (int k = 0; k < 8; ++k) {
                    if (2 * static_cast<size_t>(k) >= m)
                        break;
                    p += put_pair_avx512(run[g].words[k / 4], texts[k / 4], k % 4, pairs[k], true, p);
                }
                continue;
            }
            for (size_t k = 0; 2 * k < m; ++k)
                p += put_pair_avx512(run[g].words[k / 4], texts[k / 4], static_cast<int>(k % 4), pairs[k],
                                     nAfter >= 2 * k + 2, p);
        }
    }
    return put_lines<put_rounded_shuffled>(values, nKept, n, first, labels, nLabels, p);
}
#endif

// ---- Choosing a path ---------------------------------------------------------

using ColumnWriter = char* (*)(const float*, size_t, long long, const IndexLabels*, size_t, char*);

struct PathEntry {
    const char* szName;
    ColumnWriter put;
    unsigned needs;  // the features of the path's target attribute
};

const PathEntry kPaths[kFormatPaths] = {
    {"portable", put_column, 0},
#if MYSTDS_SHUFFLE_TEXT
    {"ssse3", put_column_shuffled, CPU_SSSE3},
    {"avx2", put_column_avx2, kAvx2Needs},
    {"avx512", put_column_avx512, kAvx512Needs},
#else
    {"ssse3", nullptr, 0},
    {"avx2", nullptr, 0},
    {"avx512", nullptr, 0},
#endif
};

// The compiler's checks, which also ask the system whether it saves the registers that
// AVX and AVX-512 use; they take only literal names, hence one line a feature.
unsigned ask_processor()
{
    unsigned features = 0;
#if MYSTDS_SHUFFLE_TEXT
    __builtin_cpu_init();
    const struct {
        bool bHas;
        unsigned bit;
    } checks[] = {
        {__builtin_cpu_supports("ssse3") != 0, CPU_SSSE3},
        {__builtin_cpu_supports("sse4.1") != 0, CPU_SSE4_1},
        {__builtin_cpu_supports("popcnt") != 0, CPU_POPCNT},
        {__builtin_cpu_supports("avx2") != 0, CPU_AVX2},
        {__builtin_cpu_supports("fma") != 0, CPU_FMA},
        {__builtin_cpu_supports("avx512f") != 0, CPU_AVX512F},
        {__builtin_cpu_supports("avx512bw") != 0, CPU_AVX512BW},
        {__builtin_cpu_supports("avx512vl") != 0, CPU_AVX512VL},
        {__builtin_cpu_supports("avx512dq") != 0, CPU_AVX512DQ},
        {__builtin_cpu_supports("avx512cd") != 0, CPU_AVX512CD},
        {__builtin_cpu_supports("avx512vbmi") != 0, CPU_AVX512VBMI},
        {__builtin_cpu_supports("avx512vbmi2") != 0, CPU_AVX512VBMI2},
    };
    for (const auto& check : checks)
        features |= check.bHas ? check.bit : 0;
#endif
    return features;
}

std::atomic<int>& current_path()
{
    static std::atomic<int> path{
        format_path_at_start(getenv("MYSTDS_FORMAT_PATH"), processor_features(), nullptr)};
    return path;
}

}  // namespace

const char* format_path_name(FormatPath path)
{
    return path >= 0 && path < kFormatPaths ? kPaths[path].szName : "unknown";
}

unsigned processor_features()
{
    static const unsigned features = ask_processor();
    return features;
}

bool format_path_available_on(FormatPath path, unsigned features)
{
    if (path < 0 || path >= kFormatPaths || kPaths[path].put == nullptr)
        return false;
    return (kPaths[path].needs & ~features) == 0;
}

bool format_path_available(FormatPath path)
{
    return format_path_available_on(path, processor_features());
}

FormatPath format_path_at_start(const char* szRequest, unsigned features, bool* pbHonoured)
{
    int best = FORMAT_PATH_PORTABLE;
    int requested = -1;
    for (int path = 0; path < kFormatPaths; ++path) {
        if (!format_path_available_on(static_cast<FormatPath>(path), features))
            continue;
        best = path;
        if (szRequest != nullptr && strcmp(szRequest, kPaths[path].szName) == 0)
            requested = path;
    }
    const bool bAsked = szRequest != nullptr && szRequest[0] != '\0';
    if (pbHonoured != nullptr)
        *pbHonoured = !bAsked || requested >= 0;
    return static_cast<FormatPath>(requested >= 0 ? requested : best);
}

bool set_format_path(FormatPath path)
{
    if (!format_path_available(path))
        return false;
    current_path().store(path, std::memory_order_relaxed);
    return true;
}

FormatPath format_path()
{
    return static_cast<FormatPath>(current_path().load(std::memory_order_relaxed));
}

bool format_path_request_honoured()
{
    bool bHonoured = false;
    format_path_at_start(getenv("MYSTDS_FORMAT_PATH"), processor_features(), &bHonoured);
    return bHonoured;
}

namespace {
}  // namespace

int format_float_g(float value, char* cbOut)
{
    return put_rounded(round_float(value, false), cbOut);
}

size_t format_indexed_g(const float* values, size_t n, int first, char* cbOut)
{
    size_t nLabels = 0;
    const IndexLabels* labels = index_labels(first, n, &nLabels);
    const ColumnWriter put = kPaths[current_path().load(std::memory_order_relaxed)].put;
    return static_cast<size_t>(put(values, n, first, labels, nLabels, cbOut) - cbOut);
}

size_t format_indexed_g_by(FormatPath path, const float* values, size_t n, int first, char* cbOut)
{
    if (!format_path_available(path))
        return 0;
    size_t nLabels = 0;
    const IndexLabels* labels = index_labels(first, n, &nLabels);
    return static_cast<size_t>(kPaths[path].put(values, n, first, labels, nLabels, cbOut) - cbOut);
}
