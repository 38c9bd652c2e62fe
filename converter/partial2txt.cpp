// partial2txt: turns the binary partial-derivative file of rftndr96 (Fortran
// unformatted sequential records, 4- or 8-byte markers, either byte order)
// into a text table.  Options, opening, messages and the exit status live
// here; the records are read by reader/, and the table is composed and written by the rest
// of converter/ (table.h, with its messages in messages.h).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "converter/messages.h"
#include "converter/table.h"
#include "mystds/mystds.h"
#include "reader/partial_reader.h"

struct Arguement {
    std::string str_out_file;
    std::string str_drdx_binary_file;
    bool slient_mode;
};

namespace {

const size_t kMessageSize = 1024;

}  // namespace

int show_help(char* argv0)
{
    printf("%s by the partial2txt authors, 2026\n\n", argv0);
    printf("%s\n",
           "arguments:\nPurpose: read partial deritives outputted by rftndr96.\n\nOptions:\n"
           "    -h    show help\n"
           "    -partial=X:      partial deritives file name, which is outputted by rftndr96. "
           "Default is tmpsrfi.18\n"
           "    -out=X:          output ascii file name. Default is partial.dat. \"-\" (by -X=-) "
           "means stdout.\n"
           "                     format: ipt rf_amp_obs rf_amp_pred rf_amp_res \n"
           "                               ilay drdb(or drdh) \n"
           "                                ... \n"
           "    -s               slient mode. Default is verbose mode.");
    exit(0);
}

// Fills argu from the command line; returns 1 (the help ends the process instead).  The
// options summary is shown apart, by show_options, once main knows that the standard
// output may be written.
int get_argument(Arguement& argu, int argc, char** argv)
{
    if (get_switch("-h", false, argc, argv) || get_switch("--help", false, argc, argv))
        show_help(argv[0]);

    argu.str_out_file = get_Parameter("-out=", std::string("partial.dat"), argc, argv);
    argu.str_drdx_binary_file = get_Parameter("-partial=", std::string("tmpsrfi.18"), argc, argv);
    if (argu.str_out_file.empty())
        argu.str_out_file = "-";
    argu.slient_mode = get_switch("-s", false, argc, argv);
    return 1;
}

// The name the messages give the table: "stdout" for the standard output.
static const char* table_name(const Arguement& argu)
{
    return argu.str_out_file == "-" ? "stdout" : argu.str_out_file.c_str();
}

// The options summary on the standard output, unless silent.
static void show_options(const Arguement& argu, const char* argv0)
{
    if (argu.slient_mode)
        return;
    char szMessage[kMessageSize];
    snprintf(szMessage, sizeof(szMessage), "%s options are:\n", argv0);
    ShowWarn(szMessage, stdout);
    snprintf(szMessage, sizeof(szMessage), "\t output file = %s\n", table_name(argu));
    ShowWarn(szMessage, stdout);
    snprintf(szMessage, sizeof(szMessage), "\t  drdx file  = %s\n", argu.str_drdx_binary_file.c_str());
    ShowWarn(szMessage, stdout);
    fflush(nullptr);
}

// The opener's message for a file it could not open, on the given channel.
static void tell_cannot_open(const char* szName, FILE* channel)
{
    char szMessage[kMessageSize];
    snprintf(szMessage, sizeof(szMessage), "%s can not be opened!\n", szName);
    ShowWarn(szMessage, channel);
}

// True when the standard output writes the file st describes, whatever its kind.
static bool stdout_writes(const struct stat& st)
{
    struct stat stOut;
    return fstat(STDOUT_FILENO, &stOut) == 0 && isSameFile(st, stOut);
}

// True, with a message, when the standard output is the input: `>> f.18` would append the
// summary, the count lines or the table to the file being read.  Only a regular file
// counts: a terminal, a pipe or /dev/null on both sides is not one file.  The message goes
// to the standard error, the one channel that does not lead into the input.
static bool refuse_stdout_as_input(const struct stat& stIn)
{
    if (!S_ISREG(stIn.st_mode) || !stdout_writes(stIn))
        return false;
    tell_cannot_open("stdout", stderr);
    return true;
}

// Where the table goes.  A named file is opened before any input byte is read, with
// the checks and messages of opening it for writing, but is emptied only by the
// table's writer just before its first write: emptying a large old table takes
// tens of milliseconds, which then pass while the first lines are composed.
// The file keeps its inode and permissions, as with fopen's "w".
struct OpenedTable {
    int fd;               // -1 when it could not be opened
    bool bStdout;
    bool bRegular;        // a regular file, still to be emptied
};

static OpenedTable cannot_open(const std::string& str_out_file)
{
    tell_cannot_open(str_out_file.c_str(), stdout);
    return {-1, false, false};
}

// The standard output, for "-" or for a name of the file it writes: one descriptor, so that
// the summary, the table and the count lines share one offset and keep their order.
static OpenedTable standard_output()
{
    fflush(stdout);
    return {fileno(stdout), true, false};
}

