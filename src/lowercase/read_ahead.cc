#include "lowercase/read_ahead.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>

#include "lowercase/entry_rule.h"
#include "lowercase/open_dir.h"

namespace modprep {

bool PendingDirs::push(std::string_view path) {
  std::size_t need = path.size() + 1;
  if (need > limit_) return false;
  if (paths_.size() + need > limit_) {
    // The oldest paths are the ones the walk reaches last: dropping them
    // leaves those directories for the walk to read itself.
    std::size_t cut = 0;
    while (cut < paths_.size() && paths_.size() - cut + need > limit_) {
      cut = paths_.find('\0', cut) + 1;
      ++dropped_;
    }
    paths_.erase(0, cut);
  }
  paths_.append(path);
  paths_.push_back('\0');
  return true;
}

bool PendingDirs::pop(std::string& path) {
  if (paths_.empty()) return false;
  std::size_t start =
      paths_.size() < 2 ? std::string::npos : paths_.rfind('\0', paths_.size() - 2);
  start = start == std::string::npos ? 0 : start + 1;
  path.assign(paths_, start, paths_.size() - 1 - start);
  paths_.resize(start);
  return true;
}

int read_ahead_threads(long free, int wanted) {
  long threads = (free - 1 - kWalkDescriptors) / 2;
  if (threads < 0 || wanted < 0) return 0;
  return static_cast<int>(threads < wanted ? threads : wanted);
}

bool read_ahead_suits(unsigned long fs_type) {
  // Types <linux/magic.h> does not name.
  constexpr unsigned long kGfs2 = 0x01161970, kLustre = 0x0BD00BD0, kOrangeFs = 0x20030528;
  switch (fs_type) {
    case FUSE_SUPER_MAGIC:  // also what a virtual machine's host shares
    case NFS_SUPER_MAGIC:
    case SMB_SUPER_MAGIC:
    case CIFS_SUPER_MAGIC:
    case SMB2_SUPER_MAGIC:
    case V9FS_MAGIC:
    case CEPH_SUPER_MAGIC:
    case CODA_SUPER_MAGIC:
    case AFS_SUPER_MAGIC:
    case AFS_FS_MAGIC:
    case NCP_SUPER_MAGIC:
    case OCFS2_SUPER_MAGIC:
    case kGfs2:
    case kLustre:
    case kOrangeFs:
      return false;
    default:
      return true;
  }
}

namespace {

// Room for the read-ahead's calls and one listing buffer on each thread's
// stack.
constexpr std::size_t kStackBytes = 256 * 1024;
constexpr std::size_t kListingBytes = 32 * 1024;
// Entries of the probe's directory whose status it queries.
constexpr int kProbeEntries = 8;
// Directories the probe reads.
constexpr int kProbeDirs = 3;
// Threads at most, whatever the options ask.
constexpr int kMaxThreads = 16;
// Descriptors looked at for being free: more than the read-ahead can use.
constexpr int kDescriptorsLooked = 256;

// Descriptors that this process may still open, of the first
// kDescriptorsLooked; 0 when that cannot be told. Opens none itself: poll
// marks each number that is not open.
long free_descriptors() {
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  int looked = limit.rlim_cur < static_cast<rlim_t>(kDescriptorsLooked)
                   ? static_cast<int>(limit.rlim_cur)
                   : kDescriptorsLooked;
  struct pollfd fds[kDescriptorsLooked];
  for (int fd = 0; fd < looked; ++fd) fds[fd] = {fd, 0, 0};
  if (poll(fds, looked, 0) < 0) return 0;
  long free = 0;
  for (int fd = 0; fd < looked; ++fd) free += (fds[fd].revents & POLLNVAL) != 0;
  return free;
}

// Bytes this process has read from devices so far, or -1.
long device_read_bytes() {
  struct rusage usage;
  if (getrusage(RUSAGE_SELF, &usage) != 0) return -1;
  return usage.ru_inblock * 512;
}

// Runs `step`; one that runs out of memory is left undone, as any other
// failure of the read-ahead: the walk then reads those directories itself.
template <typename Step>
void unless_out_of_memory(Step step) {
  try {
    step();
  } catch (const std::bad_alloc&) {
  }
}

}  // namespace

struct ReadAhead::State {
  ReadAheadOptions options;
  ReadAheadCounts counts;
  std::atomic<bool> stop{false};
  pthread_t first;
  bool running = false;  // whether the first thread was made
  int root = -1;
  dev_t root_dev = 0;
  std::uint64_t root_mount = 0;
  bool have_mount = false;  // whether the kernel gives mount ids

