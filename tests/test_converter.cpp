// The converter end to end: the real partial2txt on files written by gfortran.
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cmath>
#include <dirent.h>

#include "records.h"
#include "support.h"

namespace {

using records::Record;
using support::read_file;
using support::RunResult;
using support::TempDir;
using support::write_file;

// Also part of the expected texts: the help and the option summary begin with this same path.
const char* const kProgram = PARTIAL2TXT_BIN;

// ---- Blocks, their Fortran description and the table they must give ----

struct Block {
    std::string station = "STA";  // padded or cut to 8 characters by the writer
    // 1 marks the dr/db layout, numbered from 1, and 0 the dr/dh layout, numbered from 0. Other
    // values stand for layouts that give no point lines.
    int invdep = 1;
    // Both ends belong to the window, so it holds nhgh - nlow + 1 points; the defaults 1 and 0
    // describe an empty one.
    int nlow = 1, nhgh = 0;
    int mmax = 0;
    float rayp = 0.0612f, gaussalp = 2.5f;
    std::vector<std::vector<float>> points;  // each: mmax derivatives, then obs, pred, res
};

// A block of npts points over mmax layers with values of many magnitudes.
Block make_block(const std::string& station, int invdep, int npts, int mmax, int seed = 1)
{
    Block b;
    b.station = station;
    b.invdep = invdep;
    // Starting at 3 keeps the point count apart from nhgh: 3 points give the window 3 to 5, and 0
    // points give 3 to 2.
    b.nlow = 3;
    b.nhgh = b.nlow + npts - 1;
    b.mmax = mmax;
    // Seed 1 gives 0.051, which a test below looks up as "rayp= 0.051000".
    b.rayp = 0.05f + 0.001f * static_cast<float>(seed);
    for (int i = 0; i < npts; ++i) {
        std::vector<float> v;
        // Each point holds mmax derivatives followed by the observed, predicted and residual
        // values, hence the 3 extra.
        for (int j = 0; j < mmax + 3; ++j) {
            // The exponent runs from -5 to 5: i = 0 with j = 0 gives 10^-5, with j = 5 it gives
            // 10^5. The smallest values make %g use its exponent form, the larger ones its plain
            // form. The sine varies sign and digits, and the seed keeps blocks different.
            double x = std::sin(0.7 * (i + 1) * (j + 2) + seed) * std::pow(10.0, (i + 2 * j) % 11 - 5);
            v.push_back(static_cast<float>(x));
        }
        b.points.push_back(v);
    }
    return b;
}

// Nine significant digits are enough to bring a float back to the same bits, so the table expected
// from the Block matches what the converter reads from the file. Infinities and NaN are spelled as
// Fortran input accepts them.
std::string fortran_real(float f)
{
    if (std::isnan(f))
        return "NaN";
    if (std::isinf(f))
        return f > 0 ? "Infinity" : "-Infinity";
    char sz[64];
    snprintf(sz, sizeof sz, "%.9g", static_cast<double>(f));
    return sz;
}

// Writes three lines for a block, then one line for each point. The point count on the first line
// comes from points.size(), while the window on the third comes from nlow and nhgh, so a caller
// has to keep the two in step for a well-formed file.
std::string description(const std::vector<Block>& blocks)
{
    std::string d;
    for (const Block& b : blocks) {
        std::string quoted;
        // Inside a quoted Fortran string an apostrophe is written twice: O'BRIEN becomes
        // 'O''BRIEN'.
        for (char c : b.station)
            quoted += (c == '\'') ? std::string("''") : std::string(1, c);
        d += "'" + quoted + "' " + std::to_string(b.points.size()) + "\n";
        d += "2026 100 1 2 3 4 " + fortran_real(b.rayp) + "\n";
        d += std::to_string(b.nlow) + " " + std::to_string(b.nhgh) + " " + std::to_string(b.mmax) +
             " " + std::to_string(2 * b.mmax) + " " + std::to_string(b.invdep) + " " +
             fortran_real(b.gaussalp) + " 1 2 3 90.5 0.5 0.1 5 0\n";
        for (const auto& p : b.points) {
            for (float v : p)
                d += fortran_real(v) + " ";
            d += "\n";
        }
    }
    return d;
}

std::string format(const char* fmt, double value)
{
    char sz[128];
    snprintf(sz, sizeof sz, fmt, value);
    return sz;
}

std::string format_int(const char* fmt, long long value)
{
    char sz[128];
    snprintf(sz, sizeof sz, fmt, value);
    return sz;
}

std::string station_line(const std::string& station)
{
    std::string field = station.substr(0, 8);
    // Cut or padded to 8 characters as in the file, then stripped of blanks at the end. "ABC" and
    // "ABC     " give the same line, and a name of blanks gives an empty one.
    field.resize(8, ' ');
    while (!field.empty() && field.back() == ' ')
        field.pop_back();
    return "station= " + field + "\n";
}

// The lines a block gives in the table, from its description.
std::string block_lines(const Block& b)
{
    std::string t = station_line(b.station);
    // The window is computed in long long, because the difference of two extreme ints does not fit
    // an int.
    t += format_int("npts= %lld\n", static_cast<long long>(b.nhgh) - b.nlow + 1) +
         format_int("layers= %lld\n", b.mmax) + format("gaussalp= %f\n", b.gaussalp) +
         format("rayp= %f\n", b.rayp);
    const int base = b.invdep == 1 ? 1 : 0;
    for (size_t i = 0; i < b.points.size(); ++i) {
        const auto& v = b.points[i];
        const size_t m = static_cast<size_t>(b.mmax);
        // The three amplitudes are stored after the derivatives but printed before them. With mmax
        // = 2 the point line shows v[2], v[3] and v[4], and the two layer lines that follow show
        // v[0] and v[1].
        t += format_int("%lld", static_cast<long long>(i) + base) + format("\t%g", v[m]) +
             format("\t%g", v[m + 1]) + format("\t%g\n", v[m + 2]);
        for (size_t j = 0; j < m; ++j)
            t += format_int("%lld", static_cast<long long>(j) + base) + format("\t%g\n", v[j]);
    }
    return t;
}

std::string table_of(const std::vector<Block>& blocks)
{
    std::string t;
    for (const Block& b : blocks)
        t += block_lines(b);
    return t;
}


std::string summary(const std::string& out, const std::string& in)
{
    return support::options_summary(kProgram, out, in);
}

// Expected on the standard error, apart from the summary and the count lines on the standard
// output, so tests check the two streams separately.
std::string width_report(int W)
{
    return "ByteNo = " + std::to_string(W) + ".\n";
}

// Converts input into dir/out.dat and returns the run with the table.
struct Conversion {
    RunResult run;
    std::string table;
};

Conversion convert(const TempDir& dir, const std::string& input_path,
                   std::vector<std::string> extra = {})
{
    std::string out = dir / "out.dat";
    // Removes the table of an earlier conversion in the same directory. A run that creates no
    // output then reads back as an empty table instead of passing with old text.
    unlink(out.c_str());
    // The output is a full path, while a relative input_path is looked up in dir, where the
    // program is run. The first of repeated options wins, so extra can add options but not replace
    // these two.
    std::vector<std::string> argv = {kProgram, "-partial=" + input_path, "-out=" + out};
    argv.insert(argv.end(), extra.begin(), extra.end());
    Conversion c;
    c.run = support::run(argv, dir.path());
    c.table = read_file(out);
    return c;
}

// The blocks differ in points, layers and seed, so a table with blocks swapped or sizes carried
// over from one to the next does not match.
std::vector<Block> two_drdb_blocks()
{
    return {make_block("BOSA", 1, 3, 2, 1), make_block("LBTB", 1, 2, 4, 2)};
}

// ---- Entry and options ----

const char* const kHelpBody =
    "arguments:\nPurpose: read partial deritives outputted by rftndr96.\n\nOptions:\n"
    "    -h    show help\n"
    "    -partial=X:      partial deritives file name, which is outputted by rftndr96. Default is "
    "tmpsrfi.18\n"
    "    -out=X:          output ascii file name. Default is partial.dat. \"-\" (by -X=-) means "
    "stdout.\n"
    "                     format: ipt rf_amp_obs rf_amp_pred rf_amp_res \n"
    "                               ilay drdb(or drdh) \n"
    "                                ... \n"
    "    -s               slient mode. Default is verbose mode.\n";

bool dir_is_empty(const std::string& path)
{
    DIR* d = opendir(path.c_str());
    int n = 0;
    // readdir() lists "." and ".." even in an empty directory, so they are not counted.
    while (dirent* e = readdir(d))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            ++n;
    closedir(d);
    return n == 0;
}

TEST(ConverterOptions, HelpWinsOverEverythingAndTouchesNoFile)
{
    const std::vector<std::vector<std::string>> lines = {
        {"-h"},
        {"--help"},
        {"-s", "-h", "-partial=in.bin", "-out=out.dat"},
        {"-out=-", "--help", "-s", "-partial="},
    };
    const std::string expected =
        std::string(kProgram) + " by the partial2txt authors, 2026\n\n" + kHelpBody;
    // Each option list gets its own directory, so a file left by one run cannot be blamed on
    // another.
    for (const auto& args : lines) {
        TempDir dir;
        std::vector<std::string> argv = {kProgram};
        argv.insert(argv.end(), args.begin(), args.end());
        RunResult r = support::run(argv, dir.path());
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, expected);
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(dir_is_empty(dir.path()));
    }
}

