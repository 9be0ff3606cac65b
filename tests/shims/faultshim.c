/* LD_PRELOAD shim: fails one call of a process, the Nth of one kind, with one errno, and can
 * write down every call it counts. Only calls on the paths it is given count (the dump
 * directory, the device nodes, the sysfs tree, the property directory), and only once a marker
 * file exists, so the process's start-up can be left out of the count.
 *
 *   FAULT_PATHS   path prefixes whose calls count, separated by colons. A prefix covers its own
 *                 path and everything below it; one that ends in "_" or "/" covers every path
 *                 that begins with it ("/dev/trvx_").
 *   FAULT_MARKER  counting begins once this file exists (unset: at once)
 *   FAULT_CALL    the kind that fails: open read write sync stat unlink rename close readdir
 *                 epoll_ctl (unset: none)
 *   FAULT_NTH     which call of that kind fails, from 1 (0 or unset: none, the shim only counts)
 *   FAULT_ERRNO   the error number it fails with
 *   FAULT_TRACE   a file that gets one line per counted call: "KIND N PATH", and " FAILED" on
 *                 the one that failed
 *
 * A descriptor counts when it was opened at a covered path, or by name under a directory
 * descriptor that counts. A failed call does nothing, except close (fclose, closedir), which
 * releases the descriptor as Linux does and then reports the error. epoll_ctl counts when its
 * target descriptor does.
 *
 *   FAULT_PATHS=/data/dumps:/dev/trvx_ FAULT_CALL=write FAULT_NTH=2 FAULT_ERRNO=28 \
 *       LD_PRELOAD=libfaultshim.so PROGRAM...
 */
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

enum kind { OPEN, READ, WRITE, SYNC, STAT, UNLINK, RENAME, CLOSE, READDIR, EPOLL_CTL, KINDS };

static const char *const kind_names[KINDS] = {"open",   "read",   "write", "sync",    "stat",
                                              "unlink", "rename", "close", "readdir", "epoll_ctl"};

#define MAX_FDS 4096
#define MAX_PREFIXES 16

static char *fd_paths[MAX_FDS];
static char *prefixes[MAX_PREFIXES];
static int prefix_count;
static const char *marker;
static int marker_seen;
static int fail_kind = -1;
static long fail_nth;
static int fail_errno;
static long counts[KINDS];
static int trace_fd = -1;

#define REAL(name) static __typeof__(name) *real_##name

REAL(open);
REAL(openat);
REAL(fopen);
REAL(opendir);
REAL(read);
REAL(write);
REAL(fsync);
REAL(fdatasync);
REAL(sync_file_range);
REAL(stat);
REAL(lstat);
REAL(fstat);
REAL(fstatat);
REAL(unlink);
REAL(unlinkat);
REAL(remove);
REAL(rmdir);
REAL(rename);
REAL(renameat);
REAL(renameat2);
REAL(close);
REAL(fclose);
REAL(closedir);
REAL(readdir);
REAL(epoll_ctl);

#define RESOLVE(name) real_##name = (__typeof__(real_##name))dlsym(RTLD_NEXT, #name)