  std::mutex lock;
  std::condition_variable changed;
  PendingDirs pending{kPendingBytes};
  int busy = 0;  // threads reading a directory
  int threads = 1;  // threads reading ahead, once it is started

  bool stopped() const { return stop.load(std::memory_order_relaxed); }

  // Whether the open directory `fd` lies on the working directory's mount.
  bool on_root_mount(int fd) const {
    struct statx stx;
    if (statx(fd, "", AT_EMPTY_PATH, STATX_TYPE | STATX_MNT_ID, &stx) != 0) return false;
    if (makedev(stx.stx_dev_major, stx.stx_dev_minor) != root_dev) return false;
    return !have_mount || ((stx.stx_mask & STATX_MNT_ID) && stx.stx_mnt_id == root_mount);
  }

  // Reads the listing of the directory at `path` and queries every entry's
  // status, as the walk will; pushes the subdirectories the walk will
  // enter, in the order found, so that the last found is read first, as
  // the walk enters it first. `first_subdirs` gets the first kProbeDirs
  // found, each followed by a NUL. A directory of more than one listing
  // buffer is shared out: one job per thread ("PATH//J", J from 1) queries
  // every entry whose place in the listing modulo the threads is J; this
  // one takes those of 0. (Renames during the reads may shift an entry
  // into another share: it is then queried twice, or left to the walk.)
  void read_dir(const std::string& path, std::string* first_subdirs = nullptr) {
    std::string dir = path;
    int share = 0, shares = 1;
    if (std::size_t cut = path.find("//"); cut != std::string::npos) {
      dir = path.substr(0, cut);
      shares = threads;
      share = std::atoi(path.c_str() + cut + 2);
    }
    std::string found;
    int fd = open_below(root, dir, found);
    if (fd < 0) return;
    if (!on_root_mount(fd)) {
      close(fd);
      return;
    }
    alignas(8) char buf[kListingBytes];
    std::string subdirs;  // found and not yet pushed, each followed by a NUL
    int probes = 0;
    auto push_subdirs = [&] {
      std::lock_guard<std::mutex> hold(lock);
      for (std::size_t at = 0; at < subdirs.size(); at = subdirs.find('\0', at) + 1) {
        pending.push(subdirs.c_str() + at);
        if (first_subdirs && probes < kProbeDirs) {
          first_subdirs->append(subdirs.c_str() + at).push_back('\0');
          ++probes;
        }
      }
      subdirs.clear();
      changed.notify_all();
    };
    long place = 0;
    for (;;) {
      if (stopped()) break;
      ssize_t n = getdents64(fd, buf, sizeof buf);
      if (n <= 0) {
        if (n == 0 && share == 0) counts.dirs.fetch_add(1, std::memory_order_relaxed);
        break;
      }
      if (place == 0 && shares == 1 && threads > 1 && !first_subdirs &&
          static_cast<std::size_t>(n) > sizeof buf / 2) {
        shares = threads;
        std::lock_guard<std::mutex> hold(lock);
        for (int j = shares - 1; j >= 1; --j) pending.push(found + "//" + std::to_string(j));
        changed.notify_all();
      }
      for (ssize_t pos = 0; pos < n && !stopped();) {
        const auto* entry = reinterpret_cast<const struct dirent64*>(buf + pos);
        pos += entry->d_reclen;
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        if (place++ % shares != share) continue;
        struct statx stx;
        if (statx(fd, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_TYPE | STATX_MODE,
                  &stx) != 0)
          continue;
        counts.entries.fetch_add(1, std::memory_order_relaxed);
        // Only what the walk enters; it never gets into a mount point.
        bool mount_point = (stx.stx_attributes & STATX_ATTR_MOUNT_ROOT) ||
                           makedev(stx.stx_dev_major, stx.stx_dev_minor) != root_dev;
        if (!entered(entry_rule(name, stx.stx_mode, mount_point), stx.stx_mode)) continue;
        if (!found.empty()) subdirs.append(found).push_back('/');
        subdirs.append(name).push_back('\0');
        // Long paths in a large directory: pushed before they pass what
        // the stack holds anyway.
        if (subdirs.size() > kPendingBytes / 4) push_subdirs();
      }
      if (!subdirs.empty()) push_subdirs();
    }
    close(fd);
  }

