// The formatter's entry points: format_float_g by the scalar core (formatter/scalar.h), and
// the choice among the column paths (formatter/path_*.cpp, behind formatter/path.h) in one
// place, from what the processor has and what MYSTDS_FORMAT_PATH asks.
#include <atomic>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>

#include <pthread.h>

#include "formatter/format.h"
#include "formatter/path.h"

namespace {

// Each thread's labels live as long as the thread, released by a key's destructor and not
// by a thread_local object that has one: registering that destructor allocates, and glibc
// ends the process when it cannot (a thread that first formats when memory has run out).
pthread_key_t g_labelsKey;
bool g_bLabelsKey = false;
pthread_once_t g_labelsOnce = PTHREAD_ONCE_INIT;

void release_labels(void* labels)
{
    delete static_cast<IndexLabels*>(labels);
}

void make_labels_key()
{
    g_bLabelsKey = pthread_key_create(&g_labelsKey, release_labels) == 0;
}

// The calling thread's labels, or null when memory for them cannot be had.
IndexLabels* thread_labels()
{
    static thread_local IndexLabels* labels = nullptr;
    if (labels != nullptr)
        return labels;
    pthread_once(&g_labelsOnce, make_labels_key);
    if (!g_bLabelsKey)
        return nullptr;
    IndexLabels* fresh = new (std::nothrow) IndexLabels;
    if (fresh == nullptr)
        return nullptr;
    if (pthread_setspecific(g_labelsKey, fresh) != 0) {
        delete fresh;
        return nullptr;
    }
    fresh->first = LLONG_MIN;
    labels = fresh;
    return labels;
}

// The labels of indices first, first + 1, ... for the first lines of a column of n, or null
// when they are not kept (no memory, or labels longer than eight bytes); *pnLabels says how many.
const IndexLabels* index_labels(long long first, size_t n, size_t* pnLabels)
{
    *pnLabels = 0;
    // Seven characters and the tab: -999999 to 9999999.
    if (first < -999999 || first + IndexLabels::kMost > 10000000)
        return nullptr;
    IndexLabels* cache = thread_labels();
    if (cache == nullptr)
        return nullptr;
    IndexLabels& labels = *cache;
    if (labels.first != first) {
        labels.first = first;
        labels.nReady = 0;
    }
    const int nWant = n < size_t(IndexLabels::kMost) ? static_cast<int>(n) : IndexLabels::kMost;
    for (; labels.nReady < nWant; ++labels.nReady) {
        char* p = labels.text[labels.nReady];
        const int length = static_cast<int>(put_label(p, first + labels.nReady) - p);
        labels.length[labels.nReady] = static_cast<unsigned char>(length);
        labels.keep[labels.nReady] = (uint32_t(1) << length) - 1;
    }
    *pnLabels = static_cast<size_t>(nWant);
    return &labels;
}

// ---- Choosing a path ---------------------------------------------------------

// The name of each path and its writers, null where this build does not hold it.
struct PathEntry {
    const char* szName;
    const format_paths::PathKernels* kernels;
};

const PathEntry kPaths[kFormatPaths] = {
    {"portable", &format_paths::portable::kKernels},
#if MYSTDS_FORMAT_SIMD_PATHS
    {"ssse3", &format_paths::ssse3::kKernels},
    {"avx2", &format_paths::avx2::kKernels},
    {"avx512", &format_paths::avx512::kKernels},
#else
    {"ssse3", nullptr},
    {"avx2", nullptr},
    {"avx512", nullptr},
#endif
};

// The compiler's checks, which also ask the system whether it saves the registers that
// AVX and AVX-512 use; they take only literal names, hence one line a feature.
unsigned ask_processor()
{
    unsigned features = 0;
#if MYSTDS_FORMAT_SIMD_PATHS
    __builtin_cpu_init();
    const struct {
        bool bHas;
        unsigned bit;
    } checks[] = {
        {__builtin_cpu_supports("ssse3") != 0, CPU_SSSE3},
        {__builtin_cpu_supports("sse4.1") != 0, CPU_SSE4_1},
        {__builtin_cpu_supports("popcnt") != 0, CPU_POPCNT},
        {__builtin_cpu_supports("avx2") != 0, CPU_AVX2},
        {__builtin_cpu_supports("fma") != 0, CPU_FMA},
        {__builtin_cpu_supports("avx512f") != 0, CPU_AVX512F},
        {__builtin_cpu_supports("avx512bw") != 0, CPU_AVX512BW},
        {__builtin_cpu_supports("avx512vl") != 0, CPU_AVX512VL},
        {__builtin_cpu_supports("avx512dq") != 0, CPU_AVX512DQ},
        {__builtin_cpu_supports("avx512cd") != 0, CPU_AVX512CD},
        {__builtin_cpu_supports("avx512vbmi") != 0, CPU_AVX512VBMI},
        {__builtin_cpu_supports("avx512vbmi2") != 0, CPU_AVX512VBMI2},
    };
    for (const auto& check : checks)
        features |= check.bHas ? check.bit : 0;
#endif
    return features;
}

std::atomic<int>& current_path()
{
    static std::atomic<int> path{
        format_path_at_start(getenv("MYSTDS_FORMAT_PATH"), processor_features(), nullptr)};
    return path;
}

}  // namespace