// Runs without options, so both default names are resolved in the working directory given to
// run().
TEST(ConverterOptions, DefaultsReadTmpsrfiAndWritePartialDat)
{
    TempDir dir;
    auto blocks = two_drdb_blocks();
    support::write_fixture(4, description(blocks), dir / "tmpsrfi.18");
    RunResult r = support::run({kProgram}, dir.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, summary("partial.dat", "tmpsrfi.18") + records::count_lines(2));
    EXPECT_EQ(r.err, width_report(4));
    EXPECT_EQ(read_file(dir / "partial.dat"), table_of(blocks));
}

TEST(ConverterOptions, DashOrEmptyOutputNameMeansStandardOutput)
{
    TempDir dir;
    auto blocks = two_drdb_blocks();
    support::write_fixture(8, description(blocks), dir / "in.bin");
    const std::string table = table_of(blocks);
    // When the table shares the standard output with the messages, each count line must follow the
    // block it counts, not gather at the end.
    const std::string expected = summary("stdout", "in.bin") + table_of({blocks[0]}) + "rftn: 1\n" +
                                 table_of({blocks[1]}) + "rftn: 2\n";
    for (const char* out : {"-out=-", "-out="}) {
        RunResult r = support::run({kProgram, "-partial=in.bin", out}, dir.path());
        EXPECT_EQ(r.status, 0) << out;
        EXPECT_EQ(r.out, expected) << out;
        EXPECT_EQ(r.err, width_report(8)) << out;
    }
    // Neither spelling may be taken as a file name, nor fall back to the default output file.
    EXPECT_FALSE(support::exists(dir / "-"));
    EXPECT_FALSE(support::exists(dir / "partial.dat"));

    // With -s the standard output holds the bare table, ready to be piped into another program.
    RunResult silent = support::run({kProgram, "-partial=in.bin", "-out=-", "-s"}, dir.path());
    EXPECT_EQ(silent.status, 0);
    EXPECT_EQ(silent.out, table);
    EXPECT_EQ(silent.err, "");
}

