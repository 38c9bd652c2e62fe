/*
 * Runs programs and functions in forked children, bounds the waits on them, and makes and reads
 * back the files that tests compare. run() and run_piped() both go through run_with_stdin(), which
 * makes one Deadline and passes it to the input write, the draining of the output pipes and
 * wait_child() in turn, so these steps share one time budget. run_in_child() forks without exec
 * and gathers the output in temporary files instead. A failed fixture writer throws, whereas a
 * missed deadline is recorded as a test failure and the caller goes on. end_after() and
 * limit_address_space() change the state of the whole calling process.
 */
#include "support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <thread>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>

namespace support {

std::string printed(const char* szFormat, ...)
{
    char sz[256];
    va_list args;
    va_start(args, szFormat);
    vsnprintf(sz, sizeof sz, szFormat, args);
    va_end(args);
    return sz;
}

// The extern declaration in support.h gives this constant external linkage; const alone would keep
// it local. run_with_stdin() compares by content, so a literal with the same bytes works as well
// as this pointer.
const char* const kUnset = "\x01unset";

namespace {

// An empty TMPDIR counts as unset; otherwise the templates built from it would start at the root
// directory.
std::string tmp_base()
{
    const char* t = getenv("TMPDIR");
    return (t != nullptr && *t != '\0') ? t : "/tmp";
}

// A nonzero status of rm is printed rather than thrown, since ~TempDir() calls this and an
// exception leaving a destructor ends the program.
void remove_tree(const std::string& path)
{
    if (run({"/bin/rm", "-rf", path}).status != 0)
        std::cerr << "could not remove " << path << "\n";
}

// Reads two pipes to their ends together, so that neither writer can block; gives up at the
// deadline, which the wait for the writer then finds passed.
void drain_both(int fd_out, int fd_err, std::string& out, std::string& err, const Deadline& deadline)
{
    struct pollfd fds[2] = {{fd_out, POLLIN, 0}, {fd_err, POLLIN, 0}};
    std::string* sinks[2] = {&out, &err};
    int open_count = 2;
    char buf[65536];
    while (open_count > 0) {
        // Once the deadline has passed ms_left() is 0, so poll() returns at once and a result of 0
        // ends the loop below.
        const int ready = poll(fds, 2, deadline.ms_left());
        if (ready < 0 && errno == EINTR)
            continue;
        // Zero means the deadline came, a negative value another error; in both cases what was
        // read so far stays in the strings.
        if (ready <= 0)
            break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            // One read for each report of poll(): it returns what is there without blocking, while
            // a second read on an emptied pipe could wait past the deadline.
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<size_t>(n));
            } else {
                // End of file comes when the last copy of the write end is closed, including
                // copies inherited by the child's own children. poll() skips a negative descriptor
                // and reports no events for it.
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
}

// Follows the shell's convention: exit status 3 gives 3, a death by SIGKILL (9) gives 137. A
// program that itself exits with 137 looks the same.
int decode_status(int wstatus)
{
    if (WIFEXITED(wstatus))
        return WEXITSTATUS(wstatus);
    if (WIFSIGNALED(wstatus))
        return 128 + WTERMSIG(wstatus);
    return -1;
}

}  // namespace

TempDir::TempDir()
{
    std::string tmpl = tmp_base() + "/p2t-test-XXXXXX";
    // mkdtemp() replaces the X's in place, so it needs a writable, null-terminated copy of the
    // template.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    path_ = buf.data();
}

TempDir::~TempDir()
{
    // Gives the owner access again in case a test took it away from the directory; rm could not
    // list or empty it otherwise.
    chmod(path_.c_str(), 0700);
    remove_tree(path_);
}

// There is no terminating null, so the array must be used with the length of bytes. Empty input
// gives a valid array of length zero.
std::unique_ptr<char[]> exact_buffer(const std::string& bytes)
{
    std::unique_ptr<char[]> buf(new char[bytes.size()]);
    memcpy(buf.get(), bytes.data(), bytes.size());
    return buf;
}

// A file that cannot be opened reads as an empty string; use exists() where a missing file must be
// told from an empty one.
std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

bool exists(const std::string& path)
{
    struct stat st;
    // lstat() does not follow links, so a symbolic link counts as existing even when its target is
    // gone.
    return lstat(path.c_str(), &st) == 0;
}

namespace {

const char* fixture_writer(int marker_width, bool big_endian)
{
    if (big_endian)
        return marker_width == 8 ? WRITE_PARTIAL8BE_BIN : WRITE_PARTIAL4BE_BIN;
    return marker_width == 8 ? WRITE_PARTIAL8_BIN : WRITE_PARTIAL4_BIN;
}

}  // namespace

std::string write_fixture(int marker_width, const std::string& description,
                          const std::string& out_path, bool big_endian)
{
    const char* writer = fixture_writer(marker_width, big_endian);
    std::string desc_path = out_path + ".desc";
    write_file(desc_path, description);
    // exec puts the writer in the shell's place, so the status and a kill at the deadline concern
    // the writer itself. The paths stand in single quotes and must not contain one.
    std::string cmd = std::string("exec '") + writer + "' '" + out_path + "' < '" + desc_path + "'";
    const RunResult r = run({"/bin/sh", "-c", cmd});
    if (r.status != 0)
        throw std::runtime_error("fixture writer failed: " + cmd + ": " + r.err);
    unlink(desc_path.c_str());
    return read_file(out_path);
}

std::string generate_fixture(int marker_width, int nblocks, int npts, int nlayers,
                             const std::string& out_path, bool big_endian)
{
    // No shell is involved here, so the path needs no quoting.
    const RunResult r = run({fixture_writer(marker_width, big_endian), out_path, "gen",
                             std::to_string(nblocks), std::to_string(npts), std::to_string(nlayers)});
    if (r.status != 0)
        throw std::runtime_error("fixture writer failed on " + out_path + ": " + r.err);
    return read_file(out_path);
}

std::string options_summary(const std::string& program, const std::string& out, const std::string& in)
{
    return program + " options are:\n\t output file = " + out + "\n\t  drdx file  = " + in + "\n";
}

void expect_same_text(const std::string& want, const std::string& got, const std::string& what)
{
    if (got == want)
        return;
    // Length of the common prefix. When one text is the start of the other, this stops at the
    // shorter one's size, so both substr() calls below start within their strings.
    size_t at = 0;
    while (at < want.size() && at < got.size() && want[at] == got[at])
        ++at;
    // Shows up to 40 bytes before the difference: for at = 100 the excerpts cover bytes 60 to 139.
    const size_t from = at < 40 ? 0 : at - 40;
    ADD_FAILURE() << what << ": texts of " << want.size() << " and " << got.size()
                  << " bytes differ first at " << at << ": want \"" << want.substr(from, 80)
                  << "\", got \"" << got.substr(from, 80) << "\"";
}

Capture::Capture(int fd) : fd_(fd)
{
    // Text still buffered from before the capture must reach the real stream now, or it would
    // later be flushed into the captured file.
    fflush(nullptr);
    std::cout.flush();
    std::cerr.flush();
    char tmpl[4096];
    snprintf(tmpl, sizeof tmpl, "%s/p2t-capture-XXXXXX", tmp_base().c_str());
    int tmpfd = mkstemp(tmpl);
    if (tmpfd < 0)
        throw std::runtime_error("mkstemp failed");
    file_ = tmpl;
    // saved_ keeps the original stream open for finish() to restore; a value of 0 or more also
    // marks the capture as running.
    saved_ = dup(fd_);
    dup2(tmpfd, fd_);
    close(tmpfd);
}

std::string Capture::finish()
{
    if (saved_ < 0)
        return {};
    // Flush while fd_ still leads to the temporary file; after the dup2() below the buffered rest
    // would go to the original stream and be missing from the result.
    fflush(nullptr);
    std::cout.flush();
    std::cerr.flush();
    dup2(saved_, fd_);
    close(saved_);
    // Makes a second call, such as the destructor's after an explicit finish(), return an empty
    // string and touch nothing.
    saved_ = -1;
    std::string s = read_file(file_);
    unlink(file_.c_str());
    return s;
}

Capture::~Capture()
{
    finish();
}

int Deadline::ms_left() const
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(at - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

Deadline deadline_in(int seconds, const std::string& what)
{
    return {std::chrono::steady_clock::now() + std::chrono::seconds(seconds), what};
}

int wait_child(pid_t pid, const Deadline& deadline)
{
    // Short naps at first: most children end within milliseconds.
    for (int nap_ms = 1;; nap_ms = nap_ms < 16 ? 2 * nap_ms : nap_ms) {
        int wstatus = 0;
        const pid_t done = waitpid(pid, &wstatus, WNOHANG);
        if (done == pid)
            return decode_status(wstatus);
        if (done < 0 && errno != EINTR)
            return -1;
        // Checked after waitpid(), so a child that has already ended gives its real status even
        // when the deadline has passed.
        if (deadline.ms_left() == 0)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(nap_ms));
    }
    // The negative pid addresses the whole group, including what the child started; the second
    // kill reaches the child itself should it have no group of its own.
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
    int wstatus = 0;
    // Waits without a limit to reap the child, which cannot catch or ignore SIGKILL.
    while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    ADD_FAILURE() << "gave up waiting for " << deadline.what << ": killed it";
    return 128 + SIGKILL;
}

bool write_within(int fd, const char* p, size_t n, const Deadline& deadline)
{
    // The flag belongs to the open file description, so it stays set after the return and is
    // shared by duplicates of fd. Without it a full pipe would block write() beyond the deadline.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    while (n > 0) {
        const ssize_t k = write(fd, p, n);
        if (k > 0) {
            p += k;
            n -= static_cast<size_t>(k);
            continue;
        }
        if (k < 0 && errno != EAGAIN && errno != EINTR) {
            ADD_FAILURE() << "writing to " << deadline.what << " failed: " << strerror(errno);
            return false;
        }
        if (deadline.ms_left() == 0) {
            ADD_FAILURE() << "gave up writing to " << deadline.what << ": " << n << " bytes not taken";
            return false;
        }
        struct pollfd pfd = {fd, POLLOUT, 0};
        // The result does not matter: the loop tries the write again and judges the deadline anew.
        poll(&pfd, 1, deadline.ms_left());
    }
    return true;
}

