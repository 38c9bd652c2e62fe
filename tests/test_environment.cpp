/*
 * Checks how a program name is looked up in PATH, how free memory is read from the output of top,
 * and how many CPUs the process may use. Anything that would change the test process itself, such
 * as its directory, PATH, uid or affinity mask, is done in a forked child, which answers through
 * its exit status and its captured stdout and stderr. The inputs are built first in a temporary
 * directory: program files, a fake top, or a small proc and cgroup tree. The parent then compares
 * what the child reported with the expected values, so one test leaves no changed environment to
 * the next.
 */
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "support.h"

namespace {

using support::RunResult;
using support::TempDir;

const char kPathMessage[] =
    "Cannot get the value of PATH envirement varible. \n"
    "\tThis can be caused by using setenv/putenv anywhere in this program. \n";

// The full text for a name that was not found. Tests of overlong names cut this string themselves,
// so it must stay whole here.
std::string not_found_message(const std::string& name)
{
    return "\"" + name + "\" cannot be found in all searched paths!\n";
}

// Runs fn in a forked child, so that chdir, PATH and uid changes stay there.
RunResult in_child(std::function<int()> fn)
{
    // run_in_child takes a plain function pointer and a void pointer, so the lambda captures
    // nothing and gets fn through its address. fn lives in this frame, which stays in place until
    // the child's result is returned.
    return support::run_in_child(
        [](void* p) { return (*static_cast<std::function<int()>*>(p))(); }, &fn);
}

// Exit statuses of the search children.
const int kFound = 0;
// Must differ from kSetupFailed. Otherwise a child that failed to prepare would pass a test that
// expects a miss.
const int kNotFound = 1;
const int kSetupFailed = 2;

// In a child: works in cwd, sets PATH (or unsets it for kUnset) and searches name.
RunResult search_in(const std::string& cwd, const std::string& path, const std::string& name)
{
    // The child's working directory is set before the search, so relative names and relative PATH
    // entries such as 'a' are looked up below cwd.
    return in_child([&]() {
        if (chdir(cwd.c_str()) != 0)
            return kSetupFailed;
        if (path == support::kUnset)
            unsetenv("PATH");
        else
            setenv("PATH", path.c_str(), 1);
        return CheckExePrograms(name.c_str()) ? kFound : kNotFound;
    });
}

// Makes path and its missing parents, like mkdir -p. It returns void because ASSERT_TRUE can only
// be used in such functions. A failure there marks the test as failed but returns only from this
// helper.
void make_dirs(const std::string& path)
{
    // i is the length of the prefix to make, and a prefix is made when a '/' follows it or the
    // path ends. '/tmp/x/bin' gives '/tmp', '/tmp/x' and '/tmp/x/bin'. Starting at 1 keeps a
    // leading '/' from giving an empty prefix.
    for (size_t i = 1; i <= path.size(); ++i) {
        if (i < path.size() && path[i] != '/')
            continue;
        // EEXIST is normal: the upper directories are there already, and tests make several files
        // below the same one.
        ASSERT_TRUE(mkdir(path.substr(0, i).c_str(), 0755) == 0 || errno == EEXIST)
            << path.substr(0, i);
    }
}

// A file with the given mode, its directories made as needed.
void make_file(const std::string& path, mode_t mode)
{
    // A name without a slash, or with its only slash at the front, has no directory to be made.
    const size_t slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0)
        make_dirs(path.substr(0, slash));
    support::write_file(path, "#!/bin/sh\n");
    // The mode is set after writing, because the umask may take bits from the mode of a new file,
    // and a mode such as 0111 would keep an ordinary user from writing the text.
    ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}

TEST(CheckExePrograms, ReadableNameItselfNeedsNoPath)
{
    TempDir tmp;
    // Mode 0644 has no execute bit, so a hit here shows that being readable is enough.
    make_file(tmp / "prog", 0644);
    make_file(tmp / "sub/tool", 0644);
    // A name in the working directory, a relative path and an absolute path. PATH is unset, so a
    // search that went on to PATH would print a message; the empty output shows that the name
    // itself was tested first.
    for (const std::string& name : {std::string("prog"), std::string("sub/tool"), tmp / "prog"}) {
        SCOPED_TRACE(name);
        RunResult r = search_in(tmp.path(), support::kUnset, name);
        EXPECT_EQ(r.status, kFound);
        EXPECT_EQ(r.out, "");
    }
}

