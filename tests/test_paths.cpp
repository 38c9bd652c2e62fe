/*
 * Checks the path helpers against real files, directories and links made in a temporary directory
 * for each test. It covers testing and normalising directory names, testing and sizing files,
 * creating and removing directories, opening a file inside a directory, and telling whether two
 * names lead to one file. Several tests set or unset HOME, which belongs to the whole process, so
 * a test that depends on it sets it first. Calls that may exit, or that need another working
 * directory, run in a child process. Paths longer than the 1024-byte buffers get tests of their
 * own, since a name cut short could denote a different file.
 */
#include "support.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <vector>

using support::TempDir;

namespace {

// Permission bits with setuid, setgid and sticky, but without the file type. A path that cannot be
// examined gives 0, which matches none of the modes expected here.
mode_t mode_of(const std::string& path)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return 0;
    return st.st_mode & 07777;
}

// ASSERT_EQ leaves only this helper on failure; the calling test is marked failed but carries on.
// Mode 0700 passes unchanged through the umask of 077 set by CreateDirTest, so these directories
// can be told from those that CreateDir makes.
void make_dir(const std::string& path)
{
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0) << path;
}

void make_link(const std::string& target, const std::string& link)
{
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0) << link;
}

// A directory that cannot be read gives -1, so it cannot pass for the empty one that callers
// expect with 0.
int entries_in(const std::string& dir)
{
    DIR* d = opendir(dir.c_str());
    if (d == nullptr)
        return -1;
    int n = 0;
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name != "." && name != "..")
            ++n;
    }
    closedir(d);
    return n;
}

// Nested components under base until the path has at least nLength characters.
std::string deep_path(const std::string& base, size_t nLength)
{
    // Builds only the string. Each component adds 201 characters with its slash and is short
    // enough for a usual file system, so the result is at most 200 characters longer than asked.
    std::string path = base;
    while (path.size() < nLength)
        path += "/" + std::string(200, 'd');
    return path;
}

// Creates every directory of a path made by deep_path.
void make_deep(const std::string& base, const std::string& path)
{
    // The search starts behind the slash that follows base, so base itself must already exist.
    // Each later slash ends a prefix, which makes parents before children; no slash follows the
    // last component, so the call after the loop creates it.
    for (size_t pos = path.find('/', base.size() + 1); pos != std::string::npos;
         pos = path.find('/', pos + 1))
        make_dir(path.substr(0, pos));
    make_dir(path);
}

// Runs isDir in both forms; the character form must write exactly the string
// form's result and its terminator, and nothing past them.
void expect_isDir(const std::string& in, bool bExpected, const std::string& strExpected)
{
    std::string str = in;
    EXPECT_EQ(isDir(str), bExpected) << in;
    EXPECT_EQ(str, strExpected) << in;

    // The spare room holds a longer result, as isDir replaces '~' by the home directory and may
    // append a slash in place. The 'Z' filling shows how far it wrote.
    std::vector<char> buf(in.size() + 4096, 'Z');
    memcpy(buf.data(), in.c_str(), in.size() + 1);
    EXPECT_EQ(isDir(buf.data()), bExpected) << in;
    EXPECT_EQ(std::string(buf.data()), strExpected) << in;
    // The expected result is at least as long as the input, so this byte lies behind both
    // terminators and still holds 'Z' unless isDir wrote too far.
    EXPECT_EQ(buf[strExpected.size() + 1], 'Z') << in;
}

class PathsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A directory, a file of five bytes, and one link to each: the links show which helpers
        // follow a link and which judge the link itself.
        make_dir(tmp / "data");
        support::write_file(tmp / "notes.txt", "12345");
        make_link(tmp / "data", tmp / "ldir");
        make_link(tmp / "notes.txt", tmp / "lfile");
    }

    TempDir tmp;
};

// ---- isDir -----------------------------------------------------------------

