// In-place string editing: lower-casing, trimming, character replacement.
#include "mystds/mystds.h"

#include <cctype>

char* str2lwr(char* cbin, unsigned int length)
{
    if (cbin == nullptr)
        return nullptr;
    size_t iLen = strlen(cbin);
    if (length < iLen)
        iLen = length;
    for (size_t i = 0; i < iLen; ++i)
        cbin[i] = static_cast<char>(tolower(static_cast<unsigned char>(cbin[i])));
    return cbin;
}

std::string str2lwr(std::string& strin)
{
    for (char& c : strin)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return strin;
}