TEST(CheckExePrograms, NullNameIsNotFoundAndPrintsNothing)
{
    // Runs in the test process, since a null name needs no change of directory or PATH. Descriptor
    // 1 is captured around the call.
    support::Capture out(1);
    EXPECT_FALSE(CheckExePrograms(nullptr));
    EXPECT_EQ(out.finish(), "");
}

TEST(CheckExePrograms, UnsetPathIsReported)
{
    TempDir tmp;
    // No 'prog' exists in the working directory, so testing the name itself fails and PATH is
    // needed.
    RunResult r = search_in(tmp.path(), support::kUnset, "prog");
    EXPECT_EQ(r.status, kNotFound);
    EXPECT_EQ(r.out, kPathMessage);
    EXPECT_EQ(r.err, "");
}

TEST(CheckExePrograms, NotFoundIsReportedOnStdoutAndInTheLog)
{
    TempDir tmp;
    make_dirs(tmp / "bin");
    const std::string log = tmp / "log.txt";
    RunResult r = in_child([&]() {
        // The log must be open before the search, as the message is expected in it too. A failure
        // to open it counts as a setup failure and not as a miss.
        if (chdir(tmp.path().c_str()) != 0 || !openLog(log.c_str(), "w"))
            return kSetupFailed;
        setenv("PATH", (tmp / "bin").c_str(), 1);
        const bool bFound = CheckExePrograms("no-such-prog");
        // Closed in the child, so the text is in the file when the parent reads it.
        closeLog();
        return bFound ? kFound : kNotFound;
    });
    EXPECT_EQ(r.status, kNotFound);
    EXPECT_EQ(r.out, not_found_message("no-such-prog"));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(support::read_file(log), not_found_message("no-such-prog"));
}

TEST(CheckExePrograms, FoundInPathPrintsNothing)
{
    TempDir tmp;
    make_file(tmp / "one/prog", 0755);
    make_dirs(tmp / "empty");
    // '/' binds tighter than '+', so this is 'T/empty:T/one' for a temporary directory T. The
    // first entry exists but lacks the file, so the search must go on to the second.
    RunResult r = search_in(tmp.path(), tmp / "empty" + ":" + tmp / "one", "prog");
    EXPECT_EQ(r.status, kFound);
    EXPECT_EQ(r.out, "");
}

// With PATH 'a::b:' only 'a/prog' and 'b/prog' may hit; every other file here
// is where a wrong split or join of the entries would look.
TEST(CheckExePrograms, EmptyEntriesAreSkipped)
{
    struct Case {
        const char* file;
        int expected;
    };
    // Each row names the one file that exists. 'a::b:/prog' would be hit if PATH were taken as a
    // single entry, 'a:/prog' if a colon stayed on the entry, and 'aprog' if the '/' were left out
    // of the join.
    const Case cases[] = {
        {"a/prog", kFound},       {"b/prog", kFound},     {"a::b:/prog", kNotFound},
        {"a:/prog", kNotFound},   {":b/prog", kNotFound}, {"b:/prog", kNotFound},
        {"a::b/prog", kNotFound}, {"aprog", kNotFound},   {"bprog", kNotFound},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        TempDir tmp;
        // Both directories exist in each row, so a miss comes from the missing file and not from a
        // missing directory.
        make_dirs(tmp / "a");
        make_dirs(tmp / "b");
        make_file(tmp / c.file, 0644);
        RunResult r = search_in(tmp.path(), "a::b:", "prog");
        EXPECT_EQ(r.status, c.expected);
        EXPECT_EQ(r.out, c.expected == kFound ? "" : not_found_message("prog"));
    }
}

// An empty entry joined like any other would make '/' + name, so the name is
// chosen to be this directory's path seen from the root.
TEST(CheckExePrograms, EmptyEntryIsNotTheRootDirectory)
{
    TempDir tmp;
    ASSERT_EQ(tmp.path()[0], '/');
    make_file(tmp / "decoy", 0644);
    // For '/tmp/x' the name is 'tmp/x/decoy', and '/' + name is the decoy's full path. Relative to
    // the working directory it would be '/tmp/x/tmp/x/decoy', which does not exist, so testing the
    // name itself misses.
    const std::string name = tmp.path().substr(1) + "/decoy";
    EXPECT_EQ(search_in(tmp.path(), "/", name).status, kFound);  // the decoy can be hit
    // The three PATH values put empty entries in the middle and at the end, use nothing but empty
    // entries, and are empty altogether.
    EXPECT_EQ(search_in(tmp.path(), "a::b:", name).status, kNotFound);
    EXPECT_EQ(search_in(tmp.path(), ":", name).status, kNotFound);
    EXPECT_EQ(search_in(tmp.path(), "", name).status, kNotFound);
}

