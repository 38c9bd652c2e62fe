/*
 * Checks the floating-point helpers: tolerant equality of numbers, points and angles, the mean and
 * difference of angles in degrees, and distance. The equality and difference tests walk tables of
 * inputs and results, and the equality tables run through both the double and the float form.
 * Results are compared exactly where the arithmetic is exact, and with a small margin where sines
 * and cosines come in. Infinities, NaN, empty lists and counts below one have fixed results that
 * callers can rely on.
 */
#include <cmath>
#include <limits>

#include "support.h"

namespace {

const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

struct EqualCase {
    double a;
    double b;
    double epsilon;
    bool expected;
};

// Equality is decided before the difference: inf minus inf is NaN, which is below no tolerance,
// yet equal infinities must match. Otherwise the difference must be strictly less than the
// tolerance, so inf against -inf fails even with an infinite one, and a NaN operand or tolerance
// makes the comparison false.
const EqualCase kEqualCases[] = {
    {1.5, 1.0, 0.5, false},  // a difference equal to the tolerance is not within it
    {1.5, 1.0, 0.6, true},
    {1.0, 1.5, 0.6, true},
    {2.0, 2.0, 0.0, true},   // exact equality needs no tolerance at all
    {2.0, 2.0, -1.0, true},
    {2.0, 2.1, -1.0, false},
    {0.0, -0.0, 0.0, true},
    {kInf, kInf, 0.0, true},
    {-kInf, -kInf, 0.0, true},
    {kInf, -kInf, kInf, false},
    {kInf, 1.0, kInf, false},
    {kNaN, kNaN, kInf, false},
    {kNaN, 1.0, kInf, false},
    {1.0, kNaN, kInf, false},
    {1.0, 1.0, kNaN, true},
    {1.0, 1.5, kNaN, false},
};

TEST(IsFloatEqual, DoubleAndFloatFormsFollowTheTable)
{
    for (const EqualCase& c : kEqualCases) {
        SCOPED_TRACE(testing::Message() << c.a << " vs " << c.b << " within " << c.epsilon);
        EXPECT_EQ(is_float_equal(c.a, c.b, c.epsilon), c.expected);
        // The rows hold for float too: most operands are exact in it, and 2.1 only rounds slightly
        // and stays apart from 2.0. The tolerance is passed as a double in both forms.
        EXPECT_EQ(is_float_equal(static_cast<float>(c.a), static_cast<float>(c.b), c.epsilon),
                  c.expected);
    }
}

TEST(IsFloatEqual, FloatFormComparesInDoubleWithoutRoundingTheTolerance)
{
    // 0.1f - 0.0f is 0.100000001490116...; a tolerance of 0.1 (double) is below it.
    EXPECT_FALSE(is_float_equal(0.1f, 0.0f, 0.1));
    EXPECT_TRUE(is_float_equal(0.1f, 0.0f, static_cast<double>(0.1f) + 1e-12));
    // A tolerance finer than float resolution still separates neighbouring floats.
    const float f = 1.0f;
    // The next float above 1 is 2^-23, about 1.19e-7, away, which lies between the two tolerances
    // below.
    const float next = std::nextafter(f, 2.0f);
    EXPECT_FALSE(is_float_equal(f, next, 1e-7));
    EXPECT_TRUE(is_float_equal(f, next, 1.2e-7));
}

// Each coordinate is tested on its own, and both must agree. A gap of 5e-13 passes and one of
// 1e-12 does not. Equal infinite coordinates match, but a NaN coordinate spoils the match even
// with itself.
TEST(IsFloatEqual, PointsUseTheFixedTolerance)
{
    EXPECT_TRUE(is_float_equal(dPoint2D{0, 0}, dPoint2D{5e-13, 0}));
    EXPECT_TRUE(is_float_equal(dPoint2D{0, 0}, dPoint2D{0, -5e-13}));
    EXPECT_FALSE(is_float_equal(dPoint2D{0, 0}, dPoint2D{0, 1e-12}));
    EXPECT_FALSE(is_float_equal(dPoint2D{1e-12, 0}, dPoint2D{0, 0}));
    EXPECT_FALSE(is_float_equal(dPoint2D{0, 0}, dPoint2D{0, 1}));
    EXPECT_FALSE(is_float_equal(dPoint2D{1, 0}, dPoint2D{0, 0}));
    EXPECT_TRUE(is_float_equal(dPoint2D{kInf, -3}, dPoint2D{kInf, -3}));
    EXPECT_FALSE(is_float_equal(dPoint2D{kNaN, 0}, dPoint2D{kNaN, 0}));
}

struct AngleEqualCase {
    double angle1;
    double angle2;
    double epsilon;
    bool expected;
};

// Angles are compared by the shorter way round. For 359 and 1 the plain difference is 358, and 360
// - 358 = 2 is below 3. The tolerance is strict, as for numbers, and equal angles pass even when
// it is zero or negative. A NaN or infinite angle equals nothing here, even within 360.
const AngleEqualCase kAngleEqualCases[] = {
    {0, 360, 0, true},
    {730, 10, 0, true},
    {-350, 10, 0, true},
    {359, 1, 3, true},     // 2 degrees apart across north
    {1, 359, 2, false},    // exactly the tolerance apart
    {10, 190, 180, false}, // opposite directions stay 180 apart
    {10, 190, 181, true},
    {0, 181, 179.5, true}, // 181 apart one way is 179 the other
    {0, 181, 179, false},
    {45, 45, -1, true},
    {kNaN, 0, 360, false},
    {kInf, 0, 360, false},
};

TEST(IsAngleEqual, DoubleAndFloatFormsFollowTheTable)
{
    for (const AngleEqualCase& c : kAngleEqualCases) {
        SCOPED_TRACE(testing::Message() << c.angle1 << " vs " << c.angle2 << " within " << c.epsilon);
        EXPECT_EQ(is_angle_equal(c.angle1, c.angle2, c.epsilon), c.expected);
        EXPECT_EQ(is_angle_equal(static_cast<float>(c.angle1), static_cast<float>(c.angle2),
                                 c.epsilon),
                  c.expected);
    }
}

// The count and stride are checked before the list is read, so a null list is fine with a count of
// 0.
TEST(AngleMean, EmptyListsAndStridesBelowOneGiveZero)
{
    double angles[] = {90, 90, 90};
    EXPECT_EQ(angle_mean(angles, 0, 1), 0.0);
    EXPECT_EQ(angle_mean(angles, -3, 1), 0.0);
    EXPECT_EQ(angle_mean(nullptr, 0, 1), 0.0);
    EXPECT_EQ(angle_mean(angles, 3, 0), 0.0);
    EXPECT_EQ(angle_mean(angles, 3, -1), 0.0);
}

TEST(AngleMean, AveragesOnTheCircle)
{
    double quarter[] = {0, 90};
    EXPECT_NEAR(angle_mean(quarter, 2, 1), 45, 1e-9);
    EXPECT_NEAR(angle_mean(0, 90), 45, 1e-9);

    // Only 10 and 30 are used; 1000 would pull the mean far off.
    double strided[] = {10, 1000, 30};
    // The count is the length of the array, not the number of angles used: 3 with stride 2 reads
    // entries 0 and 2. Taken as a number of angles it would read entry 4, past the end.
    EXPECT_NEAR(angle_mean(strided, 3, 2), 20, 1e-9);
    // A stride past the end uses the first entry alone.
    EXPECT_NEAR(angle_mean(strided, 3, 1000000000), 10, 1e-9);

    double west[] = {200, 220};
    // Beyond a half turn comes back negative (with the short-pi residue).
    EXPECT_NEAR(angle_mean(west, 2, 1), -150, 1e-7);
}

TEST(AngleMean, ShortPiLeavesItsDocumentedResidue)
{
    // Across north the mean is a hair below zero, never 180.
    const double across_north = angle_mean(350, 10);
    EXPECT_LT(across_north, 0.0);
    EXPECT_GT(across_north, -1e-7);
    EXPECT_NEAR(across_north, -3.4e-8, 0.1e-8);

    double single[] = {270};
    // 270 degrees is one and a half half turns, so it loses 1.5 times 3.4e-8 on the way to
    // radians; turning -90 back into degrees adds another half, which makes 6.8e-8.
    const double down = angle_mean(single, 1, 1);
    EXPECT_LT(down, -90.0);
    EXPECT_NEAR(down + 90, -6.8e-8, 0.1e-8);
}

struct DiffCase {
    double angle1;
    double angle2;
    double expected;
};

// The difference is reduced by whole turns and then folded: 900 - 350 = 550 leaves 190, which
// becomes -170. Both ends are kept with their sign, so 540 gives 180 and -540 gives -180.
const DiffCase kDiffCases[] = {
    {190, 0, -170}, {0, 190, 170},   {180, 0, 180},  {0, 180, -180},
    {540, 0, 180},  {-540, 0, -180}, {370, 0, 10},   {-370, 0, -10},
    {720, 0, 0},    {360, 0, 0},     {-360, 0, 0},   {30, 10, 20},
    {10, 30, -20},  {359, 1, -2},    {1, 359, 2},    {900, 350, -170},
};

TEST(AngleDiff, FoldsIntoAHalfTurnEitherWay)
{
    for (const DiffCase& c : kDiffCases) {
        SCOPED_TRACE(testing::Message() << c.angle1 << " - " << c.angle2);
        EXPECT_EQ(angle_diff(c.angle1, c.angle2), c.expected);
    }
}

// An infinite difference has no remainder after whole turns, so it ends as NaN like a NaN input.
TEST(AngleDiff, NaNAndInfiniteDifferencesGiveNaN)
{
    EXPECT_TRUE(std::isnan(angle_diff(kNaN, 0)));
    EXPECT_TRUE(std::isnan(angle_diff(0, kNaN)));
    EXPECT_TRUE(std::isnan(angle_diff(kInf, 0)));
    EXPECT_TRUE(std::isnan(angle_diff(0, kInf)));
}

// The 3-4-5 and 5-12-13 triangles have exact roots, so plain equality works. A dimension count of
// zero or less gives 0 without reading the points, which is why null pointers pass there.
TEST(GetDistance, EuclideanOverTheGivenDimensions)
{
    double p[] = {3, 4, 12};
    double origin[] = {0, 0, 0};
    EXPECT_EQ(getDistance(p, origin, 2), 5.0);
    EXPECT_EQ(getDistance(origin, p, 2), 5.0);
    EXPECT_EQ(getDistance(p, origin, 3), 13.0);
    EXPECT_EQ(getDistance(p, origin, 1), 3.0);
    EXPECT_EQ(getDistance(p, origin, 0), 0.0);
    EXPECT_EQ(getDistance(p, origin, -2), 0.0);
    EXPECT_EQ(getDistance(nullptr, nullptr, 0), 0.0);
    double q[] = {-1.5, 2};
    double r[] = {1.5, -2};
    EXPECT_EQ(getDistance(q, r, 2), 5.0);
}

}  // namespace
