// Messages, the log, and the file openers.
#include <sys/stat.h>

#include "support.h"

namespace {

using support::Capture;
using support::read_file;
using support::RunResult;
using support::TempDir;
using support::write_file;

// Everything written to a stream, read back from its file.
std::string contents(FILE* fp)
{
    // The stream was last written to, and C allows a read after a write only once the stream has
    // been flushed or repositioned.
    fflush(fp);
    rewind(fp);
    std::string s;
    // An int keeps EOF apart from a byte of value 0xFF, which a char could confuse with the end of
    // the file.
    int c;
    while ((c = fgetc(fp)) != EOF)
        s.push_back(static_cast<char>(c));
    return s;
}

// fpLog is a global, so a log left open by one test would go on receiving the texts of the next.
// TearDown runs while dir still exists, so the log is closed before its directory object is
// destroyed.
class LogTest : public ::testing::Test {
protected:
    void TearDown() override { closeLog(); }
    TempDir dir;
};

// The percent signs show that the text is written as data and not used as a printf format: "%s"
// and "%d" come out as they went in. The second call follows directly on the first, so no newline
// is added either.
TEST_F(LogTest, ShowWarnWritesTextUnchangedAndOnlyToItsStreamWithoutLog)
{
    FILE* out = tmpfile();
    ShowWarn("100% done %s %d", out);
    ShowWarn("next", out);
    EXPECT_EQ(contents(out), "100% done %s %dnext");
    EXPECT_EQ(fpLog, nullptr);
    fclose(out);
}

TEST_F(LogTest, OpenLogMirrorsEveryTextByteForByte)
{
    std::string log = dir / "run.log";
    ASSERT_TRUE(openLog(log.c_str(), "w"));
    ASSERT_NE(fpLog, nullptr);
    // A tmpfile has no name to clean up: closing it at the end of the test removes it.
    FILE* out = tmpfile();
    ShowWarn("first\n", out);
    ShowWarn("50%\tno newline", out);
    // Closing flushes the log, so read_file below sees the full text. It also resets fpLog to
    // null, which is why the next ShowWarn reaches only its own stream.
    closeLog();
    EXPECT_EQ(fpLog, nullptr);
    ShowWarn(" after close", out);
    EXPECT_EQ(contents(out), "first\n50%\tno newline after close");
    EXPECT_EQ(read_file(log), "first\n50%\tno newline");
    fclose(out);
}

// No log was opened in this test, so even the first call finds fpLog null.
TEST_F(LogTest, CloseLogWithoutLogIsHarmlessTwice)
{
    closeLog();
    closeLog();
    EXPECT_EQ(fpLog, nullptr);
}

// Mode "w" creates a missing file but not a missing directory, so the open fails. fpLog must then
// be null, because ShowWarn would otherwise copy to a log that does not exist.
TEST_F(LogTest, OpenLogInMissingDirectoryFailsAndLeavesNoLog)
{
    std::string log = dir / "missing/run.log";
    EXPECT_FALSE(openLog(log.c_str(), "w"));
    EXPECT_EQ(fpLog, nullptr);
}

TEST_F(LogTest, SecondOpenLogMovesTheCopyToTheNewFile)
{
    std::string first = dir / "a.log", second = dir / "b.log";
    ASSERT_TRUE(openLog(first.c_str(), "w"));
    FILE* out = tmpfile();
    ShowWarn("one ", out);
    // The second openLog replaces fpLog without closing the stream it held, so the test keeps that
    // pointer and closes it itself. The fclose below flushes "one " for the check; if openLog came
    // to close the old stream, it would be a double close.
    FILE* old = fpLog;
    ASSERT_TRUE(openLog(second.c_str(), "w"));
    ShowWarn("two", out);
    fclose(old);
    closeLog();
    EXPECT_EQ(read_file(first), "one ");
    EXPECT_EQ(read_file(second), "two");
    fclose(out);
}

// ---- The C-stream opener by name ----

struct OpenCase {
    // Label for SCOPED_TRACE, not the name of the file to open.
    const char* name;
    bool bWarn;
    bool bExit;
    bool null_name;
    int status;            // exit status of the child
    const char* expected;  // its standard output; %s is the file name
};

// Runs in a child process because openfile may end the process. The codes 42 (null returned) and
// 43 (stream returned) differ from the exit status 1, so the parent can tell a return from an
// exit.
int open_in_child(void* arg)
{
    const auto* c = static_cast<const std::pair<const OpenCase*, std::string>*>(arg);
    const char* name = c->first->null_name ? nullptr : c->second.c_str();
    FILE* fp = openfile(name, "r", c->first->bWarn, c->first->bExit);
    return fp == nullptr ? 42 : 43;
}

// The two flags act independently on a missing file: one prints the message, the other exits with
// status 1. A null name ignores both, so it is reported and ends the process even with the flags
// off.
TEST(OpenFileByName, FailuresReportAndEndAsAsked)
{
    const OpenCase cases[] = {
        {"quiet", false, false, false, 42, ""},
        {"warn only", true, false, false, 42, "%s can not be opened!\n"},
        {"exit silently", false, true, false, 1, ""},
        {"warn and exit", true, true, false, 1, "%s can not be opened!\n"},
        {"null name, no flags", false, false, true, 1, "you have not set the file name!\n"},
        {"null name, both flags", true, true, true, 1, "you have not set the file name!\n"},
    };
    TempDir dir;
    for (const OpenCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The pair only points at the case, which lives in the array until the loop ends, and
        // carries the path that the child opens and the message must name.
        std::pair<const OpenCase*, std::string> arg(&c, dir / "missing.dat");
        RunResult r = support::run_in_child(open_in_child, &arg);
        EXPECT_EQ(r.status, c.status);
        std::string expected = c.expected;
        // At most one "%s" stands in an expected text, so one replacement is enough; the texts
        // without it are compared as they are.
        size_t pos = expected.find("%s");
        if (pos != std::string::npos)
            expected.replace(pos, 2, arg.second);
        EXPECT_EQ(r.out, expected);
        EXPECT_EQ(r.err, "");
    }
}

TEST(OpenFileByName, ReturnsTheOpenStream)
{
    TempDir dir;
    write_file(dir / "in.txt", "abc");
    FILE* fp = openfile((dir / "in.txt").c_str(), "r", true, true);
    ASSERT_NE(fp, nullptr);
    EXPECT_EQ(fgetc(fp), 'a');
    fclose(fp);
}

// The message is composed in 1024 bytes, that is 1023 characters and a terminator. The name alone
// is longer than 3000, so the report is just its first 1023 characters and the words after the
// name are lost.
TEST(OpenFileByName, OverlongNameIsReportedCutShortWithinTheBuffer)
{
    TempDir dir;
    std::string name = dir.path() + "/" + std::string(3000, 'x');
    Capture out(1);
    EXPECT_EQ(openfile(name.c_str(), "r", true, false), nullptr);
    std::string text = out.finish();
    EXPECT_EQ(text.size(), 1023u);
    EXPECT_EQ(text, name.substr(0, 1023));
}

// ---- The file-stream openers ----

const int kInOut = std::ios_base::in | std::ios_base::out;

// A plain open for input and output refuses a missing file. The letter 'b' then tries again with
// trunc, which creates it empty. The warn flag is on, yet nothing is printed, since only the final
// outcome is reported.
TEST(OpenFileStream, BidirectionalCreatesAMissingFileOnTheSecondAttempt)
{
    TempDir dir;
    std::string path = dir / "new.dat";
    std::fstream fs;
    Capture out(1);
    EXPECT_TRUE(openfile(&fs, path.c_str(), kInOut, true, 'b'));
    EXPECT_EQ(out.finish(), "");
    EXPECT_TRUE(fs.is_open());
    EXPECT_TRUE(fs.good());
    EXPECT_TRUE(support::exists(path));
    EXPECT_EQ(read_file(path), "");
}

// The first attempt, without trunc, succeeds here, so the contents survive; trunc on that attempt
// would empty the file.
TEST(OpenFileStream, BidirectionalKeepsAnExistingFile)
{
    TempDir dir;
    std::string path = dir / "old.dat";
    write_file(path, "kept");
    std::fstream fs;
    ASSERT_TRUE(openfile(&fs, path.c_str(), kInOut, true, 'x'));
    std::string word;
    fs >> word;
    EXPECT_EQ(word, "kept");
}

TEST(OpenFileStream, InputLetterDoesNotRetryOrCreate)
{
    TempDir dir;
    std::string path = dir / "missing.dat";
    std::ifstream in;
    Capture out(1);
    EXPECT_FALSE(openfile(&in, path.c_str(), std::ios_base::in, true, 'i'));
    EXPECT_EQ(out.finish(), path + " can not be opened!\n");
    EXPECT_TRUE(in.fail());
    EXPECT_FALSE(support::exists(path));
}

// Input plus output refuses a missing file; only the bidirectional letter asks again with
// trunc, so the output letter must fail here and leave no file behind.
TEST(OpenFileStream, OutputLetterDoesNotRetryOrCreate)
{
    TempDir dir;
    std::string path = dir / "missing.dat";
    std::ofstream os;
    Capture out(1);
    // An ofstream adds out to the mode by itself, so in becomes in plus out, the combination that
    // needs an existing file.
    EXPECT_FALSE(openfile(&os, path.c_str(), std::ios_base::in, true, 'o'));
    EXPECT_EQ(out.finish(), path + " can not be opened!\n");
    EXPECT_TRUE(os.fail());
    EXPECT_FALSE(support::exists(path)) << "the output letter retried with trunc";
}

TEST(OpenFileStream, WarnFlagOffKeepsFailuresSilent)
{
    TempDir dir;
    std::ifstream in;
    Capture out(1);
    EXPECT_FALSE(openfile(&in, (dir / "missing").c_str(), std::ios_base::in, false, 'i'));
    EXPECT_EQ(out.finish(), "");
}

// Mode 0 asks for no direction at all. With out added, the missing file is created.
TEST(OpenFileStream, OutputLetterAddsTheOutputFlag)
{
    TempDir dir;
    std::string path = dir / "out.txt";
    std::ofstream os;
    ASSERT_TRUE(openfile(&os, path.c_str(), 0, true, 'o'));
    os << "written";
    // Closing flushes the text, so that read_file finds it.
    os.close();
    EXPECT_EQ(read_file(path), "written");
}

// Neither mode is valid for a file buffer: 0 has no direction, and trunc needs out. The second
// attempt of 'b' only adds trunc, which gives trunc alone and leaves in plus trunc as it was, so
// it fails as well.
TEST(OpenFileStream, ModesRefusedByTheLibraryFailBothAttempts)
{
    TempDir dir;
    const int modes[] = {0, std::ios_base::in | std::ios_base::trunc};
    for (int mode : modes) {
        std::fstream fs;
        Capture out(1);
        EXPECT_FALSE(openfile(&fs, (dir / "m.dat").c_str(), mode, false, 'b')) << mode;
        EXPECT_EQ(out.finish(), "");
        EXPECT_FALSE(fs.is_open());
    }
}

// A file buffer that is already open refuses another open and keeps its file. The stream only gets
// its fail bit set, so after clear() it reads on from a.txt.
TEST(OpenFileStream, StreamOpenOnAnotherFileFailsAndStaysOnIt)
{
    TempDir dir;
    write_file(dir / "a.txt", "first");
    write_file(dir / "b.txt", "second");
    std::ifstream in;
    ASSERT_TRUE(openfile(&in, (dir / "a.txt").c_str(), std::ios_base::in, true, 'i'));
    Capture out(1);
    EXPECT_FALSE(openfile(&in, (dir / "b.txt").c_str(), std::ios_base::in, true, 'i'));
    EXPECT_EQ(out.finish(), (dir / "b.txt") + " can not be opened!\n");
    in.clear();
    std::string word;
    in >> word;
    EXPECT_EQ(word, "first");
}

TEST(OpenFileStream, StateLeftByEarlierUseIsClearedFirst)
{
    TempDir dir;
    write_file(dir / "a.txt", "x");
    write_file(dir / "b.txt", "y");
    std::ifstream in((dir / "a.txt").c_str());
    char c;
    in >> c >> c;  // runs into the end
    ASSERT_TRUE(in.eof());
    // Closing keeps the end and fail bits that the reads above set, so the stream reaches openfile
    // in a failed state.
    in.close();
    ASSERT_TRUE(openfile(&in, (dir / "b.txt").c_str(), std::ios_base::in, true, 'i'));
    EXPECT_TRUE(in.good());
    in >> c;
    EXPECT_EQ(c, 'y');
}

// The return is reached only if openfile comes back, so status 42 in the parent would mean that
// the null name was tolerated.
int open_stream_null_name(void*)
{
    std::fstream fs;
    openfile(&fs, nullptr, kInOut, false, 'b');
    return 42;
}

TEST(OpenFileStream, NullNameEndsTheProcessWithFailure)
{
    RunResult r = support::run_in_child(open_stream_null_name, nullptr);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "you have not set the file name!\n");
}

