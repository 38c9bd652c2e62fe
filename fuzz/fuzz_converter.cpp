// The converter run as the real program runs it, in silent mode, on the fuzz
// input as its partial-derivative file and with the table in a scratch file.
//
// The converter's end of a run on damaged input comes back here as an
// exception; the streams and the derivative array that exit() would have
// reclaimed are released here (the link wraps openfile and the nothrow array
// new and delete of the converter for that).  Checked on every input: the exit
// status is 0 or 1, the standard error holds nothing or one message of the
// failure table, no array larger than the input is allocated, and nothing leaks.
// With P2T_REAL_BIN naming the real partial2txt, the real program is run on the
// same input and its status, standard error and table must be the same.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <new>

#include "fuzz_common.h"

int partial2txt_main(int argc, char** argv);

namespace {

struct EndOfRun {
    int status;
};

// What the converter holds that only the end of the process would release.
FILE* g_streams[4];
int g_nStreams = 0;
void* g_values = nullptr;
size_t g_nInput = 0;

struct Scratch {
    std::string dir, in, out, err;
    Scratch()
    {
        dir = fuzz::make_scratch("p2t-fuzz-XXXXXX", true);
        in = dir + "/in";
        out = dir + "/out";
        err = dir + "/err";
    }
    ~Scratch()
    {
        unlink(in.c_str());
        unlink(out.c_str());
        unlink(err.c_str());
        rmdir(dir.c_str());
    }
};

Scratch& scratch()
{
    static Scratch s;
    return s;
}

std::string read_all(const std::string& path)
{
    std::string s;
    FILE* fp = fopen(path.c_str(), "rb");
    if (fp == nullptr)
        return s;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, fp)) > 0)
        s.append(buf, n);
    fclose(fp);
    return s;
}

void write_all(const std::string& path, const uint8_t* data, size_t size)
{
    FILE* fp = fopen(path.c_str(), "wb");
    FUZZ_CHECK(fp != nullptr);
    FUZZ_CHECK(size == 0 || fwrite(data, 1, size, fp) == size);
    FUZZ_CHECK(fclose(fp) == 0);
}

struct Outcome {
    int status;
    std::string err;
    std::string table;
};

Outcome run_in_process(const Scratch& s)
{
    std::string argPartial = "-partial=" + s.in;
    std::string argOut = "-out=" + s.out;
    char prog[] = "partial2txt";
    char silent[] = "-s";
    char* argv[] = {prog, silent, &argPartial[0], &argOut[0], nullptr};

    fflush(nullptr);
    FILE* savedOut = stdout;
    FILE* savedErr = stderr;
    static FILE* devnull = fopen("/dev/null", "w");
    FILE* errFile = fopen(s.err.c_str(), "w");
    FUZZ_CHECK(devnull != nullptr && errFile != nullptr);
    stdout = devnull;
    stderr = errFile;

    Outcome o;
    g_nStreams = 0;
    g_values = nullptr;
    try {
        o.status = partial2txt_main(4, argv);
    } catch (const EndOfRun& e) {
        o.status = e.status;
        // What exit() does for the real program: flush and close its streams.
        for (int i = 0; i < g_nStreams; ++i)
            fclose(g_streams[i]);
        if (g_values != nullptr)
            ::operator delete[](g_values);
    }
    g_nStreams = 0;
    g_values = nullptr;

    fflush(stdout);
    stdout = savedOut;
    stderr = savedErr;
    fclose(errFile);
    o.err = read_all(s.err);
    o.table = read_all(s.out);
    return o;
}

Outcome run_real(const Scratch& s, const char* bin)
{
    std::string argPartial = "-partial=" + s.in;
    std::string argOut = "-out=" + s.out + ".real";
    std::string errPath = s.err + ".real";
    pid_t pid = fork();
    FUZZ_CHECK(pid >= 0);
    if (pid == 0) {
        int fd = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int null = open("/dev/null", O_WRONLY);
        if (fd < 0 || null < 0)
            _exit(127);
        dup2(null, 1);
        dup2(fd, 2);
        execl(bin, "partial2txt", "-s", argPartial.c_str(), argOut.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int wstatus = 0;
    FUZZ_CHECK(waitpid(pid, &wstatus, 0) == pid);
    Outcome o;
    o.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    o.err = read_all(errPath);
    o.table = read_all(s.out + ".real");
    unlink(errPath.c_str());
    unlink((s.out + ".real").c_str());
    return o;
}

}  // namespace

[[noreturn]] void partial2txt_fuzz_end_run(int status)
{
    throw EndOfRun{status};
}

// The link redirects the converter's calls of these three here.
extern "C" {
FILE* __real__Z8openfilePKcS0_bb(const char* szFileName, const char* mode, bool bWarn, bool bExit);
void* __real__ZnamRKSt9nothrow_t(size_t n, const std::nothrow_t& tag) noexcept;
void __real__ZdaPv(void* p) noexcept;

FILE* __wrap__Z8openfilePKcS0_bb(const char* szFileName, const char* mode, bool bWarn, bool bExit)
{
    FILE* fp = __real__Z8openfilePKcS0_bb(szFileName, mode, bWarn, bExit);
    if (fp != nullptr) {
        FUZZ_CHECK(g_nStreams < 4);
        g_streams[g_nStreams++] = fp;
    }
    return fp;
}

void* __wrap__ZnamRKSt9nothrow_t(size_t n, const std::nothrow_t& tag) noexcept
{
    // The derivative array is only allocated once the file is known to hold
    // a point record of its size.
    FUZZ_CHECK(n <= g_nInput + 16);
    FUZZ_CHECK(g_values == nullptr);
    g_values = __real__ZnamRKSt9nothrow_t(n, tag);
    return g_values;
}

void __wrap__ZdaPv(void* p) noexcept
{
    if (p != nullptr && p == g_values)
        g_values = nullptr;
    __real__ZdaPv(p);
}
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Scratch& s = scratch();
    write_all(s.in, data, size);
    g_nInput = size;
    Outcome o = run_in_process(s);

    FUZZ_CHECK(o.status == 0 || o.status == 1);
    const std::string readFailed = "Error: read " + s.in + " failed.";
    const std::string endFound = "Error: end of " + s.in + " is encountered.";
    if (o.status == 0)
        FUZZ_CHECK(o.err.empty());
    else
        FUZZ_CHECK(o.err.empty() || o.err == readFailed || o.err == endFound);

    const char* bin = getenv("P2T_REAL_BIN");
    if (bin != nullptr && *bin != '\0') {
        Outcome r = run_real(s, bin);
        FUZZ_CHECK(r.status == o.status);
        FUZZ_CHECK(r.err == o.err);
        FUZZ_CHECK(r.table == o.table);
    }
    return 0;
}