TEST(CheckExePrograms, EntryEndingInSlashIsJoinedWithoutASecondSlash)
{
    TempDir tmp;
    make_file(tmp / "tools/prog", 0755);
    EXPECT_EQ(search_in(tmp.path(), tmp / "tools/", "prog").status, kFound);
    EXPECT_EQ(search_in(tmp.path(), "/nowhere/:" + tmp / "tools/", "prog").status, kFound);
}

// A candidate of exactly 255 characters fits the 256-byte buffer; one more
// character does not, and the candidate cut to 255 must not be tested instead.
TEST(CheckExePrograms, CandidateFitsOnlyWhenWhole)
{
    TempDir tmp;
    const std::string dir = tmp / std::string(100, 'd');
    const std::string with_slash = dir + "/";
    // The name fills up whatever the directory leaves. With a temporary path of 15 characters, dir
    // has 116, with_slash has 117 and the name gets 138, which together make 255.
    const std::string name(255 - with_slash.size(), 'n');
    ASSERT_EQ((with_slash + name).size(), 255u);
    make_file(with_slash + name, 0644);
    // What a cut of the 256-character join 'dir' + '/' + name + 'x' would test.
    const std::string longer = name + "x";

    // Also shows that no second '/' is added: with one, the join would have 256 characters and not
    // fit.
    EXPECT_EQ(search_in(tmp.path(), with_slash, name).status, kFound);
    // This join has 256 characters, and its first 255 are the path of the file made above. A hit
    // would therefore mean that a cut candidate was tested.
    RunResult r = search_in(tmp.path(), with_slash, longer);
    EXPECT_EQ(r.status, kNotFound);
    EXPECT_EQ(r.out, not_found_message(longer));
    // Without the trailing '/' in the entry the same join is 256 characters too.
    EXPECT_EQ(search_in(tmp.path(), dir, name + "x").status, kNotFound);
    // Here the join adds the '/' itself and again comes to exactly 255 characters.
    EXPECT_EQ(search_in(tmp.path(), dir, name).status, kFound);
}

TEST(CheckExePrograms, EmptyNameHitsAReadableDirectory)
{
    TempDir tmp;
    // An empty name joined to an entry gives the directory followed by '/', and a directory passes
    // a read test. The first entry does not exist, so the hit comes from the second.
    EXPECT_EQ(search_in(tmp.path(), "/no/such/dir:" + tmp.path(), "").status, kFound);
    RunResult r = search_in(tmp.path(), "/no/such/dir", "");
    EXPECT_EQ(r.status, kNotFound);
    EXPECT_EQ(r.out, not_found_message(""));
}

// PATH made of many entries that name nothing, exactly len characters long.
std::string filler_path(size_t len)
{
    std::string s;
    // Each entry has 19 characters with its colon. For len 1000 the loop stops after 52 entries,
    // at 988, and 12 'q' follow. Adding 19 only while more than 20 are missing leaves at least one
    // character for the last entry and keeps len - s.size() from wrapping below zero.
    while (s.size() + 20 < len)
        s += "/no/such/directory:";
    s += std::string(len - s.size(), 'q');
    return s;
}

TEST(CheckExePrograms, LongPathIsSearchedInFull)
{
    TempDir tmp;
    make_file(tmp / "bin/prog", 0644);
    // The entry that holds the program starts at offset len + 1, so at 1001, 1024, 1025 and 3001:
    // before, at and beyond the 1024th character.
    for (size_t len : {1000u, 1023u, 1024u, 3000u}) {
        SCOPED_TRACE(len);
        const std::string path = filler_path(len) + ":" + tmp / "bin";
        RunResult r = search_in(tmp.path(), path, "prog");
        EXPECT_EQ(r.status, kFound);
        EXPECT_EQ(r.out, "");
    }
}

