// Command-line lookup: switches, string parameters and typed parameters.
#include <locale>

#include "support.h"

namespace {

// An argument vector that owns its texts.
class Argv {
public:
    // ptrs_ points into texts_, so the pointers are taken once the strings are all in place, and
    // texts_ must not change afterwards. A copied Argv would still point at the strings of its
    // source.
    Argv(std::initializer_list<std::string> args) : texts_(args)
    {
        for (auto& t : texts_)
            ptrs_.push_back(&t[0]);
        // Ends the vector with a null pointer as main() receives it; argc() does not count it.
        ptrs_.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(texts_.size()); }
    char** argv() { return ptrs_.data(); }

private:
    std::vector<std::string> texts_;
    std::vector<char*> ptrs_;
};

// The default of true is paired with an argument list that lacks the switch, which shows that a
// switch can turn a setting on but its absence cannot turn one off.
TEST(GetSwitch, MatchesOnlyWholeArgumentsAfterTheProgramName)
{
    struct Case {
        Argv args;
        const char* sw;
        bool vDefault;
        bool expected;
    } cases[] = {
        {{"prog"}, "-s", false, false},
        {{"prog", "-s"}, "-s", false, true},
        {{"-s"}, "-s", false, false},                   // entry 0 is never looked at
        {{"prog", "-silent", "-s=3"}, "-s", false, false},  // no prefix matching
        {{"prog", "-S"}, "-s", false, false},            // case-sensitive
        {{"prog", "x"}, "-s", true, true},               // a true default always wins
        {{"prog", "a", ""}, "", false, true},            // the empty switch matches an empty argument
        {{"prog", "a"}, "", false, false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.sw);
        EXPECT_EQ(get_switch(c.sw, c.vDefault, c.args.argc(), c.args.argv()), c.expected);
    }
}

TEST(GetParameterStr, FirstArgumentWithThePrefixGivesTheRest)
{
    struct Case {
        Argv args;
        const char* sw;
        const char* expected;
    } cases[] = {
        {{"prog"}, "-out=", "dflt"},
        {{"-out=zero", "x"}, "-out=", "dflt"},
        {{"prog", "-out=a.txt", "-out=b.txt"}, "-out=", "a.txt"},
        {{"prog", "-out="}, "-out=", ""},          // empty value, not the default
        {{"prog", "-out"}, "-out=", "dflt"},       // shorter than the switch
        {{"prog", "-silent"}, "-s", "ilent"},
        {{"prog", "-s=3"}, "-s", "=3"},
        {{"prog", "-OUT=x"}, "-out=", "dflt"},
        {{"prog", "first", "second"}, "", "first"},  // the empty switch takes entry 1 whole
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.sw);
        // The string function and the typed template must agree, also on "-out=", where an empty
        // value is a found value and not a reason to use the default.
        EXPECT_EQ(get_Parameter_str(c.sw, "dflt", c.args.argc(), c.args.argv()), c.expected);
        EXPECT_EQ(get_Parameter(c.sw, std::string("dflt"), c.args.argc(), c.args.argv()),
                  c.expected);
    }
}

// The default -99 is not the value of any number in the table below, so getting it back shows that
// the text was rejected.
int int_of(const std::string& arg, int vDefault = -99)
{
    Argv a{"prog", arg};
    return get_Parameter("-n=", vDefault, a.argc(), a.argv());
}

// Reading stops at the first character that does not belong to a decimal integer: "3.9" gives 3
// and "0x10" gives 0. A value outside the range of the type gives the default and is not clamped,
// as 2147483648 shows for int.
TEST(GetParameterTyped, IntegersReadAsDecimalWithTheirRange)
{
    const std::pair<const char*, int> cases[] = {
        {"-n=12", 12},   {"-n=12abc", 12}, {"-n=-5", -5},         {"-n=3.9", 3},
        {"-n=0x10", 0},  {"-n=abc", -99},  {"-n=", -99},          {"-n=  7", 7},
        {"-n=+8", 8},    {"-n=2147483647", 2147483647},           {"-n=2147483648", -99},
        {"-n=-2147483649", -99},
    };
    for (const auto& c : cases)
        EXPECT_EQ(int_of(c.first), c.second) << c.first;

    // The same text that is out of range for int is read when the default is a long, which must
    // have 64 bits here. The 20-digit number exceeds that range too and gives the default 1.
    Argv big{"prog", "-n=2147483648"};
    EXPECT_EQ(get_Parameter("-n=", 1L, big.argc(), big.argv()), 2147483648L);
    Argv too_big{"prog", "-n=99999999999999999999"};
    EXPECT_EQ(get_Parameter("-n=", 1L, too_big.argc(), too_big.argv()), 1L);
}

