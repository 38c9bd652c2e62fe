// The AVX-512 path: sixteen lines at a time.
#include "formatter/path.h"

#if MYSTDS_FORMAT_SIMD_PATHS
namespace format_paths {
namespace avx512 {

#define AVX512_FEATURES(F)                                                                               \
    F(CPU_AVX512F, "avx512f") F(CPU_AVX512BW, "avx512bw") F(CPU_AVX512VL, "avx512vl")                    \
    F(CPU_AVX512DQ, "avx512dq") F(CPU_AVX512CD, "avx512cd") F(CPU_AVX512VBMI, "avx512vbmi")               \
    F(CPU_AVX512VBMI2, "avx512vbmi2") F(CPU_POPCNT, "popcnt") F(CPU_AVX2, "avx2") F(CPU_FMA, "fma")      \
    F(CPU_SSSE3, "ssse3") F(CPU_SSE4_1, "sse4.1")
#define AVX512_CODE FORMAT_TARGET(AVX512_FEATURES)

namespace {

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
AVX512_CODE inline int put_pair_avx512(__m512i words, __m512i texts, int k,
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
    Lanes thousand, hundredth16, tenth16, ten16, low48, characters, classLow, classHigh, signBit, newline;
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
    c.newline = lanes_of(1 << kSlotNewline);
    c.log10Of2 = lanes_of(float_bits(kLog10Of2));
    c.thousandth = lanes_of(float_bits(0.001f));
    c.halfThousandth = lanes_of(float_bits(0.0005f));
    for (double& lane : c.quantum)
        lane = kQuantum;
    return c;
}

constexpr Avx512Constants kAvx512 = make_avx512_constants();

AVX512_CODE inline __m512i load(const Lanes& l)
{
    return _mm512_load_si512(l.at);
}

AVX512_CODE inline __m512 load_ps(const Lanes& l)
{
    return _mm512_castsi512_ps(_mm512_load_si512(l.at));
}

// S = v * 10^(5-X) of eight values (the first or second half of sixteen) rounded with ties
// snapped, as D + kQuantum.
AVX512_CODE inline __m256i round_half_avx512(__m256 magnitude, __m512i iScale,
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
AVX512_CODE inline void lay_out_sixteen_avx512(const float* values, size_t i, __mmask16 lanes,
                                               __m512i label, SixteenLines* pOut)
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
    const __m512i sign = _mm512_and_si512(_mm512_srli_epi32(bits, 31 - kSlotSign), load(kAvx512.signBit));
    const __m512i keep = _mm512_ternarylogic_epi32(always, wanted, allowed, 0xf8);  // a | (b & c)
    pOut->pairs = _mm512_maskz_ternarylogic_epi32(lanes, keep, label, sign, 0xfe);
}

const size_t kGroups = kRun / 16;

// The groups of the run of nRun values from i0 laid out, with the label masks of keep (none
// when it is null); bSpecial[g] says that group g holds an infinity or a NaN and was not.
AVX512_CODE inline void lay_out_run_avx512(const float* values, size_t i0, size_t nRun, const uint32_t* keep,
                                           SixteenLines* run, bool* bSpecial)
{
    for (size_t g = 0; 16 * g < nRun; ++g) {
        const size_t i = i0 + 16 * g;
        const size_t m = nRun - 16 * g < 16 ? nRun - 16 * g : 16;
        const __mmask16 lanes = static_cast<__mmask16>((1u << m) - 1);
        const __m512i magnitude =
            _mm512_and_si512(_mm512_maskz_loadu_epi32(lanes, values + i), load(kAvx512.magnitudeBits));
        bSpecial[g] = _mm512_cmpge_epu32_mask(magnitude, load(kAvx512.infinity)) != 0;
        if (__builtin_expect(bSpecial[g], 0))
            continue;
        const __m512i label = keep != nullptr ? _mm512_maskz_loadu_epi32(lanes, keep + i) : _mm512_setzero_si512();
        lay_out_sixteen_avx512(values, i, lanes, label, &run[g]);
    }
}

AVX512_CODE char* put_column(const float* values, size_t n, long long first, const IndexLabels* labels,
                             size_t nLabels, char* p)
{
    // In runs, as on the other paths: the rounding of sixteen lines is one long chain of
    // dependent steps, which the processor overlaps with the next groups' only when no
    // writing of lines stands between them.
    const size_t nKept = nLabels < n ? nLabels : n;  // lines whose labels are kept
    SixteenLines run[kGroups];
    bool bSpecial[kGroups];
    for (size_t i0 = 0; i0 < nKept; i0 += kRun) {
        const size_t nRun = nKept - i0 < kRun ? nKept - i0 : kRun;
        lay_out_run_avx512(values, i0, nRun, labels->keep, run, bSpecial);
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

// The cells of values i to i + m - 1 (m <= 16), none infinite or NaN, from their slots
// laid out without labels: each line's kept bytes but the newline, one compress a line.
AVX512_CODE inline void put_sixteen_cells(const SixteenLines& lines, size_t i, size_t m, char* cells)
{
    alignas(64) uint32_t keep[16];
    _mm512_store_si512(keep, _mm512_andnot_si512(load(kAvx512.newline), lines.pairs));
    for (size_t k = 0; 2 * k < m; ++k) {
        const __m512i slots =
            _mm512_mask2_permutex2var_epi8(lines.words[k / 4], _mm512_load_si512(kSlotIndices.pair[k % 4].at),
                                           _cvtu64_mask64(kSlotIndices.fromSources), _mm512_setzero_si512());
        const __m256i halves[2] = {_mm512_castsi512_si256(slots), _mm512_extracti64x4_epi64(slots, 1)};
        for (size_t s = 0; s < 2 && 2 * k + s < m; ++s) {
            const uint32_t mask = keep[2 * k + s];
            const __m128i text = _mm256_castsi256_si128(_mm256_maskz_compress_epi8(_cvtu32_mask32(mask), halves[s]));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(cells + kFormatCell * (i + 2 * k + s)),
                             _mm_insert_epi8(text, __builtin_popcount(mask), kFormatCell - 1));
        }
    }
}

// Cells in runs, as put_column composes lines.
AVX512_CODE void put_cells(const float* values, size_t n, char* cells)
{
    SixteenLines run[kGroups];
    bool bSpecial[kGroups];
    for (size_t i0 = 0; i0 < n; i0 += kRun) {
        const size_t nRun = n - i0 < kRun ? n - i0 : kRun;
        lay_out_run_avx512(values, i0, nRun, nullptr, run, bSpecial);
        for (size_t g = 0; 16 * g < nRun; ++g) {
            const size_t i = i0 + 16 * g;
            const size_t m = nRun - 16 * g < 16 ? nRun - 16 * g : 16;
            if (__builtin_expect(bSpecial[g], 0))
                put_cells_of<put_rounded_shuffled>(values, i, i + m, cells);
            else
                put_sixteen_cells(run[g], i, m, cells);
        }
    }
}

}  // namespace

extern const PathKernels kKernels = {put_column, put_cells, FORMAT_NEEDS(AVX512_FEATURES)};

}  // namespace avx512
}  // namespace format_paths
#endif
