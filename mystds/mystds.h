// mystds: small utilities for scientific command-line tools.
//
// Every declaration of the library, grouped by area; each area is implemented
// in mystds/<area>.cpp.  Functions report through ShowWarn (and so into the
// log while one is open); none of them throws an exception of its own.
#ifndef MYSTDS_MYSTDS_H
#define MYSTDS_MYSTDS_H

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <list>
#include <locale>
#include <sstream>
#include <string>
#include <vector>

// ---- Messages, log and file opening (messages.cpp) -------------------------

// The log stream: null while no log is open; every ShowWarn text is copied here.
extern FILE* fpLog;

// Writes szText unchanged to out, then to the log when one is open; no newline, no flush.
void ShowWarn(const char* szText, FILE* out);
// Opens the log with fopen(szFile, mode); false (and no log) when that fails.
bool openLog(const char* szFile, const char* mode);
// Closes the log if one is open; always leaves fpLog null.
void closeLog();

// Opens szFileName with fopen; null on failure (message if bWarn, exit status 1 if bExit).
// A null name prints a message and ends the process with status 1.
FILE* openfile(const char* szFileName, const char* mode, bool bWarn, bool bExit);
// Opens a file stream; iosf 'i' opens as input, 'o' as output, else bidirectional
// (retried once with trunc added).  False, with a message if bWarn, on failure.
// A null name prints a message and ends the process with status 1.
bool openfile(std::fstream* file, const char* szFileName, int mode, bool bWarn, char iosf);
bool openfile(std::ifstream* file, const char* szFileName, int mode, bool bWarn, char iosf);
bool openfile(std::ofstream* file, const char* szFileName, int mode, bool bWarn, char iosf);
// As above on szDir followed directly by szFileName; a joined name of 1024 bytes
// or more is not opened (false, with the message if bWarn).
bool openfile(std::ifstream* file, const char* szDir, const char* szFileName, int mode, bool bWarn, char iosf);
bool openfile(std::ofstream* file, const char* szDir, const char* szFileName, int mode, bool bWarn, char iosf);
bool openfile(std::fstream* file, const char* szDir, const char* szFileName, int mode, bool bWarn, char iosf);

// ---- Command-line lookup (cmdline.cpp) -------------------------------------

// True when some argv[1..argc-1] equals sz_param_switch exactly, else vDefault.
bool get_switch(const char* sz_param_switch, bool vDefault, int argc, char** argv);
// The rest of the first argument that begins with sz_param_switch, else vDefault.
std::string get_Parameter_str(const char* sz_param_switch, std::string vDefault, int argc, char** argv);
// Overloads on the default's type: the string form is get_Parameter_str, the
// others get_Parameter_value of their own type.
std::string get_Parameter(const char* sz_param_switch, std::string vDefault, int argc, char** argv);
int get_Parameter(const char* sz_param_switch, int vDefault, int argc, char** argv);
long get_Parameter(const char* sz_param_switch, long vDefault, int argc, char** argv);
float get_Parameter(const char* sz_param_switch, float vDefault, int argc, char** argv);
double get_Parameter(const char* sz_param_switch, double vDefault, int argc, char** argv);
bool get_Parameter(const char* sz_param_switch, bool vDefault, int argc, char** argv);

// The value of the first argument that begins with sz_param_switch, read as a
// Type in the classic locale (bool as 0 or 1); vDefault when absent or unreadable.
template <typename Type>
Type get_Parameter_value(const char* sz_param_switch, Type vDefault, int argc, char** argv)
{
    const size_t n = strlen(sz_param_switch);
    for (int i = 1; i < argc; ++i) {
        if (strncmp(argv[i], sz_param_switch, n) != 0)
            continue;
        std::istringstream iss(std::string(argv[i] + n), std::ios_base::in);
        iss.imbue(std::locale::classic());
        Type value = vDefault;
        iss >> value;
        return iss.fail() ? vDefault : value;
    }
    return vDefault;
}
extern template bool get_Parameter_value<bool>(const char*, bool, int, char**);
extern template int get_Parameter_value<int>(const char*, int, int, char**);
extern template long get_Parameter_value<long>(const char*, long, int, char**);
extern template float get_Parameter_value<float>(const char*, float, int, char**);
extern template double get_Parameter_value<double>(const char*, double, int, char**);