namespace {

// Filled before the alarm is set, because the signal handler may use only async-signal-safe calls
// such as write() and _exit(), not formatting functions.
char g_szOverdue[512];
size_t g_nOverdue;

void on_overdue(int)
{
    ssize_t ignored = write(2, g_szOverdue, g_nOverdue);
    (void)ignored;
    _exit(124);
}

}  // namespace

void end_after(int seconds, const char* what)
{
    const int n = snprintf(g_szOverdue, sizeof g_szOverdue, "gave up waiting for %s after %d s\n", what, seconds);
    // snprintf() returns the length the whole message would have had, so a cut message is limited
    // to the 511 bytes really stored.
    g_nOverdue = n < 0 ? 0 : (static_cast<size_t>(n) < sizeof g_szOverdue ? static_cast<size_t>(n) : sizeof g_szOverdue - 1);
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_overdue;
    sigaction(SIGALRM, &sa, nullptr);
    alarm(static_cast<unsigned>(seconds));
}

bool limit_address_space(size_t nGrowth)
{
    FILE* fp = fopen("/proc/self/statm", "r");
    unsigned long long nPages = 0;
    const bool bRead = fp != nullptr && fscanf(fp, "%llu", &nPages) == 1;
    if (fp != nullptr)
        fclose(fp);
    if (!bRead)
        return false;
    // The first field of statm is the mapped size in pages. With 1000 pages of 4096 bytes and a
    // growth of 1048576 the limit is 5144576 bytes.
    const rlim_t nLimit = nPages * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + nGrowth;
    struct rlimit rl;
    if (getrlimit(RLIMIT_AS, &rl) != 0)
        return false;
    // The hard limit stays as it was; setrlimit() refuses a soft limit above it, and the function
    // then returns false.
    rl.rlim_cur = nLimit;
    return setrlimit(RLIMIT_AS, &rl) == 0;
}

