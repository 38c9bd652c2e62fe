// LookUpBlock in both forms on a file holding the fuzz input: the first
// zero-terminated piece is the block name, the rest is the file.  Both forms
// are checked against a plain model of their line reading, and after a match
// the stream must stand right behind the text that matched.
#include <unistd.h>

#include <fstream>

#include "fuzz_common.h"
#include "mystds/mystds.h"

namespace {

std::string lower_c(std::string s)
{
    // As str2lwr does on a character array: up to the first zero byte.
    for (char& c : s) {
        if (c == '\0')
            break;
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return s;
}

bool begins_with(const std::string& piece, const std::string& name)
{
    return strncmp(lower_c(piece).c_str(), lower_c(name).c_str(), name.size()) == 0;
}

// Result and end offset of the C-stream form: fgets pieces of at most 1023 bytes.
long model_c_stream(const std::string& file, const std::string& name, int& result)
{
    size_t pos = 0;
    result = 0;
    while (pos < file.size()) {
        size_t end = pos;
        while (end < file.size() && end - pos < 1023 && (end == pos || file[end - 1] != '\n'))
            ++end;
        std::string piece = file.substr(pos, end - pos);
        pos = end;
        if (begins_with(piece, name)) {
            result = 1;
            break;
        }
    }
    return static_cast<long>(pos);
}

// The same for the file-stream form: getline into 1024 bytes, which fails on longer lines.
long model_file_stream(const std::string& file, const std::string& name, int& result)
{
    size_t pos = 0;
    result = 0;
    while (true) {
        if (pos >= file.size())
            return -1;  // nothing read: end of file and failure
        size_t end = pos;
        while (end < file.size() && end - pos < 1023 && file[end] != '\n')
            ++end;
        std::string line = file.substr(pos, end - pos);
        bool bEof = false;
        if (end == file.size()) {
            bEof = true;
        } else if (file[end] == '\n') {
            ++end;
        } else {
            return -1;  // 1023 characters and no line break: the read fails
        }
        pos = end;
        if (begins_with(line, name)) {
            result = 1;
            return static_cast<long>(pos);
        }
        if (bEof)
            return -1;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static std::string path = [] {
        std::string p = fuzz::make_scratch("p2t-fuzz-textfile-XXXXXX", false);
        static std::string keep = p;
        atexit([] { unlink(keep.c_str()); });
        return p;
    }();

    fuzz::Input in(data, size);
    std::string name = in.text(300);
    std::string file = in.rest();
    FILE* fw = fopen(path.c_str(), "wb");
    FUZZ_CHECK(fw != nullptr);
    FUZZ_CHECK(file.empty() || fwrite(file.data(), 1, file.size(), fw) == file.size());
    fclose(fw);
    fuzz::ExactText block(name);
    // Names of 256 characters or more do not fit the name buffer: no model then.
    const bool bModel = name.size() < 256;

    FILE* fp = fopen(path.c_str(), "rb");
    FUZZ_CHECK(fp != nullptr);
    int r = LookUpBlock(fp, block.p);
    FUZZ_CHECK(r == 0 || r == 1);
    if (bModel) {
        int want = 0;
        long pos = model_c_stream(file, name, want);
        FUZZ_CHECK(r == want);
        if (r == 1)
            FUZZ_CHECK(ftell(fp) == pos);
    }
    fclose(fp);
    FUZZ_CHECK(LookUpBlock(static_cast<FILE*>(nullptr), block.p) == 0);

    std::ifstream fin(path.c_str(), std::ios::in | std::ios::binary);
    r = LookUpBlock(fin, block.p);
    FUZZ_CHECK(r == 0 || r == 1);
    if (bModel) {
        int want = 0;
        long pos = model_file_stream(file, name, want);
        FUZZ_CHECK(r == want);
        if (r == 1)
            FUZZ_CHECK(static_cast<long>(fin.tellg()) == pos || (pos == static_cast<long>(file.size()) && fin.eof()));
    }
    std::ifstream closed;
    FUZZ_CHECK(LookUpBlock(closed, block.p) == 0);
    return 0;
}
