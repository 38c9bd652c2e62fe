// The portable path: plain C++, the scalar core one value at a time, in runs.
#include "formatter/path.h"

namespace format_paths {
namespace portable {
namespace {

char* put_column(const float* values, size_t n, long long first, const IndexLabels* labels, size_t nLabels,
                 char* p)
{
    return put_lines<put_rounded>(values, 0, n, first, labels, nLabels, p);
}

void put_cells(const float* values, size_t n, char* cells)
{
    put_cells_of<put_rounded>(values, 0, n, cells);
}

}  // namespace

extern const PathKernels kKernels = {put_column, put_cells, 0};

}  // namespace portable
}  // namespace format_paths
