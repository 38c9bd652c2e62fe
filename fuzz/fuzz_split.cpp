// Splitting and token counting on arbitrary bytes: both str_split forms,
// get_ith_column, get_Tokens and getTokens, against a plain reference.
#include <list>

#include "fuzz_common.h"
#include "mystds/mystds.h"

namespace {

// The tokens of text for the delimiter set (a zero byte always delimits).
std::vector<std::string> tokens(const std::string& text, const std::string& set)
{
    std::vector<std::string> v;
    std::string tmp;
    for (char c : text) {
        if (c == '\0' || set.find(c) != std::string::npos) {
            if (!tmp.empty())
                v.push_back(tmp);
            tmp.clear();
        } else {
            tmp.push_back(c);
        }
    }
    if (!tmp.empty())
        v.push_back(tmp);
    return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Input in(data, size);
    const int ith = static_cast<int>(static_cast<int8_t>(in.byte()));
    const char cb = static_cast<char>(in.byte());
    std::string set = in.text(8);
    std::string text = in.text(1100);
    std::string whole = in.rest();
    fuzz::ExactText delim(set);

    // The containers are only appended to.
    std::vector<std::string> v = {"kept"};
    std::list<std::string> l = {"kept"};
    std::vector<std::string> want = tokens(whole, set);
    FUZZ_CHECK(str_split(whole, v, delim.p) == static_cast<int>(want.size()) + 1);
    FUZZ_CHECK(str_split(whole, l, delim.p) == static_cast<int>(want.size()) + 1);
    FUZZ_CHECK(v.front() == "kept" && l.front() == "kept");
    FUZZ_CHECK(std::vector<std::string>(v.begin() + 1, v.end()) == want);
    FUZZ_CHECK(std::vector<std::string>(std::next(l.begin()), l.end()) == want);

    // Columns and token counts look at the first 1023 characters only.
    fuzz::ExactText src(text);
    std::vector<std::string> cols = tokens(text.substr(0, 1023), set);
    char szColumn[1024];
    memset(szColumn, 0x5a, sizeof szColumn);
    char* col = get_ith_column(src.p, szColumn, ith, delim.p);
    const size_t k = ith < 1 ? 0 : static_cast<size_t>(ith) - 1;
    if (k < cols.size()) {
        FUZZ_CHECK(col == szColumn);
        FUZZ_CHECK(std::string(szColumn) == cols[k]);
    } else {
        FUZZ_CHECK(col == nullptr);
        FUZZ_CHECK(szColumn[0] == 0x5a);
    }
    FUZZ_CHECK(get_Tokens(src.p, delim.p) == static_cast<int>(cols.size() < 1024 ? cols.size() : 1024));
    FUZZ_CHECK(memcmp(src.p, text.c_str(), text.size() + 1) == 0);

    if (cb != '\0') {
        size_t n = 0;
        for (char c : text)
            n += c == cb ? 1 : 0;
        FUZZ_CHECK(getTokens(src.p, cb) == static_cast<int>(n));
    } else {
        getTokens(src.p, cb);
    }
    return 0;
}
