// A library preloaded into modprep by the tests, to make the system behave as
// some real ones do. MODPREP_SHIM holds a comma-separated list of:
//   renameat2-enosys   renameat2 is unknown to the kernel (ENOSYS)
//   renameat2-einval   the file system refuses RENAME_NOREPLACE (EINVAL), as
//                      FUSE and network file systems do
//   renameat2-eperm    a filter of the calls refuses renameat2 (EPERM)
//   openat2-enosys     openat2 is unknown to the kernel (ENOSYS)
//   openat2-eperm      a filter of the calls refuses openat2 (EPERM)
//   no-links, links-eperm, links-eopnotsupp, links-emlink
//                      every hard link is refused with EPERM (a file system
//                      or a filter of the calls), EOPNOTSUPP (a file system
//                      without them) or EMLINK (each file has too many)
//   tmp-kept           nothing under the temporary name can be removed
//                      (unlinkat: EPERM)
//   write-nothing      a write to a file other than the standard streams
//                      takes no byte and reports no error (returns 0)
//   stderr-by-byte     a write to standard error takes one byte at a time
//   no-memory          from the first readlink on, malloc finds no memory
//   tmp-stuck          nothing can be renamed or linked away from the
//                      temporary name (EPERM), as in a sticky directory for
//                      another's entry
//   readdir-eio        once the first listing has been read to its end,
//                      the next read of a listing fails with EIO
//   slow-rename        every rename (renameat2, renameat) first sleeps 3 ms,
//                      as on a slow disk or a FUSE file system, so that a
//                      walk of some hundred entries lasts over a second
//   walk-slow          every read of a listing entry by the walk (readdir,
//                      on the main thread) takes 100 us more
//   readahead-slow     every read of a listing by the read-ahead's threads
//                      (getdents64, on any thread but the main one) takes
//                      200 us more, as on a disk: the read-ahead's probe
//                      then finds the tree not in memory, and it starts;
//                      and every open of theirs returns 200 us late, so
//                      that each descriptor they open stays open a while
//   readahead-fails    every call of the read-ahead's threads fails (EIO;
//                      a thread they would make, EAGAIN)
//   readahead-faulty   every third call of the read-ahead's threads fails,
//                      with EIO, ENOMEM or EMFILE in turn
//   no-threads         no thread can be made (EAGAIN)
//   clock-still        the coarse monotonic clock, which the progress line
//                      reads, stays at its first reading: however slow the
//                      machine, no second passes for it
// MODPREP_SHIM_LOG=FILE appends to FILE one line for each call of the walk
// (the main thread) that moves or links an entry, "renameat2 ERROR",
// "renameat ERROR", "linkat ERROR", ERROR being 0 or the errno's name, and
// one line "opendir PATH" for each directory it opens (openat2, or openat
// with O_DIRECTORY), PATH being where the directory is then, from the root.
// MODPREP_SHIM_SWAP=DIR:TARGET makes DIR a symbolic link to TARGET when
// the first listing is closed (DIR itself is moved aside), and
// MODPREP_SHIM_AT_FIRST_END=COMMAND runs the shell command COMMAND when the
// first listing has been read to its end: as another process could do at
// those moments. MODPREP_SHIM_AT=EVENT:N:COMMAND runs COMMAND at the Nth
// EVENT: "taken", an entry has just been moved, renamed or linked onto the
// temporary name; "look", a plain rename away from the temporary name is
// about to be made, its target found free; "refused", a renameat2 away
// from the temporary name has just failed; "made", an empty placeholder has
// just been made under the temporary name; "closed", a listing has just been
// closed. MODPREP_SHIM_RACE=KIND puts an
// entry under the target of the first rename or link away from the
// temporary name, as a program racing into the free name:
// KIND "file" (holding "racer"), "dir" (empty) or "fulldir" (holding a file
// "inside"). MODPREP_SHIM_TWICE=NAME makes every listing that gives the name
// NAME give it twice in a row, as a mount that ignores case gives the names
// of entries that differ only in case. MODPREP_SHIM_FULL_AT=BYTES lets a
// regular file other than the standard streams hold BYTES bytes at most, as
// a full disk does: a write that would pass them is cut there, and one at
// them fails with ENOSPC.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" void* __libc_malloc(size_t size);