TEST_F(PathsTest, IsDirNormalisesAndWritesBack)
{
    unsetenv("HOME");
    const std::string t = tmp.path();
    struct Case {
        std::string in;
        bool bDir;
        std::string out;
    } cases[] = {
        {"", true, "./"},
        {t + "/data", true, t + "/data/"},
        {t + "/data/", true, t + "/data/"},
        {t + "/data//", true, t + "/data//"},
        {t + "/notes.txt", false, t + "/notes.txt/"},
        {t + "/missing", false, t + "/missing/"},
        // A link is no directory; with one '/' left, the test goes through it.
        {t + "/ldir", false, t + "/ldir/"},
        {t + "/ldir/", false, t + "/ldir/"},
        {t + "/ldir//", true, t + "/ldir//"},
        {"/", true, "/"},
    };
    for (const Case& c : cases)
        expect_isDir(c.in, c.bDir, c.out);
    EXPECT_FALSE(isDir(static_cast<char*>(nullptr)));
}

TEST_F(PathsTest, IsDirExpandsHomeAtEveryCall)
{
    make_dir(tmp / "home");
    make_dir(tmp / "home/work");
    make_dir(tmp / "homex");
    setenv("HOME", tmp.path().c_str(), 1);
    expect_isDir("~/home/work", true, tmp / "home/work/");
    // HOME changes between calls in one process, so a value remembered from the first call would
    // give the wrong directory here.
    setenv("HOME", (tmp / "home").c_str(), 1);
    expect_isDir("~/work", true, tmp / "home/work/");
    // The tilde is replaced as plain text: HOME ends in "home", so "~x" becomes "homex" and is not
    // looked up as a user's name.
    expect_isDir("~x", true, tmp / "homex/");
    expect_isDir("~", true, tmp / "home/");
    expect_isDir("~/nothing", false, tmp / "home/nothing/");
}

// Runs in a child because it changes the working directory and the environment. Bit 1 says that a
// directory was found and bit 2 that the string became "~/work/", so 3 means both; 10 means that
// chdir failed.
int is_tilde_work_dir(void* dir)
{
    unsetenv("HOME");
    if (chdir(static_cast<const char*>(dir)) != 0)
        return 10;
    std::string str = "~/work";
    bool bDir = isDir(str);
    return (bDir ? 1 : 0) + (str == "~/work/" ? 2 : 0);
}

TEST_F(PathsTest, IsDirWithoutHomeTestsTheTildeItself)
{
    make_dir(tmp / "~");
    make_dir(tmp / "~/work");
    std::string dir = tmp.path();
    support::RunResult r = support::run_in_child(is_tilde_work_dir, &dir[0]);
    EXPECT_EQ(r.status, 3) << r.err;
}

// ---- isFile ----------------------------------------------------------------

