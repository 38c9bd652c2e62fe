// partial2txt: turns the binary partial-derivative file of rftndr96 (Fortran
// unformatted sequential records, 4- or 8-byte markers, either byte order)
// into a text table.  Options, opening, messages and the exit status live
// here; the records are read by reader/ and the table composed by table.cpp.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>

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

// True when szPath names the file that fp reads, under whatever name.
bool is_same_file(FILE* fp, const char* szPath)
{
    struct stat stIn, stOut;
    return fstat(fileno(fp), &stIn) == 0 && stat(szPath, &stOut) == 0 &&
           stIn.st_dev == stOut.st_dev && stIn.st_ino == stOut.st_ino;
}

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

int get_argument(Arguement& argu, int argc, char** argv)
{
    if (get_switch("-h", false, argc, argv) || get_switch("--help", false, argc, argv))
        show_help(argv[0]);

    argu.str_out_file = get_Parameter("-out=", std::string("partial.dat"), argc, argv);
    argu.str_drdx_binary_file = get_Parameter("-partial=", std::string("tmpsrfi.18"), argc, argv);
    if (argu.str_out_file.empty())
        argu.str_out_file = "-";
    argu.slient_mode = get_switch("-s", false, argc, argv);

    if (!argu.slient_mode) {
        char szMessage[kMessageSize];
        snprintf(szMessage, sizeof(szMessage), "%s options are:\n", argv[0]);
        ShowWarn(szMessage, stdout);
        snprintf(szMessage, sizeof(szMessage), "\t output file = %s\n",
                 argu.str_out_file == "-" ? "stdout" : argu.str_out_file.c_str());
        ShowWarn(szMessage, stdout);
        snprintf(szMessage, sizeof(szMessage), "\t  drdx file  = %s\n",
                 argu.str_drdx_binary_file.c_str());
        ShowWarn(szMessage, stdout);
        fflush(nullptr);
    }
    return 1;
}

// The table's stream: the standard output for "-" or an empty name, else the
// named file; null, reported, when it cannot be opened.
static FILE* open_output(const std::string& str_out_file, FILE* fdrdx)
{
    if (str_out_file.empty() || str_out_file == "-")
        return stdout;
    // Opening the input itself for writing would empty it before it is read.
    if (is_same_file(fdrdx, str_out_file.c_str())) {
        char szMessage[kMessageSize];
        snprintf(szMessage, sizeof(szMessage), "%s can not be opened!\n", str_out_file.c_str());
        ShowWarn(szMessage, stdout);
        return nullptr;
    }
    FILE* fout = openfile(str_out_file.c_str(), "w", true, false);
    if (fout != nullptr)
        setvbuf(fout, nullptr, _IOFBF, 1 << 20);
    return fout;
}

// Flushes the table and closes it unless it is the standard output; false when
// any of it could not be written (a full disk must not pass for success).
static bool close_output(FILE* fout)
{
    bool bWritten = fflush(fout) == 0 && ferror(fout) == 0;
    if (fout != stdout)
        bWritten = fclose(fout) == 0 && bWritten;
    return bWritten;
}

// Reports how the writing went: false, with a message, when some of the table was lost.
static bool report_written(FILE* fout, const std::string& str_out_file)
{
    if (close_output(fout))
        return true;
    char szMessage[kMessageSize];
    snprintf(szMessage, sizeof(szMessage), "Error: write %s failed.",
             fout == stdout ? "stdout" : str_out_file.c_str());
    ShowWarn(szMessage, stderr);
    return false;
}

int main(int argc, char** argv)
{
    Arguement argu;
    get_argument(argu, argc, argv);

    const char* filename = argu.str_drdx_binary_file.c_str();
    FILE* fdrdx = openfile(filename, "rb", true, true);
    setvbuf(fdrdx, nullptr, _IOFBF, 1 << 20);

    FILE* fout = open_output(argu.str_out_file, fdrdx);
    if (fout == nullptr) {
        fclose(fdrdx);
        return 1;
    }

    // The bytes read to detect the marker width are handed on to the blocks,
    // so nothing is read twice and a pipe works as a file does.
    PartialReader reader;
    partial_open_stream(&reader, fdrdx);
    if (!argu.slient_mode) {
        char szMessage[kMessageSize];
        snprintf(szMessage, sizeof(szMessage), "ByteNo = %d.\n", reader.ByteNo);
        ShowWarn(szMessage, stderr);
    }

    const PartialStatus end = write_table(&reader, fout, argu.slient_mode ? nullptr : stdout);
    partial_close(&reader);
    const bool bSound = check_read(end, filename);
    // On damaged input the lines written before it stay in the table, which
    // the end of the process flushes.
    if (!bSound)
        return 1;
    const bool bWritten = report_written(fout, argu.str_out_file);
    fclose(fdrdx);
    return bWritten ? 0 : 1;
}