  // Takes the newest pending directory and reads it, until none is left
  // and no thread can find more, or the read-ahead is stopped.
  void work() {
    std::string path;
    for (;;) {
      {
        std::unique_lock<std::mutex> hold(lock);
        changed.wait(hold, [&] { return stopped() || !pending.empty() || busy == 0; });
        bool popped = false;
        if (!stopped()) unless_out_of_memory([&] { popped = pending.pop(path); });
        if (!popped) {
          changed.notify_all();
          return;
        }
        ++busy;
      }
      if (options.watch) options.watch(ReadAheadEvent::kDirectory, counts);
      unless_out_of_memory([&] { read_dir(path); });
      std::lock_guard<std::mutex> hold(lock);
      if (--busy == 0 && pending.empty()) changed.notify_all();
    }
  }

  // Reads a little of the directory `path`, its listing's first buffer and
  // the status of its first entries, and returns how long those reads took
  // (not the open, which the listing of its parent made cheap), or -1 when
  // it cannot be read. Reads that never waited for the device, however long
  // they took (another thread had the processor), count as 0: this
  // thread's voluntary switches tell.
  std::chrono::nanoseconds probe(const std::string& path) {
    std::string found;
    int fd = open_below(root, path, found);
    if (fd < 0) return std::chrono::nanoseconds(-1);
    alignas(8) char buf[kListingBytes];
    struct rusage before, after;
    bool switches = getrusage(RUSAGE_THREAD, &before) == 0;
    auto start = std::chrono::steady_clock::now();
    ssize_t n = getdents64(fd, buf, sizeof buf);
    int queried = 0;
    for (ssize_t pos = 0; pos < n && queried < kProbeEntries;) {
      const auto* entry = reinterpret_cast<const struct dirent64*>(buf + pos);
      pos += entry->d_reclen;
      struct statx stx;
      if (statx(fd, entry->d_name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_TYPE, &stx) == 0)
        ++queried;
    }
    auto took = std::chrono::steady_clock::now() - start;
    // Without the count, the time alone tells.
    if (switches && getrusage(RUSAGE_THREAD, &after) == 0 && after.ru_nvcsw == before.ru_nvcsw)
      took = took.zero();
    close(fd);
    return n < 0 ? std::chrono::nanoseconds(-1) : took;
  }

