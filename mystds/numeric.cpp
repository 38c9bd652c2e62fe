// Tolerant float and angle comparison, circular means, distances.
#include "mystds/mystds.h"

#include <cmath>

namespace {

// Deliberately short: the degree-radian conversions of angle_mean use this
// value both ways, and callers depend on the results it gives.
const double kPi = 3.141592653;
const double kPointEpsilon = 1e-12;

}  // namespace

bool is_float_equal(double a, double b, double epsilon)
{
    if (a == b)
        return true;
    const double dif = fabs(a - b);
    return dif < epsilon;
}

bool is_float_equal(float a, float b, double epsilon)
{
    return is_float_equal(static_cast<double>(a), static_cast<double>(b), epsilon);
}

bool is_float_equal(dPoint2D a, dPoint2D b)
{
    return is_float_equal(a.x, b.x, kPointEpsilon) && is_float_equal(a.y, b.y, kPointEpsilon);
}

bool is_angle_equal(double angle1, double angle2, double epsilon)
{
    double dif = fmod(fabs(angle1 - angle2), 360.0);
    if (dif > 180)
        dif = 360 - dif;
    return is_float_equal(dif, 0.0, epsilon);
}

bool is_angle_equal(float angle1, float angle2, double epsilon)
{
    return is_angle_equal(static_cast<double>(angle1), static_cast<double>(angle2), epsilon);
}

double angle_mean(double* angles, int nangles, int istep)
{
    // A stride below 1 would never reach the end of the list (or step before
    // its start), so it counts as no angles at all.
    if (nangles <= 0 || istep < 1)
        return 0;
    double sin_sum = 0;
    double cos_sum = 0;
    // A wide index, so that a large stride cannot overflow on its last step.
    for (long long j = 0; j < nangles; j += istep) {
        const double rad = angles[j] / 180 * kPi;
        sin_sum += sin(rad);
        cos_sum += cos(rad);
    }
    const double mean = atan2(sin_sum / nangles, cos_sum / nangles) * 180 / kPi;
    return mean;
}

double angle_mean(double angle1, double angle2)
{
    double angles[2] = {angle1, angle2};
    return angle_mean(angles, 2, 1);
}

double angle_diff(double angle1, double angle2)
{
    double diff = angle1 - angle2;
    if (diff >= 360 || diff <= -360)
        diff = fmod(diff, 360.0);
    if (diff > 180)
        diff -= 360;
    if (diff < -180)
        diff += 360;
    return diff;
}

double getDistance(double* point1, double* point2, int dimension)
{
    double dist = 0;
    for (int idim = 0; idim < dimension; ++idim)
        dist += pow(point1[idim] - point2[idim], 2);
    return sqrt(dist);
}
