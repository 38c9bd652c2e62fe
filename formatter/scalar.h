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
#ifndef FORMATTER_SCALAR_H
#define FORMATTER_SCALAR_H

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "digits are assembled in little-endian words");

// Everything here has internal linkage: each translation unit that includes it, each column
// path among them, compiles its own copy for its own instruction set, and the linker never
// takes one path's copy for another's.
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
inline bool is_tie(uint32_t M, int e2, int q)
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

inline DigitWord digit_word(uint32_t digits)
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
inline Special special_of(uint32_t magnitude)
{
    return magnitude == 0 ? SPECIAL_ZERO : magnitude == 0x7f800000 ? SPECIAL_INFINITY : SPECIAL_NAN;
}

// "0", "inf" or "nan" at p (4 bytes written); returns the length.
inline int put_special(Special special, char* p)
{
    memcpy(p, kSpecialText[special], 4);
    return kSpecialLength[special];
}

// Zero, infinity or NaN: zero wraps to the top, infinities and NaNs are 0x7f800000 and above.
inline bool is_special(uint32_t magnitude)
{
    return magnitude - 1 >= 0x7f7fffffu;
}

inline uint32_t bits_of(float value)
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

}  // namespace

#endif  // FORMATTER_SCALAR_H
