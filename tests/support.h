// Shared helpers of the test binaries: temporary directories, files, fixtures
// from the Fortran writer, capture of the standard streams, and running a
// program as a child process, always within a deadline: a test that hangs fails
// naming what it waited for instead of holding up the suite.
#ifndef PARTIAL2TXT_TESTS_SUPPORT_H
#define PARTIAL2TXT_TESTS_SUPPORT_H

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "mystds/mystds.h"

// Under AddressSanitizer or ThreadSanitizer, which reserve terabytes of address space, so
// that tests of running out of it under RLIMIT_AS cannot run.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define P2T_UNDER_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define P2T_UNDER_SANITIZER 1
#endif
#endif

namespace support {

// A fresh directory under $TMPDIR (or /tmp), removed with its contents on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// A heap array holding exactly the given bytes, so that the sanitizers see
// any access past them.
std::unique_ptr<char[]> exact_buffer(const std::string& bytes);

// What snprintf writes for the format, as the reference the table's text is held to (at
// most 255 bytes).
std::string printed(const char* szFormat, ...) __attribute__((format(printf, 1, 2)));

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& bytes);
bool exists(const std::string& path);

// Runs the Fortran fixture writer of the given marker width (4 or 8), in the
// host's byte order or big-endian, on a description (see
// tools/write_partial.f90) and returns the file's bytes.
std::string write_fixture(int marker_width, const std::string& description,
                          const std::string& out_path, bool big_endian = false);
// The same writer's made-up file of nblocks blocks of npts points over nlayers
// layers, dr/db and dr/dh in turn ("gen" mode).
std::string generate_fixture(int marker_width, int nblocks, int npts, int nlayers,
                             const std::string& out_path, bool big_endian = false);

// The converter's first lines: its name and the file names it took from its options.
std::string options_summary(const std::string& program, const std::string& out, const std::string& in);

// Adds a failure naming what when got differs from want, showing only the text around their
// first difference (tables are too long to show whole).
void expect_same_text(const std::string& want, const std::string& got, const std::string& what);

// Captures everything written to a standard stream (fd 1 or 2, through C
// stdio or std::cout alike) between construction and finish().
class Capture {
public:
    explicit Capture(int fd);
    ~Capture();
    std::string finish();

private:
    int fd_;
    int saved_ = -1;
    std::string file_;
};

// ---- Waiting within a deadline ----

// How long a test waits for a child, a pipe or a pipeline before it gives up on it.
const int kWaitSeconds = 60;

// The moment a wait ends at, and what it waits for (named when it fails).
struct Deadline {
    std::chrono::steady_clock::time_point at;
    std::string what;
    int ms_left() const;   // 0 once passed
};
Deadline deadline_in(int seconds, const std::string& what);

// The child's status (its exit status, or 128 + signal number), waited for until the
// deadline; past it the child and its process group are killed, a failure names what was
// waited for, and the status is 128 + SIGKILL.
int wait_child(pid_t pid, const Deadline& deadline);

// Writes n bytes to fd (made non-blocking) before the deadline; false, with a failure
// naming what was waited for, when they could not all be written.
bool write_within(int fd, const char* p, size_t n, const Deadline& deadline);

// Ends this process with status 124 and a message naming what, should it still run after
// the given seconds: for a death test's child, which no other process watches.
void end_after(int seconds, const char* what);

// Limits the address space to what the process has mapped now and nGrowth bytes more
// (RLIMIT_AS): false when the limit cannot be set.  For tests of running out of memory, in a
// child: overcommit would hide a huge allocation otherwise.
bool limit_address_space(size_t nGrowth);

// ---- Running programs ----

struct RunResult {
    int status = -1;   // exit status, or 128 + signal number
    std::string out;   // standard output
    std::string err;   // standard error
};

// Runs argv[0] with argv (no shell) in cwd (when not empty), with extra
// environment entries set ("NAME" to a value) or removed (value "\x01unset"), in a process
// group of its own, killed with its group after kWaitSeconds.
RunResult run(const std::vector<std::string>& argv, const std::string& cwd = "",
              const std::map<std::string, std::string>& env = {});

// As run(), with input fed to the program's standard input through a pipe.
RunResult run_piped(const std::vector<std::string>& argv, const std::string& input,
                    const std::string& cwd = "");

// Runs fn in a forked child with its standard output and error captured;
// fn's return value is the exit status unless fn ends the process itself.  A child still
// running after kWaitSeconds is killed, and the failure names what.
RunResult run_in_child(int (*fn)(void*), void* arg,
                       const std::string& what = "the test's function in a child");

extern const char* const kUnset;

}  // namespace support

#endif
