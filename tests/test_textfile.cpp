/*
 * Checks LookUpBlock and copyFile on real files, mostly inside temporary directories. One table of
 * look-up cases runs through both the FILE* and the ifstream form, and separate tests cover long
 * lines, where the two forms part ways, and unusable arguments. Most copies go through a helper
 * that captures standard output and standard error, so that the result, the message and the
 * silence can be checked together. The copy fixture changes the process-wide umask and puts it
 * back after each test.
 */
#include "support.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

using support::TempDir;

namespace {

// ---- LookUpBlock -----------------------------------------------------------

struct BlockCase {
    // Also becomes the suffix of the test name, so it must be unique in the table and hold only
    // letters, digits or underscores.
    const char* szName;
    std::string content;
    const char* szBlock;
    // 1 when a line starts with the name, ignoring case; 0 when the end of the file comes first.
    int iFound;
    std::string next;  // the line read right after a match, without its line break
};

std::string next_line(FILE* fp)
{
    char sz[2048];
    if (fgets(sz, sizeof(sz), fp) == nullptr)
        return "<none>";
    std::string s = sz;
    if (!s.empty() && s.back() == '\n')
        s.pop_back();
    return s;
}

std::string next_line(std::ifstream& fin)
{
    std::string s;
    if (!std::getline(fin, s))
        return "<none>";
    return s;
}

// Longer than the 1023 characters that one read can take.
const std::string kLong(1500, 'x');
// Must be a named object defined above the table, because a row there stores its c_str() pointer
// and not a copy.
const std::string kName255(255, 'k');

// Cases on which the two forms agree.
const BlockCase kBlockCases[] = {
    {"UpperCase", "intro\nMODEL\nafter\n", "Model", 1, "after"},
    {"FollowedByText", "intro\nmodel 3\nafter\n", "Model", 1, "after"},
    {"LongerWord", "Models:\nafter\n", "Model", 1, "after"},
    {"FirstOfTwo", "model a\nmodel b\n", "MODEL", 1, "model b"},
    {"LeadingBlanks", "  model\nafter\n", "Model", 0, ""},
    {"ShortLine", "mod\nafter\n", "model", 0, ""},
    {"Absent", "one\ntwo\n", "model", 0, ""},
    {"EmptyName", "one\ntwo\n", "", 1, "two"},
    {"EmptyFile", "", "", 0, ""},
    {"LastLineUnterminated", "one\nmodel", "model", 1, "<none>"},
    {"NameOf255", std::string(255, 'K') + "\nafter\n", kName255.c_str(), 1, "after"},
};

class LookUpBlockTest : public ::testing::TestWithParam<BlockCase> {
protected:
    std::string write(const std::string& content)
    {
        std::string path = tmp / "blocks.txt";
        support::write_file(path, content);
        return path;
    }

