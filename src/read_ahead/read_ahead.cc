#include "read_ahead/read_ahead.h"

#include <linux/magic.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/statfs.h>

#include <new>
#include <string>
#include <utility>
#include <vector>

#include "read_ahead/read_ahead_testing.h"
#include "read_ahead/thread_pool.h"
#include "read_ahead/tree_probe.h"
#include "read_ahead/tree_reader.h"

namespace modprep {

// It needs one descriptor for its root and two per thread, and leaves the
// walk kWalkDescriptors.
int read_ahead_threads(long free, int wanted) {
  long threads = (free - 1 - kWalkDescriptors) / 2;
  if (threads < 0 || wanted < 0) return 0;
  return static_cast<int>(threads < wanted ? threads : wanted);
}

// Not on a file system in user space, which answers one request at a time,
// nor on a network one, where its reads queue before the walk's and a handle
// it holds open may make a server refuse a rename of the walk.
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

// A read-ahead's state: how it runs, the tree reading its threads share,
// and its first thread, which probes and then reads in turn.
struct ReadAhead::State : TreeReader {
  ReadAheadOptions options;
  Watch watch;
  ThreadPool first;      // the thread that probes, and reads ahead in turn
  bool running = false;  // whether the first thread was made

  void note(ReadAheadEvent event) {
    if (watch) watch(event, counts);
  }

  // Takes the newest pending job and reads it, until none is left and no
  // thread can find more, or the read-ahead is stopped.
  void read_jobs() {
    DirJob job;
    while (work.take(job)) {
      note(ReadAheadEvent::kDirectory);
      unless_out_of_memory([&] { read_dir(job); });
      work.done();
    }
  }

  // Reads ahead in this thread and `threads` - 1 more, until every
  // directory is read or the read-ahead is stopped.
  void read_ahead(int threads) {
    counts.started = true;
    this->threads = threads;
    // This thread's mask, every signal blocked, goes to the others.
    ThreadPool others;
    counts.threads = others.start(threads - 1, run_others, this) + 1;
    read_jobs();
    others.join();
  }

  static void* run_others(void* state) {
    auto* self = static_cast<State*>(state);
    self->note(ReadAheadEvent::kThreadStart);
    self->read_jobs();
    self->note(ReadAheadEvent::kThreadEnd);
    return nullptr;
  }

  // After a probe that found the tree in memory: waits while the walk goes
  // on, and returns true once the process has read kColdReadBytes from the
  // device within one kColdWatch, `base` bytes read before: the walk has
  // reached a part of the tree that is not in memory after all. A warm walk
  // reads a directory block now and then, well under that in one period,
  // and must not start the read-ahead, whose status queries would then cost
  // processor time for nothing. False when stopped, or when the reads cannot
  // be counted.
  bool walk_reads_device(long base) {
    if (base < 0) return false;
    while (!work.wait_for(kColdWatch)) {
      long now = device_read_bytes();
      if (now < 0) return false;
      if (now - base >= kColdReadBytes) return true;
      base = now;
    }
    return false;
  }

  // The threads it may run, decided before it opens anything; 0 on a file
  // system it stays off.
  int threads_allowed() const {
    struct statfs fs;
    if (statfs(".", &fs) != 0 || !read_ahead_suits(fs.f_type)) return 0;
    int wanted = options.threads < kMaxPoolThreads ? options.threads : kMaxPoolThreads;
    return read_ahead_threads(free_descriptors(), wanted);
  }

  // The probe: the working directory's listing, which the walk reads at the
  // same time, then a little of each of the subdirectories that the walk
  // enters last, which nothing has read yet. The quickest of them tells:
  // another thread taking the processor slows only one. Returns it, or -1.
  std::chrono::nanoseconds probe() {
    std::vector<std::string> last_entered;
    std::chrono::nanoseconds quickest(-1);
    unless_out_of_memory([&] {
      read_dir({}, &last_entered);
      for (std::size_t i = 0; i < last_entered.size() && !work.stopped(); ++i) {
        std::chrono::nanoseconds took = probe_dir(root.get(), last_entered[i]);
        if (took.count() >= 0 && (quickest.count() < 0 || took < quickest)) quickest = took;
      }
    });
    return quickest;
  }

  // The first thread: decides how many threads it may run before it opens
  // anything, probes the tree, and reads ahead when the probe finds it not
  // in memory, or later when the walk finds that.
  void run() {
    note(ReadAheadEvent::kThreadStart);
    int threads = threads_allowed();
    if (threads > 0 && open_root()) {
      // The threshold lies well above what the quickest directory takes from
      // memory and well below what it takes from a disk; where reads are so
      // quick that a cold probe passes for a warm one, a cold walk costs
      // little more.
      std::chrono::nanoseconds quickest = probe();
      bool cold = !work.stopped() && quickest.count() >= 0 && quickest >= options.cold_probe;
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
    root.reset();  // closed before kThreadEnd, which says its descriptors are
    counts.probed = true;
    note(ReadAheadEvent::kThreadEnd);
    counts.finished = true;
  }

  static void* run_first(void* state) {
    static_cast<State*>(state)->run();
    return nullptr;
  }
};

ReadAhead::ReadAhead(ReadAheadOptions options) : ReadAhead(options, {}) {}

ReadAhead::ReadAhead(ReadAheadOptions options, Watch watch) {
  unless_out_of_memory([&] { state_ = std::make_unique<State>(); });
  if (!state_) return;
  state_->options = options;
  state_->watch = std::move(watch);
  state_->running = state_->first.start(1, State::run_first, state_.get(), true) == 1;
  if (!state_->running) state_->counts.finished = true;
}

ReadAhead::~ReadAhead() {
  if (!state_ || !state_->running) return;
  state_->work.stop();
  state_->counts.stopping = true;
  state_->first.join();
}

std::unique_ptr<ReadAhead> ReadAheadTesting::start(ReadAheadOptions options, ReadAheadWatch watch) {
  return std::unique_ptr<ReadAhead>(new ReadAhead(options, std::move(watch)));
}

bool ReadAheadTesting::made(const ReadAhead& ra) { return ra.state_ && ra.state_->running; }

const ReadAheadCounts& ReadAheadTesting::counts(const ReadAhead& ra) { return ra.state_->counts; }

}  // namespace modprep
