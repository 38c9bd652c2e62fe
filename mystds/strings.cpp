// In-place string editing: lower-casing, trimming, character replacement.
#include "mystds/mystds.h"

#include <cctype>

namespace {

// The blanks that the string-object strTrim strips; nothing else is trimmed there.
const char* const delims = " \t\r\n";

// Graphic bytes are '!'..'~'.  The range test keeps every byte of 0x80 and
// above (and 0x7F, space and the controls) non-graphic whatever its sign as a
// char, without handing a negative value to a character-class function.
bool is_graphic(char cb)
{
    const unsigned char ub = static_cast<unsigned char>(cb);
    return ub >= 0x21 && ub <= 0x7E;
}

// 'A'..'Z' to 'a'..'z' and nothing else: tolower would follow the host
// program's locale, which may map bytes of 0x80 and above as well.
char ascii_lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

char* str2lwr(char* cbin, unsigned int length)
{
    if (cbin == nullptr)
        return nullptr;
    size_t iLen = strlen(cbin);
    if (length < iLen)
        iLen = length;
    for (size_t i = 0; i < iLen; ++i)
        cbin[i] = ascii_lower(cbin[i]);
    return cbin;
}

std::string str2lwr(std::string& strin)
{
    for (char& c : strin)
        c = ascii_lower(c);
    return strin;
}

std::string* strTrim(std::string& str)
{
    const size_t notwhite = str.find_first_not_of(delims);
    str.erase(0, notwhite);
    const size_t last = str.find_last_not_of(delims);
    if (last != std::string::npos)
        str.erase(last + 1);
    return &str;
}

char* strTrim(char* cbIn)
{
    if (cbIn == nullptr)
        return nullptr;
    // Every trailing blank becomes a zero byte, not just the first one.
    long i = static_cast<long>(strlen(cbIn)) - 1;
    while (i >= 0 && !is_graphic(cbIn[i])) {
        cbIn[i] = '\0';
        --i;
    }
    const size_t iLen = strlen(cbIn);
    char* pcbTmp = new char[iLen + 1];
    memcpy(pcbTmp, cbIn, iLen + 1);
    size_t nLead = 0;
    while (nLead < iLen && !is_graphic(pcbTmp[nLead]))
        ++nLead;
    // Only the shifted text and its terminator are written; what lies behind
    // the new terminator keeps its earlier bytes.
    if (nLead != 0)
        memcpy(cbIn, pcbTmp + nLead, iLen - nLead + 1);
    delete[] pcbTmp;
    return cbIn;
}

std::string* strReplace(std::string& strIn, const char* cbs, char cb)
{
    if (cbs == nullptr)
        return &strIn;
    // The edit runs on a zero-terminated copy: the text ends at its first zero.
    char* sz = new char[strIn.size() + 1];
    memcpy(sz, strIn.c_str(), strIn.size() + 1);
    strReplace(sz, cbs, cb);
    strIn.assign(sz);
    delete[] sz;
    return &strIn;
}

char* strReplace(char* szIn, const char* cbs, char cb)
{
    if (szIn == nullptr || cbs == nullptr)
        return szIn;
    // Resuming after the byte just written ends the loop even when cb is in
    // cbs; a zero cb leaves the old terminator in place for the next search.
    char* pcb = strpbrk(szIn, cbs);
    while (pcb != nullptr) {
        *pcb = cb;
        pcb = strpbrk(pcb + 1, cbs);
    }
    return szIn;
}
