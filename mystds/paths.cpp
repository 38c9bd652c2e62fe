// Path and directory tests, directory creation and removal, file size.
#include "mystds/mystds.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

namespace {

const size_t kPathSize = 1024;
const mode_t kDirMode = 0755;

// A leading '~' stands for $HOME, read anew each time; unset leaves the path as it is.
void expand_home(std::string& strPath)
{
    if (strPath.empty() || strPath[0] != '~')
        return;
    const char* szHome = getenv("HOME");
    if (szHome == nullptr)
        return;
    strPath.replace(0, 1, szHome);
}

// lstat, so that a symbolic link is never taken for what it points to.
bool is_type(const std::string& strPath, mode_t type)
{
    struct stat st;
    return lstat(strPath.c_str(), &st) == 0 && (st.st_mode & S_IFMT) == type;
}

// chmod after mkdir gives exactly 0755 whatever the umask.
int make_dir(const char* szDir)
{
    if (mkdir(szDir, kDirMode) != 0)
        return -1;
    chmod(szDir, kDirMode);
    return 0;
}

// Copies the first n bytes of szSrc into cbBuf; false, with nothing copied, when they do not fit.
bool copy_prefix(char* cbBuf, size_t nSize, const char* szSrc, size_t n)
{
    if (n >= nSize)
        return false;
    memcpy(cbBuf, szSrc, n);
    cbBuf[n] = '\0';
    return true;
}

// A name that cannot be joined is reported as a file that cannot be opened,
// so that a caller relying on bExit never receives a null stream.
FILE* fail_join(const std::string& strDir, const char* szFileName, bool bWarn, bool bExit)
{
    if (bWarn) {
        char szMessage[kPathSize];
        snprintf(szMessage, sizeof(szMessage), "%s%s can not be opened!\n", strDir.c_str(),
                 szFileName);
        ShowWarn(szMessage, stdout);
    }
    if (bExit)
        exit(1);
    return nullptr;
}

}  // namespace

bool isDir(std::string& strDir)
{
    if (strDir.empty())
        strDir = ".";
    if (strDir.back() == '/')
        strDir.pop_back();
    expand_home(strDir);
    // Only "/" is left empty here: it names the root and comes back as "/".
    bool bDir = is_type(strDir.empty() ? std::string("/") : strDir, S_IFDIR);
    strDir += '/';
    return bDir;
}

bool isDir(char* szDir)
{
    if (szDir == nullptr)
        return false;
    std::string strDir(szDir);
    bool bDir = isDir(strDir);
    memcpy(szDir, strDir.c_str(), strDir.size() + 1);
    return bDir;
}

bool isSameFile(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool isFile(std::string strFile)
{
    if (strFile.empty())
        return false;
    expand_home(strFile);
    return is_type(strFile, S_IFREG);
}

bool isFile(char* szFile)
{
    if (szFile == nullptr)
        return false;
    return isFile(std::string(szFile));
}

int CreateDir(char* szDir)
{
    if (szDir == nullptr || szDir[0] == '\0')
        return -1;
    if (make_dir(szDir) == 0)
        return 0;
    const char* pSlash = strrchr(szDir, '/');
    if (pSlash == nullptr)
        return -1;
    char szParent[kPathSize];
    if (!copy_prefix(szParent, sizeof(szParent), szDir, static_cast<size_t>(pSlash - szDir)))
        return -1;
    if (CreateDir(szParent) == -1)
        return -1;
    // With a trailing '/', the parent just made is this directory itself.
    if (pSlash[1] == '\0')
        return 0;
    return make_dir(szDir);
}

int remove_file_dir(const char* szFile)
{
    if (szFile == nullptr)
        return 1;
    remove(szFile);
    const char* pSlash = strrchr(szFile, '/');
    if (pSlash == nullptr || pSlash == szFile)
        return 1;
    char szParent[kPathSize];
    if (copy_prefix(szParent, sizeof(szParent), szFile, static_cast<size_t>(pSlash - szFile)))
        rmdir(szParent);
    return 1;
}

int sizeofFile(const char* szFile)
{
    if (szFile == nullptr || szFile[0] == '\0')
        return 0;
    struct stat st;
    if (stat(szFile, &st) != 0 || S_ISDIR(st.st_mode))
        return 0;
    // A size that an int cannot hold must not pass for a smaller one.
    if (st.st_size > INT_MAX)
        return -1;
    return static_cast<int>(st.st_size);
}

FILE* openfile(const char* szDir, const char* szFileName, const char* mode, bool bWarn, bool bExit)
{
    if (szDir == nullptr || szFileName == nullptr)
        return nullptr;
    std::string strDir(szDir);
    if (!isDir(strDir))
        return nullptr;
    char szJoined[kPathSize];
    int n = snprintf(szJoined, sizeof(szJoined), "%s%s", strDir.c_str(), szFileName);
    if (n < 0 || static_cast<size_t>(n) >= sizeof(szJoined))
        return fail_join(strDir, szFileName, bWarn, bExit);
    return openfile(szJoined, mode, bWarn, bExit);
}
