#include "support.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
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

const char* const kUnset = "\x01unset";

namespace {

std::string tmp_base()
{
    const char* t = getenv("TMPDIR");
    return (t != nullptr && *t != '\0') ? t : "/tmp";
}

void remove_tree(const std::string& path)
{
    std::string cmd = "rm -rf '" + path + "'";
    if (system(cmd.c_str()) != 0)
        std::cerr << "could not remove " << path << "\n";
}

// Reads two pipes to their ends together, so that neither writer can block.
void drain_both(int fd_out, int fd_err, std::string& out, std::string& err)
{
    struct pollfd fds[2] = {{fd_out, POLLIN, 0}, {fd_err, POLLIN, 0}};
    std::string* sinks[2] = {&out, &err};
    int open_count = 2;
    char buf[65536];
    while (open_count > 0) {
        if (poll(fds, 2, -1) < 0)
            break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<size_t>(n));
            } else {
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
}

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
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    path_ = buf.data();
}

TempDir::~TempDir()
{
    chmod(path_.c_str(), 0700);
    remove_tree(path_);
}

std::unique_ptr<char[]> exact_buffer(const std::string& bytes)
{
    std::unique_ptr<char[]> buf(new char[bytes.size()]);
    memcpy(buf.get(), bytes.data(), bytes.size());
    return buf;
}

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
    std::string cmd = std::string("'") + writer + "' '" + out_path + "' < '" + desc_path + "'";
    if (system(cmd.c_str()) != 0)
        throw std::runtime_error("fixture writer failed: " + cmd);
    unlink(desc_path.c_str());
    return read_file(out_path);
}

std::string generate_fixture(int marker_width, int nblocks, int npts, int nlayers,
                             const std::string& out_path, bool big_endian)
{
    const std::string cmd = std::string("'") + fixture_writer(marker_width, big_endian) + "' '" +
                            out_path + "' gen " + std::to_string(nblocks) + " " +
                            std::to_string(npts) + " " + std::to_string(nlayers);
    if (system(cmd.c_str()) != 0)
        throw std::runtime_error("fixture writer failed: " + cmd);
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
    size_t at = 0;
    while (at < want.size() && at < got.size() && want[at] == got[at])
        ++at;
    const size_t from = at < 40 ? 0 : at - 40;
    ADD_FAILURE() << what << ": texts of " << want.size() << " and " << got.size()
                  << " bytes differ first at " << at << ": want \"" << want.substr(from, 80)
                  << "\", got \"" << got.substr(from, 80) << "\"";
}

Capture::Capture(int fd) : fd_(fd)
{
    fflush(nullptr);
    std::cout.flush();
    std::cerr.flush();
    char tmpl[4096];
    snprintf(tmpl, sizeof tmpl, "%s/p2t-capture-XXXXXX", tmp_base().c_str());
    int tmpfd = mkstemp(tmpl);
    if (tmpfd < 0)
        throw std::runtime_error("mkstemp failed");
    file_ = tmpl;
    saved_ = dup(fd_);
    dup2(tmpfd, fd_);
    close(tmpfd);
}

std::string Capture::finish()
{
    if (saved_ < 0)
        return {};
    fflush(nullptr);
    std::cout.flush();
    std::cerr.flush();
    dup2(saved_, fd_);
    close(saved_);
    saved_ = -1;
    std::string s = read_file(file_);
    unlink(file_.c_str());
    return s;
}

Capture::~Capture()
{
    finish();
}

namespace {

RunResult run_with_stdin(const std::vector<std::string>& argv, const std::string& cwd,
                         const std::map<std::string, std::string>& env, const std::string* input)
{
    int out_pipe[2], err_pipe[2], in_pipe[2] = {-1, -1};
    if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0 || (input != nullptr && pipe(in_pipe) != 0))
        throw std::runtime_error("pipe failed");
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        close(out_pipe[0]);
        close(err_pipe[0]);
        close(out_pipe[1]);
        close(err_pipe[1]);
        if (input != nullptr) {
            dup2(in_pipe[0], 0);
            close(in_pipe[0]);
            close(in_pipe[1]);
        } else {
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
        execv(args[0], args.data());
        _exit(127);
    }
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (input != nullptr) {
        // Inputs fed this way are small: they fit the pipe without a reader.
        close(in_pipe[0]);
        if (write(in_pipe[1], input->data(), input->size()) != static_cast<ssize_t>(input->size()))
            throw std::runtime_error("short write to the child's standard input");
        close(in_pipe[1]);
    }
    RunResult r;
    drain_both(out_pipe[0], err_pipe[0], r.out, r.err);
    close(out_pipe[0]);
    close(err_pipe[0]);
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    r.status = decode_status(wstatus);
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

RunResult run_in_child(int (*fn)(void*), void* arg)
{
    char out_tmpl[4096], err_tmpl[4096];
    snprintf(out_tmpl, sizeof out_tmpl, "%s/p2t-out-XXXXXX", tmp_base().c_str());
    snprintf(err_tmpl, sizeof err_tmpl, "%s/p2t-err-XXXXXX", tmp_base().c_str());
    int out_fd = mkstemp(out_tmpl);
    int err_fd = mkstemp(err_tmpl);
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out_fd, 1);
        dup2(err_fd, 2);
        int status = fn(arg);
        fflush(nullptr);
        _exit(status);
    }
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    close(out_fd);
    close(err_fd);
    RunResult r;
    r.status = decode_status(wstatus);
    r.out = read_file(out_tmpl);
    r.err = read_file(err_tmpl);
    unlink(out_tmpl);
    unlink(err_tmpl);
    return r;
}

}  // namespace support