TEST(ConverterOptions, SilentModeKeepsTheTableAndDropsEveryMessage)
{
    TempDir dir;
    auto blocks = two_drdb_blocks();
    support::write_fixture(4, description(blocks), dir / "in.bin");
    Conversion loud = convert(dir, "in.bin");
    Conversion quiet = convert(dir, "in.bin", {"-s"});
    EXPECT_EQ(quiet.run.status, 0);
    EXPECT_EQ(quiet.run.out, "");
    EXPECT_EQ(quiet.run.err, "");
    // Comparing with the run without -s as well as with the expected table shows that the option
    // affects the messages and not the data.
    EXPECT_EQ(quiet.table, loud.table);
    EXPECT_EQ(quiet.table, table_of(blocks));
}

TEST(ConverterOptions, UnknownArgumentsAreIgnoredAndTheFirstRepeatWins)
{
    TempDir dir;
    auto blocks = two_drdb_blocks();
    support::write_fixture(4, description(blocks), dir / "tmpsrfi.18");
    support::write_fixture(4, description({blocks[0]}), dir / "one.bin");
    // Each stray argument is close to a real one: "-S" differs in case, "-help" and "-silent"
    // merely start like -h and -s, "--out=" has a dash too many and "-partial" lacks its equals
    // sign. Had one been taken, the help would appear, the summary would vanish or x.dat would
    // exist.
    RunResult r = support::run({kProgram, "-S", "-help", "-silent", "--out=x.dat", "-partial",
                                "-out=a.dat", "-out=b.dat", "-partial=one.bin", "-partial=tmpsrfi.18"},
                               dir.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, summary("a.dat", "one.bin") + records::count_lines(1));
    EXPECT_EQ(read_file(dir / "a.dat"), table_of({blocks[0]}));
    EXPECT_FALSE(support::exists(dir / "b.dat"));
    EXPECT_FALSE(support::exists(dir / "x.dat"));
    EXPECT_FALSE(support::exists(dir / "partial.dat"));
}

TEST(ConverterOptions, DashAsInputNamesAFileNotStandardInput)
{
    TempDir dir;
    auto blocks = two_drdb_blocks();
    support::write_fixture(4, description(blocks), dir / "-");
    // The pipe carries text that is no valid input, so the right table can only come from the file
    // named "-".
    RunResult r = support::run_piped({kProgram, "-partial=-", "-out=-", "-s"}, "not this", dir.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, table_of(blocks));
}

TEST(ConverterOptions, MissingInputIsReportedAndFails)
{
    TempDir dir;
    RunResult r = support::run({kProgram}, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, summary("partial.dat", "tmpsrfi.18") + "tmpsrfi.18 can not be opened!\n");
    EXPECT_EQ(r.err, "");
    // The missing input must be noticed before the output is created, so no partial.dat is left
    // behind.
    EXPECT_TRUE(dir_is_empty(dir.path()));

    // -s does not suppress this message. The empty name leaves the blank at its start.
    RunResult empty_name = support::run({kProgram, "-partial=", "-s"}, dir.path());
    EXPECT_EQ(empty_name.status, 1);
    EXPECT_EQ(empty_name.out, " can not be opened!\n");
}

TEST(ConverterOptions, OutputThatCannotBeOpenedFailsBeforeReading)
{
    TempDir dir;
    support::write_fixture(4, description(two_drdb_blocks()), dir / "in.bin");
    // The directory nodir does not exist, so opening the output fails whatever the permissions
    // are.
    RunResult r = support::run({kProgram, "-partial=in.bin", "-out=nodir/x.dat"}, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, summary("nodir/x.dat", "in.bin") + "nodir/x.dat can not be opened!\n");
    EXPECT_EQ(r.err, "");  // no width report: the input was not read
}

TEST(ConverterOptions, OutputThatIsTheInputIsRefusedAndTheInputKept)
{
    TempDir dir;
    std::string input =
        support::write_fixture(4, description(two_drdb_blocks()), dir / "in.bin");
    // A hard link is the same file under an unrelated name, which a comparison of paths would
    // miss.
    ASSERT_EQ(link((dir / "in.bin").c_str(), (dir / "hard.bin").c_str()), 0);
    for (const char* out : {"in.bin", "./in.bin", "hard.bin"}) {
        RunResult r = support::run({kProgram, "-partial=in.bin", std::string("-out=") + out, "-s"},
                                   dir.path());
        EXPECT_EQ(r.status, 1) << out;
        EXPECT_EQ(r.out, std::string(out) + " can not be opened!\n");
        EXPECT_EQ(r.err, "");
        // Opening the output with truncation before the check would already have emptied the
        // input.
        EXPECT_EQ(read_file(dir / "in.bin"), input) << out;
    }
}