// An entry that straddles the 1024th character must be tested whole, never
// under the cut name, which here leads to a readable decoy.
TEST(CheckExePrograms, LongPathIsNeverCut)
{
    TempDir tmp;
    make_file(tmp / "bin/prog", 0644);
    make_dirs(tmp / "binary");
    const std::string cut = tmp / "bin";
    // Places the entry so that the first 1023 characters of PATH end just after 'bin'. If cut has
    // 20 characters, the filler has 1002, the colon is at offset 1002 and cut takes offsets 1003
    // to 1022, with 'ary' after it.
    const std::string path = filler_path(1023 - cut.size() - 1) + ":" + cut + "ary";
    ASSERT_EQ(path.find(cut), 1023 - cut.size());
    RunResult r = search_in(tmp.path(), path, "prog");
    // The whole entry, 'binary', is an empty directory, so a hit could only come from the
    // shortened 'bin'.
    EXPECT_EQ(r.status, kNotFound);
    EXPECT_EQ(r.out, not_found_message("prog"));
}

TEST(CheckExePrograms, NotFoundMessageIsCutToItsBuffer)
{
    TempDir tmp;
    const std::string name(1100, 'n');
    RunResult r = search_in(tmp.path(), tmp.path(), name);
    EXPECT_EQ(r.status, kNotFound);
    // The 1023 characters kept are the opening quote and 1022 times 'n'. The closing quote, the
    // rest of the text and the newline are cut off.
    EXPECT_EQ(r.out, not_found_message(name).substr(0, 1023));
}

// Root passes every read test, so the permission cases run as an unprivileged user.
TEST(CheckExePrograms, ReadPermissionDecidesNotExecutePermission)
{
    TempDir tmp;
    // The child may change to another uid, which must be able to pass through this directory to
    // reach the files.
    ASSERT_EQ(chmod(tmp.path().c_str(), 0755), 0);
    make_file(tmp / "bin/readable", 0644);
    make_file(tmp / "bin/runnable", 0111);
    // The child cannot skip the test on the parent's behalf, so it reports the wish by a status
    // that its normal path, which returns 0, does not use.
    const int kSkip = 77;
    RunResult r = in_child([&]() {
        // The group goes first: once the uid is no longer root, the process has lost the right to
        // change its group.
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
            return kSkip;
        // The temporary directory may lie below one that this user cannot enter. Then even the
        // readable file would be missed, and the result would say nothing about permissions.
        if (geteuid() == 0 || access((tmp / "bin/readable").c_str(), R_OK) != 0)
            return kSkip;
        setenv("PATH", (tmp / "bin").c_str(), 1);
        const bool bReadable = CheckExePrograms("readable");
        const bool bRunnable = CheckExePrograms("runnable");
        const bool bRunnableItself = CheckExePrograms((tmp / "bin/runnable").c_str());
        // The results go to stderr because stdout carries the messages under test. '100' means
        // that only the readable file was found; the runnable one is missed both through PATH and
        // by its full path.
        fprintf(stderr, "%d%d%d", bReadable, bRunnable, bRunnableItself);
        return 0;
    });
    if (r.status == kSkip)
        GTEST_SKIP() << "cannot run as an unprivileged user (uid 65534) that reaches "
                     << tmp.path() << "; as root every file is readable";
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "100");
    EXPECT_EQ(r.out, not_found_message("runnable") + not_found_message(tmp / "bin/runnable"));
}

// ---- get_free_memory -------------------------------------------------------

// Runs get_free_memory in a child whose PATH starts with a directory holding a
// 'top' that prints top_output; the real grep and awk do the rest.
float free_memory_with_top(const std::string& top_output, std::string* out = nullptr)
{
    TempDir tmp;
    support::write_file(tmp / "top.txt", top_output);
    // The text is kept in a file and printed by cat, so the shell does not interpret quotes,
    // backslashes or newlines in it.
    support::write_file(tmp / "top", "#!/bin/sh\ncat '" + tmp / "top.txt" + "'\n");
    chmod((tmp / "top").c_str(), 0755);
    RunResult r = in_child([&]() {
        const char* szPath = getenv("PATH");
        // The directory goes in front so that its 'top' wins over the system's, while the rest of
        // PATH still leads to grep, awk and cat.
        setenv("PATH", (tmp.path() + ":" + (szPath ? szPath : "/usr/bin:/bin")).c_str(), 1);
        const float f = get_free_memory();
        // '%a' writes the value in hexadecimal without rounding, so strtof in the parent gets back
        // the same float and the tests can compare for equality.
        fprintf(stderr, "%a", static_cast<double>(f));
        return 0;
    });
    EXPECT_EQ(r.status, 0);
    if (out != nullptr)
        *out = r.out;
    return strtof(r.err.c_str(), nullptr);
}

