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

#endif  // FORMATTER_FORMAT_H
