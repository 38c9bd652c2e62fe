// The float formatter: printf("%g") texts of floats, exact for every bit pattern, without
// the C locale and without a slow path.  It stands alone (no other part of the tree is
// included); the converter composes its table with it, and mystds.h declares it too by
// including this header, so a tool that links mystds finds it there as before.
#ifndef FORMATTER_FORMAT_H
#define FORMATTER_FORMAT_H

#include <cstddef>

// ---- Number formatting ------------------------------------------------------

// Writes printf("%g", (double)value) of the C locale, without a terminator, into cbOut
// (room for 16 bytes, all of which may be overwritten); returns the length of the text.
int format_float_g(float value, char* cbOut);
// Writes n lines "%d\t%g\n" of values[i] numbered first + i (which must all be ints) into
// cbOut (room for 32 bytes a line, all of which may be overwritten); returns the bytes written.
// Faster than a format_float_g call a line on long columns.
size_t format_indexed_g(const float* values, size_t n, int first, char* cbOut);

// ---- Column paths -------------------------------------------------------------

// The ways format_indexed_g can compose its lines, slowest first; all give the same bytes.
enum FormatPath {
    FORMAT_PATH_PORTABLE,  // plain C++
    FORMAT_PATH_SSSE3,     // one byte shuffle a line
    FORMAT_PATH_AVX2,      // four values rounded at a time, then a shuffle a line
    FORMAT_PATH_AVX512,    // sixteen lines at a time (AVX-512 with BW, CD, VBMI and VBMI2)
    kFormatPaths
};

// The path's name as MYSTDS_FORMAT_PATH spells it: "portable", "ssse3", "avx2" or "avx512".
const char* format_path_name(FormatPath path);
// Whether this build holds the path and this processor has what it needs.
bool format_path_available(FormatPath path);
// Makes format_indexed_g take the path from now on, in every thread; false, and nothing
// changes, when it is not available.
bool set_format_path(FormatPath path);
// The path format_indexed_g takes: the one set last; before any is set, the one that
// MYSTDS_FORMAT_PATH names when it is available, else the fastest available.
FormatPath format_path();
// Reads MYSTDS_FORMAT_PATH: false when it is set (not empty) but names no available path,
// which format_path() then does not take; true when it is unset, empty or taken.
bool format_path_request_honoured();
// format_indexed_g by the given path, whatever path is set; returns 0 and writes nothing when
// the path is not available.
size_t format_indexed_g_by(FormatPath path, const float* values, size_t n, int first, char* cbOut);

#endif  // FORMATTER_FORMAT_H