__attribute__((constructor)) static void faultshim_init(void) {
  RESOLVE(open);
  RESOLVE(openat);
  RESOLVE(fopen);
  RESOLVE(opendir);
  RESOLVE(read);
  RESOLVE(write);
  RESOLVE(fsync);
  RESOLVE(fdatasync);
  RESOLVE(sync_file_range);
  RESOLVE(stat);
  RESOLVE(lstat);
  RESOLVE(fstat);
  RESOLVE(fstatat);
  RESOLVE(unlink);
  RESOLVE(unlinkat);
  RESOLVE(remove);
  RESOLVE(rmdir);
  RESOLVE(rename);
  RESOLVE(renameat);
  RESOLVE(renameat2);
  RESOLVE(close);
  RESOLVE(fclose);
  RESOLVE(closedir);
  RESOLVE(readdir);
  RESOLVE(epoll_ctl);

  const char *paths = getenv("FAULT_PATHS");
  if (paths != NULL) {
    char *copy = strdup(paths);
    for (char *save = NULL, *p = strtok_r(copy, ":", &save); p != NULL && prefix_count < MAX_PREFIXES;
         p = strtok_r(NULL, ":", &save)) {
      prefixes[prefix_count++] = p;
    }
  }
  marker = getenv("FAULT_MARKER");
  const char *call = getenv("FAULT_CALL");
  for (int k = 0; call != NULL && k < KINDS; ++k) {
    if (strcmp(call, kind_names[k]) == 0) fail_kind = k;
  }
  const char *nth = getenv("FAULT_NTH");
  fail_nth = nth != NULL ? strtol(nth, NULL, 10) : 0;
  const char *err = getenv("FAULT_ERRNO");
  fail_errno = err != NULL ? (int)strtol(err, NULL, 10) : 0;
  const char *trace = getenv("FAULT_TRACE");
  if (trace != NULL) trace_fd = real_open(trace, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
}

static int covered(const char *path) {
  if (path == NULL) return 0;
  for (int i = 0; i < prefix_count; ++i) {
    size_t n = strlen(prefixes[i]);
    if (n == 0 || strncmp(path, prefixes[i], n) != 0) continue;
    char last = prefixes[i][n - 1];
    if (last == '_' || last == '/' || path[n] == '\0' || path[n] == '/') return 1;
  }
  return 0;
}

static const char *fd_path(int fd) {
  return fd >= 0 && fd < MAX_FDS ? fd_paths[fd] : NULL;
}

/* The path a call names, when it counts: as given when absolute or relative to the working
 * directory, else below the directory descriptor that counts. Returns a malloc'ed string. */
static char *resolve(int dir_fd, const char *name) {
  if (name == NULL) return NULL;
  if (name[0] == '/' || dir_fd == AT_FDCWD) return covered(name) ? strdup(name) : NULL;
  const char *dir = fd_path(dir_fd);
  if (dir == NULL) return NULL;
  char *path = malloc(strlen(dir) + strlen(name) + 2);
  if (path != NULL) sprintf(path, "%s/%s", dir, name);
  return path;
}

/* Every open goes through here, so a number reused by a path that does not count is cleared. */
static void track(int fd, char *path) {
  if (fd < 0 || fd >= MAX_FDS) {
    free(path);
    return;
  }
  free(fd_paths[fd]);
  fd_paths[fd] = path;
}

static void untrack(int fd) {
  if (fd < 0 || fd >= MAX_FDS) return;
  free(fd_paths[fd]);
  fd_paths[fd] = NULL;
}

static int counting(void) {
  if (marker_seen) return 1;
  if (marker == NULL) return marker_seen = 1;
  int saved = errno;
  marker_seen = access(marker, F_OK) == 0;
  errno = saved;
  return marker_seen;
}

/* Counts a call on path (NULL: not covered); true when this call is the one to fail. */
static int should_fail(enum kind k, const char *path) {
  if (path == NULL || !counting()) return 0;
  long n = ++counts[k];
  int fail = (int)k == fail_kind && n == fail_nth;
  if (trace_fd >= 0) {
    int saved = errno;
    char line[4200];
    int len = snprintf(line, sizeof(line), "%s %ld %s%s\n", kind_names[k], n, path, fail ? " FAILED" : "");
    if (len > 0) (void)real_write(trace_fd, line, (size_t)len < sizeof(line) ? (size_t)len : sizeof(line) - 1);
    errno = saved;
  }
  return fail;
}

static int failed(void) {
  errno = fail_errno;
  return -1;
}

/* ---------------------------------------------------------------- opens */

static int open_at(int dir_fd, const char *name, int flags, mode_t mode) {
  char *path = resolve(dir_fd, name);
  if (should_fail(OPEN, path)) {
    free(path);
    return failed();
  }
  int fd = dir_fd == AT_FDCWD ? real_open(name, flags, mode) : real_openat(dir_fd, name, flags, mode);
  int saved = errno;
  if (fd >= 0) {
    track(fd, path);
  } else {
    free(path);
  }
  errno = saved;
  return fd;
}

static mode_t mode_argument(int flags, va_list args) {
  return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? (mode_t)va_arg(args, int) : 0;
}

int open(const char *path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  mode_t mode = mode_argument(flags, args);
  va_end(args);
  return open_at(AT_FDCWD, path, flags, mode);
}

int open64(const char *path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  mode_t mode = mode_argument(flags, args);
  va_end(args);
  return open_at(AT_FDCWD, path, flags, mode);
}

int openat(int dir_fd, const char *path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  mode_t mode = mode_argument(flags, args);
  va_end(args);
  return open_at(dir_fd, path, flags, mode);
}

int openat64(int dir_fd, const char *path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  mode_t mode = mode_argument(flags, args);
  va_end(args);
  return open_at(dir_fd, path, flags, mode);
}

/* The fortified forms, called without a mode. */
int __open_2(const char *path, int flags) { return open_at(AT_FDCWD, path, flags, 0); }
int __open64_2(const char *path, int flags) { return open_at(AT_FDCWD, path, flags, 0); }
int __openat_2(int dir_fd, const char *path, int flags) { return open_at(dir_fd, path, flags, 0); }
int __openat64_2(int dir_fd, const char *path, int flags) { return open_at(dir_fd, path, flags, 0); }

FILE *fopen(const char *name, const char *mode) {
  char *path = resolve(AT_FDCWD, name);
  if (should_fail(OPEN, path)) {
    free(path);
    errno = fail_errno;
    return NULL;
  }
  FILE *f = real_fopen(name, mode);
  if (f != NULL) {
    track(fileno(f), path);
  } else {
    free(path);
  }
  return f;
}

FILE *fopen64(const char *name, const char *mode) { return fopen(name, mode); }

DIR *opendir(const char *name) {
  char *path = resolve(AT_FDCWD, name);
  if (should_fail(OPEN, path)) {
    free(path);
    errno = fail_errno;
    return NULL;
  }
  DIR *d = real_opendir(name);
  if (d != NULL) {
    track(dirfd(d), path);
  } else {
    free(path);
  }
  return d;
}

/* ---------------------------------------------------------------- data */

ssize_t read(int fd, void *buffer, size_t count) {
  if (should_fail(READ, fd_path(fd))) return failed();
  return real_read(fd, buffer, count);
}

ssize_t write(int fd, const void *buffer, size_t count) {
  if (should_fail(WRITE, fd_path(fd))) return failed();
  return real_write(fd, buffer, count);
}

int fsync(int fd) {
  if (should_fail(SYNC, fd_path(fd))) return failed();
  return real_fsync(fd);
}

int fdatasync(int fd) {
  if (should_fail(SYNC, fd_path(fd))) return failed();
  return real_fdatasync(fd);
}

int sync_file_range(int fd, off_t offset, off_t nbytes, unsigned int flags) {
  if (should_fail(SYNC, fd_path(fd))) return failed();
  return real_sync_file_range(fd, offset, nbytes, flags);
}

struct dirent *readdir(DIR *d) {
  if (should_fail(READDIR, fd_path(dirfd(d)))) {
    errno = fail_errno;
    return NULL;
  }
  return real_readdir(d);
}

struct dirent64 *readdir64(DIR *d) { return (struct dirent64 *)readdir(d); }

/* ---------------------------------------------------------------- metadata */

/* Counts a call that names a path; true when it is the one to fail. */
static int path_call_fails(enum kind k, int dir_fd, const char *name) {
  char *path = resolve(dir_fd, name);
  int fail = should_fail(k, path);
  free(path);
  return fail;
}

int stat(const char *path, struct stat *st) {
  if (path_call_fails(STAT, AT_FDCWD, path)) return failed();
  return real_stat(path, st);
}

int lstat(const char *path, struct stat *st) {
  if (path_call_fails(STAT, AT_FDCWD, path)) return failed();
  return real_lstat(path, st);
}

int fstat(int fd, struct stat *st) {
  if (should_fail(STAT, fd_path(fd))) return failed();
  return real_fstat(fd, st);
}

int fstatat(int dir_fd, const char *path, struct stat *st, int flags) {
  if (path_call_fails(STAT, dir_fd, path)) return failed();
  return real_fstatat(dir_fd, path, st, flags);
}

int stat64(const char *path, struct stat64 *st) { return stat(path, (struct stat *)st); }
int lstat64(const char *path, struct stat64 *st) { return lstat(path, (struct stat *)st); }
int fstat64(int fd, struct stat64 *st) { return fstat(fd, (struct stat *)st); }
int fstatat64(int dir_fd, const char *path, struct stat64 *st, int flags) {
  return fstatat(dir_fd, path, (struct stat *)st, flags);
}

int unlink(const char *path) {
  if (path_call_fails(UNLINK, AT_FDCWD, path)) return failed();
  return real_unlink(path);
}

int unlinkat(int dir_fd, const char *path, int flags) {
  if (path_call_fails(UNLINK, dir_fd, path)) return failed();
  return real_unlinkat(dir_fd, path, flags);
}

int remove(const char *path) {
  if (path_call_fails(UNLINK, AT_FDCWD, path)) return failed();
  return real_remove(path);
}

int rmdir(const char *path) {
  if (path_call_fails(UNLINK, AT_FDCWD, path)) return failed();
  return real_rmdir(path);
}

int rename(const char *from, const char *to) {
  if (path_call_fails(RENAME, AT_FDCWD, covered(from) ? from : to)) return failed();
  return real_rename(from, to);
}

int renameat(int from_dir, const char *from, int to_dir, const char *to) {
  char *path = resolve(from_dir, from);
  if (path == NULL) path = resolve(to_dir, to);
  int fail = should_fail(RENAME, path);
  free(path);
  if (fail) return failed();
  return real_renameat(from_dir, from, to_dir, to);
}

int renameat2(int from_dir, const char *from, int to_dir, const char *to, unsigned int flags) {
  char *path = resolve(from_dir, from);
  if (path == NULL) path = resolve(to_dir, to);
  int fail = should_fail(RENAME, path);
  free(path);
  if (fail) return failed();
  return real_renameat2(from_dir, from, to_dir, to, flags);
}

/* ---------------------------------------------------------------- closes */

int close(int fd) {
  int fail = should_fail(CLOSE, fd_path(fd));
  untrack(fd);
  int rc = real_close(fd);
  return fail ? failed() : rc;
}

int fclose(FILE *f) {
  int fd = f != NULL ? fileno(f) : -1;
  int fail = should_fail(CLOSE, fd_path(fd));
  untrack(fd);
  int rc = real_fclose(f);
  if (!fail) return rc;
  errno = fail_errno;
  return EOF;
}

int closedir(DIR *d) {
  int fd = dirfd(d);
  int fail = should_fail(CLOSE, fd_path(fd));
  untrack(fd);
  int rc = real_closedir(d);
  return fail ? failed() : rc;
}

/* ---------------------------------------------------------------- epoll */

int epoll_ctl(int epfd, int op, int fd, struct epoll_event *event) {
  if (should_fail(EPOLL_CTL, fd_path(fd))) return failed();
  return real_epoll_ctl(epfd, op, fd, event);
}
