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
#include <cstdint>

#include "mystds/mystds.h"

namespace {

// Far above the scaling error (about 4e-10 at a scaled value below 1e6) and
// far below anything that would make the exact path common.
const double kTieMargin = 1e-6;

// Normal float exponents span 10^-38 .. 10^38; the scale factor is
// 10^(5 - e10), e10 from -38 to 38, so 10^-33 .. 10^43 is all it needs.
const int kMinScale = -33;
const int kMaxScale = 43;
const double kPow10[kMaxScale - kMinScale + 1] = {
    1e-33, 1e-32, 1e-31, 1e-30, 1e-29, 1e-28, 1e-27, 1e-26, 1e-25, 1e-24, 1e-23, 1e-22,
    1e-21, 1e-20, 1e-19, 1e-18, 1e-17, 1e-16, 1e-15, 1e-14, 1e-13, 1e-12, 1e-11, 1e-10,
    1e-09, 1e-08, 1e-07, 1e-06, 1e-05, 1e-04, 1e-03, 1e-02, 1e-01, 1e+00, 1e+01, 1e+02,
    1e+03, 1e+04, 1e+05, 1e+06, 1e+07, 1e+08, 1e+09, 1e+10, 1e+11, 1e+12, 1e+13, 1e+14,
    1e+15, 1e+16, 1e+17, 1e+18, 1e+19, 1e+20, 1e+21, 1e+22, 1e+23, 1e+24, 1e+25, 1e+26,
    1e+27, 1e+28, 1e+29, 1e+30, 1e+31, 1e+32, 1e+33, 1e+34, 1e+35, 1e+36, 1e+37, 1e+38,
    1e+39, 1e+40, 1e+41, 1e+42, 1e+43};

const char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

int format_exact(float value, char* cbOut)
{
    // Room for the longest "%g" of a double with six digits ("-1.23457e-308").
    char sz[32];
    std::to_chars_result r =
        std::to_chars(sz, sz + sizeof(sz), static_cast<double>(value), std::chars_format::general, 6);
    const int n = static_cast<int>(r.ptr - sz);
    memcpy(cbOut, sz, static_cast<size_t>(n));
    return n;
}

// The six digits of 100000 <= n <= 999999 into cbDigits[0..5].
void six_digits(uint32_t n, char* cbDigits)
{
    const uint32_t hi = n / 10000;
    const uint32_t rest = n - hi * 10000;
    const uint32_t mid = rest / 100;
    const uint32_t lo = rest - mid * 100;
    memcpy(cbDigits, kDigitPairs + 2 * hi, 2);
    memcpy(cbDigits + 2, kDigitPairs + 2 * mid, 2);
    memcpy(cbDigits + 4, kDigitPairs + 2 * lo, 2);
}

// Writes the digits of n (six of them, scientific exponent e10) the way "%g"
// lays them out; returns the end of the text.
char* lay_out(char* p, uint32_t n, int e10)
{
    char cbDigits[6];
    six_digits(n, cbDigits);
    int nDigits = 6;
    while (cbDigits[nDigits - 1] == '0')
        --nDigits;

    if (e10 < -4 || e10 >= 6) {
        *p++ = cbDigits[0];
        if (nDigits > 1) {
            *p++ = '.';
            memcpy(p, cbDigits + 1, static_cast<size_t>(nDigits - 1));
            p += nDigits - 1;
        }
        *p++ = 'e';
        *p++ = e10 < 0 ? '-' : '+';
        const int absExp = e10 < 0 ? -e10 : e10;
        memcpy(p, kDigitPairs + 2 * absExp, 2);  // float exponents never reach 100
        return p + 2;
    }
    if (e10 < 0) {
        *p++ = '0';
        *p++ = '.';
        for (int i = -1; i > e10; --i)
            *p++ = '0';
        memcpy(p, cbDigits, static_cast<size_t>(nDigits));
        return p + nDigits;
    }
    const int nInt = e10 + 1;
    memcpy(p, cbDigits, static_cast<size_t>(nInt));
    p += nInt;
    if (nDigits > nInt) {
        *p++ = '.';
        memcpy(p, cbDigits + nInt, static_cast<size_t>(nDigits - nInt));
        p += nDigits - nInt;
    }
    return p;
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

    // floor(e2 * log10(2)) for the binary exponent e2: never above the
    // decimal exponent, and at most one below it.
    const int e2 = biased - 127;
    int e10 = (e2 * 78913) >> 18;
    const double magnitude = static_cast<double>(value < 0 ? -value : value);
    double scaled = magnitude * kPow10[5 - e10 - kMinScale];
    if (scaled >= 1e6) {
        ++e10;
        scaled = magnitude * kPow10[5 - e10 - kMinScale];
    }
    // Only a wrong exponent estimate could leave the six-digit range.
    if (scaled < 1e5 - kTieMargin || scaled >= 1e6)
        return format_exact(value, cbOut);

    uint32_t n = static_cast<uint32_t>(scaled);
    const double fraction = scaled - n;
    if (fraction > 0.5 - kTieMargin && fraction < 0.5 + kTieMargin)
        return format_exact(value, cbOut);
    if (fraction > 0.5)
        ++n;
    if (n == 1000000) {
        n = 100000;
        ++e10;
    }

    char* p = cbOut;
    if (value < 0)
        *p++ = '-';
    return static_cast<int>(lay_out(p, n, e10) - cbOut);
}
