// The memory guard: impossible layer counts claim only the memory the input holds, under an
// address-space limit in a child, in-process and through the program on a pipe.
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <string>
#include <vector>

#include "reader_cases.h"

#if defined(__SANITIZE_ADDRESS__)
#define P2T_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define P2T_UNDER_ASAN 1
#endif
#endif

namespace {

using namespace reader_cases;

// ---- The memory guard under an address-space limit ------------------------------------

const rlim_t kAddressLimit = rlim_t(256) << 20;

// Limits the calling process to kAddressLimit of address space, and makes sure that the
// limit bites: half a GiB cannot be mapped any more.
bool limit_address_space()
{
    struct rlimit rl = {kAddressLimit, kAddressLimit};
    if (setrlimit(RLIMIT_AS, &rl) != 0)
        return false;
    void* p = mmap(nullptr, size_t(512) << 20, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED)
        return true;
    munmap(p, size_t(512) << 20);
    return false;
}

const int kNoLimit = 100;

struct GuardCase {
    std::string bytes;
    Source source;
    size_t max_piece;
};

// In a forked child: the table on the standard output, write_table's result as the status.
int convert_under_limit(void* arg)
{
    const GuardCase* c = static_cast<const GuardCase*>(arg);
    if (!limit_address_space())
        return kNoLimit;
    Outcome r = convert(c->bytes, c->source, 3, c->max_piece);
    fwrite(r.table.data(), 1, r.table.size(), stdout);
    return r.status;
}

#ifdef P2T_UNDER_ASAN
const bool kUnderAsan = true;
#else
const bool kUnderAsan = false;
#endif
const char* const kAsanReason =
    "AddressSanitizer reserves terabytes of address space: no address-space limit can be set";

TEST(ReaderMemoryGuard, ImpossibleLayerCountsClaimOnlyTheMemoryTheInputHolds)
{
    if (kUnderAsan)
        GTEST_SKIP() << kAsanReason;
    const int kBig = 1 << 30;
    // A header of 2^30 layers followed by 8 MiB of data: on a pipe the buffer grows with
    // them, far beyond its first step, and never to the 4 GiB the header claims.
    const std::string followed = extreme_block(4, LE, 1, 1, kBig, 1, 0) +
                                 records::marker(4, 4ull * (kBig + 3), LE) +
                                 std::string(size_t(8) << 20, '\x11');
    const struct {
        const char* what;
        std::string bytes;
        std::string table;
    } cases[] = {
        {"2^30 layers, dr/db, a tiny file", extreme_block(4, LE, 1, 1, kBig, 1, 1),
         extreme_header(1, kBig)},
        {"INT_MAX layers, dr/dh, a tiny file", extreme_block(8, LE, 0, 0, INT_MAX, 0, 0),
         extreme_header(1, INT_MAX)},
        {"2^30 layers, big-endian", extreme_block(8, BE, 1, 2, kBig, 1, 2), extreme_header(2, kBig)},
        {"2^30 layers and 8 MiB of data", followed, extreme_header(1, kBig)},
    };
    for (const auto& c : cases) {
        for (Source source : kSources) {
            SCOPED_TRACE(std::string(c.what) + ", " + source_name(source));
            GuardCase guard{c.bytes, source, c.bytes.size() > 4096 ? size_t(65536) : size_t(64)};
            support::RunResult r = support::run_in_child(convert_under_limit, &guard);
            ASSERT_NE(r.status, kNoLimit) << "the address-space limit could not be set";
            EXPECT_EQ(r.status, PARTIAL_CUT_RECORD)
                << partial_status_text(static_cast<PartialStatus>(r.status));
            EXPECT_EQ(r.out, c.table);
        }
    }
}

// The real program under the same limit, limited before exec, on `cat FILE |`.
struct PipedProgram {
    std::string path;
};

int run_piped_under_limit(void* arg)
{
    const PipedProgram* p = static_cast<const PipedProgram*>(arg);
    if (!limit_address_space())
        return kNoLimit;
    const std::string cmd =
        "cat '" + p->path + "' | exec '" + kProgram + "' -partial=/dev/stdin -out=- -s";
    execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
    return 127;
}

TEST(ReaderMemoryGuard, PipedHeaderOfTwoToTheThirtyLayersEndsWithEndOfUnderTheLimit)
{
    if (kUnderAsan)
        GTEST_SKIP() << kAsanReason;
    TempDir dir;
    const int kBig = 1 << 30;
    PipedProgram p{dir / "huge.bin"};
    support::write_file(p.path, extreme_block(4, LE, 1, 1, kBig, 1, 1));
    support::RunResult r = support::run_in_child(run_piped_under_limit, &p);
    ASSERT_NE(r.status, kNoLimit) << "the address-space limit could not be set";
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: end of /dev/stdin is encountered.");
    EXPECT_EQ(r.out, extreme_header(1, kBig));
}

}  // namespace
