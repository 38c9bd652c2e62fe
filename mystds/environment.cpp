// Program search along PATH and the free-memory query.
#include "mystds/mystds.h"

#include <unistd.h>

namespace {

const size_t kSearchPathSize = 1024;
const size_t kCandidateSize = 256;
const size_t kMessageSize = 1024;

// Joins a search-path entry and the program name into szCandidate, with one
// '/' between them unless the entry already ends in one.  False when the
// joined path would not fit: a cut path could name some other file.
bool join_candidate(char* szCandidate, size_t nSize, const char* szDir, const char* szExe)
{
    const size_t n = strlen(szDir);
    const char* szSep = (n > 0 && szDir[n - 1] == '/') ? "" : "/";
    const int len = snprintf(szCandidate, nSize, "%s%s%s", szDir, szSep, szExe);
    return len >= 0 && static_cast<size_t>(len) < nSize;
}

// Splits szSearch at ':' in place and tests each non-empty entry joined with
// szExe for read permission, in order; true at the first hit.
bool search_entries(char* szSearch, const char* szExe)
{
    char szCandidate[kCandidateSize];
    char* szEntry = szSearch;
    for (;;) {
        char* szEnd = strchr(szEntry, ':');
        if (szEnd != nullptr)
            *szEnd = '\0';
        if (*szEntry != '\0' && join_candidate(szCandidate, sizeof(szCandidate), szEntry, szExe)
            && access(szCandidate, R_OK) == 0)
            return true;
        if (szEnd == nullptr)
            return false;
        szEntry = szEnd + 1;
    }
}

// Searches a private copy of the PATH value, since the environment's own
// string must not be split.  A value too long for the fixed buffer gets a heap
// copy of its full length rather than a cut one, so no entry is lost or mangled.
bool search_path_value(const char* szPathValue, const char* szExe)
{
    const size_t n = strlen(szPathValue);
    if (n < kSearchPathSize) {
        char szSearch[kSearchPathSize];
        memcpy(szSearch, szPathValue, n + 1);
        return search_entries(szSearch, szExe);
    }
    char* szSearch = new char[n + 1];
    memcpy(szSearch, szPathValue, n + 1);
    const bool bFound = search_entries(szSearch, szExe);
    delete[] szSearch;
    return bFound;
}

}  // namespace

bool CheckExePrograms(const char* szExe)
{
    if (szExe == nullptr)
        return false;
    if (access(szExe, R_OK) == 0)
        return true;

    const char* szPathValue = getenv("PATH");
    if (szPathValue == nullptr) {
        ShowWarn("Cannot get the value of PATH envirement varible. \n"
                 "\tThis can be caused by using setenv/putenv anywhere in this program. \n",
                 stdout);
        return false;
    }
    if (search_path_value(szPathValue, szExe))
        return true;

    char szMessage[kMessageSize];
    snprintf(szMessage, sizeof(szMessage), "\"%s\" cannot be found in all searched paths!\n", szExe);
    ShowWarn(szMessage, stdout);
    return false;
}

float get_free_memory()
{
    float fMemory = 0;
    // "r" rather than "rt": POSIX popen knows only r and w, and the pipe is
    // text on every POSIX system anyway.
    FILE* fp = popen("top -n 1 | grep Mem | awk '{print $6}'", "r");
    if (fp == nullptr)
        return 0;
    if (fscanf(fp, "%f", &fMemory) != 1)
        fMemory = 0;
    pclose(fp);
    return fMemory / 1000;
}
