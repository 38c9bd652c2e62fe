// Program search along PATH, the free-memory query and the CPUs a process may use.
#include "mystds/mystds.h"

#include <sched.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <vector>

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

// ---- CPUs -----------------------------------------------------------------------

namespace {

// One cgroup hierarchy that can limit the CPU: where it is mounted, the part of the
// hierarchy that mount shows, and the process's cgroup in it.
struct CpuHierarchy {
    bool bV2;
    std::string strMountPoint;
    std::string strMountRoot;
    std::string strCgroup;
};

// mountinfo writes blanks, tabs, newlines and backslashes of paths as \ooo.
std::string unescape_mount_path(const std::string& str)
{
    std::string out;
    for (size_t i = 0; i < str.size(); ++i) {
        if (str[i] == '\\' && i + 3 < str.size() &&
            str[i + 1] >= '0' && str[i + 1] <= '3' && str[i + 2] >= '0' && str[i + 2] <= '7' &&
            str[i + 3] >= '0' && str[i + 3] <= '7') {
            out += static_cast<char>((str[i + 1] - '0') * 64 + (str[i + 2] - '0') * 8 +
                                     (str[i + 3] - '0'));
            i += 3;
        } else {
            out += str[i];
        }
    }
    return out;
}

bool has_token(const std::string& strList, const char* szToken)
{
    std::istringstream in(strList);
    std::string token;
    while (std::getline(in, token, ','))
        if (token == szToken)
            return true;
    return false;
}

// The cgroup mounts of mountinfo that can limit the CPU: every cgroup2 mount, and v1
// mounts of the cpu controller.
std::vector<CpuHierarchy> cpu_mounts(const std::string& strRoot)
{
    std::vector<CpuHierarchy> mounts;
    std::ifstream in(strRoot + "/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
        const size_t iDash = line.find(" - ");
        if (iDash == std::string::npos)
            continue;
        std::istringstream before(line.substr(0, iDash)), after(line.substr(iDash + 3));
        std::string id, parent, dev, root, point, fstype, source, superopts;
        if (!(before >> id >> parent >> dev >> root >> point) || !(after >> fstype >> source))
            continue;
        after >> superopts;
        const bool bV2 = fstype == "cgroup2";
        if (!bV2 && !(fstype == "cgroup" && has_token(superopts, "cpu")))
            continue;
        mounts.push_back({bV2, unescape_mount_path(point), unescape_mount_path(root), ""});
    }
    return mounts;
}

// The process's cgroup in the v2 hierarchy ("0::PATH") or the v1 one of the cpu controller.
std::string own_cgroup(const std::string& strRoot, bool bV2)
{
    std::ifstream in(strRoot + "/proc/self/cgroup");
    std::string line;
    while (std::getline(in, line)) {
        const size_t i1 = line.find(':');
        const size_t i2 = i1 == std::string::npos ? i1 : line.find(':', i1 + 1);
        if (i2 == std::string::npos)
            continue;
        const std::string controllers = line.substr(i1 + 1, i2 - i1 - 1);
        if (bV2 ? (line.compare(0, i1, "0") == 0 && controllers.empty())
                : has_token(controllers, "cpu"))
            return line.substr(i2 + 1);
    }
    return "";
}

bool read_numbers(const std::string& strPath, std::string* pFirst, std::string* pSecond)
{
    std::ifstream in(strPath);
    return static_cast<bool>(in >> *pFirst) && (pSecond == nullptr || in >> *pSecond);
}

// Parses a whole decimal count, positive; false for anything else ("max", "-1", junk).
bool positive_count(const std::string& str, long long* pValue)
{
    if (str.empty() || str.size() > 18)
        return false;
    long long v = 0;
    for (char c : str) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + (c - '0');
    }
    *pValue = v;
    return v > 0;
}

// ceil(quota / period) of one cgroup directory, or 0 where it sets none.
int quota_of(const std::string& strDir, bool bV2)
{
    std::string strQuota, strPeriod;
    const bool bRead = bV2 ? read_numbers(strDir + "/cpu.max", &strQuota, &strPeriod)
                           : read_numbers(strDir + "/cpu.cfs_quota_us", &strQuota, nullptr) &&
                                 read_numbers(strDir + "/cpu.cfs_period_us", &strPeriod, nullptr);
    long long quota = 0, period = 0;
    if (!bRead || !positive_count(strQuota, &quota) || !positive_count(strPeriod, &period))
        return 0;
    const long long cpus = (quota + period - 1) / period;
    return cpus > 1 << 20 ? 1 << 20 : static_cast<int>(cpus);
}

// Whether the path has ".." as one of its components (a name such as "..x" is none).
bool has_dot_dot(const std::string& strPath)
{
    for (size_t i = 0; (i = strPath.find("..", i)) != std::string::npos; i += 2) {
        const bool bStarts = i == 0 || strPath[i - 1] == '/';
        const bool bEnds = i + 2 == strPath.size() || strPath[i + 2] == '/';
        if (bStarts && bEnds)
            return true;
    }
    return false;
}

// The process's cgroup relative to the mount's root ("" for the root itself).  Inside a
// cgroup namespace or a container the mount shows only part of the hierarchy, so a cgroup
// that is not under the mount's root, or that climbs out of it by "..", has no directory
// in this mount: false, and no path outside the mount is ever made from it.
bool cgroup_in_mount(const CpuHierarchy& h, std::string* pRel)
{
    const std::string& strRoot = h.strMountRoot;
    if (strRoot == "/") {
        *pRel = h.strCgroup == "/" ? "" : h.strCgroup;
    } else {
        const size_t n = strRoot.size();
        if (h.strCgroup.compare(0, n, strRoot) != 0 ||
            (h.strCgroup.size() > n && h.strCgroup[n] != '/'))
            return false;
        *pRel = h.strCgroup.substr(n);
    }
    return !has_dot_dot(*pRel);
}

// The smallest quota from the process's cgroup up to the top of the mount.
int hierarchy_limit(const std::string& strRoot, const CpuHierarchy& h)
{
    std::string strRel;
    if (!cgroup_in_mount(h, &strRel))
        return 0;
    int limit = 0;
    for (;;) {
        const int q = quota_of(strRoot + h.strMountPoint + strRel, h.bV2);
        if (q > 0 && (limit == 0 || q < limit))
            limit = q;
        const size_t iSlash = strRel.find_last_of('/');
        if (strRel.empty() || iSlash == std::string::npos)
            return limit;
        strRel.erase(iSlash);
    }
}

}  // namespace

int cgroup_cpu_limit(const char* szRoot)
{
    const std::string strRoot = szRoot == nullptr ? "" : szRoot;
    int limit = 0;
    for (CpuHierarchy& h : cpu_mounts(strRoot)) {
        h.strCgroup = own_cgroup(strRoot, h.bV2);
        if (h.strCgroup.empty() || h.strCgroup[0] != '/')
            continue;
        const int q = hierarchy_limit(strRoot, h);
        if (q > 0 && (limit == 0 || q < limit))
            limit = q;
    }
    return limit;
}

int usable_cpus()
{
    return usable_cpus("");
}

int usable_cpus(const char* szRoot)
{
    int cpus = 0;
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof(set), &set) == 0)
        cpus = CPU_COUNT(&set);
    if (cpus <= 0) {
        const long n = sysconf(_SC_NPROCESSORS_ONLN);
        cpus = n > 0 ? static_cast<int>(n) : 1;
    }
    const int limit = cgroup_cpu_limit(szRoot);
    return limit > 0 && limit < cpus ? limit : cpus;
}
