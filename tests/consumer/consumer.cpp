// Links an installed mystds and checks a few of its functions; exit status 0
// when every check holds, 1 otherwise, with a line for each failed check.
#include <cstdio>
#include <cstring>
#include <string>

#include "mystds/mystds.h"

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

}  // namespace

int main()
{
    check_cmdline();
    check_messages();
    check_fortran();
    check_strings();
    if (nFailed > 0)
        return 1;
    printf("consumer: all checks passed\n");
    return 0;
}
