/* Runs a command and tells what wait4 says of it, for the benchmarks.
 *
 *   rusage_of COMMAND [ARG...]
 *
 * Forks, runs COMMAND in the child (standard streams inherited), waits for it with wait4 and
 * prints "maxrss_kib utime_s stime_s" on standard error, then exits with the command's status
 * (128 + N when a signal N ended it). A benchmark that forks its commands from a large process
 * (an interpreter) would see that process's pages in the child's ru_maxrss, which Linux takes
 * over across exec; this small process in between keeps the figure the command's own.
 */
#include <stdio.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc < 2) {
    fputs("usage: rusage_of COMMAND [ARG...]\n", stderr);
    return 2;
  }
  pid_t pid = fork();
  if (pid < 0) {
    perror("fork");
    return 2;
  }
  if (pid == 0) {
    execvp(argv[1], argv + 1);
    perror(argv[1]);
    _exit(127);
  }
  int status = 0;
  struct rusage usage;
  if (wait4(pid, &status, 0, &usage) != pid) {
    perror("wait4");
    return 2;
  }
  fprintf(stderr, "%ld %.6f %.6f\n", usage.ru_maxrss,
          (double)usage.ru_utime.tv_sec + (double)usage.ru_utime.tv_usec / 1e6,
          (double)usage.ru_stime.tv_sec + (double)usage.ru_stime.tv_usec / 1e6);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}
