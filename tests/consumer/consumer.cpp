// Links an installed mystds and partial_reader, checks a few functions of the
// library and reads the bundled sample (its path is the one argument) through
// the reader; exit status 0 when every check holds, 1 otherwise, with a line
// for each failed check.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "mystds/mystds.h"
#include "reader/partial_reader.h"

namespace {

int nFailed = 0;

void check(bool bHolds, const char* szWhat)
{
    if (bHolds)
        return;
    fprintf(stderr, "consumer: %s failed\n", szWhat);
    ++nFailed;
}

void check_cmdline()
{
    char arg0[] = "tool", arg1[] = "-v", arg2[] = "-n=42", arg3[] = "-x=0.25",
         arg4[] = "-in=data.txt";
    char* argv[] = {arg0, arg1, arg2, arg3, arg4, nullptr};
    const int argc = 5;
    check(get_switch("-v", false, argc, argv), "get_switch finds -v");
    check(!get_switch("-n", false, argc, argv), "get_switch wants the whole argument");
    check(get_Parameter("-n=", 7, argc, argv) == 42, "get_Parameter int");
    check(get_Parameter("-x=", 1.0, argc, argv) == 0.25, "get_Parameter double");
    check(get_Parameter("-in=", std::string("none"), argc, argv) == "data.txt",
          "get_Parameter string");
    check(get_Parameter("-out=", std::string("none"), argc, argv) == "none",
          "get_Parameter default");
}

void check_messages()
{
    FILE* fp = tmpfile();
    if (fp == nullptr) {
        check(false, "tmpfile for ShowWarn");
        return;
    }
    ShowWarn("first ", fp);
    ShowWarn("second\n", fp);
    rewind(fp);
    char sz[32] = {0};
    size_t n = fread(sz, 1, sizeof(sz) - 1, fp);
    fclose(fp);
    check(n == 13 && strcmp(sz, "first second\n") == 0, "ShowWarn writes the text unchanged");
}

void check_fortran()
{
    char field[9] = "SUR";
    c_str2fortran_str(field, 8);
    check(memcmp(field, "SUR     ", 8) == 0, "c_str2fortran_str pads with blanks");
    fortran_str2c_str(field, 8);
    check(strcmp(field, "SUR") == 0, "fortran_str2c_str cuts the blanks");

    char cbData[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    const char cbSwapped[8] = {4, 3, 2, 1, 8, 7, 6, 5};
    check(Sun2PC(cbData, 2, 4) == 1 && memcmp(cbData, cbSwapped, 8) == 0,
          "Sun2PC reverses each element");
}

void check_strings()
{
    char sz[] = "LBTB Station";
    check(strcmp(str2lwr(sz, 4), "lbtb Station") == 0, "str2lwr on the first characters");
    std::string str = "BOSA";
    check(str2lwr(str) == "bosa" && str == "bosa", "str2lwr on a string");
}

// The sample's first block: station BOSA, 48 points of 12 layers in the dr/db layout, 4-byte
// little-endian markers; then every further block up to a clean end.
void check_reader_on(PartialReader* reader)
{
    check(reader->ByteNo == 4, "reader: sample has 4-byte markers");
    check(reader->order == PARTIAL_LITTLE_ENDIAN, "reader: sample is little-endian");
    PartialBlockPart part;
    if (partial_read_block(reader, &part) != PARTIAL_OK) {
        check(false, "reader: first block's station and settings");
        return;
    }
    check(part == PARTIAL_PART_HEADER, "reader: first block's header read whole");
    char szName[9];
    partial_station_name(&reader->block, szName);
    check(strcmp(szName, "BOSA") == 0, "reader: first station is BOSA");
    const PartialBlock& b = reader->block;
    check(b.npts == 48 && b.nPoints == 48, "reader: first block has 48 points");
    check(b.line2.mmax == 12, "reader: first block has 12 layers (mmax)");
    check(b.line2.invdep == 1 && b.index_base == 1, "reader: first block is dr/db (invdep 1)");
    if (partial_read_point(reader) != PARTIAL_OK) {
        check(false, "reader: first point record");
        return;
    }
    bool bFinite = reader->nValues == 12 + 3;
    for (size_t i = 0; bFinite && i < reader->nValues; ++i)
        bFinite = std::isfinite(reader->values[i]);
    check(bFinite, "reader: first point record holds 15 finite values");
    // Room for one record and a half: the one that fits, then the next refused.
    float dst[15 + 8];
    size_t nRead = 0;
    check(partial_read_points(reader, dst, sizeof(dst) / sizeof(dst[0]), 2, &nRead) ==
                  PARTIAL_NO_ROOM && nRead == 1,
          "reader: a record that does not fit in dst is refused");

    // The rest of the file, points left unread included, must end cleanly.
    PartialStatus st = PARTIAL_OK;
    while ((st = partial_read_block(reader, &part)) == PARTIAL_OK) {
        while (st == PARTIAL_OK)
            st = partial_read_point(reader);
        if (st != PARTIAL_NO_POINT)
            break;
    }
    check(st == PARTIAL_END, "reader: sample ends at a block boundary");
}

void check_reader(const char* szSample)
{
    check(strcmp(partial_reader_version(), PARTIAL_READER_VERSION) == 0,
          "reader: the library is of the header's version");
    check(PARTIAL_READER_VERSION_MAJOR == 2, "reader: the header is of version 2");
    FILE* fp = fopen(szSample, "rb");
    if (fp == nullptr) {
        fprintf(stderr, "consumer: %s can not be opened\n", szSample);
        check(false, "reader: opening the sample");
        return;
    }
    {
        // Released at the end of its scope.
        PartialReader reader;
        partial_open_stream(&reader, fp);
        check_reader_on(&reader);
    }
    fclose(fp);
}

}  // namespace

// The formatter's objects come in libmystds.a, declared through mystds.h as before.
void check_format()
{
    char cb[2 * 32];   // 16 bytes a value, 32 a line, all of which may be overwritten
    const int n = format_float_g(0.000123456f, cb);
    check(n == 11 && memcmp(cb, "0.000123456", 11) == 0, "format_float_g gives %g's text");
    const float values[2] = {1.5f, -2e-10f};
    const char szLines[] = "1\t1.5\n2\t-2e-10\n";
    const size_t nLines = format_indexed_g(values, 2, 1, cb);
    check(nLines == sizeof(szLines) - 1 && memcmp(cb, szLines, nLines) == 0,
          "format_indexed_g numbers its lines");
}

int main(int argc, char** argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: consumer examples/tmpsrfi.18\n");
        return 1;
    }
    check_cmdline();
    check_messages();
    check_fortran();
    check_strings();
    check_format();
    check_reader(argv[1]);
    if (nFailed > 0)
        return 1;
    printf("consumer: all checks passed\n");
    return 0;
}
