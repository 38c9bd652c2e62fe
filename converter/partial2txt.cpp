// partial2txt: turns the binary partial-derivative file of rftndr96 (Fortran
// unformatted sequential records, 4- or 8-byte markers) into a text table.
#include <sys/stat.h>

#include <charconv>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <string>

#include "mystds/mystds.h"

#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "partial2txt reads little-endian records straight into memory"
#endif

#ifdef PARTIAL2TXT_FUZZ
// The fuzz build runs the converter inside a driver, once per input: main is
// called by another name, and the end of a run on damaged input goes back to
// the driver, which provides this function, instead of ending the process.
#define main partial2txt_main
[[noreturn]] void partial2txt_fuzz_end_run(int status);
#endif

struct Arguement {
    std::string str_out_file;
    std::string str_drdx_binary_file;
    bool slient_mode;
};

// The records of one block, laid out as rftndr96 writes them.
struct LINE1 {
    int nzyear, nzjday, nzhour, nzmin, nzmon, nzday;
    float rayp;
};
struct LINE2 {
    int nlow, nhgh, mmax, mmax2, invdep;
    float gaussalp, sum2o, sum2p, sum2r, fitv, invwgt, dt, btime, otime;
};
static_assert(sizeof(LINE1) == 28, "LINE1 must match its 28-byte record");
static_assert(sizeof(LINE2) == 56, "LINE2 must match its 56-byte record");

namespace {

const size_t kMessageSize = 1024;

// Every end of a run on damaged input passes through here.
[[noreturn]] void end_run(int status)
{
#ifdef PARTIAL2TXT_FUZZ
    partial2txt_fuzz_end_run(status);
#else
    exit(status);
#endif
}

void warn_input(const char* szFormat, const char* filename)
{
    char szMessage[kMessageSize];
    snprintf(szMessage, sizeof(szMessage), szFormat, filename);
    ShowWarn(szMessage, stderr);
}

[[noreturn]] void fail_read(const char* filename)
{
    warn_input("Error: read %s failed.", filename);
    end_run(1);
}

[[noreturn]] void fail_end(const char* filename)
{
    warn_input("Error: end of %s is encountered.", filename);
    end_run(1);
}

// Bytes left in a regular file from the current position; -1 when unknown.
long long bytes_left(FILE* fp)
{
    struct stat st;
    if (fstat(fileno(fp), &st) != 0 || !S_ISREG(st.st_mode))
        return -1;
    long pos = ftell(fp);
    if (pos < 0)
        return -1;
    return static_cast<long long>(st.st_size) - pos;
}

// True when szPath names the file that fp reads, under whatever name.
bool is_same_file(FILE* fp, const char* szPath)
{
    struct stat stIn, stOut;
    return fstat(fileno(fp), &stIn) == 0 && stat(szPath, &stOut) == 0 &&
           stIn.st_dev == stOut.st_dev && stIn.st_ino == stOut.st_ino;
}

// Lines are composed here and handed to the output stream in large pieces.
struct LineBuffer {
    FILE* fout;
    char cbData[1 << 16];
    size_t n = 0;