// `partial2txt -out=- >> f.18` must not append to its own input, nor `1<> f.18` overwrite
// it while it is read: refused before the summary, the one message on the standard error.
TEST(ConverterOptions, StandardOutputThatIsTheInputIsRefusedAndTheInputKept)
{
    TempDir dir;
    const std::string input = support::write_fixture(4, description(two_drdb_blocks()), dir / "in.bin");
    ASSERT_EQ(link((dir / "in.bin").c_str(), (dir / "hard.bin").c_str()), 0);
    std::vector<std::string> commands;
    // Both ">>" and "1<>" open the file without truncating it, so the input is still whole when
    // the program starts. A plain ">" would let the shell empty it first. Three redirections with
    // five options give 15 commands, to which two with the input named /dev/stdin are added.
    for (const char* redirection : {">> in.bin", "1<> in.bin", ">> hard.bin"})
        for (const char* option : {"-out=-", "-out=- -s", "-out=", "-out=t.dat", "-out=t.dat -s"})
            commands.push_back(std::string("-partial=in.bin ") + option + " " + redirection);
    commands.push_back("-partial=/dev/stdin -out=- < in.bin >> in.bin");
    commands.push_back("-partial=/dev/stdin -out=- -s < in.bin 1<> in.bin");
    for (const std::string& command : commands) {
        SCOPED_TRACE(command);
        RunResult r = support::run({"/bin/sh", "-c", std::string("exec '") + kProgram + "' " + command}, dir.path());
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "stdout can not be opened!\n");
        // Compared inside EXPECT_TRUE so that a failure prints the short message instead of two
        // binary files.
        EXPECT_TRUE(read_file(dir / "in.bin") == input) << "the input was written";
        // The refusal must also come before a separately named table is created.
        EXPECT_FALSE(support::exists(dir / "t.dat"));
    }
    // Standard output and input that are /dev/null, or the input on a pipe, are not one file.
    RunResult null = support::run({"/bin/sh", "-c", std::string("exec '") + kProgram +
                                                        "' -partial=/dev/null -out=- -s < /dev/null > /dev/null"});
    // Both streams are the same device here, yet reading and writing /dev/null cannot damage an
    // input, so this has to succeed.
    EXPECT_EQ(null.status, 0);
    EXPECT_EQ(null.err, "");
    RunResult piped = support::run_piped({kProgram, "-partial=/dev/stdin", "-out=-", "-s"}, input);
    EXPECT_EQ(piped.status, 0);
    EXPECT_EQ(piped.out, table_of(two_drdb_blocks()));
}

