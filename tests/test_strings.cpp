// In-place editors of both string forms: lower-casing, trimming, replacing.
#include "support.h"

#include <climits>
#include <memory>

namespace {

using Bytes = std::string;

using support::exact_buffer;

// The explicit count keeps zero bytes in the result; building from the pointer alone would stop at
// the first one and hide whatever lies behind it.
Bytes contents(const char* buf, size_t n)
{
    return Bytes(buf, n);
}

// ---- str2lwr -----------------------------------------------------------------

struct LowerCase {
    Bytes text;
    // Passed to str2lwr as its limit; it may be smaller or far larger than the text.
    unsigned int length;
    Bytes expected;
};

TEST(Str2lwrArray, ChangesAtMostLengthCharactersAndNothingPastTheTerminator)
{
    // With a limit of 2, "ABC" becomes "abC": two characters change and the third stays. UINT_MAX
    // would expose a limit that wraps round in arithmetic. The last two rows hold the neighbours
    // of the letter ranges and bytes above 0x7F, which must come back unchanged.
    const LowerCase cases[] = {
        {"ABC", 2, "abC"},
        {"ABC", 0, "ABC"},
        {"ABC", 3, "abc"},
        {"ABC", 4, "abc"},
        {"ABC", 1000, "abc"},
        {"ABC", UINT_MAX, "abc"},
        {"", UINT_MAX, ""},
        {"Az09 @[`{~!", UINT_MAX, "az09 @[`{~!"},
        {"\x80\xC0\xC4\xDF\xFFQ", UINT_MAX, "\x80\xC0\xC4\xDF\xFFq"},
    };
    for (const LowerCase& c : cases) {
        SCOPED_TRACE(c.text + " / " + std::to_string(c.length));
        // Upper-case letters behind the terminator must survive a too-large length.
        const Bytes tail("\0XYZ", 4);
        // For "ABC" the buffer holds seven bytes: ABC, a zero, XYZ. A limit of 1000 that ignored
        // the zero would turn the tail into xyz.
        auto buf = exact_buffer(c.text + tail);
        EXPECT_EQ(str2lwr(buf.get(), c.length), buf.get());
        EXPECT_EQ(contents(buf.get(), c.text.size() + tail.size()), c.expected + tail);
    }
}

TEST(Str2lwrArray, NullGivesNull)
{
    EXPECT_EQ(str2lwr(static_cast<char*>(nullptr), UINT_MAX), nullptr);
}

TEST(Str2lwrString, LowersTheWholeObjectInPlaceAndReturnsAnEqualCopy)
{
    // The count of 12 is needed because the literal has a zero after "AbC"; without it the string
    // would end there and the test would miss the rest.
    std::string text("AbC\0DE\x80\xC4\xFF-9Z", 12);
    const std::string expected("abc\0de\x80\xC4\xFF-9z", 12);
    const std::string result = str2lwr(text);
    EXPECT_EQ(text, expected);
    EXPECT_EQ(result, expected);
}

// ---- strTrim -----------------------------------------------------------------

struct TrimString {
    Bytes text;
    Bytes expected;
};

TEST(StrTrimString, StripsOnlySpaceTabCarriageReturnAndLineFeed)
{
    // Trimming stops at the first character outside the set of four, so " \v \f " loses only its
    // outer spaces and keeps the one between \v and \f. Zero bytes count as text: five bytes,
    // space, zero, a, zero, space, shrink to the middle three.
    const TrimString cases[] = {
        {"", ""},
        {" \t\r\n \t\r\n", ""},
        {"abc", "abc"},
        {" \t\r\nab c\r\n\t ", "ab c"},
        {"a \t\r\n b", "a \t\r\n b"},
        {"\vabc\f", "\vabc\f"},
        {" \v \f ", "\v \f"},
        {"\xA0x\xA0", "\xA0x\xA0"},
        {"\x7F\x01x", "\x7F\x01x"},
        {Bytes(" \0a\0 ", 5), Bytes("\0a\0", 3)},
    };
    for (const TrimString& c : cases) {
        SCOPED_TRACE(c.text);
        std::string text = c.text;
        // Comparing addresses shows that the caller's own object comes back, not a copy.
        EXPECT_EQ(strTrim(text), &text);
        EXPECT_EQ(text, c.expected);
    }
}

// The whole buffer is compared: trailing blanks become zero bytes, and only
// the shifted text with its terminator is written over the start.
struct TrimArray {
    Bytes text;
    Bytes buffer_after;  // text.size() + 1 bytes
};

TEST(StrTrimArray, StripsNonGraphicBytesAndLeavesTheDocumentedBuffer)
{
    // Trace of "  \t\tab": four leading blanks go, so "ab" and its zero are written over bytes 0
    // to 2. Byte 3 keeps its tab and bytes 4 to 6 keep the old "ab" and zero, giving "ab\0\tab\0".
    // Unlike the string form, this one also strips \v, \f, control bytes and bytes from 0x7F up.
    const TrimArray cases[] = {
        {"", Bytes("\0", 1)},
        {"a b", Bytes("a b\0", 4)},
        {"word\n", Bytes("word\0\0", 6)},
        {"word\xA0", Bytes("word\0\0", 6)},
        {"\tword", Bytes("word\0\0", 6)},
        {"\xA0word", Bytes("word\0\0", 6)},
        {"\vx\f", Bytes("x\0\0\0", 4)},
        {"\x7Fx\x1F", Bytes("x\0\0\0", 4)},
        {"\x80\xFFx\x80\xFF", Bytes("x\0x\0\0\0", 6)},
        {"  \t\tab", Bytes("ab\0\tab\0", 7)},
        {"\v\f abc \x7F\xA0\n", Bytes("abc\0bc\0\0\0\0\0", 11)},
        {" \t\r\n\v\f\x01\x7F\x80\xA0\xFF", Bytes(12, '\0')},
        {"!~", Bytes("!~\0", 3)},
    };
    for (const TrimArray& c : cases) {
        SCOPED_TRACE(c.text);
        // Bytes(1, '\0') adds a real terminator; appending the literal "\0" would add nothing, as
        // it reads as an empty string.
        auto buf = exact_buffer(c.text + Bytes(1, '\0'));
        EXPECT_EQ(strTrim(buf.get()), buf.get());
        EXPECT_EQ(contents(buf.get(), c.text.size() + 1), c.buffer_after);
    }
}

TEST(StrTrimArray, NullGivesNull)
{
    EXPECT_EQ(strTrim(static_cast<char*>(nullptr)), nullptr);
}

// ---- strReplace --------------------------------------------------------------

struct Replace {
    Bytes text;
    // A set of single characters, not a substring: ",;" replaces each comma and each semicolon
    // wherever it stands.
    const char* cbs;
    char cb;
    Bytes expected;  // array form: the whole buffer; string form: the object
};

TEST(StrReplaceArray, ReplacesEveryMemberOfTheSet)
{
    // Where the replacement is itself in the set, a search that restarted at the same place would
    // never end. Where it is '\0', the search must go on past the zeros just written, so "a,b;c"
    // ends as a, b and c with zeros between.
    const Replace cases[] = {
        {"a,b;c", ",;", ' ', Bytes("a b c\0", 6)},
        {"a,b,c", ",", ',', Bytes("a,b,c\0", 6)},
        {"aab", "a", 'a', Bytes("aab\0", 4)},
        {"a,b", "", 'x', Bytes("a,b\0", 4)},
        {"abc", "xyz", '-', Bytes("abc\0", 4)},
        {"", ",", 'x', Bytes("\0", 1)},
        {"a,b;c", ",;", '\0', Bytes("a\0b\0c\0", 6)},
        {",,", ",", '\0', Bytes("\0\0\0", 3)},
        {"x\xA0y", "\xA0", '_', Bytes("x_y\0", 4)},
    };
    for (const Replace& c : cases) {
        SCOPED_TRACE(c.text + " / " + c.cbs);
        auto buf = exact_buffer(c.text + Bytes(1, '\0'));
        EXPECT_EQ(strReplace(buf.get(), c.cbs, c.cb), buf.get());
        EXPECT_EQ(contents(buf.get(), c.text.size() + 1), c.expected);
    }
}

TEST(StrReplaceArray, NullTextOrSetIsLeftAlone)
{
    EXPECT_EQ(strReplace(static_cast<char*>(nullptr), ",", ' '), nullptr);
    char text[] = "a,b";
    EXPECT_EQ(strReplace(text, nullptr, ' '), text);
    EXPECT_STREQ(text, "a,b");
}

TEST(StrReplaceString, ReplacesThroughAZeroTerminatedCopy)
{
    // The result ends at the first zero, whether it was there before or has just been written:
    // "ab\0,c" shrinks to "ab", and "a,b;c" with '\0' as replacement shrinks to "a". The array
    // form keeps the bytes behind it.
    const Replace cases[] = {
        {"a,b;c", ",;", ' ', "a b c"},
        {"a,b,c", ",", ',', "a,b,c"},
        {"a,b", "", 'x', "a,b"},
        {"", ",", 'x', ""},
        {"a,b;c", ",;", '\0', "a"},
        {",a", ",", '\0', ""},
        {Bytes("ab\0,c", 5), ",", ' ', "ab"},
    };
    for (const Replace& c : cases) {
        SCOPED_TRACE(c.text + " / " + c.cbs);
        std::string text = c.text;
        EXPECT_EQ(strReplace(text, c.cbs, c.cb), &text);
        EXPECT_EQ(text, c.expected);
    }
}

TEST(StrReplaceString, NullSetIsLeftAlone)
{
    // All four bytes must survive, including the zero and the b behind it, so a null set has to
    // return before the cut at the first zero takes place.
    std::string text("a,\0b", 4);
    EXPECT_EQ(strReplace(text, nullptr, ' '), &text);
    EXPECT_EQ(text, std::string("a,\0b", 4));
}

}  // namespace
