// Splitting into containers, column extraction and the two token counts.
#include "support.h"

#include <climits>
#include <cstring>
#include <memory>
#include <optional>

namespace {

using Tokens = std::vector<std::string>;

using support::exact_buffer;

// Returns a heap copy of the text with its terminator as the last element, for the functions that
// take a plain character pointer.
std::unique_ptr<char[]> exact_text(const std::string& text)
{
    // The terminator is added as a one-character string because appending the literal "\0" would
    // add nothing: as a C string it is empty.
    return exact_buffer(text + std::string(1, '\0'));
}

// ---- str_split -------------------------------------------------------------

struct Split {
    std::string text;
    // A set of single characters, each of which separates on its own: ",;" cuts "a;b,c" into three
    // tokens. It must not be null here, since check_splits appends it to the trace text.
    const char* delim;
    Tokens expected;
};

// A NUL inside the text separates tokens whatever the set holds, even an empty one. Those texts
// are built with an explicit length because a plain literal would end at the first NUL.
const Split kSplits[] = {
    {"a,,b", ",", {"a", "b"}},
    {"", ",", {}},
    {",,,", ",", {}},
    {"a,b,", ",", {"a", "b"}},
    {",a", ",", {"a"}},
    {"x", ",", {"x"}},
    {"a;b,c", ",;", {"a", "b", "c"}},
    {" a \t b\t", " \t", {"a", "b"}},
    {"a b,c", "", {"a b,c"}},
    {"", "", {}},
    {std::string("a\0b", 3), ",", {"a", "b"}},
    {std::string("a\0b", 3), "", {"a", "b"}},
    {std::string("\0\0", 2), "", {}},
};

// Every case runs on a container that already holds an element, which must
// stay in front and be counted.
template <typename Container>
void check_splits()
{
    for (const Split& c : kSplits) {
        SCOPED_TRACE(c.text + " / " + c.delim);
        Container v{"earlier"};
        // The result is the size of the container after the call, not the number of tokens added:
        // "a,,b" adds two to the one already there and gives 3.
        const int n = str_split(c.text, v, c.delim);
        Tokens expected{"earlier"};
        expected.insert(expected.end(), c.expected.begin(), c.expected.end());
        EXPECT_EQ(n, static_cast<int>(expected.size()));
        // Copying into a vector lets the list and the vector variant be compared with the same
        // expected value.
        EXPECT_EQ(Tokens(v.begin(), v.end()), expected);
    }
}

TEST(StrSplit, AppendsNonEmptyTokensToAVector)
{
    check_splits<std::vector<std::string>>();
}

TEST(StrSplit, AppendsNonEmptyTokensToAList)
{
    check_splits<std::list<std::string>>();
}

TEST(StrSplit, NullSetAppendsNothing)
{
    std::vector<std::string> v{"earlier"};
    std::list<std::string> l;
    // With a null set the return value is still the container's size, so 1 for the vector that
    // holds an element and 0 for the empty list.
    EXPECT_EQ(str_split("a b", v, nullptr), 1);
    EXPECT_EQ(str_split("a b", l, nullptr), 0);
    EXPECT_EQ(v, Tokens{"earlier"});
    EXPECT_TRUE(l.empty());
}

// ---- get_ith_column --------------------------------------------------------

struct Column {
    std::string text;
    int ith;
    const char* delim;
    std::optional<std::string> expected;  // none: no such column
};

// On success exactly the token and its terminator are written; on failure
// the caller's buffer stays as it was.
void check_column(const Column& c)
{
    SCOPED_TRACE(std::to_string(c.ith) + " of " + c.text.substr(0, 40));
    auto src = exact_text(c.text);
    // Filling the whole buffer with a known character makes a stray write show up. The fill
    // carries no terminator, so the checks below pass an explicit length when they read the buffer
    // back.
    const std::string fill(1024, '#');
    char szColumn[1024];
    memcpy(szColumn, fill.data(), sizeof szColumn);
    char* result = get_ith_column(src.get(), szColumn, c.ith, c.delim);
    if (!c.expected) {
        EXPECT_EQ(result, nullptr);
        EXPECT_EQ(std::string(szColumn, sizeof szColumn), fill);
        // Leaving here is required, as the lines below dereference the optional.
        return;
    }
    // For column 2 of "a b c" this is "b" plus the terminator, 2 characters, and the remaining
    // 1022 must still be '#'.
    const std::string written = *c.expected + std::string(1, '\0');
    EXPECT_EQ(result, szColumn);
    EXPECT_EQ(std::string(szColumn, sizeof szColumn),
              written + fill.substr(written.size()));
}

// An index below 1 acts like 1, but still gives null when the text has no token. Runs of
// separators count as one and leading ones are skipped, so no column is ever empty. With an empty
// set the whole text is column 1.
TEST(GetIthColumn, CountsColumnsFromOne)
{
    const Column cases[] = {
        {"a b c", 1, " ", "a"},
        {"a b c", 2, " ", "b"},
        {"a b c", 3, " ", "c"},
        {"a b c", 4, " ", std::nullopt},
        {"a b c", INT_MAX, " ", std::nullopt},
        {"a b c", 0, " ", "a"},
        {"a b c", -1, " ", "a"},
        {"a b c", INT_MIN, " ", "a"},
        {"  one\t\t two  ", 2, " \t", "two"},
        {"  one\t\t two  ", 3, " \t", std::nullopt},
        {"a;b,c", 3, ",;", "c"},
        {"a b", 1, "", "a b"},
        {"", 1, " ", std::nullopt},
        {"", 0, " ", std::nullopt},
        {" \t ", 1, " \t", std::nullopt},
    };
    for (const Column& c : cases)
        check_column(c);
}

// The work copy holds 1023 characters: a token across that point ends there
// and nothing behind it is seen.
TEST(GetIthColumn, SeesOnlyTheFirst1023Characters)
{
    // The 1020 x's and the space take 1021 characters, which leaves room for just "ab" of the
    // second token and hides "tail" altogether.
    const std::string across = std::string(1020, 'x') + " abcdefgh tail";
    const std::string fits = std::string(1021, 'x') + " z";    // 1023 characters
    // Here the z is character 1024, one past the limit, so only the first column remains.
    const std::string beyond = std::string(1022, 'x') + " z";  // 1024 characters
    const Column cases[] = {
        {across, 1, " ", std::string(1020, 'x')},
        {across, 2, " ", "ab"},
        {across, 3, " ", std::nullopt},
        {fits, 2, " ", "z"},
        {beyond, 1, " ", std::string(1022, 'x')},
        {beyond, 2, " ", std::nullopt},
    };
    for (const Column& c : cases)
        check_column(c);
}

TEST(GetIthColumn, NullArgumentsGiveNull)
{
    // Nothing may be written in these calls, so a short buffer is enough and its text doubles as
    // the check.
    char szColumn[16] = "untouched";
    char text[] = "a b";
    EXPECT_EQ(get_ith_column(nullptr, szColumn, 1, " "), nullptr);
    EXPECT_EQ(get_ith_column(text, nullptr, 1, " "), nullptr);
    EXPECT_EQ(get_ith_column(text, szColumn, 1, nullptr), nullptr);
    EXPECT_STREQ(szColumn, "untouched");
}

// ---- get_Tokens ------------------------------------------------------------

struct Count {
    std::string text;
    const char* delim;
    int expected;
};

TEST(GetTokens, CountsTokensOfTheFirst1023Characters)
{
    // 600 pairs make 1200 characters. The first 1023 hold 511 whole pairs and one more x, hence
    // the 512 tokens expected below.
    std::string pairs;
    for (int i = 0; i < 600; ++i)
        pairs += "x ";
    const Count cases[] = {
        {"", " ", 0},
        {" \t \t", " \t", 0},
        {"one  \t two\t\t three", " \t", 3},
        {"a,b;c", ",;", 3},
        {"a b", ",", 1},
        {"a b", "", 1},
        {std::string(1020, 'x') + " abcdefgh tail", " ", 2},
        {std::string(1021, 'x') + " z", " ", 2},
        {std::string(1022, 'x') + " z", " ", 1},
        {pairs, " ", 512},
    };
    for (const Count& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 40));
        auto src = exact_text(c.text);
        EXPECT_EQ(get_Tokens(src.get(), c.delim), c.expected);
    }
}