TEST_F(PathsTest, IsFileIsTrueForRegularFilesOnly)
{
    unsetenv("HOME");
    const std::string t = tmp.path();
    struct Case {
        std::string path;
        bool bFile;
    } cases[] = {
        {t + "/notes.txt", true}, {t + "/data", false},  {t + "/lfile", false},
        {t + "/ldir", false},     {t + "/none", false},  {"", false},
        {t + "/notes.txt/", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(isFile(c.path), c.bFile) << c.path;
        std::string copy = c.path;
        EXPECT_EQ(isFile(&copy[0]), c.bFile) << c.path;
        EXPECT_EQ(copy, c.path);
    }
    EXPECT_FALSE(isFile(static_cast<char*>(nullptr)));
}

// Unlike isDir, which writes the expanded path back, isFile expands a copy and leaves both kinds
// of argument as they were.
TEST_F(PathsTest, IsFileExpandsHomeButLeavesTheCallersString)
{
    setenv("HOME", tmp.path().c_str(), 1);
    std::string str = "~/notes.txt";
    EXPECT_TRUE(isFile(str));
    EXPECT_EQ(str, "~/notes.txt");
    char sz[] = "~/notes.txt";
    EXPECT_TRUE(isFile(sz));
    EXPECT_STREQ(sz, "~/notes.txt");
    unsetenv("HOME");
    // Without HOME the tilde is an ordinary name, so this looks for a directory called "~" under
    // the working directory.
    EXPECT_FALSE(isFile(sz));
}

// ---- CreateDir -------------------------------------------------------------

class CreateDirTest : public ::testing::TestWithParam<const char*> {
protected:
    // With this mask a plain mkdir with 0755 would yield 0700, so the modes checked below hold
    // only if CreateDir gets past the mask. The mask belongs to the process, so TearDown must put
    // the old one back.
    void SetUp() override { old_mask = umask(077); }
    void TearDown() override { umask(old_mask); }

    TempDir tmp;
    mode_t old_mask = 0;
};

TEST_P(CreateDirTest, MakesMissingParentsWithMode0755)
{
    make_dir(tmp / "out");
    std::string path = tmp / GetParam();
    EXPECT_EQ(CreateDir(&path[0]), 0);
    EXPECT_EQ(mode_of(tmp / "out/a"), 0755u);
    EXPECT_EQ(mode_of(tmp / "out/a/b"), 0755u);
    // A parent that was already there keeps its mode; only the directories newly made get 0755.
    EXPECT_EQ(mode_of(tmp / "out"), 0700u);
    // The path is passed as writable characters, yet it must come back unchanged, with or without
    // its final slash.
    EXPECT_EQ(path, tmp / GetParam());
}

INSTANTIATE_TEST_SUITE_P(WithAndWithoutSlash, CreateDirTest,
                         ::testing::Values("out/a/b", "out/a/b/"));

// An existing directory counts as a failure, with or without a trailing slash, so a caller that
// only wants it to be there must test for that first.
TEST(CreateDir, FailsOnExistingEmptyOrNull)
{
    TempDir tmp;
    std::string path = tmp / "here";
    make_dir(path);
    EXPECT_EQ(CreateDir(&path[0]), -1);
    path += "/";
    EXPECT_EQ(CreateDir(&path[0]), -1);
    char szEmpty[] = "";
    EXPECT_EQ(CreateDir(szEmpty), -1);
    EXPECT_EQ(CreateDir(nullptr), -1);
}

TEST(CreateDir, RefusesAParentTooLongForItsBuffer)
{
    TempDir tmp;
    std::string path = deep_path(tmp.path(), 1100) + "/leaf";
    EXPECT_EQ(CreateDir(&path[0]), -1);
    // The first levels of the path would fit, but the refusal comes before anything is created, so
    // no half-made chain is left behind.
    EXPECT_EQ(entries_in(tmp.path()), 0);
}

// ---- remove_file_dir -------------------------------------------------------

TEST(RemoveFileDir, RemovesTheFileAndOneEmptyLevel)
{
    TempDir tmp;
    make_dir(tmp / "tmp");
    make_dir(tmp / "tmp/run1");
    support::write_file(tmp / "tmp/run1/out.dat", "x");
    EXPECT_EQ(remove_file_dir((tmp / "tmp/run1/out.dat").c_str()), 1);
    // With the file gone run1 is empty and goes too. That empties tmp as well, but only one level
    // is removed.
    EXPECT_FALSE(support::exists(tmp / "tmp/run1"));
    EXPECT_TRUE(support::exists(tmp / "tmp"));

    // File and directory are gone by now, and the result is still 1, as it is for null, so it does
    // not tell whether anything was removed.
    EXPECT_EQ(remove_file_dir((tmp / "tmp/run1/out.dat").c_str()), 1);
    EXPECT_EQ(remove_file_dir(nullptr), 1);
    EXPECT_TRUE(support::exists(tmp / "tmp"));
}

// A directory that still has entries cannot be removed, so keep.dat protects run1, and the result
// is 1 all the same.
TEST(RemoveFileDir, KeepsADirectoryThatStillHoldsFiles)
{
    TempDir tmp;
    make_dir(tmp / "run1");
    support::write_file(tmp / "run1/out.dat", "x");
    support::write_file(tmp / "run1/keep.dat", "y");
    EXPECT_EQ(remove_file_dir((tmp / "run1/out.dat").c_str()), 1);
    EXPECT_FALSE(support::exists(tmp / "run1/out.dat"));
    EXPECT_TRUE(support::exists(tmp / "run1/keep.dat"));
}

TEST(RemoveFileDir, NeverRemovesADirectoryUnderACutName)
{
    TempDir tmp;
    std::string dir = deep_path(tmp.path(), 1100);
    make_deep(tmp.path(), dir);
    // An empty sibling named by the first 1023 characters of the directory part.
    std::string cut = dir.substr(0, 1023);
    // A cut ending in a slash would name a directory that already exists. Ending inside a
    // component, it names a sibling with a shorter last part.
    ASSERT_NE(cut.back(), '/');
    make_dir(cut);
    support::write_file(dir + "/out.dat", "x");
    // The sibling is empty, so removing a directory under the cut name would succeed and delete
    // the wrong one.
    EXPECT_EQ(remove_file_dir((dir + "/out.dat").c_str()), 1);
    EXPECT_FALSE(support::exists(dir + "/out.dat"));
    EXPECT_TRUE(support::exists(cut));
}

// ---- sizeofFile ------------------------------------------------------------

TEST_F(PathsTest, SizeofFileFollowsLinksAndGivesZeroForNoFile)
{
    // An empty file and a missing one both give 0, so the size alone cannot tell them apart.
    // Directories give 0 too, whatever size the system reports for them, and a link gives the size
    // of its target.
    support::write_file(tmp / "empty", "");
    struct Case {
        std::string path;
        int nSize;
    } cases[] = {
        {tmp / "notes.txt", 5}, {tmp / "lfile", 5}, {tmp / "empty", 0},
        {tmp / "missing", 0},   {tmp / "data", 0},  {tmp / "ldir", 0},
        {"", 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(sizeofFile(c.path.c_str()), c.nSize) << c.path;
    EXPECT_EQ(sizeofFile(nullptr), 0);
}

TEST(SizeofFile, SizesBeyondAnIntGiveMinusOne)
{
    TempDir tmp;
    struct Case {
        off_t nBytes;
        int nSize;
    } cases[] = {
        {static_cast<off_t>(INT_MAX), INT_MAX},
        {static_cast<off_t>(INT_MAX) + 1, -1},
        {static_cast<off_t>(3) << 30, -1},
    };
    std::string path = tmp / "sparse";
    for (const Case& c : cases) {
        support::write_file(path, "");
        // Growing a file with truncate sets its size without writing data, so gigabytes cost
        // almost nothing on a file system with sparse files. 3 << 30 is 3221225472, which does not
        // fit an int and must not come back as a wrapped number.
        ASSERT_EQ(truncate(path.c_str(), c.nBytes), 0);
        EXPECT_EQ(sizeofFile(path.c_str()), c.nSize) << c.nBytes;
    }
}

// ---- openfile in a directory -----------------------------------------------

TEST_F(PathsTest, OpenfileInDirJoinsTheNormalisedDirectory)
{
    for (const std::string& dir : {tmp / "data", tmp / "data/"}) {
        FILE* fp = openfile(dir.c_str(), "run1.txt", "w", true, false);
        ASSERT_NE(fp, nullptr) << dir;
        fclose(fp);
        EXPECT_TRUE(isFile(tmp / "data/run1.txt"));
        // Removed so that the second spelling of the directory has to create the file again.
        unlink((tmp / "data/run1.txt").c_str());
    }
    setenv("HOME", tmp.path().c_str(), 1);
    FILE* fp = openfile("~/data", "home.txt", "w", true, false);
    ASSERT_NE(fp, nullptr);
    fclose(fp);
    EXPECT_TRUE(isFile(tmp / "data/home.txt"));
}

// The directory is tested before the flags count, so even with both set there is neither a message
// nor an exit; an exit would end the whole test program. A link to a directory is refused as well,
// as isDir takes it for no directory.
TEST_F(PathsTest, OpenfileInMissingDirIsSilentAndDoesNotExit)
{
    support::Capture out(1);
    support::Capture err(2);
    EXPECT_EQ(openfile((tmp / "missing").c_str(), "f.txt", "w", true, true), nullptr);
    EXPECT_EQ(openfile((tmp / "notes.txt").c_str(), "f.txt", "w", true, true), nullptr);
    EXPECT_EQ(openfile((tmp / "ldir").c_str(), "f.txt", "w", true, true), nullptr);
    EXPECT_EQ(openfile(nullptr, "f.txt", "w", true, true), nullptr);
    EXPECT_EQ(openfile(tmp.path().c_str(), nullptr, "w", true, true), nullptr);
    EXPECT_EQ(out.finish(), "");
    EXPECT_EQ(err.finish(), "");
    EXPECT_FALSE(support::exists(tmp / "missing"));
}

TEST_F(PathsTest, OpenfileInDirReportsAFileThatCannotBeOpened)
{
    support::Capture out(1);
    EXPECT_EQ(openfile((tmp / "data").c_str(), "none.txt", "r", true, false), nullptr);
    EXPECT_EQ(out.finish(), tmp / "data/none.txt can not be opened!\n");
}

struct OpenArgs {
    std::string dir;
    std::string name;
};

// Returns 0 if openfile comes back at all, so status 1 in the parent can only come from the exit
// inside it.
int open_and_exit_on_failure(void* arg)
{
    const OpenArgs* a = static_cast<const OpenArgs*>(arg);
    openfile(a->dir.c_str(), a->name.c_str(), "w", true, true);
    return 0;
}

TEST_F(PathsTest, OpenfileInDirExitsWithStatusOneOnAFileThatCannotBeOpened)
{
    // The directory exists, so its test passes; the missing "none" inside the name makes the open
    // itself fail, and only that failure obeys the flags.
    OpenArgs args{tmp / "data", "none/f.txt"};
    support::RunResult r = support::run_in_child(open_and_exit_on_failure, &args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, tmp / "data/none/f.txt can not be opened!\n");
}

TEST(OpenfileInDir, NeverOpensACutJoinedName)
{
    TempDir tmp;
    // At least 900 characters, a slash and 200 more make 1101 or more, too long for 1024 bytes,
    // while the system itself would accept such a path. The refusal therefore comes from openfile.
    std::string dir = deep_path(tmp.path(), 900);
    make_deep(tmp.path(), dir);
    std::string name(200, 'f');
    std::string joined = dir + "/" + name;
    ASSERT_GE(joined.size(), 1024u);

    support::Capture out(1);
    EXPECT_EQ(openfile(dir.c_str(), name.c_str(), "w", false, false), nullptr);
    EXPECT_EQ(out.finish(), "");
    // Mode "w" would have created a file under a cut name, and it would show up as an entry here.
    EXPECT_EQ(entries_in(dir), 0);

    OpenArgs args{dir, name};
    support::RunResult r = support::run_in_child(open_and_exit_on_failure, &args);
    EXPECT_EQ(r.status, 1);
    // The message buffer keeps its 1024 bytes: the report is cut, the name never is.
    EXPECT_EQ(r.out, (joined + " can not be opened!\n").substr(0, 1023));
    EXPECT_EQ(entries_in(dir), 0);
}

// ---- isSameFile -------------------------------------------------------------------------

TEST(IsSameFile, OneFileUnderAnyNameAndNoOtherFile)
{
    TempDir dir;
    support::write_file(dir / "a", "same bytes");
    support::write_file(dir / "b", "same bytes");
    // A hard link is a second name for the same inode, while the symbolic link has its own; stat
    // follows the latter to "a", so its result describes the same file.
    ASSERT_EQ(link((dir / "a").c_str(), (dir / "hard").c_str()), 0);
    ASSERT_EQ(symlink((dir / "a").c_str(), (dir / "soft").c_str()), 0);
    struct stat a, b, hard, soft;
    ASSERT_EQ(stat((dir / "a").c_str(), &a), 0);
    ASSERT_EQ(stat((dir / "b").c_str(), &b), 0);
    ASSERT_EQ(stat((dir / "hard").c_str(), &hard), 0);
    ASSERT_EQ(stat((dir / "soft").c_str(), &soft), 0);
    EXPECT_TRUE(isSameFile(a, a));
    EXPECT_TRUE(isSameFile(a, hard));
    EXPECT_TRUE(isSameFile(soft, a));
    EXPECT_FALSE(isSameFile(a, b)) << "two files of the same bytes";
    // An inode number is only unique on its device.
    struct stat other = a;
    other.st_dev = a.st_dev + 1;
    EXPECT_FALSE(isSameFile(a, other));
}

}  // namespace