// The table's descriptor: the standard output for "-" or an empty name, else the named
// file; -1, reported, when it cannot be opened.  pIn: the input's fstat, null when it failed.
static OpenedTable open_output(const std::string& str_out_file, const struct stat* pIn)
{
    if (str_out_file.empty() || str_out_file == "-")
        return standard_output();
    // Opening touches no byte of an existing file, so the input itself is recognised by
    // its descriptor before anything is written to it.
    const int fd = open(str_out_file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0)
        return cannot_open(str_out_file);
    struct stat stOut;
    if (fstat(fd, &stOut) != 0 || (pIn != nullptr && isSameFile(*pIn, stOut))) {
        close(fd);
        return cannot_open(str_out_file);
    }
    // Through a descriptor of its own, `-out=/dev/stdout > t.txt` would write the table
    // from the file's start over the summary, and the count lines over the table.
    if (fd != STDOUT_FILENO && stdout_writes(stOut)) {
        close(fd);
        return standard_output();
    }
    // A file with no bytes is left as it is: on ext4 a truncation to zero, even of an
    // empty file, makes the closing write the whole table back to disk at once.
    return {fd, false, S_ISREG(stOut.st_mode) != 0 && stOut.st_size > 0};
}

// Closes the table unless it is the standard output, whose count lines are flushed; false
// when any of it could not be written (a full disk must not pass for success).
static bool close_output(const OpenedTable& out, bool bWritten)
{
    if (out.bStdout)
        return fflush(stdout) == 0 && ferror(stdout) == 0 && bWritten;
    return close(out.fd) == 0 && bWritten;
}

// Reports how the writing went: false, with a message, when some of the table was lost.
// bAfterMessage: a message about the input was shown just before, which this one must not
// run into.
static bool report_written(const OpenedTable& out, bool bWritten, const Arguement& argu,
                           bool bAfterMessage)
{
    if (close_output(out, bWritten))
        return true;
    char szMessage[kMessageSize];
    snprintf(szMessage, sizeof(szMessage), "%sError: write %s failed.", bAfterMessage ? "\n" : "",
             table_name(argu));
    ShowWarn(szMessage, stderr);
    return false;
}

// The threads follow the CPUs this process may use, not the machine's count: a batch job
// given one CPU runs on one thread.  PARTIAL2TXT_THREADS and PARTIAL2TXT_PIPELINE are for
// users who know better, for tests and for benchmarks.
static TableOptions table_options()
{
    return table_options_for(usable_cpus(), getenv("PARTIAL2TXT_PIPELINE"),
                             getenv("PARTIAL2TXT_THREADS"));
}

int main(int argc, char** argv)
{
    Arguement argu;
    get_argument(argu, argc, argv);
    const char* filename = argu.str_drdx_binary_file.c_str();
    // Before the summary, whose lines would already land in the input.
    struct stat stIn;
    if (stat(filename, &stIn) == 0 && refuse_stdout_as_input(stIn))
        return 1;
    show_options(argu, argv[0]);

    FILE* fdrdx = openfile(filename, "rb", true, true);
    // A buffer of its own: given none, glibc reads in pieces of 4 KiB whatever size is asked.
    static char cbInput[1 << 20];
    setvbuf(fdrdx, cbInput, _IOFBF, sizeof(cbInput));

    // A directory opens for reading but gives no byte; it is refused before the table is
    // opened, so that an old table is left as it was.  Any other file is read, a FIFO as
    // it arrives.
    const bool bStatIn = fstat(fileno(fdrdx), &stIn) == 0;
    if (bStatIn && S_ISDIR(stIn.st_mode)) {
        tell_cannot_open(filename, stdout);
        fclose(fdrdx);
        return 1;
    }
    const OpenedTable out = open_output(argu.str_out_file, bStatIn ? &stIn : nullptr);
    if (out.fd < 0) {
        fclose(fdrdx);
        return 1;
    }

    // The bytes read to detect the marker width are handed on to the blocks,
    // so nothing is read twice and a pipe works as a file does.  A regular file is read
    // with read(2), in runs of records straight into the memory they are formatted from;
    // anything else through its stream, as it arrives.
    PartialReader reader;
    if (bStatIn && S_ISREG(stIn.st_mode))
        partial_open_fd(&reader, fileno(fdrdx));
    else
        partial_open_stream(&reader, fdrdx);
    if (!argu.slient_mode) {
        char szMessage[kMessageSize];
        snprintf(szMessage, sizeof(szMessage), "ByteNo = %d.\n", reader.ByteNo);
        ShowWarn(szMessage, stderr);
    }

    // Every line of the table is written when this returns, so a message about damaged
    // input follows all the lines before the damage.  Both failures are told, the input's
    // first: a damaged input onto a full disk has lost lines for two reasons.
    const TableDestination table = {nullptr, out.fd, out.bRegular};
    const TableRun run = write_table_to(&reader, table, argu.slient_mode ? nullptr : stdout,
                                        table_options());
    partial_close(&reader);
    char szEnd[kMessageSize];
    const bool bToldEnd = partial_end_message(run.end, filename, szEnd, sizeof(szEnd)) > 0;
    const bool bRead = check_read(run.end, filename);
    const bool bWritten = report_written(out, run.bWritten, argu, bToldEnd);
    fclose(fdrdx);
    return bRead && bWritten ? 0 : 1;
}