// The two files tell the ways of joining apart: "data/" gives data/run1.txt, while "data" gives
// datarun1.txt beside the directory. A separator added by openfile would make the second read
// yield "inside".
TEST(OpenFileStreamInDir, JoinsDirectoryAndNameWithoutSeparator)
{
    TempDir dir;
    mkdir((dir / "data").c_str(), 0755);
    write_file(dir / "data/run1.txt", "inside");
    write_file(dir / "datarun1.txt", "beside");
    std::string with_slash = dir / "data/";
    std::string without = dir / "data";

    std::ifstream in;
    ASSERT_TRUE(openfile(&in, with_slash.c_str(), "run1.txt", std::ios_base::in, true, 'i'));
    std::string word;
    in >> word;
    EXPECT_EQ(word, "inside");

    std::ifstream in2;
    ASSERT_TRUE(openfile(&in2, without.c_str(), "run1.txt", std::ios_base::in, true, 'i'));
    in2 >> word;
    EXPECT_EQ(word, "beside");
}

// Opening for output creates a file but not its directory. The report carries the joined name,
// with just the slash that the directory argument brought.
TEST(OpenFileStreamInDir, MissingDirectoryReportsTheJoinedName)
{
    TempDir dir;
    std::string missing = dir / "nodir/";
    std::ofstream os;
    Capture out(1);
    EXPECT_FALSE(openfile(&os, missing.c_str(), "f.txt", 0, true, 'o'));
    EXPECT_EQ(out.finish(), missing + "f.txt can not be opened!\n");
}

