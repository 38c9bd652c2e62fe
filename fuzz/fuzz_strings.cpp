// String editing on arbitrary bytes: both str2lwr, both strTrim and both
// strReplace, each checked against what it must leave in its buffer.
#include "fuzz_common.h"
#include "mystds/mystds.h"

namespace {

char lower(char c)
{
    // ASCII only and independent of the locale, so bytes above 0x7f stay as they are.
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool graphic(char c)
{
    // Space (0x20) counts as not graphic, and so do bytes from 0x80 up, whether char is signed or
    // not.
    return c >= 0x21 && c <= 0x7e;
}

void fuzz_str2lwr(fuzz::Input& in)
{
    // A negative number wraps to a huge length, and the whole text must then come out in lower
    // case.
    const unsigned int length = static_cast<unsigned int>(in.int32());
    std::string text = in.text();
    fuzz::ExactText buf(text);
    FUZZ_CHECK(str2lwr(buf.p, length) == buf.p);
    // The bound is inclusive so that the terminating zero is compared too.
    for (size_t i = 0; i <= text.size(); ++i)
        FUZZ_CHECK(buf.p[i] == (i < length ? lower(text[i]) : text[i]));
    FUZZ_CHECK(str2lwr(nullptr, length) == nullptr);

    std::string whole = in.rest();
    std::string copy = str2lwr(whole);
    FUZZ_CHECK(copy == whole);
    std::string want = copy;
    for (char& c : want)
        c = lower(c);
    FUZZ_CHECK(whole == want);
}

void fuzz_strTrim(fuzz::Input& in)
{
    std::string text = in.text();
    std::string str = in.rest();

    fuzz::ExactText buf(text);
    FUZZ_CHECK(strTrim(buf.p) == buf.p);
    size_t b = 0, e = text.size();
    // The end is cut first, so text without a graphic character gives e = 0 and b = 0, and the
    // expected result is empty.
    while (e > 0 && !graphic(text[e - 1]))
        --e;
    while (b < e && !graphic(text[b]))
        ++b;
    FUZZ_CHECK(std::string(buf.p) == text.substr(b, e - b));
    // With nothing cut in front, the cut tail must be zeroed byte by byte: "ab" and two blanks
    // give e = 2, so positions 2 and 3 must be zero.
    if (b == 0) {
        for (size_t i = e; i < text.size(); ++i)
            FUZZ_CHECK(buf.p[i] == '\0');
    }

    // The string form strips just these four characters, while the array form above strips
    // everything outside 0x21 to 0x7e.
    const char* delims = " \t\r\n";
    std::string s = str;
    FUZZ_CHECK(strTrim(s) == &s);
    size_t first = str.find_first_not_of(delims);
    std::string want;
    // For " a b\n" first is 1 and the last kept index is 3, so three characters remain; without
    // the test, substr would throw on npos.
    if (first != std::string::npos)
        want = str.substr(first, str.find_last_not_of(delims) - first + 1);
    FUZZ_CHECK(s == want);
}

void fuzz_strReplace(fuzz::Input& in)
{
    const char cb = static_cast<char>(in.byte());
    std::string set = in.text(8);
    std::string text = in.text();
    std::string str = in.rest();
    fuzz::ExactText cbs(set);

    fuzz::ExactText buf(text);
    FUZZ_CHECK(strReplace(buf.p, cbs.p, cb) == buf.p);
    std::string want = text;
    for (char& c : want) {
        if (set.find(c) != std::string::npos)
            c = cb;
    }
    // Compares the full length because cb may be zero: "abc" with set "b" must become a, 0, c, and
    // a string comparison would stop after the a.
    FUZZ_CHECK(memcmp(buf.p, want.c_str(), want.size() + 1) == 0);

    std::string s = str;
    FUZZ_CHECK(strReplace(s, cbs.p, cb) == &s);
    // The input may hold zero bytes, and the string form is expected to drop everything from the
    // first one on.
    std::string wantStr = str.substr(0, strlen(str.c_str()));
    for (char& c : wantStr) {
        if (set.find(c) != std::string::npos)
            c = cb;
    }
    // Cut a second time, since a zero cb creates new ends: "abc" with set "b" must leave "a".
    FUZZ_CHECK(s == wantStr.substr(0, strlen(wantStr.c_str())));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Input in(data, size);
    switch (in.byte() % 3) {
    case 0:
        fuzz_str2lwr(in);
        break;
    case 1:
        fuzz_strTrim(in);
        break;
    default:
        fuzz_strReplace(in);
        break;
    }
    return 0;
}