// A directory opens for reading but holds no byte: refused as a missing file is, with the
// old table left as it was.
TEST(ConverterOptions, DirectoryAsInputIsRefusedAndTheOldTableKept)
{
    TempDir dir;
    ASSERT_EQ(mkdir((dir / "adir").c_str(), 0755), 0);
    // Known contents show whether the old table was truncated before the input was refused.
    write_file(dir / "x.dat", "precious\n");
    const struct {
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {{"-partial=adir", "-out=x.dat", "-s"}, "adir can not be opened!\n"},
        {{"-partial=adir", "-out=x.dat"}, summary("x.dat", "adir") + "adir can not be opened!\n"},
        {{"-partial=adir/", "-out=-"}, summary("stdout", "adir/") + "adir/ can not be opened!\n"},
        {{"-partial=.", "-out=x.dat", "-s"}, ". can not be opened!\n"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv = {kProgram};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        RunResult r = support::run(argv, dir.path());
        EXPECT_EQ(r.status, 1) << c.args[0];
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(read_file(dir / "x.dat"), "precious\n") << c.args[0];
    }
}

// Whatever can be opened and is no directory is read as it comes: a FIFO, a character
// device.
TEST(ConverterOptions, FifosAndDevicesAreStillRead)
{
    TempDir dir;
    const auto blocks = two_drdb_blocks();
    support::write_fixture(8, description(blocks), dir / "in.bin");
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    // cat runs in the background because opening a FIFO for writing blocks until a reader opens
    // it. The converter, started by exec, is that reader, so the status is its own.
    RunResult fifo = support::run(
        {"/bin/sh", "-c", std::string("cat in.bin > fifo & exec '") + kProgram + "' -partial=fifo -out=- -s"},
        dir.path());
    EXPECT_EQ(fifo.status, 0);
    EXPECT_EQ(fifo.out, table_of(blocks));
    // The device gives end of file at once, which counts as an empty input: success and no table.
    RunResult device = support::run({kProgram, "-partial=/dev/null", "-out=-", "-s"});
    EXPECT_EQ(device.status, 0);
    EXPECT_EQ(device.out, "");
    EXPECT_EQ(device.err, "");
}

// A name of the standard output's file gives what "-" gives: the count lines after their
// blocks, also through a pipe and onto a file that the shell opened.
TEST(ConverterOptions, NameOfTheStandardOutputKeepsCountLinesInPlace)
{
    TempDir dir;
    const auto blocks = two_drdb_blocks();
    support::write_fixture(4, description(blocks), dir / "in.bin");
    const std::string table = table_of({blocks[0]}) + "rftn: 1\n" + table_of({blocks[1]}) + "rftn: 2\n";
    const std::string want = summary("/dev/stdout", "in.bin") + table;
    const std::string program = std::string("exec '") + kProgram + "' -partial=in.bin ";
    // Both settings of the variable must give the same bytes, so the order of tables and count
    // lines may not depend on it.
    for (const char* on : {"0", "1"}) {
        SCOPED_TRACE(std::string("PARTIAL2TXT_PIPELINE=") + on);
        const std::map<std::string, std::string> env = {{"PARTIAL2TXT_PIPELINE", on}};
        RunResult pipe = support::run({kProgram, "-partial=in.bin", "-out=/dev/stdout"}, dir.path(), env);
        EXPECT_EQ(pipe.status, 0);
        EXPECT_EQ(pipe.out, want);
        // The status of a shell pipeline is that of its last command, here cat, so just the text
        // is checked.
        RunResult cat = support::run(
            {"/bin/sh", "-c", std::string("'") + kProgram + "' -partial=in.bin -out=/dev/stdout | cat"},
            dir.path(), env);
        EXPECT_EQ(cat.out, want);
        // The shell's ">" truncates this file before the program starts, so the older lines must
        // not appear in the result.
        write_file(dir / "t.txt", "older lines\n");
        RunResult file = support::run({"/bin/sh", "-c", program + "-out=/dev/stdout > t.txt"}, dir.path(), env);
        EXPECT_EQ(file.status, 0);
        EXPECT_EQ(read_file(dir / "t.txt"), want);
        // The output option names the very file that the standard output appends to. It must be
        // treated as that stream: opening it anew with truncation would lose the text of the run
        // before, which is expected in front.
        RunResult appended = support::run({"/bin/sh", "-c", program + "-out=t.txt >> t.txt"}, dir.path(), env);
        EXPECT_EQ(appended.status, 0);
        EXPECT_EQ(read_file(dir / "t.txt"), want + summary("t.txt", "in.bin") + table);
    }
}

// /dev/full can be opened but refuses each write as a full disk would, so the error shows up when
// the table is written or flushed. It must reach the exit status, also with -s.
TEST(ConverterOptions, TableThatCannotBeWrittenIsAFailure)
{
    TempDir dir;
    support::write_fixture(4, description(two_drdb_blocks()), dir / "in.bin");
    RunResult to_file = support::run({kProgram, "-partial=in.bin", "-out=/dev/full", "-s"}, dir.path());
    EXPECT_EQ(to_file.status, 1);
    EXPECT_EQ(to_file.err, "Error: write /dev/full failed.");

    std::string cmd = std::string("exec '") + kProgram + "' -partial=in.bin -out=- -s > /dev/full";
    RunResult to_stdout = support::run({"/bin/sh", "-c", cmd}, dir.path());
    EXPECT_EQ(to_stdout.status, 1);
    EXPECT_EQ(to_stdout.err, "Error: write stdout failed.");
}

TEST(ConverterOptions, ReportsTheMarkerWidthOfFortranFiles)
{
    TempDir dir;
    for (int W : {4, 8}) {
        std::string path = dir / ("w" + std::to_string(W) + ".bin");
        // The smallest block with point data, one point over one layer, is enough to show the
        // width.
        support::write_fixture(W, description({make_block("KONO", 1, 1, 1)}), path);
        Conversion c = convert(dir, path);
        EXPECT_EQ(c.run.status, 0);
        EXPECT_EQ(c.run.err, width_report(W));
    }
}

// ---- Block conversion ----

TEST(ConverterBlocks, TwoDrdbBlocksGiveTwoGroupsAndTwoCountLines)
{
    TempDir dir;
    auto blocks = two_drdb_blocks();
    support::write_fixture(4, description(blocks), dir / "in.bin");
    // Run without -s, so the count lines are checked together with the table.
    Conversion c = convert(dir, "in.bin");
    EXPECT_EQ(c.run.status, 0);
    EXPECT_EQ(c.run.out, summary(dir / "out.dat", "in.bin") + records::count_lines(2));
    EXPECT_EQ(c.table, table_of(blocks));
    // Numbered from 1 in the dr/db layout.
    EXPECT_NE(c.table.find("rayp= 0.051000\n1\t"), std::string::npos);
}

TEST(ConverterBlocks, BothMarkerWidthsGiveTheSameTable)
{
    TempDir dir;
    // Mixes the dr/db and dr/dh layouts, a block of another layout without points, and a point
    // without layers, so the marker width is tried on records of different lengths, including the
    // short ones.
    std::vector<Block> blocks = {make_block("A", 1, 4, 3, 1), make_block("B", 0, 3, 2, 2),
                                 make_block("C", 2, 0, 5, 3), make_block("D", 1, 1, 0, 4)};
    support::write_fixture(4, description(blocks), dir / "m4.bin");
    support::write_fixture(8, description(blocks), dir / "m8.bin");
    Conversion c4 = convert(dir, "m4.bin", {"-s"});
    Conversion c8 = convert(dir, "m8.bin", {"-s"});
    EXPECT_EQ(c4.run.status, 0);
    EXPECT_EQ(c8.run.status, 0);
    EXPECT_EQ(c4.table, table_of(blocks));
    EXPECT_EQ(c8.table, c4.table);
}

TEST(ConverterBlocks, DrdhBlocksAreNumberedFromZero)
{
    TempDir dir;
    std::vector<Block> blocks = {make_block("DRDH", 0, 3, 2)};
    support::write_fixture(4, description(blocks), dir / "in.bin");
    Conversion c = convert(dir, "in.bin", {"-s"});
    EXPECT_EQ(c.table, table_of(blocks));
    // Finds the line after the header's last line, which is the first point line. With two layers
    // in the block, the line after that belongs to the first layer, and both start at 0.
    size_t first = c.table.find("rayp=");
    first = c.table.find('\n', first) + 1;
    EXPECT_EQ(c.table.substr(first, 2), "0\t");                                  // point 0
    EXPECT_EQ(c.table.substr(c.table.find('\n', first) + 1, 2), "0\t");          // layer 0
}

TEST(ConverterBlocks, WindowsAndLayoutsWithoutPointLines)
{
    // The window runs from 3 to 2, so the header says npts= 0 and no point record follows.
    Block empty_window = make_block("EMPTY", 1, 0, 3);
    EXPECT_EQ(empty_window.nhgh, empty_window.nlow - 1);
    // Point lines without layer lines: each record holds just the three amplitudes.
    Block no_layers = make_block("NOLAY", 1, 3, 0);
    Block other_layout = make_block("INV2", 2, 0, 7);
    // Comes last to show that the reader is still at the right record after the blocks without
    // points or layers.
    Block after = make_block("AFTER", 0, 2, 2);
    std::vector<Block> blocks = {empty_window, no_layers, other_layout, after};
    TempDir dir;
    support::write_fixture(4, description(blocks), dir / "in.bin");
    Conversion c = convert(dir, "in.bin");
    EXPECT_EQ(c.run.status, 0);
    EXPECT_EQ(c.run.out, summary(dir / "out.dat", "in.bin") + records::count_lines(4));
    EXPECT_EQ(c.table, table_of(blocks));
    EXPECT_NE(c.table.find("npts= 0\nlayers= 3\n"), std::string::npos);
    EXPECT_NE(c.table.find("layers= 7\n"), std::string::npos);
}

TEST(ConverterBlocks, StationNamesLoseOnlyTheirTrailingBlanks)
{
    const std::pair<const char*, const char*> cases[] = {
        {"ABC     ", "station= ABC\n"},
        {"ABCDEFGH", "station= ABCDEFGH\n"},
        {"        ", "station= \n"},
        {"AB CD   ", "station= AB CD\n"},
        {"O'BRIEN", "station= O'BRIEN\n"},
    };
    TempDir dir;
    // The cases cover a padded name, a full field of 8, a blank name, a blank inside the name and
    // an apostrophe that the description has to double.
    for (const auto& c : cases) {
        Block b = make_block(c.first, 1, 1, 1);
        support::write_fixture(4, description({b}), dir / "in.bin");
        Conversion conv = convert(dir, "in.bin", {"-s"});
        // Compares the first line alone, including its newline, so a blank left at the end of the
        // name would show.
        EXPECT_EQ(conv.table.substr(0, conv.table.find('\n') + 1), c.second) << c.first;
    }
}

TEST(ConverterBlocks, EmptyInputGivesAnEmptyTable)
{
    TempDir dir;
    write_file(dir / "empty.bin", "");
    // The old contents must go even though no block is written: an empty input is a success and
    // its table is an empty file.
    write_file(dir / "out.dat", "old contents");
    RunResult r = support::run({kProgram, "-partial=empty.bin", "-out=out.dat"}, dir.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, summary("out.dat", "empty.bin"));
    EXPECT_TRUE(support::exists(dir / "out.dat"));
    EXPECT_EQ(read_file(dir / "out.dat"), "");
}

// The list covers signed zeros, values near the points where %g changes between plain and exponent
// form, numbers below the smallest normal float, and the infinities and NaN.
TEST(ConverterBlocks, ValuesTakeEveryFormOfG)
{
    const float values[] = {0.0f,     -0.0f,      1.0f,      -1.5f,       0.1f,       1e-4f,
                            9.99999e-5f, 1e-5f,   123456.0f, 999999.0f,   999999.5f,  1234567.0f,
                            1e30f,    -3.4e38f,   1.17549435e-38f, 1e-40f, 1.4e-45f, 0.000123456f,
                            INFINITY, -INFINITY,  NAN};
    Block b;
    b.station = "VALS";
    // Each listed value becomes the derivative of one layer, so the 21 values give 21 layers at a
    // single point.
    b.mmax = static_cast<int>(sizeof(values) / sizeof(values[0]));
    b.nlow = 1;
    b.nhgh = 1;
    std::vector<float> p(values, values + b.mmax);
    // The observed, predicted and residual values complete the point record.
    p.insert(p.end(), {2.5e-7f, -7.0f, 100000.0f});
    b.points.push_back(p);
    TempDir dir;
    support::write_fixture(8, description({b}), dir / "in.bin");
    Conversion c = convert(dir, "in.bin", {"-s"});
    EXPECT_EQ(c.run.status, 0);
    EXPECT_EQ(c.table, table_of({b}));
    // Searched for by their text, because the expected table comes from snprintf() as well.
    // Negative zero keeps its sign, 999999.5 rounds to 1e+06 at six digits, and 1.4e-45 is stored
    // as the smallest float, about 1.4013e-45.
    EXPECT_NE(c.table.find("\t-0\n"), std::string::npos);
    EXPECT_NE(c.table.find("\t1e+06\n"), std::string::npos);
    EXPECT_NE(c.table.find("\t1.4013e-45\n"), std::string::npos);
}

// Compares with a stored table instead of one built by block_lines(), so a mistake shared by this
// file's expectations and the converter would still show here.
TEST(ConverterSample, BundledSampleGivesItsBundledTable)
{
    TempDir dir;
    const std::string sample = std::string(PROJECT_SOURCE_DIR) + "/examples/tmpsrfi.18";
    Conversion c = convert(dir, sample, {"-s"});
    EXPECT_EQ(c.run.status, 0);
    EXPECT_EQ(c.table, read_file(std::string(PROJECT_SOURCE_DIR) + "/examples/partial.dat"));
}

TEST(ConverterSample, BundledSampleIsWhatTheFortranWriterMakes)
{
    TempDir dir;
    const std::string src = PROJECT_SOURCE_DIR;
    std::string cmd = "exec python3 '" + src + "/tools/make_sample.py' > '" + (dir / "sample.desc") + "'";
    // A nonzero status of the command skips the test rather than failing it.
    if (support::run({"/bin/sh", "-c", cmd}).status != 0)
        GTEST_SKIP() << "python3 is needed to describe the sample";
    std::string made =
        support::write_fixture(4, read_file(dir / "sample.desc"), dir / "tmpsrfi.18");
    // Compared byte for byte, so the record markers are covered as well as the values.
    EXPECT_EQ(made, read_file(src + "/examples/tmpsrfi.18"));
}

// ---- Damaged and cut input ----

// The records of a well-formed file, checked against the blocks it was written from.
std::vector<Record> records_of_file(const std::string& bytes, int W, const std::vector<Block>& blocks)
{
    std::vector<Record> recs = records::parse(bytes, W, PARTIAL_LITTLE_ENDIAN);
    // The last record must end where the file ends; otherwise the offsets that the damage tests
    // change would not be the ones they mean.
    EXPECT_EQ(recs.back().end, bytes.size());
    EXPECT_EQ(records::table(recs), table_of(blocks));
    return recs;
}

void put_int32(std::string& bytes, size_t offset, int32_t value)
{
    // Writes in the host's byte order, and by memcpy() because offset need not be aligned for an
    // int32_t. The string must already reach 4 bytes past offset, as nothing is inserted.
    memcpy(&bytes[offset], &value, 4);
}

TEST(ConverterDamaged, TrailingMarkerThatDiffersEndsWithReadFailed)
{
    std::vector<Block> blocks = {make_block("OK", 1, 2, 2, 1), make_block("BAD", 1, 3, 2, 2)};
    for (int W : {4, 8}) {
        TempDir dir;
        std::string full = support::write_fixture(W, description(blocks), dir / "full.bin");
        // Records count from 0. The first block takes 0 to 4 (station, LINE1, LINE2 and two
        // points), so the second block starts at 5 and its points at 8.
        std::vector<Record> recs = records_of_file(full, W, blocks);
        // The second block's station, LINE1, LINE2 and second point record.
        for (size_t index : {size_t{5}, size_t{6}, size_t{7}, size_t{9}}) {
            SCOPED_TRACE("W=" + std::to_string(W) + " record " + std::to_string(index));
            std::string bytes = full;
            // This is the last byte of the trailing marker, the most significant one in
            // little-endian order. Flipping a bit there makes it differ from the leading marker
            // and leaves the payload and file length alone.
            bytes[recs[index].payload_end + static_cast<size_t>(W) - 1] ^= 0x40;
            write_file(dir / "in.bin", bytes);
            Conversion c = convert(dir, "in.bin");
            std::string table;
            // Expects the lines of the records before the damaged one and none of its own: a
            // record may be printed only after its trailing marker has been checked.
            for (size_t i = 0; i < index; ++i)
                table += recs[i].lines;
            EXPECT_EQ(c.run.status, 1);
            EXPECT_EQ(c.table, table);
            EXPECT_EQ(c.run.err, width_report(W) + "Error: read in.bin failed.");
            // The damage lies in the second block in each case, so just the first one is counted.
            EXPECT_EQ(c.run.out, summary(dir / "out.dat", "in.bin") + records::count_lines(1));
        }
    }
}

TEST(ConverterDamaged, LongerLine2RecordIsCaughtByItsTrailingMarker)
{
    // LINE2 with 4 extra zero bytes and marker 60, as another writer might leave it.
    Block b = make_block("LONG", 1, 1, 1);
    TempDir dir;
    std::string full = support::write_fixture(4, description({b}), dir / "full.bin");
    std::vector<Record> recs = records_of_file(full, 4, {b});
    const Record& line2 = recs[2];
    // Inserts the extra bytes between the payload of 56 bytes and its trailing marker, which moves
    // that marker and what follows it by 4.
    std::string bytes = full.substr(0, line2.payload_end) + std::string(4, '\0') +
                        full.substr(line2.payload_end);
    // Both markers say 60 and agree with the longer record, so comparing them with each other
    // finds nothing wrong. A reader that takes the 56 bytes it knows meets the zero bytes where it
    // expects the marker.
    put_int32(bytes, line2.begin, 60);
    put_int32(bytes, line2.payload_end + 4, 60);
    write_file(dir / "in.bin", bytes);
    Conversion c = convert(dir, "in.bin");
    EXPECT_EQ(c.run.status, 1);
    // The header's remaining lines depend on LINE2, so nothing after the station is printed.
    EXPECT_EQ(c.table, station_line("LONG"));
    EXPECT_EQ(c.run.err, width_report(4) + "Error: read in.bin failed.");
}

// A file of one block whose LINE2 integers are replaced.
std::string with_line2(const Block& b, int W, int nlow, int nhgh, int mmax, int invdep,
                       const TempDir& dir)
{
    std::string full = support::write_fixture(W, description({b}), dir / "full.bin");
    std::vector<Record> recs = records_of_file(full, W, {b});
    // begin is the offset of the leading marker, so the payload starts W bytes later. The integers
    // lie 4 bytes apart; the one at offset 12, written as twice mmax, is left unchanged, as are
    // the point records.
    size_t payload = recs[2].begin + static_cast<size_t>(W);
    put_int32(full, payload + 0, nlow);
    put_int32(full, payload + 4, nhgh);
    put_int32(full, payload + 8, mmax);
    put_int32(full, payload + 16, invdep);
    return full;
}

// The point count is passed in rather than taken from b, because the tests change the window
// inside the file and not in the Block.
std::string header_of(const std::string& station, long long npts, int mmax, const Block& b)
{
    return station_line(station) + format_int("npts= %lld\n", npts) +
           format_int("layers= %lld\n", mmax) + format("gaussalp= %f\n", b.gaussalp) +
           format("rayp= %f\n", b.rayp);
}

TEST(ConverterDamaged, ImpossibleLayerCountsFailWithoutCrashOrHugeMemory)
{
    // The file holds point records for two layers, so they do not fit the counts put into LINE2
    // below.
    Block b = make_block("MMAX", 1, 2, 2);
    struct Case {
        const char* name;
        int mmax, invdep;
        int status;
        const char* message;
    } cases[] = {
        {"negative, dr/db", -1, 1, 1, "Error: read in.bin failed."},
        {"negative, dr/dh", INT_MIN, 0, 1, "Error: read in.bin failed."},
        {"2^30, more than the file holds", 1 << 30, 1, 1, "Error: end of in.bin is encountered."},
        {"INT_MAX", INT_MAX, 0, 1, "Error: end of in.bin is encountered."},
    };
    TempDir dir;
    // A negative count is a bad record, while a count too large for the file runs into its end,
    // hence the two messages. 2^30 floats would need 4 GiB, and INT_MAX plus the three amplitudes
    // no longer fits an int.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(dir / "in.bin", with_line2(b, 4, b.nlow, b.nhgh, c.mmax, c.invdep, dir));
        Conversion conv = convert(dir, "in.bin", {"-s"});
        EXPECT_EQ(conv.run.status, c.status);
        EXPECT_EQ(conv.run.err, c.message);
        // The header is printed with the impossible count before the point records are tried, so
        // it is expected in the table despite the failure.
        EXPECT_EQ(conv.table, header_of("MMAX", 2, c.mmax, b));
    }
}

