/*
 * The floor for the lowercasing walk: the system calls the walk makes, in
 * the walk's order, and nothing else.
 *
 * For a directory D: open its listing without following a symbolic link in
 * any component (openat2 with RESOLVE_NO_SYMLINKS, then fdopendir); for
 * every name read, query its status relative to the listing (fstatat, not
 * following a link); skip names beginning with "." and symbolic links; hold
 * back SIGINT, SIGTERM, SIGHUP and SIGQUIT, move the entry to
 * TMP_THIS_IS_A_VERY_TMP_NAME in the working directory and from there to its
 * lower-cased name in D (both with renameat2 and RENAME_NOREPLACE), restore
 * the signal mask; remember the lower-cased path of a directory. Close the
 * listing, then walk the remembered directories, the most recently found
 * first. A failure ends the directory's loop, and the run then ends with
 * status 1; a listing that cannot be opened ends it with status 2.
 *
 * Two ways of reading a listing:
 *   (default)     streaming: each name is handled as soon as it is read, so
 *                 a file system that places a renamed entry further on in
 *                 the listing reports it again, and it is handled again;
 *   --read-whole  the whole listing is read first into one growing buffer,
 *                 then the names are handled in the order read; the buffer
 *                 is released before the subdirectories are walked.
 *
 * With --plain-rename both moves are plain renameat calls, which replace
 * what they meet: the floor for a file system that refuses RENAME_NOREPLACE
 * (NTFS through ntfs-3g), to be run only on trees without names that differ
 * only in case.
 *
 * Run it in the tree's root: walk_floor [--read-whole] [--plain-rename]
 */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

static const char tmp_name[] = "TMP_THIS_IS_A_VERY_TMP_NAME";
static int read_whole;
static int plain_rename;
static int ended_early;
static sigset_t held;

static char lower_byte(char c) {
  unsigned char b = (unsigned char)c;
  if ((b >= 0x41 && b <= 0x5A) || (b >= 0xC0 && b <= 0xDE && b != 0xD7))
    return (char)(b + 0x20);
  return c;
}

static DIR *open_listing(const char *dir) {
  struct open_how how;
  long fd;
  DIR *listing;
  memset(&how, 0, sizeof how);
  how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS;
  do {
    fd = syscall(SYS_openat2, AT_FDCWD, dir, &how, sizeof how);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) exit(2);
  listing = fdopendir((int)fd);
  if (!listing) exit(2);
  return listing;
}

struct subdirs {
  char **paths;
  size_t count, cap;
};

static void remember(struct subdirs *s, const char *dir, size_t dir_len, const char *name,
                     size_t len) {
  char *path;
  if (s->count == s->cap) {
    s->cap = s->cap ? 2 * s->cap : 16;
    s->paths = realloc(s->paths, s->cap * sizeof *s->paths);
    if (!s->paths) exit(2);
  }
  path = malloc(dir_len + 1 + len + 1);
  if (!path) exit(2);
  memcpy(path, dir, dir_len);
  path[dir_len] = '/';
  memcpy(path + dir_len + 1, name, len + 1);
  s->paths[s->count++] = path;
}

/* Handles one name of the listing `dfd` of `dir`. Returns 0 when the loop
   goes on, -1 when it ends. */
static int handle(int dfd, const char *dir, size_t dir_len, const char *name,
                  struct subdirs *s) {
  char lower[sizeof(((struct dirent *)0)->d_name)];
  size_t len = strlen(name);
  struct stat st;
  sigset_t saved;
  int moved;
  if (dir_len + 1 + len >= 4096) return -1;
  if (fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return -1;
  if (name[0] == '.' || S_ISLNK(st.st_mode)) return 0;
  for (size_t i = 0; i <= len; ++i) lower[i] = lower_byte(name[i]);
  if (sigprocmask(SIG_BLOCK, &held, &saved) != 0) return -1;
  if (plain_rename)
    moved = renameat(dfd, name, AT_FDCWD, tmp_name) == 0 &&
            renameat(AT_FDCWD, tmp_name, dfd, lower) == 0;
  else
    moved = renameat2(dfd, name, AT_FDCWD, tmp_name, RENAME_NOREPLACE) == 0 &&
            renameat2(AT_FDCWD, tmp_name, dfd, lower, RENAME_NOREPLACE) == 0;
  if (sigprocmask(SIG_SETMASK, &saved, NULL) != 0) exit(2);
  if (!moved) return -1;
  if (S_ISDIR(st.st_mode)) remember(s, dir, dir_len, lower, len);
  return 0;
}

static void walk(const char *dir) {
  struct subdirs s = {NULL, 0, 0};
  size_t dir_len = strlen(dir);
  DIR *listing = open_listing(dir);
  int dfd = dirfd(listing);
  struct dirent *entry;
  if (!read_whole) {
    while ((entry = readdir(listing)) && entry->d_name[0] != '\0') {
      if (handle(dfd, dir, dir_len, entry->d_name, &s) != 0) {
        ended_early = 1;
        break;
      }
    }
  } else {
    /* Every name followed by a NUL, in the order read. */
    char *names = NULL;
    size_t used = 0, cap = 0;
    while ((entry = readdir(listing)) && entry->d_name[0] != '\0') {
      size_t size = strlen(entry->d_name) + 1;
      if (used + size > cap) {
        cap = cap ? 2 * cap : 4096;
        while (used + size > cap) cap *= 2;
        names = realloc(names, cap);
        if (!names) exit(2);
      }
      memcpy(names + used, entry->d_name, size);
      used += size;
    }
    for (size_t pos = 0; pos < used; pos += strlen(names + pos) + 1) {
      if (handle(dfd, dir, dir_len, names + pos, &s) != 0) {
        ended_early = 1;
        break;
      }
    }
    free(names);
  }
  closedir(listing);
  while (s.count > 0) {
    --s.count;
    walk(s.paths[s.count]);
    free(s.paths[s.count]);
  }
  free(s.paths);
}

int main(int argc, char **argv) {
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--read-whole") == 0) {
      read_whole = 1;
    } else if (strcmp(argv[i], "--plain-rename") == 0) {
      plain_rename = 1;
    } else {
      fprintf(stderr, "usage: walk_floor [--read-whole] [--plain-rename]\n");
      return 125;
    }
  }
  sigemptyset(&held);
  sigaddset(&held, SIGINT);
  sigaddset(&held, SIGTERM);
  sigaddset(&held, SIGHUP);
  sigaddset(&held, SIGQUIT);
  walk(".");
  return ended_early ? 1 : 0;
}