TEST(OpenFileStreamInDir, JoinedNameThatDoesNotFitIsNeverOpenedCutShort)
{
    TempDir dir;
    // Nested directories make a 1023-byte path to an existing file: the name
    // cut to fit the buffer would open it, and must not.
    std::string prefix = dir.path() + "/";
    while (prefix.size() < 800) {
        prefix += std::string(200, 'd') + "/";
        mkdir(prefix.c_str(), 0755);
    }
    // Each turn of the loop adds 201 characters, so the prefix ends between 800 and 1000 long and
    // the name takes the remaining 23 to 223. That stays within the usual limit of 255 for one
    // component.
    std::string name(1023 - prefix.size(), 'n');
    write_file(prefix + name, "must not be read");
    ASSERT_EQ(read_file(prefix + name), "must not be read");
    std::fstream fs;
    Capture out(1);
    // The joined name has 1028 characters, five more than fit. Cut to 1023 it would be exactly the
    // file written above, and 'b' could even empty it on its second attempt.
    EXPECT_FALSE(openfile(&fs, prefix.c_str(), (name + "EXTRA").c_str(), kInOut, true, 'b'));
    std::string text = out.finish();
    EXPECT_FALSE(fs.is_open());
    EXPECT_TRUE(fs.fail());
    // Only the report is cut. Its 1023 characters end just before "EXTRA", so the words that
    // follow the name are lost too.
    EXPECT_EQ(text.size(), 1023u);
    EXPECT_EQ(text.substr(0, 1023), (prefix + name + "EXTRA").substr(0, 1023));
}

}  // namespace