TEST(GetTokens, NullArgumentsGiveZero)
{
    char text[] = "a b";
    EXPECT_EQ(get_Tokens(nullptr, " "), 0);
    EXPECT_EQ(get_Tokens(text, nullptr), 0);
}

// Neither function may read more than 1023 characters, so even a long array
// without any terminator is safe (ASan would report the first byte past it).
TEST(ColumnsAndTokens, ReadAtMost1023Characters)
{
    // 1023 is the tightest length that may be read in full; 2000 shows that a longer array is cut
    // at the same point.
    for (size_t n : {size_t(1023), size_t(2000)}) {
        SCOPED_TRACE(n);
        std::string bytes(n, 'x');
        // The space at index 1020 leaves indexes 1021 and 1022 within the limit, so the second
        // column is "xx" for both lengths.
        bytes[1020] = ' ';
        auto src = exact_buffer(bytes);
        char szColumn[1024];
        EXPECT_EQ(get_Tokens(src.get(), " "), 2);
        // This has to be an ASSERT: szColumn is uninitialised, and after a failed call the string
        // comparison would read indeterminate bytes.
        ASSERT_EQ(get_ith_column(src.get(), szColumn, 2, " "), szColumn);
        EXPECT_STREQ(szColumn, "xx");
    }
}

// A caller's own strtok scan must survive calls in between.
TEST(ColumnsAndTokens, KeepNoStateBetweenCalls)
{
    // These are arrays and not pointers to literals because strtok writes terminators into the
    // text it scans.
    char mine[] = "first second third";
    char other[] = "p q r";
    char szColumn[1024];
    ASSERT_STREQ(strtok(mine, " "), "first");
    EXPECT_STREQ(get_ith_column(other, szColumn, 2, " "), "q");
    EXPECT_STREQ(strtok(nullptr, " "), "second");
    // Counting 3 also shows that the column call before it left its source intact; a terminator
    // written after "p" would have reduced the count to 1.
    EXPECT_EQ(get_Tokens(other, " "), 3);
    EXPECT_STREQ(strtok(nullptr, " "), "third");
    EXPECT_EQ(strtok(nullptr, " "), nullptr);
}

