// Host locales: a decimal-comma locale leaves the table alone, and lower-casing maps only A to Z
// whatever the locale, in children that set them.
#include <cctype>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "reader_cases.h"

namespace {

using namespace reader_cases;

// ---- Host locales ------------------------------------------------------------------------

// Locales that this machine may lack, compiled at test time from the sources of Debian's
// "locales" package.  Empty with *pSkip set when localedef or the sources are missing.
std::string build_locale(const TempDir& dir, const char* charmap, std::string* pSkip)
{
    const std::string name = std::string("de_DE.") + charmap;
    if (!support::exists("/usr/bin/localedef")) {
        *pSkip = "localedef is not installed";
        return "";
    }
    if (!support::exists("/usr/share/i18n/locales/de_DE") ||
        (!support::exists(std::string("/usr/share/i18n/charmaps/") + charmap + ".gz") &&
         !support::exists(std::string("/usr/share/i18n/charmaps/") + charmap))) {
        *pSkip = "the locale sources are missing (Debian package locales)";
        return "";
    }
    const support::RunResult r = support::run(
        {"/usr/bin/localedef", "-c", "-i", "de_DE", "-f", charmap, dir / name});
    EXPECT_TRUE(support::exists(dir / name + "/LC_NUMERIC"))
        << "localedef failed (" << r.status << "): " << r.out << r.err;
    return name;
}

struct LocaleCase {
    std::string locpath;
    std::string name;
    std::string bytes;
    std::string file;  // a text file for LookUpBlock
};

const int kNoLocale = 90, kNoComma = 91;

bool set_locale(const LocaleCase* c, int category)
{
    setenv("LOCPATH", c->locpath.c_str(), 1);
    return setlocale(category, c->name.c_str()) != nullptr;
}

int table_in_locale(void* arg)
{
    const LocaleCase* c = static_cast<const LocaleCase*>(arg);
    if (!set_locale(c, LC_NUMERIC))
        return kNoLocale;
    char sz[16];
    snprintf(sz, sizeof sz, "%.1f", 2.5);
    if (strcmp(localeconv()->decimal_point, ",") != 0 || strcmp(sz, "2,5") != 0)
        return kNoComma;
    Outcome r = convert(c->bytes);
    fwrite(r.table.data(), 1, r.table.size(), stdout);
    return r.status;
}

TEST(ReaderLocale, DecimalCommaLocaleOfTheHostLeavesTheTableAlone)
{
    TempDir dir;
    const std::string bytes = fixture(4, LE, kFourBlocks, dir);
    const Outcome c_locale = convert(bytes);
    ASSERT_NE(c_locale.table.find("gaussalp= 2.500000\nrayp= 0.061000\n"), std::string::npos);
    for (const char* charmap : {"UTF-8", "ISO-8859-1"}) {
        SCOPED_TRACE(charmap);
        std::string skip;
        const std::string name = build_locale(dir, charmap, &skip);
        if (!skip.empty())
            GTEST_SKIP() << skip;
        LocaleCase c{dir.path(), name, bytes, ""};
        support::RunResult r = support::run_in_child(table_in_locale, &c);
        ASSERT_NE(r.status, kNoLocale) << "setlocale(LC_NUMERIC, " << name << ") failed";
        ASSERT_NE(r.status, kNoComma) << name << " has no decimal comma";
        EXPECT_EQ(r.status, PARTIAL_END);
        EXPECT_EQ(r.out, c_locale.table);
    }
}

const int kNoUpperMapping = 92;

// Every byte other than 'A'..'Z' must come out of str2lwr as it went in, and LookUpBlock must
// match names only as 'A'..'Z' lower-case; a report of each departure on the standard output.
int lower_casing_in_locale(void* arg)
{
    const LocaleCase* c = static_cast<const LocaleCase*>(arg);
    if (!set_locale(c, LC_ALL))
        return kNoLocale;
    // Through a volatile, so that the compiler cannot answer from the C locale.
    volatile int cUpper = 0xC4;
    if (tolower(cUpper) != 0xE4)
        return kNoUpperMapping;
    int nBad = 0;
    char cbAll[256];
    for (int i = 1; i < 256; ++i)
        cbAll[i - 1] = static_cast<char>(i);
    cbAll[255] = '\0';
    std::string strAll(cbAll);
    str2lwr(cbAll, 255);
    str2lwr(strAll);
    for (int i = 1; i < 256; ++i) {
        const char want = static_cast<char>(i >= 'A' && i <= 'Z' ? i - 'A' + 'a' : i);
        if (cbAll[i - 1] != want || strAll[static_cast<size_t>(i - 1)] != want) {
            printf("str2lwr maps byte %#x\n", i);
            ++nBad;
        }
    }
    // The file: "\xE4BC first", "next1", "\xC4bc second", "next2".  "\xC4BC" is the third line
    // when only 'A'..'Z' are lower-cased, the first when 0xC4 becomes 0xE4 as well.
    FILE* fp = fopen(c->file.c_str(), "r");
    char szLine[64] = "";
    if (LookUpBlock(fp, "\xC4" "BC") != 1 || fgets(szLine, sizeof szLine, fp) == nullptr ||
        strcmp(szLine, "next2\n") != 0) {
        printf("LookUpBlock(FILE*) stopped before \"%s\"\n", szLine);
        ++nBad;
    }
    fclose(fp);
    std::ifstream fin(c->file);
    std::string strLine;
    if (LookUpBlock(fin, "\xC4" "BC") != 1 || !std::getline(fin, strLine) || strLine != "next2") {
        printf("LookUpBlock(ifstream) stopped before \"%s\"\n", strLine.c_str());
        ++nBad;
    }
    std::ifstream fin2(c->file);
    if (LookUpBlock(fin2, "\xE4" "bc second") != 0) {
        printf("LookUpBlock(ifstream) matched \"\\xC4bc second\" to \"\\xE4bc second\"\n");
        ++nBad;
    }
    return nBad == 0 ? 0 : 1;
}

TEST(ReaderLocale, LowerCasingMapsOnlyAToZWhateverTheHostLocale)
{
    TempDir dir;
    std::string skip;
    const std::string name = build_locale(dir, "ISO-8859-1", &skip);
    if (!skip.empty())
        GTEST_SKIP() << skip;
    LocaleCase c{dir.path(), name, "", dir / "blocks.txt"};
    support::write_file(c.file, "\xE4" "BC first\nnext1\n\xC4" "bc second\nnext2\n");
    support::RunResult r = support::run_in_child(lower_casing_in_locale, &c);
    ASSERT_NE(r.status, kNoLocale) << "setlocale(LC_ALL, " << name << ") failed";
    ASSERT_NE(r.status, kNoUpperMapping) << name << " does not lower-case 0xC4 to 0xE4";
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
}

}  // namespace
