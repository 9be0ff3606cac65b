/* Baseline reader for the benchmarks: the least a collector must do, with nothing of the daemon.
 *
 *   reader [-t SECONDS] [-w DIR PREFIX] [NODE...]
 *
 * Opens every NODE (O_RDWR | O_NONBLOCK, like the daemon) into one level-triggered epoll set.
 * When a node is readable it reads the 288-byte header (in as many pieces as the node gives),
 * then 128 KiB reads into one static buffer until a read returns 0 or fails, discards the bytes
 * and prints "drained NAME BYTES". With -w it also watches DIR with inotify (IN_CREATE |
 * IN_DELETE): a new entry whose name starts with PREFIX is opened and added to the set
 * ("add dev: NAME, fd:N"); a deleted one is removed and closed ("del dev: NAME, fd:N").
 * Every line is one write(2) to standard output.
 *
 * It stops by itself: after SECONDS (default 600) of life (SIGALRM), when its parent dies
 * (SIGKILL), or on SIGTERM / SIGINT.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <unistd.h>

#define HEADER_SIZE 288
#define BODY_READ 131072
#define MAX_NODES 4096

static char body[BODY_READ] __attribute__((aligned(4096)));

struct node {
  int fd;
  char name[256];
};

static struct node nodes[MAX_NODES];
static int node_count;

static void say(const char *fmt, const char *name, long long value) {
  char line[512];
  int n = snprintf(line, sizeof(line), fmt, name, value);
  if (n > 0 && write(1, line, (size_t)n) < 0) exit(3);
}

static int open_node(int ep, const char *dir, const char *name) {
  char path[4096];
  snprintf(path, sizeof(path), "%s/%s", dir, name);
  if (node_count >= MAX_NODES) return -1;
  int fd = open(path, O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    fprintf(stderr, "reader: open %s: %s\n", path, strerror(errno));
    return -1;
  }
  struct epoll_event ev = {.events = EPOLLIN, .data.fd = fd};
  if (epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) != 0) {
    close(fd);
    return -1;
  }
  nodes[node_count].fd = fd;
  snprintf(nodes[node_count].name, sizeof(nodes[node_count].name), "%s", name);
  node_count++;
  return fd;
}

static struct node *find_fd(int fd) {
  for (int i = 0; i < node_count; i++)
    if (nodes[i].fd == fd) return &nodes[i];
  return NULL;
}

static void drop_node(int ep, const char *name) {
  for (int i = 0; i < node_count; i++) {
    if (strcmp(nodes[i].name, name) != 0) continue;
    int fd = nodes[i].fd;
    epoll_ctl(ep, EPOLL_CTL_DEL, fd, NULL);
    close(fd);
    say("del dev: %s, fd:%lld\n", name, fd);
    nodes[i] = nodes[--node_count];
    return;
  }
}

static void drain(struct node *n) {
  char header[HEADER_SIZE];
  size_t got = 0;
  long long total = 0;
  while (got < HEADER_SIZE) {
    ssize_t k = read(n->fd, header + got, HEADER_SIZE - got);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) break;
    got += (size_t)k;
  }
  total = (long long)got;
  if (got == HEADER_SIZE) {
    for (;;) {
      ssize_t k = read(n->fd, body, sizeof(body));
      if (k < 0 && errno == EINTR) continue;
      if (k <= 0) break;
      total += k;
    }
  }
  say("drained %s %lld\n", n->name, total);
}

int main(int argc, char **argv) {
  unsigned lifetime = 600;
  const char *watch_dir = NULL, *prefix = NULL;
  int i = 1;
  for (; i < argc; i++) {
    if (strcmp(argv[i], "-t") == 0 && i + 1 < argc) {
      lifetime = (unsigned)atoi(argv[++i]);
    } else if (strcmp(argv[i], "-w") == 0 && i + 2 < argc) {
      watch_dir = argv[++i];
      prefix = argv[++i];
    } else {
      break;
    }
  }
  prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
  if (getppid() == 1) return 1;
  alarm(lifetime);  /* SIGALRM's default action ends the process */

  int ep = epoll_create1(EPOLL_CLOEXEC);
  int in = -1;
  if (watch_dir) {
    in = inotify_init1(IN_CLOEXEC);
    if (in < 0 || inotify_add_watch(in, watch_dir, IN_CREATE | IN_DELETE) < 0) {
      perror("reader: inotify");
      return 1;
    }
    struct epoll_event ev = {.events = EPOLLIN, .data.fd = in};
    epoll_ctl(ep, EPOLL_CTL_ADD, in, &ev);
  }
  for (; i < argc; i++) {
    const char *slash = strrchr(argv[i], '/');
    char dir[4096];
    if (!slash) return 2;
    snprintf(dir, sizeof(dir), "%.*s", (int)(slash - argv[i]), argv[i]);
    if (open_node(ep, dir, slash + 1) < 0) return 1;
  }
  say("ready %s %lld\n", "nodes", node_count);

  struct epoll_event events[64];
  for (;;) {
    int n = epoll_wait(ep, events, 64, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return 1;
    int inotify_ready = 0;
    for (int k = 0; k < n; k++) {
      if (events[k].data.fd == in) {
        inotify_ready = 1;
        continue;
      }
      struct node *node = find_fd(events[k].data.fd);
      if (node) drain(node);
    }
    if (!inotify_ready) continue;
    char buf[4096] __attribute__((aligned(__alignof__(struct inotify_event))));
    ssize_t len = read(in, buf, sizeof(buf));
    for (ssize_t off = 0; len > 0 && off + (ssize_t)sizeof(struct inotify_event) <= len;) {
      struct inotify_event *e = (struct inotify_event *)(buf + off);
      off += (ssize_t)sizeof(struct inotify_event) + e->len;
      if (e->len == 0 || strncmp(e->name, prefix, strlen(prefix)) != 0) continue;
      if (e->mask & IN_CREATE) {
        int fd = open_node(ep, watch_dir, e->name);
        if (fd >= 0) say("add dev: %s, fd:%lld\n", e->name, fd);
      } else if (e->mask & IN_DELETE) {
        drop_node(ep, e->name);
      }
    }
  }
}
