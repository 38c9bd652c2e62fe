// The SSSE3 path: values rounded one at a time by the scalar core, each text then gathered
// by one byte shuffle (put_rounded_shuffled).
#include "formatter/path.h"

#if MYSTDS_FORMAT_SIMD_PATHS
namespace format_paths {
namespace ssse3 {

#define SSSE3_FEATURES(F) F(CPU_SSSE3, "ssse3")
#define SSSE3_CODE FORMAT_TARGET(SSSE3_FEATURES)

namespace {

SSSE3_CODE char* put_column(const float* values, size_t n, long long first, const IndexLabels* labels,
                            size_t nLabels, char* p)
{
    return put_lines<put_rounded_shuffled>(values, 0, n, first, labels, nLabels, p);
}

SSSE3_CODE void put_cells(const float* values, size_t n, char* cells)
{
    put_cells_of<put_rounded_shuffled>(values, 0, n, cells);
}

}  // namespace

extern const PathKernels kKernels = {put_column, put_cells, FORMAT_NEEDS(SSSE3_FEATURES)};

}  // namespace ssse3
}  // namespace format_paths
#endif