namespace {

// Allocates nothing: it runs where malloc may fail.
bool shim_is(const char* name) {
  const char* list = std::getenv("MODPREP_SHIM");
  std::size_t len = std::strlen(name);
  for (const char* p = list; p && *p; p = std::strchr(p, ',') ? std::strchr(p, ',') + 1 : nullptr)
    if (std::strncmp(p, name, len) == 0 && (p[len] == ',' || p[len] == '\0')) return true;
  return false;
}

// The functions this library stands in front of. They are looked up once,
// when the library is loaded: a lookup takes the loader's lock, which the
// walk's thread would otherwise wait for while a read-ahead thread holds it.
const char* const kNextNames[] = {"getdents64", "openat",   "statx",        "pthread_create",
                                  "renameat2",  "renameat", "write",        "readlink",
                                  "readdir",    "syscall",  "closedir",     "linkat",
                                  "unlinkat",   "mkdirat",  "clock_gettime"};
constexpr int kNexts = sizeof kNextNames / sizeof kNextNames[0];
void* g_next[kNexts];

__attribute__((constructor)) void look_up_next() {
  for (int i = 0; i < kNexts; ++i) g_next[i] = dlsym(RTLD_NEXT, kNextNames[i]);
}

template <typename Fn>
Fn next(const char* name) {
  for (int i = 0; i < kNexts; ++i)
    if (std::strcmp(kNextNames[i], name) == 0 && g_next[i]) return reinterpret_cast<Fn>(g_next[i]);
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

bool g_no_memory = false;

constexpr char kTmp[] = "TMP_THIS_IS_A_VERY_TMP_NAME";

bool is_tmp(const char* name) { return std::strcmp(name, kTmp) == 0; }

bool stuck(const char* oldname) { return is_tmp(oldname) && shim_is("tmp-stuck"); }

// Appends "`call` `what`" to MODPREP_SHIM_LOG, for the walk's calls only.
void log_call(const char* call, const char* what) {
  static int fd = -2;
  if (gettid() != getpid()) return;
  if (fd == -2) {
    const char* path = std::getenv("MODPREP_SHIM_LOG");
    using Open = int (*)(int, const char*, int, ...);
    fd = path
             ? next<Open>("openat")(AT_FDCWD, path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644)
             : -1;
    if (path && fd < 0) _exit(95);
  }
  if (fd < 0) return;
  std::string line = std::string(call) + " " + what + "\n";
  using Write = ssize_t (*)(int, const void*, size_t);
  if (next<Write>("write")(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
    _exit(95);
}

// Logs the result `r` of `call`, keeping errno.
void log_result(const char* call, int r) {
  int err = errno;
  log_call(call, r == 0 ? "0" : strerrorname_np(err));
  errno = err;
}

// Logs where the directory open as `fd` is, whichever way it was opened.
void log_dir(long fd) {
  if (gettid() != getpid() || !std::getenv("MODPREP_SHIM_LOG")) return;
  char link[64], path[4096];
  std::snprintf(link, sizeof link, "/proc/self/fd/%ld", fd);
  using Fn = ssize_t (*)(const char*, char*, size_t);
  ssize_t n = next<Fn>("readlink")(link, path, sizeof path - 1);
  if (n < 0) _exit(95);
  path[n] = '\0';
  log_call("opendir", path);
}

// Runs the shell command of MODPREP_SHIM_AT when `event` happens for the
// Nth time; its own processes go without this library.
void at_event(const char* event) {
  static int seen = 0;
  const char* at = std::getenv("MODPREP_SHIM_AT");
  if (!at) return;
  std::string arg = at;
  std::size_t c1 = arg.find(':'), c2 = arg.find(':', c1 + 1);
  if (c1 == std::string::npos || c2 == std::string::npos) _exit(97);
  if (arg.compare(0, c1, event) != 0) return;
  if (++seen != std::atoi(arg.c_str() + c1 + 1)) return;
  std::string run = "unset LD_PRELOAD MODPREP_SHIM_AT; " + arg.substr(c2 + 1);
  if (std::system(run.c_str()) != 0) _exit(98);
}

// Puts MODPREP_SHIM_RACE's entry under `name` of `dir`, if the name is free;
// once in a run.
void race_into(int dir, const char* name) {
  static bool raced = false;
  const char* kind = std::getenv("MODPREP_SHIM_RACE");
  if (!kind || raced) return;
  raced = true;
  int err = errno;
  if (std::strcmp(kind, "file") == 0) {
    int fd = openat(dir, name, O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd >= 0) {
      if (::write(fd, "racer", 5) != 5) _exit(96);
      close(fd);
    }
  } else if (mkdirat(dir, name, 0755) == 0 && std::strcmp(kind, "fulldir") == 0) {
    int sub = openat(dir, name, O_RDONLY | O_DIRECTORY);
    int fd = sub < 0 ? -1 : openat(sub, "inside", O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd < 0) _exit(96);
    close(fd);
    close(sub);
  }
  errno = err;
}

// A signal may cut the sleep short; a test that sends one does not count
// on its length.
void slow_down() {
  if (!shim_is("slow-rename")) return;
  struct timespec pause = {0, 3'000'000};
  nanosleep(&pause, nullptr);
}

// Whether the caller is one of the read-ahead's threads: the walk runs on
// the main one.
bool off_main_thread() { return gettid() != getpid(); }

void pause_us(long us) {
  struct timespec t = {0, us * 1000};
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

// True, with errno set, when a call of the read-ahead's threads is to fail.
bool read_ahead_call_fails() {
  if (!off_main_thread()) return false;
  if (shim_is("readahead-fails")) {
    errno = EIO;
    return true;
  }
  static std::atomic<unsigned> calls{0};
  if (shim_is("readahead-faulty")) {
    unsigned n = ++calls;
    static const int kErrors[] = {EIO, ENOMEM, EMFILE};
    if (n % 3 == 0) {
      errno = kErrors[(n / 3) % 3];
      return true;
    }
  }
  return false;
}

}  // namespace

extern "C" {

int clock_gettime(clockid_t clock, struct timespec* t) {
  static struct timespec first = {-1, 0};
  using Fn = int (*)(clockid_t, struct timespec*);
  if (clock != CLOCK_MONOTONIC_COARSE || !shim_is("clock-still"))
    return next<Fn>("clock_gettime")(clock, t);
  if (first.tv_sec < 0 && next<Fn>("clock_gettime")(clock, &first) != 0) return -1;
  *t = first;
  return 0;
}

ssize_t getdents64(int fd, void* buf, size_t size) {
  if (off_main_thread() && shim_is("readahead-slow")) pause_us(200);
  if (read_ahead_call_fails()) return -1;
  using Fn = ssize_t (*)(int, void*, size_t);
  return next<Fn>("getdents64")(fd, buf, size);
}

int openat(int dirfd, const char* path, int flags, ...) {
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) {
    va_list ap;
    va_start(ap, flags);
    mode = va_arg(ap, mode_t);
    va_end(ap);
  }
  if (read_ahead_call_fails()) return -1;
  using Fn = int (*)(int, const char*, int, ...);
  int fd = next<Fn>("openat")(dirfd, path, flags, mode);
  if (fd >= 0 && (flags & O_CREAT) && is_tmp(path)) at_event("made");
  if (fd >= 0 && (flags & O_DIRECTORY)) log_dir(fd);
  if (fd >= 0 && off_main_thread() && shim_is("readahead-slow")) pause_us(200);
  return fd;
}

int statx(int dirfd, const char* path, int flags, unsigned mask, struct statx* buf) {
  if (read_ahead_call_fails()) return -1;
  using Fn = int (*)(int, const char*, int, unsigned, struct statx*);
  return next<Fn>("statx")(dirfd, path, flags, mask, buf);
}

int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                   void* arg) {
  if (shim_is("no-threads") || (off_main_thread() && shim_is("readahead-fails"))) return EAGAIN;
  if (off_main_thread() && shim_is("readahead-faulty")) {
    int err = errno;
    bool fails = read_ahead_call_fails();
    errno = err;
    if (fails) return EAGAIN;
  }
  using Fn = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  return next<Fn>("pthread_create")(thread, attr, start, arg);
}

// The errno with which the shim refuses a hard link, or 0.
static int links_refused() {
  if (shim_is("no-links") || shim_is("links-eperm")) return EPERM;
  if (shim_is("links-eopnotsupp")) return EOPNOTSUPP;
  if (shim_is("links-emlink")) return EMLINK;
  return 0;
}

static int renameat2_as_shimmed(int olddir, const char* oldname, int newdir, const char* newname,
                                unsigned flags) {
  if (shim_is("renameat2-enosys") || shim_is("renameat2-einval") || shim_is("renameat2-eperm")) {
    errno = shim_is("renameat2-enosys") ? ENOSYS : shim_is("renameat2-einval") ? EINVAL : EPERM;
    return -1;
  }
  slow_down();
  if (stuck(oldname)) {
    errno = EPERM;
    return -1;
  }
  using Fn = int (*)(int, const char*, int, const char*, unsigned);
  int r = next<Fn>("renameat2")(olddir, oldname, newdir, newname, flags);
  if (r == 0 && is_tmp(newname)) at_event("taken");
  if (r != 0 && is_tmp(oldname)) {
    int err = errno;
    at_event("refused");
    errno = err;
  }
  return r;
}

static int renameat_as_shimmed(int olddir, const char* oldname, int newdir, const char* newname) {
  slow_down();
  if (stuck(oldname)) {
    errno = EPERM;
    return -1;
  }
  if (is_tmp(oldname)) {
    at_event("look");
    race_into(newdir, newname);
  }
  using Fn = int (*)(int, const char*, int, const char*);
  int r = next<Fn>("renameat")(olddir, oldname, newdir, newname);
  if (r == 0 && is_tmp(newname)) at_event("taken");
  return r;
}

static int linkat_as_shimmed(int olddir, const char* oldname, int newdir, const char* newname,
                             int flags) {
  if (int err = stuck(oldname) ? EPERM : links_refused()) {
    errno = err;
    return -1;
  }
  if (is_tmp(oldname)) race_into(newdir, newname);
  using Fn = int (*)(int, const char*, int, const char*, int);
  int r = next<Fn>("linkat")(olddir, oldname, newdir, newname, flags);
  if (r == 0 && is_tmp(newname)) at_event("taken");
  return r;
}

int renameat2(int olddir, const char* oldname, int newdir, const char* newname, unsigned flags) {
  int r = renameat2_as_shimmed(olddir, oldname, newdir, newname, flags);
  log_result("renameat2", r);
  return r;
}

int renameat(int olddir, const char* oldname, int newdir, const char* newname) {
  int r = renameat_as_shimmed(olddir, oldname, newdir, newname);
  log_result("renameat", r);
  return r;
}

int linkat(int olddir, const char* oldname, int newdir, const char* newname, int flags) {
  int r = linkat_as_shimmed(olddir, oldname, newdir, newname, flags);
  log_result("linkat", r);
  return r;
}

int unlinkat(int dir, const char* name, int flags) {
  if (is_tmp(name) && shim_is("tmp-kept")) {
    errno = EPERM;
    return -1;
  }
  using Fn = int (*)(int, const char*, int);
  return next<Fn>("unlinkat")(dir, name, flags);
}

int mkdirat(int dir, const char* name, mode_t mode) {
  using Fn = int (*)(int, const char*, mode_t);
  int r = next<Fn>("mkdirat")(dir, name, mode);
  if (r == 0 && is_tmp(name)) at_event("made");
  return r;
}

ssize_t write(int fd, const void* buf, size_t count) {
  using Fn = ssize_t (*)(int, const void*, size_t);
  if (fd > 2 && shim_is("write-nothing")) return 0;
  if (fd == 2 && count > 1 && shim_is("stderr-by-byte")) count = 1;
  const char* full_at = std::getenv("MODPREP_SHIM_FULL_AT");
  struct stat st;
  if (fd > 2 && full_at && fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    off_t room = std::atol(full_at) - st.st_size;
    if (room <= 0) {
      errno = ENOSPC;
      return -1;
    }
    if (count > static_cast<size_t>(room)) count = static_cast<size_t>(room);
  }
  return next<Fn>("write")(fd, buf, count);
}

ssize_t readlink(const char* path, char* buf, size_t size) {
  if (shim_is("no-memory")) g_no_memory = true;
  using Fn = ssize_t (*)(const char*, char*, size_t);
  return next<Fn>("readlink")(path, buf, size);
}

// The sanitizers bring an allocator of their own, which must stay.
#if !defined(__SANITIZE_ADDRESS__)
void* malloc(size_t size) {
  if (g_no_memory) {
    errno = ENOMEM;
    return nullptr;
  }
  return __libc_malloc(size);
}
#endif

struct dirent* readdir(DIR* dir) {
  static int ended = 0;
  // MODPREP_SHIM_TWICE's entry, to give once more.
  static struct dirent again;
  static bool give_again = false;
  if (give_again) {
    give_again = false;
    return &again;
  }
  if (shim_is("walk-slow")) pause_us(100);
  if (ended == 1 && shim_is("readdir-eio")) {
    ++ended;
    errno = EIO;
    return nullptr;
  }
  using Fn = struct dirent* (*)(DIR*);
  int err = errno;
  struct dirent* entry = next<Fn>("readdir")(dir);
  const char* twice = std::getenv("MODPREP_SHIM_TWICE");
  if (entry && twice && std::strcmp(entry->d_name, twice) == 0) {
    again.d_ino = entry->d_ino;
    again.d_type = entry->d_type;
    std::strcpy(again.d_name, entry->d_name);
    give_again = true;
  }
  if (entry) return entry;
  if (errno != err) return nullptr;  // a real read error
  if (++ended == 1) {
    const char* command = std::getenv("MODPREP_SHIM_AT_FIRST_END");
    if (command) {
      // The command's own processes go without this library.
      std::string run = std::string("unset LD_PRELOAD MODPREP_SHIM_AT_FIRST_END; ") + command;
      if (std::system(run.c_str()) != 0) _exit(98);
    }
    errno = err;
  }
  return nullptr;
}

long syscall(long number, ...) {
  va_list ap;
  va_start(ap, number);
  long a[6];
  for (long& arg : a) arg = va_arg(ap, long);
  va_end(ap);
  if (number == SYS_openat2 && (shim_is("openat2-enosys") || shim_is("openat2-eperm"))) {
    errno = shim_is("openat2-enosys") ? ENOSYS : EPERM;
    return -1;
  }
  using Fn = long (*)(long, ...);
  long r = next<Fn>("syscall")(number, a[0], a[1], a[2], a[3], a[4], a[5]);
  if (number == SYS_openat2 && r >= 0) log_dir(r);
  return r;
}

int closedir(DIR* dir) {
  static bool swapped = false;
  const char* swap = std::getenv("MODPREP_SHIM_SWAP");
  if (!swapped && swap) {
    swapped = true;
    std::string arg = swap;
    std::string path = arg.substr(0, arg.find(':'));
    std::string target = arg.substr(arg.find(':') + 1);
    if (rename(path.c_str(), (path + ".aside").c_str()) != 0 ||
        symlink(target.c_str(), path.c_str()) != 0)
      _exit(99);
  }
  using Fn = int (*)(DIR*);
  int r = next<Fn>("closedir")(dir);
  int err = errno;
  at_event("closed");
  errno = err;
  return r;
}

}  // extern "C"