TEST(GetParameterTyped, BoolIsReadAsZeroOrOne)
{
    const std::pair<const char*, bool> from_false[] = {
        {"-n=1", true}, {"-n=0", false}, {"-n=1abc", true}, {"-n=2", false},
        {"-n=true", false}, {"-n=yes", false}, {"-n=", false},
    };
    for (const auto& c : from_false) {
        Argv a{"prog", c.first};
        EXPECT_EQ(get_Parameter("-n=", false, a.argc(), a.argv()), c.second) << c.first;
    }
    // With a default of false, a value read as 0 and a rejected one look alike. Starting from true
    // tells them apart: "0" gives false, "2" leaves the default.
    Argv zero{"prog", "-n=0"}, two{"prog", "-n=2"};
    EXPECT_FALSE(get_Parameter("-n=", true, zero.argc(), zero.argv()));
    EXPECT_TRUE(get_Parameter("-n=", true, two.argc(), two.argv()));  // default
}

TEST(GetParameterTyped, FloatingPointWithFractionExponentAndRange)
{
    const std::pair<const char*, double> cases[] = {
        {"-x=2.5", 2.5}, {"-x=1e-3", 1e-3}, {"-x=.5", 0.5}, {"-x=3.5x", 3.5},
        {"-x=x", -1.0},  {"-x=", -1.0},     {"-x= -4", -4.0},
    };
    for (const auto& c : cases) {
        Argv a{"prog", c.first};
        EXPECT_EQ(get_Parameter("-x=", -1.0, a.argc(), a.argv()), c.second) << c.first;
        // The float version must give the same value as narrowing the double, so inexact decimals
        // such as 1e-3 can be compared with ==.
        EXPECT_EQ(get_Parameter("-x=", -1.0f, a.argc(), a.argv()), static_cast<float>(c.second))
            << c.first;
    }
    // 1e39 lies above the largest float, about 3.4e38, but well within double, so just the float
    // version falls back to its default.
    Argv huge{"prog", "-x=1e39"};
    EXPECT_EQ(get_Parameter("-x=", -1.0f, huge.argc(), huge.argv()), -1.0f);
    EXPECT_EQ(get_Parameter("-x=", -1.0, huge.argc(), huge.argv()), 1e39);
}

// An unreadable first match settles the result: "-n=x" gives the default 7, and the valid "-n=5"
// after it is not tried.
TEST(GetParameterTyped, OnlyTheFirstMatchingArgumentIsRead)
{
    Argv a{"prog", "-n=x", "-n=5"};
    EXPECT_EQ(get_Parameter("-n=", 7, a.argc(), a.argv()), 7);
    Argv b{"prog", "-n=4", "-n=5"};
    EXPECT_EQ(get_Parameter("-n=", 7, b.argc(), b.argv()), 4);
    Argv c{"-n=9"};
    EXPECT_EQ(get_Parameter("-n=", 7, c.argc(), c.argv()), 7);
}

// Decimal comma and digit grouping, as many national locales have.
struct CommaNumpunct : std::numpunct<char> {
    char do_decimal_point() const override { return ','; }
    char do_thousands_sep() const override { return '.'; }
    std::string do_grouping() const override { return "\3"; }
};

TEST(GetParameterTyped, NumbersIgnoreTheGlobalLocale)
{
    // The locale object takes ownership of the facet and deletes it, so there is no matching
    // delete.
    std::locale old = std::locale::global(std::locale(std::locale::classic(), new CommaNumpunct));
    Argv a{"prog", "-x=2.5", "-n=1.234"};
    double x = get_Parameter("-x=", -1.0, a.argc(), a.argv());
    int n = get_Parameter("-n=", -1, a.argc(), a.argv());
    // Restored before the checks, so that neither their messages nor later tests format numbers
    // with the comma locale.
    std::locale::global(old);
    EXPECT_EQ(x, 2.5);
    // With the facet's grouping "1.234" could be read as 1234, and with its decimal comma "2.5"
    // would stop at 2. The classic rules give 1 and 2.5.
    EXPECT_EQ(n, 1);
}

}  // namespace