TEST(GetFreeMemory, ReadsTheSixthFieldOfTheFirstMemLine)
{
    struct Case {
        const char* top_output;
        float expected;
    };
    // Fields are separated by blanks and the sixth is divided by 1000: 750 gives 0.75. In the 'MiB
    // Mem :' row the lone colon is a field too, so the sixth is 1234.5, giving 1.2345. The Swap
    // line there also contains 'Mem' but comes second. A sixth field that is missing or not a
    // number gives 0.
    const Case cases[] = {
        {"Mem: 1 2 3 4 750 6\n", 0.75f},
        {"MiB Mem :  15886.7 total,   1234.5 free,   4000.0 used,   9000.0 buff/cache\n"
         "MiB Swap:   2048.0 total,   2048.0 free,      0.0 used.  11000.0 avail Mem\n",
         1.2345f},
        {"Mem: a b c d 1500 x\nMem: a b c d 2500 x\n", 1.5f},
        {"Tasks: 1 2 3 4 999 6\nMem: a b c d 42 x\n", 0.042f},
        {"Mem: a b c d -250 x\n", -0.25f},
        {"", 0.0f},
        {"Swap: 1 2 3 4 900 6\n", 0.0f},
        {"Mem: a b c d free x\n", 0.0f},
        {"Mem: 1 2 3\n", 0.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.top_output);
        std::string out;
        EXPECT_EQ(free_memory_with_top(c.top_output, &out), c.expected);
        EXPECT_EQ(out, "");
    }
}

TEST(GetFreeMemory, FailingTopGivesZero)
{
    TempDir tmp;
    // A usable Mem line is printed, but to stderr. A result of 0.75 would mean that stderr had
    // been read as top's output.
    support::write_file(tmp / "top", "#!/bin/sh\necho 'Mem: 1 2 3 4 750 6' >&2\nexit 3\n");
    chmod((tmp / "top").c_str(), 0755);
    RunResult r = in_child([&]() {
        setenv("PATH", (tmp.path() + ":/usr/bin:/bin").c_str(), 1);
        return get_free_memory() == 0.0f ? 0 : 1;
    });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
}

}  // namespace

// ---- The CPUs a process may use --------------------------------------------