  // Reads ahead in this thread and `threads` - 1 more, until every
  // directory is read or the read-ahead is stopped.
  void read_ahead(int threads) {
    counts.started = true;
    this->threads = threads;
    pthread_t others[kMaxThreads];
    int made = 0;
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) == 0) {
      // This thread's mask, every signal blocked, goes to the others.
      if (pthread_attr_setstacksize(&attr, kStackBytes) == 0) {
        while (made + 1 < threads && pthread_create(&others[made], &attr, run_work, this) == 0)
          ++made;
      }
      pthread_attr_destroy(&attr);
    }
    counts.threads = made + 1;
    work();
    for (int i = 0; i < made; ++i) pthread_join(others[i], nullptr);
  }

  static void* run_work(void* state) {
    auto* self = static_cast<State*>(state);
    if (self->options.watch) self->options.watch(ReadAheadEvent::kThreadStart, self->counts);
    self->work();
    if (self->options.watch) self->options.watch(ReadAheadEvent::kThreadEnd, self->counts);
    return nullptr;
  }

  // After a probe that found the tree in memory: waits while the walk goes
  // on, and returns true once the process has read kColdReadBytes from the
  // device since `base` bytes: the walk has reached a part of the tree that
  // is not in memory after all. False when stopped, or when the reads
  // cannot be counted.
  bool walk_reads_device(long base) {
    if (base < 0) return false;
    std::unique_lock<std::mutex> hold(lock);
    while (!stopped()) {
      changed.wait_for(hold, kColdWatch);
      if (stopped()) break;
      long now = device_read_bytes();
      if (now < 0) return false;
      if (now - base >= kColdReadBytes) return true;
    }
    return false;
  }

  // The first thread: decides how many threads it may run before it opens
  // anything, probes the tree, and reads ahead when the probe finds it not
  // in memory, or later when the walk finds that.
  void run() {
    if (options.watch) options.watch(ReadAheadEvent::kThreadStart, counts);
    struct statfs fs;
    int threads = 0;
    if (statfs(".", &fs) == 0 && read_ahead_suits(fs.f_type))
      threads = read_ahead_threads(free_descriptors(),
                                   options.threads < kMaxThreads ? options.threads : kMaxThreads);
    if (threads > 0) root = openat(AT_FDCWD, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct statx stx;
    if (root >= 0 && statx(root, "", AT_EMPTY_PATH, STATX_TYPE | STATX_MNT_ID, &stx) == 0) {
      root_dev = makedev(stx.stx_dev_major, stx.stx_dev_minor);
      have_mount = stx.stx_mask & STATX_MNT_ID;
      root_mount = stx.stx_mnt_id;
      // The probe: the working directory's listing, which the walk reads
      // at the same time, then a little of each of the subdirectories that
      // the walk enters last, which nothing has read yet. The quickest of
      // them tells: another thread taking the processor slows only one.
      std::string last_entered;
      std::chrono::nanoseconds quickest(-1);
      unless_out_of_memory([&] {
        read_dir("", &last_entered);
        for (std::size_t at = 0; at < last_entered.size() && !stopped();
             at = last_entered.find('\0', at) + 1) {
          std::chrono::nanoseconds took = probe(last_entered.c_str() + at);
          if (took.count() >= 0 && (quickest.count() < 0 || took < quickest)) quickest = took;
        }
      });
      bool cold = !stopped() && quickest.count() >= 0 && quickest >= options.cold_probe;
      counts.started = cold;
      counts.probed = true;
      // A tree whose first subdirectories were read into memory with their
      // neighbours (the device reads ahead too) is found cold by the walk.
      if (!cold && quickest.count() >= 0 && walk_reads_device(device_read_bytes())) {
        counts.started_late = true;
        counts.started = true;
        cold = true;
      }
      if (cold) read_ahead(threads);
    }
    if (root >= 0) close(root);
    counts.probed = true;
    if (options.watch) options.watch(ReadAheadEvent::kThreadEnd, counts);
    counts.finished = true;
  }

  static void* run_first(void* state) {
    static_cast<State*>(state)->run();
    return nullptr;
  }
};

ReadAhead::ReadAhead(ReadAheadOptions options) {
  unless_out_of_memory([&] { state_ = std::make_unique<State>(); });
  if (!state_) return;
  state_->options = options;
  // Blocked before the thread is made, so that it never takes a signal
  // meant for the walk; the walk's own mask comes back at once.
  sigset_t all, saved;
  sigfillset(&all);
  bool made = false;
  if (pthread_sigmask(SIG_SETMASK, &all, &saved) == 0) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) == 0) {
      if (pthread_attr_setstacksize(&attr, kStackBytes) == 0)
        made = pthread_create(&state_->first, &attr, State::run_first, state_.get()) == 0;
      pthread_attr_destroy(&attr);
    }
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  }
  state_->running = made;
  if (!made) state_->counts.finished = true;
}

ReadAhead::~ReadAhead() {
  if (!state_ || !state_->running) return;
  state_->stop = true;
  state_->counts.stopping = true;
  {
    std::lock_guard<std::mutex> hold(state_->lock);
    state_->changed.notify_all();
  }
  pthread_join(state_->first, nullptr);
}

bool ReadAhead::made() const { return state_ && state_->running; }

const ReadAheadCounts& ReadAhead::counts() const { return state_->counts; }

}  // namespace modprep