namespace {

std::string command_line(const std::vector<std::string>& argv)
{
    std::string text;
    for (const auto& a : argv)
        text += (text.empty() ? "" : " ") + a;
    return text;
}

RunResult run_with_stdin(const std::vector<std::string>& argv, const std::string& cwd,
                         const std::map<std::string, std::string>& env, const std::string* input)
{
    const Deadline deadline = deadline_in(kWaitSeconds, "`" + command_line(argv) + "`");
    int out_pipe[2], err_pipe[2], in_pipe[2] = {-1, -1};
    if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0 || (input != nullptr && pipe(in_pipe) != 0))
        throw std::runtime_error("pipe failed");
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        close(out_pipe[0]);
        close(err_pipe[0]);
        close(out_pipe[1]);
        close(err_pipe[1]);
        if (input != nullptr) {
            dup2(in_pipe[0], 0);
            close(in_pipe[0]);
            // The child must drop its copy of the write end, or the program would hold its own
            // standard input open and never see its end.
            close(in_pipe[1]);
        } else {
            // A program that reads standard input finds its end at once instead of waiting on the
            // terminal of the test run.
            int devnull = open("/dev/null", O_RDONLY);
            dup2(devnull, 0);
        }
        if (!cwd.empty() && chdir(cwd.c_str()) != 0)
            _exit(126);
        for (const auto& kv : env) {
            if (kv.second == kUnset)
                unsetenv(kv.first.c_str());
            else
                setenv(kv.first.c_str(), kv.second.c_str(), 1);
        }
        std::vector<char*> args;
        for (const auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        // execv() does not search PATH, so argv[0] must be a path, and a relative one is resolved
        // after the chdir() above. It returns only on failure, which the parent sees as status
        // 127.
        execv(args[0], args.data());
        _exit(127);
    }
    // Set here too, so that a kill at the deadline finds the group whichever runs first.
    setpgid(pid, pid);
    // While the parent holds these write ends open, drain_both() cannot see the end of either
    // pipe.
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (input != nullptr) {
        // Inputs fed this way are small: they fit the pipe without a reader.
        close(in_pipe[0]);
        write_within(in_pipe[1], input->data(), input->size(), deadline);
        close(in_pipe[1]);
    }
    RunResult r;
    // Drain before waiting: a child with more output than a pipe holds would block in its write
    // and not end.
    drain_both(out_pipe[0], err_pipe[0], r.out, r.err, deadline);
    close(out_pipe[0]);
    close(err_pipe[0]);
    r.status = wait_child(pid, deadline);
    return r;
}

}  // namespace

