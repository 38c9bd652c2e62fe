// Fast, exact printf-compatible formatting of floats.
#include "mystds/mystds.h"

int format_float_g(float value, char* cbOut)
{
    char sz[32];
    int n = snprintf(sz, sizeof(sz), "%g", static_cast<double>(value));
    memcpy(cbOut, sz, static_cast<size_t>(n));
    return n;
}
