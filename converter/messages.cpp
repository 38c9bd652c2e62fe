// The converter's messages for how the input ended, apart from main so that the tests
// compose them in-process.
#include "converter/messages.h"

#include <cstdio>

#include "mystds/mystds.h"

int partial_end_message(PartialStatus status, const char* filename, char* cbMessage, size_t nMessage)
{
    // Without room for a terminator nothing can be stored, and nMessage - 1 would wrap around.
    if (nMessage == 0)
        return 0;
    cbMessage[0] = '\0';
    const char* szFormat = nullptr;
    if (status == PARTIAL_CUT_RECORD)
        szFormat = "Error: end of %s is encountered.";
    else if (partial_status_is_read_failure(status))
        szFormat = "Error: read %s failed.";
    if (szFormat == nullptr)
        return 0;
    const int n = snprintf(cbMessage, nMessage, szFormat, filename);
    if (n < 0)
        return 0;
    // snprintf returns the untruncated length. For a 30-character message and nMessage 8, the
    // result is 7, the characters actually stored.
    return static_cast<size_t>(n) < nMessage ? n : static_cast<int>(nMessage - 1);
}

bool check_read(PartialStatus status, const char* filename)
{
    char szMessage[1024];
    if (partial_end_message(status, filename, szMessage, sizeof(szMessage)) > 0)
        ShowWarn(szMessage, stderr);
    // Decided by the status, not the message length, because a failure can have an empty message.
    return status == PARTIAL_OK || status == PARTIAL_END;
}