    // Each test gets a new fixture object and so its own directory, which is why both forms can
    // use the same file name.
    TempDir tmp;
};

TEST_P(LookUpBlockTest, CStreamForm)
{
    const BlockCase& c = GetParam();
    // The temporary path lives until the end of the full expression, so its c_str() stays valid
    // during fopen.
    FILE* fp = fopen(write(c.content).c_str(), "r");
    ASSERT_NE(fp, nullptr);
    EXPECT_EQ(LookUpBlock(fp, c.szBlock), c.iFound);
    // A match must leave the stream just behind the matched line, so that the caller can read the
    // block's content next. Without a match the whole file has been read.
    if (c.iFound == 1)
        EXPECT_EQ(next_line(fp), c.next);
    else
        EXPECT_TRUE(feof(fp));
    fclose(fp);
}

TEST_P(LookUpBlockTest, FileStreamForm)
{
    const BlockCase& c = GetParam();
    std::ifstream fin(write(c.content));
    ASSERT_TRUE(fin.is_open());
    EXPECT_EQ(LookUpBlock(fin, c.szBlock), c.iFound);
    if (c.iFound == 1)
        EXPECT_EQ(next_line(fin), c.next);
    else
        EXPECT_TRUE(fin.eof());
}

INSTANTIATE_TEST_SUITE_P(Lines, LookUpBlockTest, ::testing::ValuesIn(kBlockCases),
                         [](const ::testing::TestParamInfo<BlockCase>& info) {
                             return std::string(info.param.szName);
                         });

// The 1500 x's arrive as pieces of 1023 and 477 characters; neither starts with the name, so the
// search goes on to the real line.
TEST(LookUpBlock, LongLineIsReadInPiecesByTheCStreamForm)
{
    TempDir tmp;
    std::string path = tmp / "long.txt";
    support::write_file(path, kLong + "\nmodel\nafter\n");
    FILE* fp = fopen(path.c_str(), "r");
    ASSERT_NE(fp, nullptr);
    EXPECT_EQ(LookUpBlock(fp, "model"), 1);
    EXPECT_EQ(next_line(fp), "after");
    fclose(fp);

    // The name at the start of a 1023-byte piece matches inside the line.
    support::write_file(path, std::string(1023, 'x') + "model tail\nafter\n");
    // Opened again so that reading starts at the top of the new content. The first piece is
    // exactly the 1023 x's, which makes "model tail" look like the start of a line.
    fp = fopen(path.c_str(), "r");
    ASSERT_NE(fp, nullptr);
    EXPECT_EQ(LookUpBlock(fp, "model"), 1);
    EXPECT_EQ(next_line(fp), "after");
    fclose(fp);
}

TEST(LookUpBlock, LineOf1024OrMoreFailsTheFileStreamForm)
{
    TempDir tmp;
    std::string path = tmp / "long.txt";
    // 1024 is the first length that no longer fits beside the terminator. The size_t cast gives
    // both list items the same type, which the loop needs to compile.
    for (size_t n : {size_t(1024), kLong.size()}) {
        support::write_file(path, std::string(n, 'x') + "\nmodel\nafter\n");
        std::ifstream fin(path);
        EXPECT_EQ(LookUpBlock(fin, "model"), 0) << n;
        EXPECT_TRUE(fin.fail()) << n;
        // Without this check, a search that had simply reached the end of the file could pass for
        // one stopped by the long line.
        EXPECT_FALSE(fin.eof()) << n;
    }
    // 1023 characters still fit the buffer with its terminator.
    support::write_file(path, std::string(1023, 'x') + "\nmodel\nafter\n");
    std::ifstream fin(path);
    EXPECT_EQ(LookUpBlock(fin, "model"), 1);
    EXPECT_EQ(next_line(fin), "after");
}

TEST(LookUpBlock, NoStreamOrUnusableNameReadsNothing)
{
    TempDir tmp;
    std::string path = tmp / "blocks.txt";
    // One character more than the longest name accepted in the table above. The file contains this
    // very line, so a result of 0 can only come from refusing the name.
    std::string name(256, 'k');
    support::write_file(path, name + "\nafter\n");
    EXPECT_EQ(LookUpBlock(static_cast<FILE*>(nullptr), "model"), 0);
    std::ifstream closed;
    EXPECT_EQ(LookUpBlock(closed, "model"), 0);

    FILE* fp = fopen(path.c_str(), "r");
    ASSERT_NE(fp, nullptr);
    EXPECT_EQ(LookUpBlock(fp, name.c_str()), 0);
    EXPECT_EQ(LookUpBlock(fp, nullptr), 0);
    // Position 0 proves that neither call consumed input.
    EXPECT_EQ(ftell(fp), 0);
    fclose(fp);

    std::ifstream fin(path);
    EXPECT_EQ(LookUpBlock(fin, name.c_str()), 0);
    EXPECT_EQ(LookUpBlock(fin, nullptr), 0);
    EXPECT_EQ(fin.tellg(), 0);

    // A stream already failed on entry ends the search at once.
    std::ifstream failed(path);
    failed.setstate(std::ios_base::failbit);
    // An empty name matches any line, so 0 here shows that no line was taken from the failed
    // stream.
    EXPECT_EQ(LookUpBlock(failed, ""), 0);
}

// ---- copyFile --------------------------------------------------------------

mode_t mode_of(const std::string& path)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return 0;
    return st.st_mode & 07777;
}