TEST(ConverterDamaged, OtherLayoutsOnlyPrintTheirLayerCount)
{
    // No point record is read, so the next bytes are taken as the next block.
    Block b = make_block("INV", 2, 0, 0);
    TempDir dir;
    // The window 1 to 0 has no points and the file ends after LINE2, so the layer count INT_MIN is
    // printed but sizes nothing, and the run succeeds.
    write_file(dir / "in.bin", with_line2(b, 4, 1, 0, INT_MIN, 7, dir));
    Conversion c = convert(dir, "in.bin", {"-s"});
    EXPECT_EQ(c.run.status, 0);
    EXPECT_EQ(c.table, header_of("INV", 0, INT_MIN, b));
}

TEST(ConverterDamaged, WindowBeyondTheRangeOfIntFails)
{
    Block b = make_block("WIDE", 1, 1, 1);
    TempDir dir;
    // The window from INT_MIN to INT_MAX holds 4294967296 points, which does not fit an int.
    write_file(dir / "in.bin", with_line2(b, 8, INT_MIN, INT_MAX, 1, 1, dir));
    Conversion c = convert(dir, "in.bin", {"-s"});
    EXPECT_EQ(c.run.status, 1);
    EXPECT_EQ(c.run.err, "Error: read in.bin failed.");
    // Unlike an impossible layer count, this is refused before the rest of the header is printed.
    EXPECT_EQ(c.table, station_line("WIDE"));
}

