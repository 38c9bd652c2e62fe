// Runs a fuzz target once on each file named on the command line (a directory
// stands for the files in it), with a leak check after each input, and says
// how many inputs ran.  A failing input aborts with its name on stderr.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/lsan_interface.h>
#define REPLAY_LEAK_CHECK() __lsan_do_recoverable_leak_check()
#endif
#endif
#ifndef REPLAY_LEAK_CHECK
#define REPLAY_LEAK_CHECK() 0
#endif

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

void collect(const std::string& path, std::vector<std::string>& files)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        fprintf(stderr, "replay: cannot read %s\n", path.c_str());
        exit(2);
    }
    if (!S_ISDIR(st.st_mode)) {
        files.push_back(path);
        return;
    }
    DIR* dir = opendir(path.c_str());
    std::vector<std::string> names;
    while (struct dirent* e = readdir(dir)) {
        if (e->d_name[0] != '.')
            names.push_back(path + "/" + e->d_name);
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    for (const std::string& n : names)
        collect(n, files);
}

std::vector<uint8_t> read_bytes(const std::string& path)
{
    std::vector<uint8_t> bytes;
    FILE* fp = fopen(path.c_str(), "rb");
    if (fp == nullptr) {
        fprintf(stderr, "replay: cannot read %s\n", path.c_str());
        exit(2);
    }
    uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, fp)) > 0)
        bytes.insert(bytes.end(), buf, buf + n);
    fclose(fp);
    return bytes;
}

}  // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i)
        collect(argv[i], files);
    int nLeaky = 0;
    for (const std::string& f : files) {
        fprintf(stderr, "replay: %s\n", f.c_str());
        std::vector<uint8_t> bytes = read_bytes(f);
        // A copy of exactly the input's size, so that reads past it are caught.
        uint8_t* data = new uint8_t[bytes.size() + (bytes.empty() ? 1 : 0)];
        std::copy(bytes.begin(), bytes.end(), data);
        LLVMFuzzerTestOneInput(data, bytes.size());
        delete[] data;
        if (REPLAY_LEAK_CHECK() != 0) {
            fprintf(stderr, "replay: leak after %s\n", f.c_str());
            ++nLeaky;
        }
    }
    fprintf(stderr, "replay: %zu inputs, %d with leaks\n", files.size(), nLeaky);
    return nLeaky == 0 && !files.empty() ? 0 : 1;
}