const char* format_path_name(FormatPath path)
{
    return path >= 0 && path < kFormatPaths ? kPaths[path].szName : "unknown";
}

unsigned processor_features()
{
    static const unsigned features = ask_processor();
    return features;
}

bool format_path_available_on(FormatPath path, unsigned features)
{
    if (path < 0 || path >= kFormatPaths || kPaths[path].kernels == nullptr)
        return false;
    return (kPaths[path].kernels->needs & ~features) == 0;
}

bool format_path_available(FormatPath path)
{
    return format_path_available_on(path, processor_features());
}

FormatPath format_path_at_start(const char* szRequest, unsigned features, bool* pbHonoured)
{
    int best = FORMAT_PATH_PORTABLE;
    int requested = -1;
    for (int path = 0; path < kFormatPaths; ++path) {
        if (!format_path_available_on(static_cast<FormatPath>(path), features))
            continue;
        best = path;
        if (szRequest != nullptr && strcmp(szRequest, kPaths[path].szName) == 0)
            requested = path;
    }
    const bool bAsked = szRequest != nullptr && szRequest[0] != '\0';
    if (pbHonoured != nullptr)
        *pbHonoured = !bAsked || requested >= 0;
    return static_cast<FormatPath>(requested >= 0 ? requested : best);
}

bool set_format_path(FormatPath path)
{
    if (!format_path_available(path))
        return false;
    current_path().store(path, std::memory_order_relaxed);
    return true;
}

FormatPath format_path()
{
    return static_cast<FormatPath>(current_path().load(std::memory_order_relaxed));
}

bool format_path_request_honoured()
{
    bool bHonoured = false;
    format_path_at_start(getenv("MYSTDS_FORMAT_PATH"), processor_features(), &bHonoured);
    return bHonoured;
}

int format_float_g(float value, char* cbOut)
{
    return put_rounded(round_float(value, false), cbOut);
}

size_t format_indexed_g(const float* values, size_t n, int first, char* cbOut)
{
    size_t nLabels = 0;
    const IndexLabels* labels = index_labels(first, n, &nLabels);
    const format_paths::ColumnWriter put = kPaths[current_path().load(std::memory_order_relaxed)].kernels->put_column;
    return static_cast<size_t>(put(values, n, first, labels, nLabels, cbOut) - cbOut);
}

size_t format_indexed_g_by(FormatPath path, const float* values, size_t n, int first, char* cbOut)
{
    if (!format_path_available(path))
        return 0;
    size_t nLabels = 0;
    const IndexLabels* labels = index_labels(first, n, &nLabels);
    return static_cast<size_t>(kPaths[path].kernels->put_column(values, n, first, labels, nLabels, cbOut) - cbOut);
}

void format_g_cells(const float* values, size_t n, char* cbCells)
{
    kPaths[current_path().load(std::memory_order_relaxed)].kernels->put_cells(values, n, cbCells);
}

bool format_g_cells_by(FormatPath path, const float* values, size_t n, char* cbCells)
{
    if (!format_path_available(path))
        return false;
    kPaths[path].kernels->put_cells(values, n, cbCells);
    return true;
}
