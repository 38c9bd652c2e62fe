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

// Bytes of one cell of format_g_cells.
const size_t kFormatCell = 16;
// Writes printf("%g", (double)values[i]) of the C locale into cell i of kFormatCell bytes of
// cbCells (room for n + 1 cells, all of which may be overwritten): the text from the cell's
// first byte, its length (at most 12) in the cell's last.  Faster than a format_float_g call
// a value on many values.
void format_g_cells(const float* values, size_t n, char* cbCells);

// ---- Column paths -------------------------------------------------------------

// The ways format_indexed_g and format_g_cells can compose their texts, slowest first; all
// give the same bytes.
enum FormatPath {
    FORMAT_PATH_PORTABLE,  // plain C++
    FORMAT_PATH_SSSE3,     // one byte shuffle a line
    FORMAT_PATH_AVX2,      // four values rounded at a time, then a shuffle a line
    FORMAT_PATH_AVX512,    // sixteen lines at a time (AVX-512 with BW, CD, VBMI and VBMI2)
    kFormatPaths
};

// The path's name as MYSTDS_FORMAT_PATH spells it: "portable", "ssse3", "avx2" or "avx512".
const char* format_path_name(FormatPath path);
// Whether this build holds the path and this processor has what it needs
// (format_path_available_on the processor's features).
bool format_path_available(FormatPath path);
// Makes format_indexed_g and format_g_cells take the path from now on, in every thread; false, and nothing
// changes, when it is not available.
bool set_format_path(FormatPath path);
// The path they take: the one set last; before any is set, the one that
// MYSTDS_FORMAT_PATH names when it is available, else the fastest available.
FormatPath format_path();
// Reads MYSTDS_FORMAT_PATH: false when it is set (not empty) but names no available path,
// which format_path() then does not take; true when it is unset, empty or taken.
bool format_path_request_honoured();
// format_indexed_g by the given path, whatever path is set; returns 0 and writes nothing when
// the path is not available.
size_t format_indexed_g_by(FormatPath path, const float* values, size_t n, int first, char* cbOut);
// format_g_cells by the given path, whatever path is set; false, and nothing written, when
// the path is not available.
bool format_g_cells_by(FormatPath path, const float* values, size_t n, char* cbCells);

// ---- Processor features --------------------------------------------------------

// The processor features that the column paths need, one bit each.
enum ProcessorFeature : unsigned {
    CPU_SSSE3 = 1u << 0,
    CPU_SSE4_1 = 1u << 1,
    CPU_POPCNT = 1u << 2,
    CPU_AVX2 = 1u << 3,
    CPU_FMA = 1u << 4,
    CPU_AVX512F = 1u << 5,
    CPU_AVX512BW = 1u << 6,
    CPU_AVX512VL = 1u << 7,
    CPU_AVX512DQ = 1u << 8,
    CPU_AVX512CD = 1u << 9,
    CPU_AVX512VBMI = 1u << 10,
    CPU_AVX512VBMI2 = 1u << 11,
};

// The features of this processor that the system lets a program use, asked once; every
// choice of a path above takes the processor's features from here.  0 off x86-64.
unsigned processor_features();
// Whether this build holds the path and features hold all that it needs; false for a value
// that is no path.
bool format_path_available_on(FormatPath path, unsigned features);
// The path a process starts with on a processor of these features when MYSTDS_FORMAT_PATH
// is szRequest (null when unset): the one it names when available on them, else the fastest
// available.  *pbHonoured (unless null): false when szRequest is set (not empty) but names
// no path available on them.
FormatPath format_path_at_start(const char* szRequest, unsigned features, bool* pbHonoured);

#endif  // FORMATTER_FORMAT_H