// ---- getTokens -------------------------------------------------------------

struct Occurrences {
    std::string text;
    char cb;
    int expected;
};

// Unlike get_Tokens, this counts the separator characters themselves: "a,b,c" gives 2 and ",,,"
// gives 3. The terminator is not part of the text, so searching for '\0' gives 0. The \xA0 case
// covers a character that is negative where char is signed.
TEST(GetTokensOfChar, CountsOccurrencesWithinTheText)
{
    const Occurrences cases[] = {
        {"a,b,c", ',', 2},
        {"abc", ',', 0},
        {"", ',', 0},
        {",,,", ',', 3},
        {"a,b,", ',', 2},
        {"\xA0x\xA0", '\xA0', 2},
        {"a,b", '\0', 0},
        {"", '\0', 0},
    };
    for (const Occurrences& c : cases) {
        // The character is traced as a number because NUL and \xA0 would not be readable in the
        // output.
        SCOPED_TRACE(c.text + " / " + std::to_string(int(c.cb)));
        auto src = exact_text(c.text);
        EXPECT_EQ(getTokens(src.get(), c.cb), c.expected);
    }
}

TEST(GetTokensOfChar, NullGivesZero)
{
    EXPECT_EQ(getTokens(nullptr, ','), 0);
}

}  // namespace
