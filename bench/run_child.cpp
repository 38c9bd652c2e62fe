// Runs a command once and prints its wall-clock time in seconds and its peak
// resident memory in KiB on one line: "SECONDS MAXRSS_KIB".  The command's
// own output is left alone; a failing command makes this fail too.
//
//   run_child CMD [ARGS...]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

int main(int argc, char** argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: run_child CMD [ARGS...]\n");
        return 2;
    }
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid < 0) {
        perror("run_child: fork");
        return 2;
    }
    if (pid == 0) {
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