// More than two chunks, with zero bytes and every byte value.
std::string binary_payload()
{
    std::string s;
    // As 7 is odd, i * 7 modulo 256 takes every byte value once in 256 steps; for example i = 37
    // gives 259, stored as 3. The 1300 bytes make five full rounds and 20 bytes more.
    for (int i = 0; i < 1300; ++i)
        s += static_cast<char>(i * 7);
    return s;
}

struct CopyResult {
    int iResult;
    std::string out;
    std::string err;
};

// Captures descriptors 1 and 2 around the call alone. Both captures are finished before returning,
// so the callers' own checks run after them.
CopyResult copy_captured(const std::string& src, const std::string& des, int iWarn)
{
    support::Capture out(1);
    support::Capture err(2);
    int iResult = copyFile(src.c_str(), des.c_str(), iWarn);
    std::string strOut = out.finish();
    return {iResult, strOut, err.finish()};
}

std::string copy_message(const std::string& src, const std::string& des)
{
    return "Can not copy \"" + src + "\" to \"" + des + "\"\n";
}

class CopyFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // With this strict mask a plain mkdir with mode 0755 would give 0700, so the later checks
        // for 0755 prove that copyFile sets the mode whatever the mask is.
        old_mask = umask(077);
        src = tmp / "src.dat";
        support::write_file(src, binary_payload());
    }
    void TearDown() override { umask(old_mask); }

    // A failed copy with the message for iWarn 1 and silence otherwise.
    void expect_failure(const std::string& from, const std::string& to)
    {
        // The value 2 shows that the message depends on iWarn being exactly 1, not merely nonzero.
        // The copy is tried three times, so a failure must not leave anything behind that lets the
        // next try succeed.
        for (int iWarn : {0, 1, 2}) {
            CopyResult r = copy_captured(from, to, iWarn);
            EXPECT_EQ(r.iResult, 0) << to << " iWarn " << iWarn;
            EXPECT_EQ(r.out, iWarn == 1 ? copy_message(from, to) : "") << to;
            EXPECT_EQ(r.err, "") << to;
        }
    }

    TempDir tmp;
    std::string src;
    mode_t old_mask = 0;
};

