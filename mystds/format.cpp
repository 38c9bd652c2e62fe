// Fast, exact printf-compatible formatting of floats.
//
// "%g" of a float widened to double prints the value rounded to six
// significant digits.  A float carries only 24 significant bits, so scaling it
// by a power of ten in double arithmetic (53 bits) gives those six digits with
// an error of well under 1e-9 of a unit in the sixth digit.  Only when the
// scaled value lies within kTieMargin of a rounding boundary could that error
// change the result; such values, and every special value, go to
// std::to_chars, which prints exactly what printf does in the C locale and the
// default rounding mode.  The fast path has been compared with snprintf on all
// 2^32 float bit patterns (tools/verify_format.cpp).
#include <charconv>
#include <cmath>
#include <cstdint>

#include "mystds/mystds.h"

namespace {

// Far above the error of scaling and rounding (under 1e-9 at a scaled value
// below 1e6) and far below anything that would make the exact path common.
const double kTieMargin = 1e-6;

// Normal float magnitudes lie between 10^-38 and 10^39: the decimal exponent
// e10 goes from -38 to 38 and the scale factor 10^(5 - e10) from 10^-33 to
// 10^43.  The table reaches down to 10^-38 all the same.
const int kMinScale = -38;
const int kMaxScale = 43;
const double kPow10[kMaxScale - kMinScale + 1] = {
    1e-38, 1e-37, 1e-36, 1e-35, 1e-34, 1e-33, 1e-32, 1e-31, 1e-30, 1e-29,
    1e-28, 1e-27, 1e-26, 1e-25, 1e-24, 1e-23, 1e-22, 1e-21, 1e-20, 1e-19,
    1e-18, 1e-17, 1e-16, 1e-15, 1e-14, 1e-13, 1e-12, 1e-11, 1e-10, 1e-09,
    1e-08, 1e-07, 1e-06, 1e-05, 1e-04, 1e-03, 1e-02, 1e-01, 1e+00, 1e+01,
    1e+02, 1e+03, 1e+04, 1e+05, 1e+06, 1e+07, 1e+08, 1e+09, 1e+10, 1e+11,
    1e+12, 1e+13, 1e+14, 1e+15, 1e+16, 1e+17, 1e+18, 1e+19, 1e+20, 1e+21,
    1e+22, 1e+23, 1e+24, 1e+25, 1e+26, 1e+27, 1e+28, 1e+29, 1e+30, 1e+31,
    1e+32, 1e+33, 1e+34, 1e+35, 1e+36, 1e+37, 1e+38, 1e+39, 1e+40, 1e+41,
    1e+42, 1e+43};

// Factor for a scaled value that came out at 10^6 or more (index 1); a table
// rather than a conditional, which the compiler would make a branch.
const double kOverFix[2] = {1.0, 0.1};

const char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Out of line and marked cold, so that the fast path needs no stack frame.
[[gnu::noinline, gnu::cold]] int format_exact(float value, char* cbOut)
{
    // Room for the longest "%g" of a double with six digits ("-1.23457e-308").
    char sz[32];
    std::to_chars_result r =
        std::to_chars(sz, sz + sizeof(sz), static_cast<double>(value), std::chars_format::general, 6);
    const int n = static_cast<int>(r.ptr - sz);
    memcpy(cbOut, sz, static_cast<size_t>(n));
    return n;
}

// The six digits of 100000 <= n <= 999999 as characters in the low six
// bytes of a word (first digit lowest), the two high bytes '0'.
uint64_t six_digits(uint32_t n)
{
    const uint32_t hi = n / 10000;
    const uint32_t rest = n - hi * 10000;
    const uint32_t mid = rest / 100;
    const uint32_t lo = rest - mid * 100;
    uint16_t pair[3];
    memcpy(&pair[0], kDigitPairs + 2 * hi, 2);
    memcpy(&pair[1], kDigitPairs + 2 * mid, 2);
    memcpy(&pair[2], kDigitPairs + 2 * lo, 2);
    return uint64_t(pair[0]) | uint64_t(pair[1]) << 16 | uint64_t(pair[2]) << 32 |
           uint64_t(0x3030) << 48;
}

// Writes the six digits of n with scientific exponent e10 the way "%g" lays
// them out (trailing zeros dropped); returns the end of the text.  Pieces
// are stored eight bytes at a time, shifted into place in a register, and a
// later store overwrites the spill of an earlier one, which keeps branches
// few.  The stores reach at most 15 bytes beyond p.
char* lay_out(char* p, uint32_t n, int e10)
{
    const uint64_t digits = six_digits(n);
    // The first digit is never '0', so some byte of the low six differs.
    const uint64_t nonZero = digits ^ 0x3030303030303030ULL;
    const int nDigits = (63 - __builtin_clzll(nonZero)) / 8 + 1;

    if (e10 < -4 || e10 >= 6) {
        // d.ddddde+XX, or de+XX for a single digit.
        const uint64_t fraction = digits >> 8;
        p[0] = static_cast<char>(digits);
        p[1] = '.';
        memcpy(p + 2, &fraction, 8);
        p += nDigits > 1 ? nDigits + 1 : 1;
        const int absExp = e10 < 0 ? -e10 : e10;  // float exponents never reach 100
        p[0] = 'e';
        p[1] = e10 < 0 ? '-' : '+';
        memcpy(p + 2, kDigitPairs + 2 * absExp, 2);
        return p + 4;
    }
    if (e10 < 0) {
        // 0.000ddddd: up to three zeros after the point.
        memcpy(p, "0.000000", 8);
        memcpy(p + 1 - e10, &digits, 8);
        return p + 1 - e10 + nDigits;
    }
    // ddd.ddd: e10 + 1 digits before the point, the point only with a fraction.
    const int nInt = e10 + 1;
    const uint64_t fraction = digits >> (8 * nInt);
    memcpy(p, &digits, 8);
    memcpy(p + nInt + 1, &fraction, 8);
    p[nInt] = '.';
    return p + (nDigits > nInt ? nDigits + 1 : nInt);
}

}  // namespace

int format_float_g(float value, char* cbOut)
{
    uint32_t bits;
    memcpy(&bits, &value, sizeof(bits));
    const int biased = static_cast<int>((bits >> 23) & 0xff);
    // Zeros, subnormals, infinities, NaNs and the two extreme binades.
    if (biased <= 1 || biased >= 0xfe)
        return format_exact(value, cbOut);

    // floor(e2 * log10(2)) for the binary exponent e2 is never above the
    // decimal exponent and at most one below it; when it is one below, the
    // scaled value comes out at 10^6 or more and one more tenth sets it right
    // (an error of one more rounding, far inside the margin).  Near a power
    // of ten either reading gives the same digits.
    const int e2 = biased - 127;
    int e10 = (e2 * 78913) >> 18;
    const double magnitude = static_cast<double>(std::fabs(value));
    double scaled = magnitude * kPow10[5 - e10 - kMinScale];
    const bool bOver = scaled >= 1e6;
    scaled *= kOverFix[bOver];
    e10 += bOver;
    // Only a wrong exponent estimate could leave the six-digit range.
    if (scaled < 1e5 - kTieMargin || scaled >= 1e6)
        return format_exact(value, cbOut);

    const double rounded = scaled + 0.5;
    uint32_t n = static_cast<uint32_t>(rounded);
    if (std::fabs(rounded - n) < kTieMargin)
        return format_exact(value, cbOut);
    if (n == 1000000) {
        n = 100000;
        ++e10;
    }

    char* p = cbOut;
    *p = '-';
    p += bits >> 31;
    return static_cast<int>(lay_out(p, n, e10) - cbOut);
}
