// Messages, the optional log, and file opening with fixed failure reports.
#include "mystds/mystds.h"

#include <cstdlib>

// Opens C streams and C++ file streams with one style of failure report, and sends messages to a
// chosen stream plus the log held in the shared fpLog. The stream overloads of openfile converge
// on open_file_stream; those taking a directory first pass through open_in_dir, which joins the
// name and calls the plain overload. Failures are worded here and go out through ShowWarn, so they
// reach the log only between openLog and closeLog.
FILE* fpLog = nullptr;

namespace {

// Bounds both messages and joined names: an overlong message is cut by snprintf, while an overlong
// name is refused.
const size_t kMessageSize = 1024;

void warn_not_set_and_exit()
{
    ShowWarn("you have not set the file name!\n", stdout);
    exit(1);
}

void warn_cannot_open(const char* szFileName)
{
    char szMessage[kMessageSize];
    snprintf(szMessage, sizeof(szMessage), "%s can not be opened!\n", szFileName);
    ShowWarn(szMessage, stdout);
}

// The open operations of std::ifstream, std::ofstream and std::fstream differ
// only in the flag they add, so one body on the shared filebuf serves all three
// and the kind letter alone picks the behaviour.
bool open_file_stream(std::ios& stream, std::filebuf* buf, const char* szFileName, int mode,
                      bool bWarn, char iosf)
{
    // Drops error bits left from earlier use, such as eof after a full read.
    stream.clear();
    if (szFileName == nullptr)
        warn_not_set_and_exit();

    std::ios_base::openmode openmode = static_cast<std::ios_base::openmode>(mode);
    if (iosf == 'i')
        openmode |= std::ios_base::in;
    else if (iosf == 'o')
        openmode |= std::ios_base::out;

    // A filebuf that already has a file open returns null here, so a reused stream must be closed
    // first.
    bool bOpen = buf->open(szFileName, openmode) != nullptr;
    if (!bOpen && iosf != 'i' && iosf != 'o') {
        // Input plus output refuses a missing file; asking again with trunc creates it.
        bOpen = buf->open(szFileName, openmode | std::ios_base::trunc) != nullptr;
    }
    if (!bOpen) {
        // The filebuf was opened directly, so the stream has not noticed the failure and must be
        // marked by hand for callers that test it.
        stream.setstate(std::ios_base::failbit);
        if (bWarn)
            warn_cannot_open(szFileName);
        return false;
    }
    stream.clear();
    return true;
}

// Joins szDir and szFileName; false when the joined name would be cut short.
bool join_name(char* szJoined, size_t nSize, const char* szDir, const char* szFileName)
{
    // snprintf returns the full length even when it cuts: 1023 characters fit in 1024 bytes, 1024
    // do not. No slash is inserted, so "/data" and "a.txt" give "/dataa.txt".
    int n = snprintf(szJoined, nSize, "%s%s", szDir, szFileName);
    return n >= 0 && static_cast<size_t>(n) < nSize;
}

template <typename Stream>
bool open_in_dir(Stream* file, const char* szDir, const char* szFileName, int mode, bool bWarn,
                 char iosf)
{
    char szJoined[kMessageSize];
    if (!join_name(szJoined, sizeof(szJoined), szDir, szFileName)) {
        file->clear();
        file->setstate(std::ios_base::failbit);
        if (bWarn) {
            char szMessage[kMessageSize];
            snprintf(szMessage, sizeof(szMessage), "%s%s can not be opened!\n", szDir, szFileName);
            ShowWarn(szMessage, stdout);
        }
        return false;
    }
    // The type of file selects the matching single-name overload.
    return openfile(file, szJoined, mode, bWarn, iosf);
}

}  // namespace

void ShowWarn(const char* szText, FILE* out)
{
    fputs(szText, out);
    if (fpLog != nullptr)
        fputs(szText, fpLog);
}

bool openLog(const char* szFile, const char* mode)
{
    fpLog = fopen(szFile, mode);
    return fpLog != nullptr;
}

void closeLog()
{
    if (fpLog != nullptr)
        fclose(fpLog);
    // Keeps ShowWarn from writing to a closed stream and a second closeLog from closing it again.
    fpLog = nullptr;
}

FILE* openfile(const char* szFileName, const char* mode, bool bWarn, bool bExit)
{
    if (szFileName == nullptr)
        warn_not_set_and_exit();
    FILE* fp = fopen(szFileName, mode);
    if (fp != nullptr)
        return fp;
    // Reported before the exit below, so a fatal failure still leaves its message.
    if (bWarn)
        warn_cannot_open(szFileName);
    if (bExit)
        exit(1);
    return nullptr;
}

bool openfile(std::fstream* file, const char* szFileName, int mode, bool bWarn, char iosf)
{
    return open_file_stream(*file, file->rdbuf(), szFileName, mode, bWarn, iosf);
}

bool openfile(std::ifstream* file, const char* szFileName, int mode, bool bWarn, char iosf)
{
    return open_file_stream(*file, file->rdbuf(), szFileName, mode, bWarn, iosf);
}

bool openfile(std::ofstream* file, const char* szFileName, int mode, bool bWarn, char iosf)
{
    return open_file_stream(*file, file->rdbuf(), szFileName, mode, bWarn, iosf);
}

bool openfile(std::ifstream* file, const char* szDir, const char* szFileName, int mode, bool bWarn,
              char iosf)
{
    return open_in_dir(file, szDir, szFileName, mode, bWarn, iosf);
}

bool openfile(std::ofstream* file, const char* szDir, const char* szFileName, int mode, bool bWarn,
              char iosf)
{
    return open_in_dir(file, szDir, szFileName, mode, bWarn, iosf);
}

bool openfile(std::fstream* file, const char* szDir, const char* szFileName, int mode, bool bWarn,
              char iosf)
{
    return open_in_dir(file, szDir, szFileName, mode, bWarn, iosf);
}