namespace {

// A made-up /proc/self and cgroup tree under a directory of the test's own.
struct CgroupCase {
    const char* name;
    const char* mountinfo;                   // lines of proc/self/mountinfo
    const char* cgroup;                      // proc/self/cgroup
    std::vector<std::pair<const char*, const char*>> files;  // path under the root, text
    // The expected number of whole CPUs, with 0 for no limit.
    int limit;
};

// In each line the fourth field is the part of the hierarchy that is mounted and the fifth is the
// mount point. The type follows the lone '-', and for v1 the controllers stand among the last
// options.
const char kV1Mounts[] =
    "36 27 0:32 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
    "37 36 0:33 / /sys/fs/cgroup/cpu,cpuacct rw,relatime - cgroup cgroup rw,cpu,cpuacct\n"
    "39 36 0:35 / /sys/fs/cgroup/cpuset rw,relatime - cgroup cgroup rw,cpuset\n";
// The process is in a different cgroup for different controllers. Only the cpu line, '/batch/job',
// leads to the quotas in the v1 rows; the others are there to be passed over.
const char kV1Cgroup[] = "4:memory:/job\n3:cpuset:/\n2:cpu,cpuacct:/batch/job\n0::/\n";
const char kV2Mounts[] = "30 25 0:26 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw\n";
const char kV2Cgroup[] = "0::/user.slice/job\n";

// Each limit is quota divided by period, rounded up, and the smallest one found from the cgroup up
// to the top of the mount. So 150000 / 100000 gives 2, and an ancestor's 50000 / 100000 gives 1
// and beats the job's own 4. The mount's root is taken off the cgroup path first:
// '/kubepods/pod1/box' below '/kubepods/pod1' becomes '/box' under the mount point.
const CgroupCase kCgroupCases[] = {
    {"v1 without a quota", kV1Mounts, kV1Cgroup,
     {{"sys/fs/cgroup/cpu,cpuacct/batch/job/cpu.cfs_quota_us", "-1\n"},
      {"sys/fs/cgroup/cpu,cpuacct/batch/job/cpu.cfs_period_us", "100000\n"}}, 0},
    {"v1 quota rounded up", kV1Mounts, kV1Cgroup,
     {{"sys/fs/cgroup/cpu,cpuacct/batch/job/cpu.cfs_quota_us", "150000\n"},
      {"sys/fs/cgroup/cpu,cpuacct/batch/job/cpu.cfs_period_us", "100000\n"}}, 2},
    {"v1 ancestor's quota is smaller", kV1Mounts, kV1Cgroup,
     {{"sys/fs/cgroup/cpu,cpuacct/batch/job/cpu.cfs_quota_us", "400000\n"},
      {"sys/fs/cgroup/cpu,cpuacct/batch/job/cpu.cfs_period_us", "100000\n"},
      {"sys/fs/cgroup/cpu,cpuacct/batch/cpu.cfs_quota_us", "50000\n"},
      {"sys/fs/cgroup/cpu,cpuacct/batch/cpu.cfs_period_us", "100000\n"}}, 1},
    {"v1 quota at the top of the mount", kV1Mounts, kV1Cgroup,
     {{"sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "300000\n"},
      {"sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us", "100000\n"}}, 3},
    {"the quota files of another controller's mount do not count",
     "39 36 0:35 / /sys/fs/cgroup/cpuset rw - cgroup cgroup rw,cpuset\n"
     "38 36 0:34 / /sys/fs/cgroup/cpuacct rw - cgroup cgroup rw,cpuacct\n"
     "37 36 0:33 / /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n",
     "3:cpuset:/\n2:cpuacct:/batch/job\n1:cpu:/batch/job\n",
     {{"sys/fs/cgroup/cpuacct/batch/job/cpu.cfs_quota_us", "100000\n"},
      {"sys/fs/cgroup/cpuacct/batch/job/cpu.cfs_period_us", "100000\n"}}, 0},
    {"v2 max", kV2Mounts, kV2Cgroup,
     {{"sys/fs/cgroup/user.slice/job/cpu.max", "max 100000\n"}}, 0},
    {"v2 quota", kV2Mounts, kV2Cgroup,
     {{"sys/fs/cgroup/user.slice/job/cpu.max", "250000 100000\n"}}, 3},
    {"v2 ancestor's quota", kV2Mounts, kV2Cgroup,
     {{"sys/fs/cgroup/user.slice/job/cpu.max", "max 100000\n"},
      {"sys/fs/cgroup/user.slice/cpu.max", "200000 100000\n"}}, 2},
    {"v2 mount showing part of the hierarchy",
     "30 25 0:26 /kubepods/pod1 /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n",
     "0::/kubepods/pod1/box\n",
     {{"sys/fs/cgroup/box/cpu.max", "100000 100000\n"}}, 1},
    {"v2 inside a cgroup namespace", kV2Mounts, "0::/\n",
     {{"sys/fs/cgroup/cpu.max", "400000 100000\n"}}, 4},
    {"v1 and v2 together: the smaller", "37 36 0:33 / /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n"
     "30 25 0:26 / /sys/fs/cgroup/unified rw - cgroup2 cgroup2 rw\n",
     "1:cpu:/a\n0::/b\n",
     {{"sys/fs/cgroup/cpu/a/cpu.cfs_quota_us", "500000\n"},
      {"sys/fs/cgroup/cpu/a/cpu.cfs_period_us", "100000\n"},
      {"sys/fs/cgroup/unified/b/cpu.max", "200000 100000\n"}}, 2},
    {"an escaped blank in the mount point",
     "30 25 0:26 / /sys/fs/my\\040cgroup rw - cgroup2 cgroup2 rw\n", kV2Cgroup,
     {{"sys/fs/my cgroup/user.slice/job/cpu.max", "100000 50000\n"}}, 2},
    {"junk, a zero period and missing files count as no quota", kV2Mounts, kV2Cgroup,
     {{"sys/fs/cgroup/user.slice/job/cpu.max", "lots 100000\n"},
      {"sys/fs/cgroup/user.slice/cpu.max", "100000 0\n"}}, 0},
    {"no cgroup files at all", "", "", {}, 0},
    {"v2 quota ceiled, not rounded", kV2Mounts, kV2Cgroup,
     {{"sys/fs/cgroup/user.slice/job/cpu.max", "120000 100000\n"}}, 2},
    {"v1 quota ceiled, not rounded", kV1Mounts, kV1Cgroup,
     {{"sys/fs/cgroup/cpu,cpuacct/batch/job/cpu.cfs_quota_us", "100001\n"},
      {"sys/fs/cgroup/cpu,cpuacct/batch/job/cpu.cfs_period_us", "100000\n"}}, 2},
    // The quotas below are where a cgroup outside the mount could be looked for: at the
    // top of the mount, at the cgroup's path taken as relative to it, and, for a ".." or
    // a root that is only a prefix of the cgroup's name, beside the mount point.
    {"a cgroup outside the mount's root: no limit from that mount",
     "30 25 0:26 /kubepods/pod1 /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n",
     "0::/system.slice/job\n",
     {{"sys/fs/cgroup/cpu.max", "100000 100000\n"},
      {"sys/fs/cgroup/system.slice/job/cpu.max", "100000 100000\n"},
      {"sys/fs/cgroup/system.slice/cpu.max", "100000 100000\n"}}, 0},
    {"a cgroup whose name only begins with the mount's root is outside it",
     "30 25 0:26 /kubepods/pod1 /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n",
     "0::/kubepods/pod12/box\n",
     {{"sys/fs/cgroup/cpu.max", "100000 100000\n"},
      {"sys/fs/cgroup2/box/cpu.max", "100000 100000\n"},
      {"sys/fs/cgroup2/cpu.max", "100000 100000\n"}}, 0},
    {"a /.. in the cgroup path: no limit from that mount", kV2Mounts,
     "0::/../outside/job\n",
     {{"sys/fs/cgroup/cpu.max", "100000 100000\n"},
      {"sys/fs/outside/job/cpu.max", "100000 100000\n"},
      {"sys/fs/outside/cpu.max", "100000 100000\n"}}, 0},
    {"a /.. below the mount's root: no limit from that mount",
     "30 25 0:26 /kubepods/pod1 /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n",
     "0::/kubepods/pod1/../pod2/box\n",
     {{"sys/fs/cgroup/cpu.max", "100000 100000\n"},
      {"sys/fs/pod2/box/cpu.max", "100000 100000\n"},
      {"sys/fs/pod2/cpu.max", "100000 100000\n"}}, 0},
    {"v1 with a /.. in the cgroup path: the other mount's limit only",
     "37 36 0:33 / /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n"
     "30 25 0:26 / /sys/fs/cgroup/unified rw - cgroup2 cgroup2 rw\n",
     "1:cpu:/a/../../b\n0::/c\n",
     {{"sys/fs/cgroup/cpu/cpu.cfs_quota_us", "100000\n"},
      {"sys/fs/cgroup/cpu/cpu.cfs_period_us", "100000\n"},
      {"sys/fs/cgroup/b/cpu.cfs_quota_us", "100000\n"},
      {"sys/fs/cgroup/b/cpu.cfs_period_us", "100000\n"},
      {"sys/fs/cgroup/unified/c/cpu.max", "300000 100000\n"}}, 3},
    {"a name that begins with .. is no ..", kV2Mounts, "0::/user.slice/..job\n",
     {{"sys/fs/cgroup/user.slice/..job/cpu.max", "200000 100000\n"}}, 2},
    {"a mount's root above the namespace's: the cgroup below it counts",
     "30 25 0:26 /.. /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n", "0::/../sibling/job\n",
     {{"sys/fs/cgroup/sibling/job/cpu.max", "300000 100000\n"}}, 3},
};

// An overload of the helper above for files below a made-up root. rel must not begin with '/',
// since root and '/' are put in front of it.
void make_file(const std::string& root, const std::string& rel, const std::string& text)
{
    std::string dir = root;
    size_t start = 0;
    // Makes one directory for each '/' in rel: 'proc/self/cgroup' gives 'proc' and 'proc/self',
    // and the last part is left for the file. The result of mkdir is not looked at, because files
    // of one case share directories.
    for (size_t i; (i = rel.find('/', start)) != std::string::npos; start = i + 1) {
        dir += "/" + rel.substr(start, i - start);
        mkdir(dir.c_str(), 0755);
    }
    support::write_file(root + "/" + rel, text);
}

}  // namespace

TEST(CgroupCpuLimit, QuotasOfTheCgroupAndItsAncestors)
{
    for (const CgroupCase& c : kCgroupCases) {
        TempDir root;
        // When both texts are empty the two files are not made at all, which tests missing files
        // and not empty ones.
        if (*c.mountinfo != '\0' || *c.cgroup != '\0') {
            make_file(root.path(), "proc/self/mountinfo", c.mountinfo);
            make_file(root.path(), "proc/self/cgroup", c.cgroup);
        }
        for (const auto& f : c.files)
            make_file(root.path(), f.first, f.second);
        EXPECT_EQ(cgroup_cpu_limit(root.path().c_str()), c.limit) << c.name;
    }
}

TEST(UsableCpus, FollowsTheAffinityMask)
{
    // In a child, so that the narrowed mask stays there.
    const RunResult r = in_child([]() {
        cpu_set_t set;
        // Status 3 is kept apart from 1, a wrong count, and 2, a failed setup, so the parent can
        // tell a skip from a failure.
        if (sched_getaffinity(0, sizeof(set), &set) != 0 || CPU_COUNT(&set) < 2)
            return 3;  // nothing to narrow: the check below cannot tell
        // The quota the tests themselves run under also bounds the count, so it has to enter the
        // expected value below.
        const int limit = cgroup_cpu_limit("");
        int first = 0;
        // CPU 0 need not be in the mask, so the first allowed one is searched for. The loop ends
        // because at least two are set.
        while (!CPU_ISSET(first, &set))
            ++first;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(first, &one);
        if (sched_setaffinity(0, sizeof(one), &one) != 0)
            return kSetupFailed;
        if (usable_cpus() != 1)
            return 1;
        CPU_SET(first, &set);
        // Restoring the wider mask and asking again shows that the count follows the mask and is
        // not kept from the first call.
        if (sched_setaffinity(0, sizeof(set), &set) != 0)
            return kSetupFailed;
        const int all = CPU_COUNT(&set);
        // With 8 CPUs allowed, a limit of 2 gives 2, while a limit of 0 or 16 gives 8.
        return usable_cpus() == (limit > 0 && limit < all ? limit : all) ? 0 : 1;
    });
    if (r.status == 3)
        GTEST_SKIP() << "only one CPU is allowed here";
    EXPECT_EQ(r.status, 0) << r.out;
}

// The affinity mask and the quota together: the smaller counts, whichever it is.  Each row
// narrows the mask to its first nAffinity CPUs in a child and gives a cgroup v2 quota.
TEST(UsableCpus, TheSmallerOfTheAffinityCountAndTheQuota)
{
    // The quota is rounded up before the two are compared: 120000 / 100000 becomes 2, and 250000 /
    // 100000 becomes 3, which then loses to an affinity of 2. In the last row the quota of 2 is
    // the smaller one.
    struct {
        int nAffinity;
        const char* szCpuMax;  // null: no cgroup files at all
        int want;
    } cases[] = {
        {2, "800000 100000\n", 2},  // 8 CPUs of quota under taskset -c 0,1
        {2, "100000 100000\n", 1},
        {2, "120000 100000\n", 2},
        {2, "250000 100000\n", 2},
        {2, "max 100000\n", 2},
        {2, nullptr, 2},
        {1, "800000 100000\n", 1},
        {3, "200000 100000\n", 2},
    };
    // Taken in the parent and read by each child, which narrows its own mask only, so each row
    // starts from the same set.
    cpu_set_t set;
    ASSERT_EQ(sched_getaffinity(0, sizeof(set), &set), 0);
    if (CPU_COUNT(&set) < 3)
        GTEST_SKIP() << "only " << CPU_COUNT(&set) << " CPUs are allowed here; the cases need 3";
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.nAffinity) + " CPUs, cpu.max " + (c.szCpuMax ? c.szCpuMax : "missing"));
        TempDir root;
        if (c.szCpuMax != nullptr) {
            make_file(root.path(), "proc/self/mountinfo", kV2Mounts);
            make_file(root.path(), "proc/self/cgroup", kV2Cgroup);
            make_file(root.path(), "sys/fs/cgroup/user.slice/job/cpu.max", c.szCpuMax);
        }
        const RunResult r = in_child([&]() {
            cpu_set_t some;
            CPU_ZERO(&some);
            // cpu counts through the numbers and n counts those taken, as the mask may have gaps:
            // from {1, 3, 5} two CPUs give {1, 3}. The check for three CPUs above guarantees that
            // the loop ends.
            for (int cpu = 0, n = 0; n < c.nAffinity; ++cpu) {
                if (CPU_ISSET(cpu, &set)) {
                    CPU_SET(cpu, &some);
                    ++n;
                }
            }
            if (sched_setaffinity(0, sizeof(some), &some) != 0)
                return kSetupFailed;
            // The quota comes from the made-up tree, but the affinity is the child's real one. The
            // count is printed to stderr so that the exit status is left to report a failed setup.
            fprintf(stderr, "%d", usable_cpus(root.path().c_str()));
            return 0;
        });
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, std::to_string(c.want));
    }
}