TEST(ConverterDamaged, ShortInputsGiveTheSameWidthEveryTime)
{
    TempDir dir;
    // The length is given because the text contains zero bytes. Three bytes are fewer than even a
    // 4-byte marker.
    write_file(dir / "in.bin", std::string("\x08\x00\x00", 3));
    // Repeated because a width decided from bytes that were not read could change from run to run.
    for (int run = 0; run < 3; ++run) {
        Conversion c = convert(dir, "in.bin");
        EXPECT_EQ(c.run.status, 1);
        // The width report stands alone here: the status is 1, but no "Error:" text follows it.
        EXPECT_EQ(c.run.err, width_report(4));
        EXPECT_EQ(c.table, "");
    }
}

TEST(ConverterDamaged, PipedInputConvertsAsTheFileDoes)
{
    TempDir dir;
    std::string full =
        support::write_fixture(4, description({make_block("PIPE", 1, 1, 1)}), dir / "full.bin");
    RunResult file = support::run({kProgram, "-partial=" + (dir / "full.bin"), "-out=-", "-s"});
    // A pipe cannot be rewound, so the marker width has to be found without reading the start of
    // the input a second time.
    RunResult r = support::run_piped({kProgram, "-partial=/dev/stdin", "-out=-", "-s"}, full);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, file.out);
    // Without this the comparison above would also pass if both runs printed nothing.
    EXPECT_NE(r.out, "");
}

}  // namespace