TEST_F(CopyFileTest, CopiesIntoMissingDirectories)
{
    std::string des = tmp / "out/run1/a.dat";
    CopyResult r = copy_captured(src, des, 1);
    EXPECT_EQ(r.iResult, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(support::read_file(des), binary_payload());
    EXPECT_EQ(mode_of(tmp / "out"), 0755u);
    EXPECT_EQ(mode_of(tmp / "out/run1"), 0755u);
}

TEST_F(CopyFileTest, CopiesAnEmptySourceAndOverwritesALongerTarget)
{
    std::string empty = tmp / "empty.dat";
    support::write_file(empty, "");
    std::string des = tmp / "des.dat";
    // Longer than the new content, so leftover bytes would show if the target were not truncated.
    support::write_file(des, "old contents");
    EXPECT_EQ(copyFile(empty.c_str(), des.c_str(), 1), 1);
    EXPECT_TRUE(support::exists(des));
    EXPECT_EQ(support::read_file(des), "");
}

TEST_F(CopyFileTest, MissingSourceTouchesNothing)
{
    // The target's directory is missing as well; it must not be created before the source is known
    // to open.
    expect_failure(tmp / "none.dat", tmp / "new/x.dat");
    expect_failure(tmp / "none.dat", tmp / "x.dat");
    EXPECT_FALSE(support::exists(tmp / "new"));
    EXPECT_FALSE(support::exists(tmp / "x.dat"));
}

TEST_F(CopyFileTest, TargetThatIsADirectoryFails)
{
    ASSERT_EQ(mkdir((tmp / "dir").c_str(), 0755), 0);
    expect_failure(src, tmp / "dir");
    // With the trailing slash no file name is left after the directory part.
    expect_failure(src, tmp / "dir/");
}

TEST_F(CopyFileTest, SourceAsItsOwnTargetIsLeftWhole)
{
    ASSERT_EQ(mkdir((tmp / "sub").c_str(), 0755), 0);
    ASSERT_EQ(link(src.c_str(), (tmp / "hard.dat").c_str()), 0);
    ASSERT_EQ(symlink(src.c_str(), (tmp / "soft.dat").c_str()), 0);
    // Five ways to name the same file. Comparing the names as text would catch only the first; the
    // others need the files themselves compared. Opening the target for writing first would empty
    // the source before it was read.
    for (const std::string& des :
         {src, tmp / "./src.dat", tmp / "sub/../src.dat", tmp / "hard.dat", tmp / "soft.dat"}) {
        expect_failure(src, des);
        EXPECT_EQ(support::read_file(src), binary_payload()) << des;
    }
    expect_failure(tmp / "hard.dat", src);
    EXPECT_EQ(support::read_file(src), binary_payload());
}

TEST_F(CopyFileTest, ReadErrorOnTheSourceFails)
{
    // A directory opens for reading; every read then fails.
    ASSERT_EQ(mkdir((tmp / "srcdir").c_str(), 0755), 0);
    expect_failure(tmp / "srcdir", tmp / "des.dat");
}

TEST_F(CopyFileTest, WriteThatCannotReachTheTargetFails)
{
    if (!support::exists("/dev/full"))
        GTEST_SKIP() << "no /dev/full";
    // Few enough bytes to stay buffered until the stream is closed.
    std::string small = tmp / "small.dat";
    // A write error for these three bytes can first show up when the stream is closed, so the
    // result of closing has to count as well.
    support::write_file(small, "abc");
    expect_failure(small, "/dev/full");
    expect_failure(src, "/dev/full");
}

TEST_F(CopyFileTest, DirectoryPartTooLongForItsBufferMakesNothing)
{
    std::string des = tmp.path();
    // Each round adds 101 characters. The single names stay short enough for the file system, so
    // it is the total length that makes the copy fail.
    while (des.size() < 520)
        des += "/" + std::string(100, 'd');
    des += "/a.dat";
    expect_failure(src, des);
    // Looks for the topmost directory, which would remain if the path were built level by level
    // before its length was checked.
    EXPECT_FALSE(support::exists(tmp / std::string(100, 'd')));

    // The part fits as given but not once '~' has been expanded.
    std::string home = tmp / std::string(200, 'h') + "/" + std::string(200, 'h') + "/" +
                       std::string(200, 'h');
    // HOME is over 600 characters long, while the directory part "~/x" has only three before
    // expansion. The expected message still shows the name with its '~'.
    setenv("HOME", home.c_str(), 1);
    expect_failure(src, "~/x/a.dat");
    EXPECT_FALSE(support::exists(tmp / std::string(200, 'h')));
}

TEST(CopyFile, NullNamesFail)
{
    TempDir tmp;
    std::string path = tmp / "a.dat";
    support::write_file(path, "a");
    EXPECT_EQ(copyFile(nullptr, path.c_str(), 0), 0);
    // The source exists here, so the null target is the only reason to fail.
    EXPECT_EQ(copyFile(path.c_str(), nullptr, 0), 0);
}

TEST_F(CopyFileTest, MessageAlsoGoesToTheLog)
{
    std::string log = tmp / "run.log";
    ASSERT_TRUE(openLog(log.c_str(), "w"));
    CopyResult r = copy_captured(tmp / "none.dat", tmp / "x.dat", 1);
    // Closed before the file is read, so that text still buffered reaches it.
    closeLog();
    EXPECT_EQ(r.out, copy_message(tmp / "none.dat", tmp / "x.dat"));
    EXPECT_EQ(support::read_file(log), r.out);
}

}  // namespace
