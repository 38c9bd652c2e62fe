// Nanoseconds per value of format_float_g, std::to_chars (general, six
// digits) and snprintf("%g") on two sets of floats:
//
//   generator  the values the benchmark input holds: those that the `gen`
//              mode of tools/write_partial.f90 makes, in the order the table
//              prints them (three amplitudes, then the layer derivatives of
//              each point; magnitudes from 1e-8 to 1e8, both signs)
//   bits       uniformly random bit patterns: every binade, subnormals,
//              zeros, infinities and NaNs alike
//
// One benchmark iteration formats one value into a running output buffer, as
// the converter does, so the reported time is the time per value.  The line
// benchmarks time the converter's layer lines "%d\t%g\n" of a point of 100
// layers: a format_float_g call a line against format_indexed_g's column.
//
//   bench_format [Google Benchmark options]
#include <benchmark/benchmark.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "formatter/format.h"

namespace {

// A power of two, so that the index wraps with a mask; 2 MB of floats, and room for
// an iteration that starts at the last one.
const size_t kValues = size_t(1) << 19;
const size_t kSpare = 128;
const size_t kOutput = 64 * 1024;
const size_t kRoom = 16;

float power_of_ten(int n)
{
    float p = 1.0f;
    for (int i = 0; i < (n < 0 ? -n : n); ++i)
        p *= 10.0f;
    return n < 0 ? 1.0f / p : p;
}

// The formulas of generate() in tools/write_partial.f90, in single precision.
std::vector<float> generator_values()
{
    const int kPoints = 1000;
    const int kLayers = 100;
    std::vector<float> values;
    values.reserve(kValues + kSpare + kLayers + 3);
    for (int ib = 1; values.size() < kValues + kSpare; ++ib) {
        for (int ipt = 1; ipt <= kPoints && values.size() < kValues + kSpare; ++ipt) {
            const float obs = std::cos(0.01f * static_cast<float>(ipt) + static_cast<float>(ib));
            const float pred = obs * 0.98f + 1.0e-4f * std::sin(0.3f * static_cast<float>(ipt));
            values.push_back(obs);
            values.push_back(pred);
            values.push_back(obs - pred);
            for (int ilay = 1; ilay <= kLayers; ++ilay) {
                const float x = 0.37f * static_cast<float>(ipt) * static_cast<float>(ilay) +
                                static_cast<float>(ib);
                values.push_back(std::sin(x) * power_of_ten((ipt + 3 * ilay) % 17 - 8));
            }
        }
    }
    values.resize(kValues + kSpare);
    return values;
}

std::vector<float> random_bit_values()
{
    std::mt19937 generator(20260107u);
    std::vector<float> values(kValues + kSpare);
    for (float& v : values) {
        const uint32_t bits = static_cast<uint32_t>(generator());
        memcpy(&v, &bits, sizeof(v));
    }
    return values;
}

const std::vector<float>& value_set(int64_t which)
{
    static const std::vector<float> generator = generator_values();
    static const std::vector<float> bits = random_bit_values();
    return which == 0 ? generator : bits;
}

int with_to_chars(float value, char* cb)
{
    return static_cast<int>(
        std::to_chars(cb, cb + kRoom, static_cast<double>(value), std::chars_format::general, 6).ptr -
        cb);
}

int with_snprintf(float value, char* cb)
{
    return snprintf(cb, kRoom, "%g", static_cast<double>(value));
}

// One value at p.
template <int (*format)(float, char*)>
char* one_value(const float* values, char* p)
{
    return p + format(values[0], p);
}

const int kLines = 100;
static_assert(kLines <= static_cast<int>(kSpare), "an iteration's values follow its first");

// "%d\t%g\n" of each of the kLines values at p (a point's layer lines), one format_float_g
// call a line.
char* lines_one_by_one(const float* values, char* p)
{
    for (int j = 0; j < kLines; ++j) {
        p = std::to_chars(p, p + 12, j + 1).ptr;
        *p++ = '\t';
        p += format_float_g(values[j], p);
        *p++ = '\n';
    }
    return p;
}

char* lines_as_column(const float* values, char* p)
{
    return p + format_indexed_g(values, kLines, 1, p);
}

// Each iteration composes the next nValues values into a running output buffer.
template <char* (*compose)(const float*, char*), size_t nValues>
void run(benchmark::State& state)
{
    const std::vector<float>& values = value_set(state.range(0));
    state.SetLabel(state.range(0) == 0 ? "generator" : "bits");
    static char cbOutput[kOutput];
    char* p = cbOutput;
    size_t i = 0;
    for (auto _ : state) {
        p = compose(&values[i], p);
        i = (i + nValues) & (kValues - 1);
        if (p > cbOutput + kOutput - 32 * nValues)
            p = cbOutput;
    }
    if (nValues > 1)
        state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(nValues));
    benchmark::DoNotOptimize(p);
    benchmark::ClobberMemory();
}

BENCHMARK_TEMPLATE(run, one_value<format_float_g>, 1)->Name("format_float_g")->Arg(0)->Arg(1);
BENCHMARK_TEMPLATE(run, one_value<with_to_chars>, 1)->Name("to_chars")->Arg(0)->Arg(1);
BENCHMARK_TEMPLATE(run, one_value<with_snprintf>, 1)->Name("snprintf")->Arg(0)->Arg(1);
BENCHMARK_TEMPLATE(run, lines_one_by_one, kLines)->Name("lines/format_float_g")->Arg(0)->Arg(1);
BENCHMARK_TEMPLATE(run, lines_as_column, kLines)->Name("lines/format_indexed_g")->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
