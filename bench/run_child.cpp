// Runs a command once and prints its wall-clock time in seconds and its peak
// resident memory in KiB on one line: "SECONDS MAXRSS_KIB".  The command's
// own output is left alone, or with -o written to FILE as the shell's "> FILE"
// does (created, or emptied when it exists); a failing command makes this fail too.
//
//   run_child [-o FILE] CMD [ARGS...]
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv)
{
    const char* szOut = nullptr;
    if (argc >= 3 && strcmp(argv[1], "-o") == 0) {
        szOut = argv[2];
        argv += 2;
        argc -= 2;
    }
    if (argc < 2) {
        fprintf(stderr, "usage: run_child [-o FILE] CMD [ARGS...]\n");
        return 2;
    }
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid < 0) {
        perror("run_child: fork");
        return 2;
    }
    if (pid == 0) {
        if (szOut != nullptr) {
            const int fd = open(szOut, O_WRONLY | O_CREAT | O_TRUNC, 0666);
            if (fd < 0 || dup2(fd, 1) < 0) {
                perror("run_child: -o");
                _exit(127);
            }
            close(fd);
        }
        execvp(argv[1], argv + 1);
        perror("run_child: exec");
        _exit(127);
    }
    int status = 0;
    struct rusage usage;
    if (wait4(pid, &status, 0, &usage) != pid) {
        perror("run_child: wait4");
        return 2;
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fprintf(stderr, "run_child: %s failed (status %d)\n", argv[1], status);
        return 1;
    }
    printf("%.4f %ld\n", seconds, usage.ru_maxrss);
    return 0;
}