RunResult run(const std::vector<std::string>& argv, const std::string& cwd,
              const std::map<std::string, std::string>& env)
{
    return run_with_stdin(argv, cwd, env, nullptr);
}

RunResult run_piped(const std::vector<std::string>& argv, const std::string& input,
                    const std::string& cwd)
{
    return run_with_stdin(argv, cwd, {}, &input);
}

// The output goes to files, which need no reader while the child runs, so the parent can simply
// wait and read them afterwards by name.
RunResult run_in_child(int (*fn)(void*), void* arg, const std::string& what)
{
    const Deadline deadline = deadline_in(kWaitSeconds, what);
    char out_tmpl[4096], err_tmpl[4096];
    snprintf(out_tmpl, sizeof out_tmpl, "%s/p2t-out-XXXXXX", tmp_base().c_str());
    snprintf(err_tmpl, sizeof err_tmpl, "%s/p2t-err-XXXXXX", tmp_base().c_str());
    int out_fd = mkstemp(out_tmpl);
    int err_fd = mkstemp(err_tmpl);
    // Otherwise the child would inherit the parent's unwritten text and its own fflush() would put
    // it into the captured output.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        dup2(out_fd, 1);
        dup2(err_fd, 2);
        int status = fn(arg);
        // _exit() does not flush stdio, so output still buffered by fn would be lost without this.
        fflush(nullptr);
        _exit(status);
    }
    setpgid(pid, pid);
    RunResult r;
    r.status = wait_child(pid, deadline);
    close(out_fd);
    close(err_fd);
    r.out = read_file(out_tmpl);
    r.err = read_file(err_tmpl);
    unlink(out_tmpl);
    unlink(err_tmpl);
    return r;
}

}  // namespace support