    explicit LineBuffer(FILE* out) : fout(out) {}
    void flush()
    {
        if (n > 0)
            fwrite(cbData, 1, n, fout);
        n = 0;
    }
    // Longest line: an int, a tab, three values and their tabs, a newline.
    char* room()
    {
        if (sizeof(cbData) - n < 96)
            flush();
        return cbData + n;
    }
};

// Point and layer indices are small: one or two digit pairs cover them.
char* put_int(char* p, int value)
{
    static const char kPairs[] =
        "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
        "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
        "8081828384858687888990919293949596979899";
    if (value < 0 || value >= 10000)
        return std::to_chars(p, p + 12, value).ptr;
    const int hi = value / 100;
    const int lo = value - hi * 100;
    if (hi == 0) {
        memcpy(p, kPairs + 2 * lo + (lo < 10), 2);
        return p + 1 + (lo >= 10);
    }
    memcpy(p, kPairs + 2 * hi + (hi < 10), 2);
    p += 1 + (hi >= 10);
    memcpy(p, kPairs + 2 * lo, 2);
    return p + 2;
}

char* put_float(char* p, float value)
{
    return p + format_float_g(value, p);
}

// "%d\t%g\t%g\t%g\n"
void put_point_line(LineBuffer& lines, int ipt, const float* obspred)
{
    char* p = put_int(lines.room(), ipt);
    for (int k = 0; k < 3; ++k) {
        *p++ = '\t';
        p = put_float(p, obspred[k]);
    }
    *p++ = '\n';
    lines.n = static_cast<size_t>(p - lines.cbData);
}

// "%d\t%g\n"
void put_layer_line(LineBuffer& lines, int ilay, float value)
{
    char* p = put_int(lines.room(), ilay);
    *p++ = '\t';
    p = put_float(p, value);
    *p++ = '\n';
    lines.n = static_cast<size_t>(p - lines.cbData);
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

void check_read(FILE* file, const char* filename, char* size1, int ByteNum, bool bWarning)
{
    if (feof(file)) {
        if (bWarning)
            warn_input("Error: end of %s is encountered.", filename);
        end_run(1);
    }
    char size2[8];
    memset(size2, 0, sizeof(size2));
    size_t n = fread(size2, 1, static_cast<size_t>(ByteNum), file);
    if (n < static_cast<size_t>(ByteNum) || memcmp(size1, size2, static_cast<size_t>(ByteNum)) != 0)
        fail_read(filename);
}

// Reads one record: its leading marker into size, its payload, then the check.
static void read_record(FILE* fdrdx, const char* filename, int ByteNo, char* size, void* payload,
                        size_t nPayload)
{
    memset(size, 0, 8);
    fread(size, 1, static_cast<size_t>(ByteNo), fdrdx);
    fread(payload, 1, nPayload, fdrdx);
    check_read(fdrdx, filename, size, ByteNo, true);
}

// Reads npts point records of mmax derivatives and three amplitudes each and
// writes their lines; ibase is the first point and layer index.
static void read_points(FILE* fdrdx, const char* filename, int ByteNo, FILE* fout, int npts,
                        int mmax, int ibase)
{
    const size_t nValues = static_cast<size_t>(mmax) + 3;
    const long long nRecord = static_cast<long long>(ByteNo) * 2 + 4 * static_cast<long long>(nValues);
    // A record that cannot be in the rest of the file ends the reads there;
    // knowing that beforehand keeps a damaged mmax from claiming memory.
    long long nLeft = bytes_left(fdrdx);
    if (nLeft >= 0 && nLeft < nRecord - ByteNo)
        fail_end(filename);
    float* values = new (std::nothrow) float[nValues];
    if (values == nullptr)
        fail_read(filename);

    LineBuffer lines(fout);
    char size[8];
    const float* obspred = values + mmax;
    for (int i = 0; i < npts; ++i) {
        read_record(fdrdx, filename, ByteNo, size, values, nValues * sizeof(float));
        put_point_line(lines, i + ibase, obspred);
        for (int j = 0; j < mmax; ++j)
            put_layer_line(lines, j + ibase, values[j]);
        lines.flush();
    }
    delete[] values;
}

bool read_partial_derivatives(FILE* fdrdx, const char* filename, int ByteNo, FILE* fout)
{
    if (feof(fdrdx))
        return false;

    char size[8];
    memset(size, 0, sizeof(size));
    size_t n = fread(size, 1, static_cast<size_t>(ByteNo), fdrdx);
    if (n == 0 && feof(fdrdx))
        return false;

    char kstnm[8];
    memset(kstnm, 0, sizeof(kstnm));
    fread(kstnm, 1, sizeof(kstnm), fdrdx);
    check_read(fdrdx, filename, size, ByteNo, false);
    fortran_str2c_str(kstnm, 8);
    fprintf(fout, "station= %.*s\n", static_cast<int>(strnlen(kstnm, 8)), kstnm);

    LINE1 line1;
    LINE2 line2;
    read_record(fdrdx, filename, ByteNo, size, &line1, sizeof(line1));
    read_record(fdrdx, filename, ByteNo, size, &line2, sizeof(line2));

    long long nptsWide = static_cast<long long>(line2.nhgh) - line2.nlow + 1;
    if (nptsWide < std::numeric_limits<int>::min() || nptsWide > std::numeric_limits<int>::max())
        fail_read(filename);
    const int npts = static_cast<int>(nptsWide);
    fprintf(fout, "npts= %d\n", npts);
    fprintf(fout, "layers= %d\n", line2.mmax);
    fprintf(fout, "gaussalp= %f\n", static_cast<double>(line2.gaussalp));
    fprintf(fout, "rayp= %f\n", static_cast<double>(line1.rayp));

    if (line2.invdep != 0 && line2.invdep != 1)
        return true;
    if (line2.mmax < 0)
        fail_read(filename);
    if (npts > 0)
        read_points(fdrdx, filename, ByteNo, fout, npts, line2.mmax, line2.invdep == 1 ? 1 : 0);
    return true;
}

// 8 when the first and third 8-byte groups agree (the station record's two
// 8-byte markers), else 4.
static int detect_marker_width(FILE* fdrdx)
{
    int ByteNo = 8;
    char size[8], kstnm[8], tmp[8];
    memset(size, 0, sizeof(size));
    memset(kstnm, 0, sizeof(kstnm));
    memset(tmp, 0, sizeof(tmp));
    fread(size, 1, static_cast<size_t>(ByteNo), fdrdx);
    fread(kstnm, 1, sizeof(kstnm), fdrdx);
    fread(tmp, 1, static_cast<size_t>(ByteNo), fdrdx);
    if (strncmp(size, tmp, static_cast<size_t>(ByteNo)) != 0)
        ByteNo = 4;
    return ByteNo;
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

    int ByteNo = detect_marker_width(fdrdx);
    if (!argu.slient_mode) {
        char szMessage[kMessageSize];
        snprintf(szMessage, sizeof(szMessage), "ByteNo = %d.\n", ByteNo);
        ShowWarn(szMessage, stderr);
    }
    // A pipe cannot be rewound: reading on would silently lose its first bytes.
    if (fseek(fdrdx, 0, SEEK_SET) != 0)
        fail_read(filename);

    int i = 1;
    while (!feof(fdrdx)) {
        if (!read_partial_derivatives(fdrdx, filename, ByteNo, fout))
            break;
        if (!argu.slient_mode)
            printf("rftn: %d\n", i);
        ++i;
    }

    const char* szOut = fout == stdout ? "stdout" : argu.str_out_file.c_str();
    const bool bWritten = close_output(fout);
    fclose(fdrdx);
    if (!bWritten) {
        warn_input("Error: write %s failed.", szOut);
        return 1;
    }
    return 0;
}
