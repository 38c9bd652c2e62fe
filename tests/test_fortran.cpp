// Fixed-width Fortran strings and byte-order reversal.
#include "support.h"

namespace {

using Bytes = std::vector<char>;

// Copies by iterator rather than by C string, so zeros inside the text and the bytes after them
// are kept and whole buffers can be compared.
Bytes bytes(const std::string& s)
{
    return Bytes(s.begin(), s.end());
}

TEST(CStrToFortranStr, PadsWithBlanksOverTheTerminatorAndNoFurther)
{
    // Texts holding a zero are built with an explicit size, since a plain literal would end at the
    // first one. In the first case the terminator at index 3 and the bytes up to index 7 become
    // blanks, while the Z at index 8, just past the length, must survive. With eight letters and
    // length 8 the terminator lies outside the field, so nothing changes.
    struct Case {
        std::string before;  // the buffer, terminator included where there is one
        int length;
        std::string after;
    } cases[] = {
        {std::string("ABC\0XXXXZ", 9), 8, std::string("ABC     Z", 9)},
        {std::string("ABCDEFGH\0Z", 10), 8, std::string("ABCDEFGH\0Z", 10)},
        {std::string("ABCDEFGHIJ\0", 11), 8, std::string("ABCDEFGHIJ\0", 11)},
        {std::string("AB\0Z", 4), 0, std::string("AB\0Z", 4)},
        {std::string("AB\0Z", 4), -3, std::string("AB\0Z", 4)},
        {std::string("\0XYZ", 4), 3, std::string("   Z", 4)},
    };
    for (const auto& c : cases) {
        Bytes buf = bytes(c.before);
        EXPECT_EQ(c_str2fortran_str(buf.data(), c.length), buf.data());
        EXPECT_EQ(buf, bytes(c.after)) << c.before.c_str() << " " << c.length;
    }
}

TEST(FortranStrToCStr, TurnsOnlyTrailingBlanksIntoZeros)
{
    // Blanks are replaced from the end of the field back to the last other character, so the inner
    // blank of "AB CD" stays and an all-blank field becomes eight zeros. With length 2, " A" ends
    // in a letter, and the blank at index 3 is out of reach.
    struct Case {
        std::string before;
        int length;
        std::string after;
    } cases[] = {
        {"ABC     Z", 8, std::string("ABC\0\0\0\0\0Z", 9)},
        {"AB CD   Z", 8, std::string("AB CD\0\0\0Z", 9)},
        {"        Z", 8, std::string("\0\0\0\0\0\0\0\0Z", 9)},
        {"ABCDEFGHZ", 8, "ABCDEFGHZ"},
        {"AB\t  ", 5, std::string("AB\t\0\0", 5)},  // a tab ends the scan
        {std::string("AB\0  ", 5), 5, std::string("AB\0\0\0", 5)},
        {std::string(" A\0 ", 4), 2, std::string(" A\0 ", 4)},
        {"AB  ", 0, "AB  "},
        {"AB  ", -1, "AB  "},
    };
    for (const auto& c : cases) {
        Bytes buf = bytes(c.before);
        EXPECT_EQ(fortran_str2c_str(buf.data(), c.length), buf.data());
        EXPECT_EQ(buf, bytes(c.after)) << c.before.c_str() << " " << c.length;
    }
}

TEST(FortranStrRoundTrip, KeepsTextsWithoutTrailingBlanks)
{
    // The longest text has 7 characters, so a field of 8 keeps at least one padding blank. That
    // blank turns back into the terminator that reading buf as a C string relies on, as buf[8]
    // holds a Z.
    for (std::string text : {"A", "AB CD", "ABCDEFG", ""}) {
        Bytes buf(9, 'Z');
        memcpy(buf.data(), text.c_str(), text.size() + 1);
        c_str2fortran_str(buf.data(), 8);
        fortran_str2c_str(buf.data(), 8);
        EXPECT_EQ(std::string(buf.data()), text);
    }
    // Blanks that belong to the text look the same as padding once the field is filled, so "AB  "
    // comes back as "AB".
    Bytes blank = bytes(std::string("AB  \0ZZZZ", 9));
    c_str2fortran_str(blank.data(), 8);
    fortran_str2c_str(blank.data(), 8);
    EXPECT_EQ(std::string(blank.data()), "AB");
}

TEST(Sun2PC, ReversesEachElementAndIsItsOwnInverse)
{
    // Counts or widths of zero or less leave the bytes alone, yet the call still returns 1.
    struct Case {
        Bytes before;
        int nSize, ibyte;
        Bytes after;
    } cases[] = {
        {{1, 2, 3, 4, 5, 6, 7, 8}, 2, 4, {4, 3, 2, 1, 8, 7, 6, 5}},
        {{1, 2, 3, 4, 5, 6, 7, 8}, 1, 8, {8, 7, 6, 5, 4, 3, 2, 1}},
        {{1, 2, 3}, 1, 3, {3, 2, 1}},
        {{1, 2, 3, 4}, 4, 1, {1, 2, 3, 4}},
        {{1, 2, 3, 4}, 0, 4, {1, 2, 3, 4}},
        {{1, 2, 3, 4}, 4, 0, {1, 2, 3, 4}},
        {{1, 2, 3, 4}, -2, 2, {1, 2, 3, 4}},
        {{1, 2, 3, 4}, -2, -2, {1, 2, 3, 4}},  // a positive product of negatives
    };
    for (const auto& c : cases) {
        std::unique_ptr<char[]> buf =
            support::exact_buffer(std::string(c.before.begin(), c.before.end()));
        EXPECT_EQ(Sun2PC(buf.get(), c.nSize, c.ibyte), 1);
        EXPECT_EQ(Bytes(buf.get(), buf.get() + c.before.size()), c.after);
        // Reversing the same elements again must restore the starting bytes.
        EXPECT_EQ(Sun2PC(buf.get(), c.nSize, c.ibyte), 1);
        EXPECT_EQ(Bytes(buf.get(), buf.get() + c.before.size()), c.before);
    }
}

TEST(Sun2PC, ReversesThirtyTwoByteElementsAndRefusesWiderOnes)
{
    // 66 bytes hold two elements of 32 with two bytes to spare, and exactly two of 33 for the
    // refused call.
    Bytes buf(66);
    for (size_t i = 0; i < buf.size(); ++i)
        buf[i] = static_cast<char>(i);
    Bytes original = buf;
    EXPECT_EQ(Sun2PC(buf.data(), 2, 32), 1);
    for (int i = 0; i < 32; ++i) {
        EXPECT_EQ(buf[i], original[31 - i]);
        EXPECT_EQ(buf[32 + i], original[63 - i]);
    }
    EXPECT_EQ(buf[64], original[64]);

    // The first call changed buf, so it is reset; the last comparison then shows that a refusal
    // moves no byte.
    buf = original;
    support::Capture out(1);
    EXPECT_EQ(Sun2PC(buf.data(), 2, 33), 0);
    EXPECT_EQ(out.finish(), "varible byte is more than 32");
    EXPECT_EQ(buf, original);
}

}  // namespace