// ---- Fixed-width strings and byte order (fortran.cpp) ----------------------

// Pads str with blanks from its terminator up to length (the terminator is overwritten); returns
// str.
char* c_str2fortran_str(char* str, int length);
// Turns the trailing blanks of a length-byte field into zero bytes; returns str.
char* fortran_str2c_str(char* str, int length);
// Reverses the bytes of each of nSize ibyte-wide elements; 0 (with a message) when ibyte > 32.
int Sun2PC(char* cbData, int nSize, int ibyte);

// ---- Paths and directories (paths.cpp) -------------------------------------

struct stat;

// True when a and b (from stat or fstat) describe one file: the same device and inode.  The
// one test of sameness, for a table that must not overwrite its input and the like.
bool isSameFile(const struct stat& a, const struct stat& b);

// True for a directory (not a link) or "/"; '~' means $HOME; strDir is normalised and ends in '/'.
bool isDir(std::string& strDir);
// As above; szDir gets the normalised path and must hold strlen + strlen($HOME) + 2 bytes; false
// for null.
bool isDir(char* szDir);
// True for a regular file (not a link); '~' means $HOME; the argument never changes.
bool isFile(std::string strFile);
bool isFile(char* szFile);
// Creates szDir and its missing parents with mode 0755: 0, or -1 (exists, null, parent of 1024+
// bytes).
int CreateDir(char* szDir);
// Removes szFile, then its directory if now empty (not when that part has 1024+ bytes); always 1.
int remove_file_dir(const char* szFile);
// Size in bytes of a non-directory (links followed); 0 when missing, a directory or no name; -1
// from 2 GiB.
int sizeofFile(const char* szFile);
// Opens szFileName inside szDir as the C-stream openfile does (a joined name of 1024+ bytes
// counts as unopenable); null for a null name, and silently when szDir is no directory.
FILE* openfile(const char* szDir, const char* szFileName, const char* mode, bool bWarn, bool bExit);

// ---- String editing (strings.cpp) ------------------------------------------

// Lower-cases 'A'..'Z' in at most length characters of cbin in place; returns cbin, null for null.
char* str2lwr(char* cbin, unsigned int length);
// Lower-cases 'A'..'Z' in all of strin in place and returns a copy of it.
std::string str2lwr(std::string& strin);
// Strips " \t\r\n" from both ends of str; returns &str.
std::string* strTrim(std::string& str);
// Strips bytes outside '!'..'~' from both ends of cbIn in place (trailing ones zeroed); returns
// cbIn, null for null.
char* strTrim(char* cbIn);
// Replaces every character of cbs in strIn by cb, cutting at the first zero (through a zero-
// terminated copy); returns &strIn, untouched for null cbs.
std::string* strReplace(std::string& strIn, const char* cbs, char cb);
// Replaces every character of cbs in szIn by cb; returns szIn, untouched for null szIn or cbs.
char* strReplace(char* szIn, const char* cbs, char cb);

// ---- Splitting and tokens (split.cpp) --------------------------------------

// Appends the non-empty tokens of astr (a zero always separates) to v; returns the size of v
// afterwards (v untouched for null delim).
int str_split(std::string astr, std::vector<std::string>& v, const char* delim);
int str_split(std::string astr, std::list<std::string>& v, const char* delim);
// Copies token number ith (from 1; ith < 1 means 1) of the first 1023 characters of Src into
// szColumn; null, szColumn untouched, when absent or for any null argument.
char* get_ith_column(const char* Src, char* szColumn, int ith, const char* szToken);
// Number of tokens in the first 1023 characters of Src (so at most 512: each but the last needs a
// delimiter after it); 0 for null Src or szToken.
int get_Tokens(char* Src, const char* szToken);
// Number of occurrences of cb in sz; 0 for null sz or a zero cb.
int getTokens(char* sz, char cb);

