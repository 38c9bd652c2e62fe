// Splitting texts into tokens, column extraction and token counting.
#include "mystds/mystds.h"

namespace {

// Both containers are only appended to at their back.
template <typename Container>
int split_into(const std::string& astr, Container& v, const char* delim)
{
    if (delim == nullptr)
        return static_cast<int>(v.size());
    std::string tmp;
    const size_t n = astr.size();
    for (size_t i = 0; i < n; ++i) {
        // strchr finds the set's own terminator for a zero character, so a
        // zero inside the string object always separates tokens.
        const bool bDelim = strchr(delim, astr[i]) != nullptr;
        if (!bDelim)
            tmp += astr[i];
        if ((bDelim || i + 1 == n) && !tmp.empty()) {
            v.push_back(tmp);
            tmp.clear();
        }
    }
    return static_cast<int>(v.size());
}

const size_t kWorkSize = 1024;

// Copies at most kWorkSize - 1 characters of Src into szTmp, terminated;
// nothing of Src past that point is read.
void copy_source(char* szTmp, const char* Src)
{
    const size_t n = strnlen(Src, kWorkSize - 1);
    memcpy(szTmp, Src, n);
    szTmp[n] = '\0';
}

}  // namespace

int str_split(std::string astr, std::vector<std::string>& v, const char* delim)
{
    return split_into(astr, v, delim);
}

int str_split(std::string astr, std::list<std::string>& v, const char* delim)
{
    return split_into(astr, v, delim);
}

char* get_ith_column(const char* Src, char* szColumn, int ith, const char* szToken)
{
    if (Src == nullptr || szColumn == nullptr || szToken == nullptr)
        return nullptr;
    char szTmp[kWorkSize];
    copy_source(szTmp, Src);
    // strtok_r keeps its position in a local, so no state outlives the call.
    char* pSave = nullptr;
    char* pToken = strtok_r(szTmp, szToken, &pSave);
    for (int i = 1; i < ith && pToken != nullptr; ++i)
        pToken = strtok_r(nullptr, szToken, &pSave);
    if (pToken == nullptr)
        return nullptr;
    memcpy(szColumn, pToken, strlen(pToken) + 1);
    return szColumn;
}

int get_Tokens(char* Src, const char* szToken)
{
    if (Src == nullptr || szToken == nullptr)
        return 0;
    char szTmp[kWorkSize];
    copy_source(szTmp, Src);
    char* pSave = nullptr;
    int ntoken = 0;
    char* pToken = strtok_r(szTmp, szToken, &pSave);
    while (pToken != nullptr && ntoken < 1024) {
        ++ntoken;
        pToken = strtok_r(nullptr, szToken, &pSave);
    }
    return ntoken;
}

int getTokens(char* sz, char cb)
{
    // strchr would find the terminator itself for a zero cb, and searching on
    // after it would run past the end of the text.
    if (sz == nullptr || cb == '\0')
        return 0;
    int iret = 0;
    const char* pcb = strchr(sz, cb);
    while (pcb != nullptr) {
        ++iret;
        pcb = strchr(pcb + 1, cb);
    }
    return iret;
}
