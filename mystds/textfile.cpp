// Keyword lookup in text files and file copy.
#include "mystds/mystds.h"

#include <sys/stat.h>

namespace {

const size_t kBlockSize = 256;
const size_t kLineSize = 1024;
const size_t kChunkSize = 512;
const size_t kMessageSize = 1024;

// Lower-cased copy of szBlock; false when it is null or would be cut short.
bool lower_block_name(char* szName, const char* szBlock)
{
    if (szBlock == nullptr)
        return false;
    size_t n = strlen(szBlock);
    if (n >= kBlockSize)
        return false;
    memcpy(szName, szBlock, n + 1);
    str2lwr(szName, static_cast<unsigned int>(n));
    return true;
}

bool begins_with_block(char* szLine, const char* szName)
{
    str2lwr(szLine, static_cast<unsigned int>(kLineSize));
    return strncmp(szLine, szName, strlen(szName)) == 0;
}

// Makes the directory part of fileDes when it is missing; cbChunk (kChunkSize
// bytes) holds that part.  False when the part does not fit, so that no
// directory is made under a cut name.
bool make_target_dir(const char* fileDes, char* cbChunk)
{
    const char* pSlash = strrchr(fileDes, '/');
    if (pSlash == nullptr)
        return true;
    size_t n = static_cast<size_t>(pSlash - fileDes);
    if (n >= kChunkSize)
        return false;
    std::string strDir(fileDes, n);
    bool bDir = isDir(strDir);
    if (strDir.size() >= kChunkSize)
        return false;
    memcpy(cbChunk, strDir.c_str(), strDir.size() + 1);
    if (!bDir)
        CreateDir(cbChunk);
    return true;
}

// Opening the source itself for writing would empty it before a byte is read.
bool is_same_file(FILE* fpSrc, const char* fileDes)
{
    struct stat stSrc, stDes;
    if (fstat(fileno(fpSrc), &stSrc) != 0 || stat(fileDes, &stDes) != 0)
        return false;
    return isSameFile(stSrc, stDes);
}

// Copies fpSrc to fpDes in chunks; false on a read error or a short write.
bool copy_stream(FILE* fpSrc, FILE* fpDes, char* cbChunk)
{
    while (!feof(fpSrc)) {
        size_t n = fread(cbChunk, 1, kChunkSize, fpSrc);
        if (ferror(fpSrc))
            return false;
        if (fwrite(cbChunk, 1, n, fpDes) != n)
            return false;
    }
    return true;
}

// The close is checked too: bytes still buffered may fail to reach the disk.
int copy_to(FILE* fpSrc, const char* fileDes)
{
    char cbChunk[kChunkSize];
    if (!make_target_dir(fileDes, cbChunk) || is_same_file(fpSrc, fileDes))
        return 0;
    FILE* fpDes = fopen(fileDes, "wb");
    if (fpDes == nullptr)
        return 0;
    bool bCopied = copy_stream(fpSrc, fpDes, cbChunk);
    if (fclose(fpDes) != 0)
        bCopied = false;
    return bCopied ? 1 : 0;
}

}  // namespace

int LookUpBlock(FILE* fp, const char* szBlock)
{
    char szName[kBlockSize];
    if (fp == nullptr || !lower_block_name(szName, szBlock))
        return 0;
    char szLine[kLineSize];
    while (!feof(fp)) {
        if (fgets(szLine, sizeof(szLine), fp) == nullptr)
            return 0;
        if (begins_with_block(szLine, szName))
            return 1;
    }
    return 0;
}

int LookUpBlock(std::ifstream& fin, const char* szBlock)
{
    char szName[kBlockSize];
    if (!fin.is_open() || !lower_block_name(szName, szBlock))
        return 0;
    char szLine[kLineSize];
    while (!fin.eof()) {
        fin.getline(szLine, sizeof(szLine));
        if (fin.fail())
            return 0;
        if (begins_with_block(szLine, szName))
            return 1;
    }
    return 0;
}

int copyFile(const char* fileSrc, const char* fileDes, int iWarn)
{
    if (fileSrc == nullptr || fileDes == nullptr)
        return 0;
    int iResult = 0;
    FILE* fpSrc = fopen(fileSrc, "rb");
    if (fpSrc != nullptr) {
        iResult = copy_to(fpSrc, fileDes);
        fclose(fpSrc);
    }
    if (iResult == 0 && iWarn == 1) {
        char szMessage[kMessageSize];
        snprintf(szMessage, sizeof(szMessage), "Can not copy \"%s\" to \"%s\"\n", fileSrc, fileDes);
        ShowWarn(szMessage, stdout);
    }
    return iResult;
}