// ---- Text-file helpers (textfile.cpp) --------------------------------------

// Moves fp past the first line that begins with szBlock, ignoring case: 1, else 0
// (also for a null or unopened stream and a name of 256+ characters, which read nothing).
int LookUpBlock(FILE* fp, const char* szBlock);
int LookUpBlock(std::ifstream& fin, const char* szBlock);
// Copies fileSrc to fileDes byte for byte, making its directory: 1, or 0 (message when iWarn is 1),
// also on a read error, a target that is the source itself, or a directory part of 512+ bytes.
int copyFile(const char* fileSrc, const char* fileDes, int iWarn);

// ---- Environment queries (environment.cpp) ---------------------------------

// True when szExe, or some $PATH entry joined with it (joins over 255 characters are
// skipped), is readable; false with a message otherwise, and false silently for null.
bool CheckExePrograms(const char* szExe);
// The first number printed by "top -n 1 | grep Mem | awk '{print $6}'", divided by 1000; 0 when
// none.
float get_free_memory();
// The CPUs this process may use: those of its affinity mask, or fewer where the CPU quota of
// its cgroup or of an ancestor allows fewer (ceil(quota / period)); at least 1.
int usable_cpus();
// usable_cpus() with the cgroup files read under szRoot, as cgroup_cpu_limit(szRoot) reads them.
int usable_cpus(const char* szRoot);
// The smallest ceil(quota / period) over the process's cgroup and its ancestors, in cgroup v2
// (cpu.max) and v1 (cpu.cfs_quota_us, cpu.cfs_period_us); 0 where none is set or the files
// cannot be read.  The files are read under szRoot ("" for the real ones): szRoot's
// proc/self/cgroup and proc/self/mountinfo, and the cgroup mounts these name.  A mount
// counts only where the cgroup lies under the mount's root with no ".." component below
// it; another mount's cgroup, or one that climbs out, gives no limit from that mount.
int cgroup_cpu_limit(const char* szRoot);

// ---- System calls interrupted by a signal (header only) -------------------

// call()'s result once it is anything but a failure with EINTR: call() is made again after
// each interruption while goOn (when given) returns true for context; when goOn returns
// false, -1 with errno EINTR (a caller that runs signal handlers stops where one asks it to).
template <typename Call>
auto retry_interrupted(Call call, bool (*goOn)(void*) = nullptr, void* context = nullptr)
    -> decltype(call())
{
    for (;;) {
        const auto result = call();
        if (result >= 0 || errno != EINTR)
            return result;
        if (goOn != nullptr && !goOn(context)) {
            errno = EINTR;
            return -1;
        }
    }
}

// ---- Number formatting (formatter/format.h) ------------------------------

// format_float_g and format_indexed_g, printf("%g") texts of floats, live in the formatter's
// own folder; their objects are part of this library all the same.
#include "formatter/format.h"

// ---- Numeric comparison and angles (numeric.cpp) ---------------------------

struct dPoint2D {
    double x;
    double y;
};

// True when a == b, or |a - b| < epsilon.
bool is_float_equal(float a, float b, double epsilon);
bool is_float_equal(double a, double b, double epsilon);
// True when both coordinates are equal within 1e-12.
bool is_float_equal(dPoint2D a, dPoint2D b);
// True when the angles (degrees) are equal on the circle within epsilon.
bool is_angle_equal(float angle1, float angle2, double epsilon);
bool is_angle_equal(double angle1, double angle2, double epsilon);
// Circular mean (degrees) of angles[0], angles[istep], ...; 0 when nangles < 1 or istep < 1.
double angle_mean(double* angles, int nangles, int istep);
double angle_mean(double angle1, double angle2);
// angle1 - angle2 folded into [-180, 180].
double angle_diff(double angle1, double angle2);
// Euclidean distance of two points of dimension coordinates; 0 for dimension < 1.
double getDistance(double* point1, double* point2, int dimension);

#endif  // MYSTDS_MYSTDS_H
