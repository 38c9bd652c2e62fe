// Helpers shared by the fuzz targets: a failed expectation is reported and
// aborts, so that libFuzzer (or the replay driver) keeps the input.
#ifndef PARTIAL2TXT_FUZZ_COMMON_H
#define PARTIAL2TXT_FUZZ_COMMON_H

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#define FUZZ_CHECK(cond)                                                              \
    do {                                                                              \
        if (!(cond)) {                                                                \
            fprintf(stderr, "fuzz check failed at %s:%d: %s\n", __FILE__, __LINE__, #cond); \
            abort();                                                                  \
        }                                                                             \
    } while (0)

namespace fuzz {

// Reads the fuzz input front to back; past its end every read gives zeros.
struct Input {
    const uint8_t* data;
    size_t size;
    size_t pos = 0;

    Input(const uint8_t* d, size_t n) : data(d), size(n) {}
    uint8_t byte() { return pos < size ? data[pos++] : 0; }
    int32_t int32()
    {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i)
            v |= static_cast<uint32_t>(byte()) << (8 * i);
        return static_cast<int32_t>(v);
    }
    // The bytes up to the next zero byte (dropped) or the end, at most nMax of them.
    std::string text(size_t nMax = static_cast<size_t>(-1))
    {
        std::string s;
        while (pos < size && data[pos] != 0 && s.size() < nMax)
            s.push_back(static_cast<char>(data[pos++]));
        if (pos < size && data[pos] == 0)
            ++pos;
        return s;
    }
    std::string rest()
    {
        std::string s(reinterpret_cast<const char*>(data + pos), size - pos);
        pos = size;
        return s;
    }
};

// A splitmix64 generator: the next number after state, which it moves on.
inline uint64_t next_random(uint64_t& state)
{
    state += 0x9e3779b97f4a7c15ULL;
    uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

// A seed for next_random from bytes (FNV-1a), so that a finding replays from its input.
inline uint64_t seed_of(const uint8_t* data, size_t size)
{
    uint64_t h = 0xcbf29ce484222325ULL;
    for (size_t i = 0; i < size; ++i)
        h = (h ^ data[i]) * 0x100000001b3ULL;
    return h;
}

// A heap copy of exactly the bytes of s and its terminator, so that the
// address sanitizer sees any access past them.
struct ExactText {
    char* p;
    size_t n;
    explicit ExactText(const std::string& s, size_t nMin = 0)
    {
        n = s.size() + 1 > nMin ? s.size() + 1 : nMin;
        p = static_cast<char*>(malloc(n));
        memset(p, 'Z', n);
        memcpy(p, s.c_str(), s.size() + 1);
    }
    ~ExactText() { free(p); }
    ExactText(const ExactText&) = delete;
    ExactText& operator=(const ExactText&) = delete;
};

// A fresh name under $TMPDIR (or /tmp) made from tmpl's XXXXXX: a directory
// when bDir, else an empty file.
inline std::string make_scratch(const char* tmpl, bool bDir)
{
    const char* t = getenv("TMPDIR");
    std::string path = std::string(t != nullptr && *t != '\0' ? t : "/tmp") + "/" + tmpl;
    std::vector<char> buf(path.begin(), path.end());
    buf.push_back('\0');
    if (bDir) {
        FUZZ_CHECK(mkdtemp(buf.data()) != nullptr);
    } else {
        int fd = mkstemp(buf.data());
        FUZZ_CHECK(fd >= 0);
        close(fd);
    }
    return buf.data();
}

// Sends stdout to /dev/null while alive: library warnings would flood the run.
struct QuietStdout {
    FILE* saved;
    QuietStdout()
    {
        static FILE* devnull = fopen("/dev/null", "w");
        fflush(stdout);
        saved = stdout;
        stdout = devnull;
    }
    ~QuietStdout()
    {
        fflush(stdout);
        stdout = saved;
    }
};

}  // namespace fuzz

#endif
