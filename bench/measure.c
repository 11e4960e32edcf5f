/*
 * Runs one command and records its wall time and peak resident memory, for
 * the benchmark. The clock starts just before the fork and stops when the
 * command has been reaped, so nothing of the calling script is counted.
 *
 * Usage: measure OUTFILE SECONDS COMMAND [ARG...]
 *   Writes "MICROSECONDS PEAK_KIB" to OUTFILE, where PEAK_KIB is the largest
 *   resident set of the command or of any process it waited for.
 *   Kills the command after SECONDS (exit status 124).
 * Exits with the command's status (128 + N when signal N ended it).
 */
#define _GNU_SOURCE
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static volatile sig_atomic_t child = 0;
static volatile sig_atomic_t timed_out = 0;

static void on_alarm(int sig) {
    (void)sig;
    timed_out = 1;
    if (child > 0) kill(child, SIGKILL);
}

int main(int argc, char **argv) {
    if (argc < 4) {
        fprintf(stderr, "Usage: measure OUTFILE SECONDS COMMAND [ARG...]\n");
        return 2;
    }
    const char *outfile = argv[1];
    unsigned seconds = (unsigned)strtoul(argv[2], NULL, 10);

    struct sigaction sa = {0};
    sa.sa_handler = on_alarm;
    sigaction(SIGALRM, &sa, NULL);

    struct timespec t0, t1;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    pid_t pid = fork();
    if (pid < 0) {
        perror("fork");
        return 2;
    }
    if (pid == 0) {
        execvp(argv[3], argv + 3);
        perror(argv[3]);
        _exit(127);
    }
    child = pid;
    if (seconds > 0) alarm(seconds);

    int status = 0;
    struct rusage ru;
    while (wait4(pid, &status, 0, &ru) < 0) {
        if (errno != EINTR) {
            perror("wait4");
            return 2;
        }
    }
    clock_gettime(CLOCK_MONOTONIC, &t1);
    alarm(0);

    long long us = (long long)(t1.tv_sec - t0.tv_sec) * 1000000 + (t1.tv_nsec - t0.tv_nsec) / 1000;
    FILE *out = fopen(outfile, "w");
    if (out == NULL || fprintf(out, "%lld %ld\n", us, ru.ru_maxrss) < 0 || fclose(out) != 0) {
        perror(outfile);
        return 2;
    }
    if (timed_out) return 124;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return 2;
}
