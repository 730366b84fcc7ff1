/*
 * Runs one command and prints what it cost: wall seconds, user+system
 * seconds, peak resident set in KiB, the exit status, then user seconds,
 * system seconds and minor page faults apart, on one line.
 *
 * The benchmark driver runs every tool through this small program rather
 * than straight from its interpreter: the kernel keeps the peak resident
 * size of a process across exec, so a child forked from a large parent
 * would report the parent's size. A child forked from here starts small.
 *
 * Usage: timed_run REPORT COMMAND [ARG...]
 * writes the line to the file REPORT; standard streams and working directory
 * are passed on to the command unchanged.
 */
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static double seconds(struct timeval tv) { return tv.tv_sec + tv.tv_usec / 1e6; }

int main(int argc, char **argv) {
  struct timespec start, end;
  struct rusage usage;
  int status;
  pid_t pid;
  FILE *report;
  if (argc < 3) {
    fprintf(stderr, "usage: timed_run REPORT COMMAND [ARG...]\n");
    return 125;
  }
  clock_gettime(CLOCK_MONOTONIC, &start);
  pid = fork();
  if (pid < 0) {
    perror("fork");
    return 125;
  }
  if (pid == 0) {
    execvp(argv[2], argv + 2);
    perror(argv[2]);
    _exit(127);
  }
  if (wait4(pid, &status, 0, &usage) < 0) {
    perror("wait4");
    return 125;
  }
  clock_gettime(CLOCK_MONOTONIC, &end);
  report = fopen(argv[1], "w");
  if (!report) {
    perror(argv[1]);
    return 125;
  }
  fprintf(report, "%.6f %.6f %ld %d %.6f %.6f %ld\n",
          (end.tv_sec - start.tv_sec) + (end.tv_nsec - start.tv_nsec) / 1e9,
          seconds(usage.ru_utime) + seconds(usage.ru_stime), usage.ru_maxrss,
          WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status),
          seconds(usage.ru_utime), seconds(usage.ru_stime), usage.ru_minflt);
  return fclose(report) == 0 ? 0 : 125;
}
