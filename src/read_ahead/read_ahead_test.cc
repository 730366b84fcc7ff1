#include "read_ahead/read_ahead.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/in_scratch_dir_testing.h"
#include "read_ahead/read_ahead_testing.h"

namespace modprep {
namespace {

namespace fs = std::filesystem;

// File systems that keep everything in memory, so that nothing is ever read
// from a device.
constexpr long kTmpfsMagic = 0x01021994;
constexpr long kRamfsMagic = 0x858458f6;

// Open descriptors of this process.
int open_descriptors() {
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    (void)e;
    ++n;
  }
  return n - 1;  // the iterator's own
}

// The descriptor limit below which `free` descriptors are not open.
long limit_leaving(long free) {
  std::vector<bool> open_fd;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::size_t fd = std::stoul(e.path().filename().string());
    if (fd >= open_fd.size()) open_fd.resize(fd + 1);
    open_fd[fd] = true;
  }
  // The iterator's own, which was the lowest free one.
  int own = open(".", O_RDONLY | O_CLOEXEC);
  EXPECT_GE(own, 0);
  close(own);
  if (static_cast<std::size_t>(own) < open_fd.size()) open_fd[own] = false;
  long limit = 0;
  for (long left = free; left > 0; ++limit)
    if (static_cast<std::size_t>(limit) >= open_fd.size() || !open_fd[limit]) --left;
  return limit;
}

// Waits up to ten seconds for the read-ahead's threads to end.
bool wait_finished(const ReadAhead& ra) {
  for (int i = 0; i < 10000 && !ReadAheadTesting::counts(ra).finished; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return ReadAheadTesting::counts(ra).finished;
}

// Options that start the read-ahead whatever its probe finds.
ReadAheadOptions always_start() {
  ReadAheadOptions options;
  options.cold_probe = std::chrono::microseconds(0);
  return options;
}
const ReadAheadOptions kAlwaysStart = always_start();

// Waits up to a minute for `done`, which a thread of the read-ahead makes
// true: a guard against a read-ahead that hangs, not a measure.
template <typename Done>
bool wait_for(Done done) {
  for (int i = 0; i < 60000 && !done(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return done();
}

// Threads of this process.
int threads_of_process() {
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/task")) {
    (void)e;
    ++n;
  }
  return n;
}

TEST(ReadAheadThreads, LeavesTheWalkItsDescriptors) {
  const struct {
    long free;
    int wanted;
    int threads;
  } cases[] = {
      {0, 4, 0},
      {1, 4, 0},  // the walk alone
      {1 + kWalkDescriptors, 4, 0},
      {1 + kWalkDescriptors + 1, 4, 0},  // its root and no thread
      {1 + kWalkDescriptors + 2, 4, 1},
      {1 + kWalkDescriptors + 5, 4, 2},
      {1 + kWalkDescriptors + 8, 4, 4},
      {1000, 4, 4},
      {1000, 16, 16},
      {1000, 0, 0},
      {1000, -1, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(read_ahead_threads(c.free, c.wanted), c.threads) << c.free << " " << c.wanted;
}

TEST(ReadAheadSuits, NotOnNetworkFileSystemsNorInUserSpace) {
  const struct {
    unsigned long type;
    bool suits;
  } cases[] = {
      {0xEF53, true},       // ext2, ext3, ext4
      {0x58465342, true},   // xfs
      {0x9123683E, true},   // btrfs
      {0x01021994, true},   // tmpfs
      {0xF2F52010, true},   // f2fs
      {0x794c7630, true},   // overlay
      {0x65735546, false},  // FUSE: ntfs-3g, sshfs, virtiofs
      {0x6969, false},      // NFS
      {0x517B, false},      // SMB
      {0xFF534D42, false},  // CIFS
      {0xFE534D42, false},  // SMB2
      {0x01021997, false},  // 9p
      {0x00c36400, false},  // Ceph
      {0x73757245, false},  // Coda
      {0x5346414F, false},  // AFS
      {0x6B414653, false},  // kAFS
      {0x564c, false},      // NCP
      {0x7461636f, false},  // OCFS2
      {0x01161970, false},  // GFS2
      {0x0BD00BD0, false},  // Lustre
      {0x20030528, false},  // OrangeFS
  };
  for (const auto& c : cases) EXPECT_EQ(read_ahead_suits(c.type), c.suits) << std::hex << c.type;
}

// Every directory the walk enters is read, with every entry's status; no
// hidden directory, no link, nothing under the temporary name and nothing
// outside is.
TEST(ReadAhead, ReadsWhatTheWalkWillReadAndNothingElse) {
  InScratchDir dir;
  fs::create_directories("A/B/C");
  fs::create_directories("A/.Hidden/X");
  fs::create_directories("A/TMP_THIS_IS_A_VERY_TMP_NAME/Y");
  fs::create_directories("E/F");
  fs::create_directories("../" + fs::path(dir.path()).filename().string() + "-outside/O");
  fs::create_symlink("B", "A/Link");
  fs::create_symlink("../" + fs::path(dir.path()).filename().string() + "-outside", "Out");
  make_file("D");
  make_file("A/B/File");
  int before = open_descriptors();
  {
    ReadAhead ra(kAlwaysStart);
    ASSERT_TRUE(ReadAheadTesting::made(ra));
    ASSERT_TRUE(wait_finished(ra));
    EXPECT_TRUE(ReadAheadTesting::counts(ra).started);
    // ., A, A/B, A/B/C, E, E/F
    EXPECT_EQ(ReadAheadTesting::counts(ra).dirs, 6);
    // A D E Out; B .Hidden Link TMP_THIS_IS_A_VERY_TMP_NAME; C File; F
    EXPECT_EQ(ReadAheadTesting::counts(ra).entries, 11);
    EXPECT_GE(ReadAheadTesting::counts(ra).threads, 1);
    EXPECT_LE(ReadAheadTesting::counts(ra).threads, kReadAheadThreads);
  }
  EXPECT_EQ(open_descriptors(), before);
  std::error_code ec;
  fs::remove_all(dir.path() + "-outside", ec);
}

// A directory of more than one listing buffer is shared out among the
// threads; every entry is still queried once, and every subdirectory read.
TEST(ReadAhead, LargeDirectoryIsSharedOut) {
  InScratchDir dir;
  fs::create_directory("Big");
  for (int f = 0; f < 3000; ++f) make_file("Big/File" + std::to_string(f) + ".DAT");
  for (int d = 0; d < 5; ++d) {
    std::string sub = "Big/Sub" + std::to_string(d);
    fs::create_directory(sub);
    make_file(sub + "/A");
    make_file(sub + "/B");
  }
  ReadAhead ra(kAlwaysStart);
  ASSERT_TRUE(wait_finished(ra));
  EXPECT_EQ(ReadAheadTesting::counts(ra).dirs, 7);  // ., Big, its five
  EXPECT_EQ(ReadAheadTesting::counts(ra).entries, 1 + 3005 + 5 * 2);
}

// Without the option, the probe of a tree in memory keeps the read-ahead
// from starting: a probe that waits for no device read finds it warm,
// however long the machine keeps it from the processor.
TEST(ReadAhead, TreeInMemoryIsNotReadAhead) {
  InScratchDir dir;
  for (int i = 0; i < 4; ++i) fs::create_directories("Dir" + std::to_string(i) + "/Sub");
  // Read once, so that everything is in memory whatever the file system.
  for (const auto& e : fs::recursive_directory_iterator(".")) (void)e.symlink_status();
  constexpr int kProbes = 50;
  int started = 0;
  for (int run = 0; run < kProbes; ++run) {
    ReadAhead ra;
    ASSERT_TRUE(ReadAheadTesting::made(ra));
    ASSERT_TRUE(wait_for([&] { return ReadAheadTesting::counts(ra).probed.load(); }));
    started += ReadAheadTesting::counts(ra).started;
  }
  EXPECT_LE(started, 1) << "of " << kProbes;
}

// A tree found in memory by the probe is read ahead all the same once the
// process reads from the device, as a walk does that reaches a part of the
// tree that is not in memory.
TEST(ReadAhead, StartsWhenTheWalkReadsFromTheDevice) {
  // Its file must be read from a device: where /tmp is in memory, the
  // scratch directory goes below the test's own working directory, which is
  // in the build tree.
  struct statfs fs;
  ASSERT_EQ(statfs("/tmp", &fs), 0);
  bool in_memory = fs.f_type == kTmpfsMagic || fs.f_type == kRamfsMagic;
  InScratchDir dir(in_memory ? fs::current_path().string() : "/tmp");
  ASSERT_EQ(statfs(".", &fs), 0);
  if (fs.f_type == kTmpfsMagic || fs.f_type == kRamfsMagic)
    GTEST_SKIP() << "needs a scratch directory on a block device, and both /tmp and the build "
                    "tree are in memory";
  for (int i = 0; i < 4; ++i) fs::create_directories("Dir" + std::to_string(i) + "/Sub");
  for (const auto& e : fs::recursive_directory_iterator(".")) (void)e.symlink_status();
  // A file whose pages are dropped, to be read from the device again.
  std::string data(4 * kColdReadBytes, 'x');
  int fd = open(".Data", O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  ASSERT_EQ(fdatasync(fd), 0);
  ASSERT_EQ(posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED), 0);
  ReadAhead ra;
  ASSERT_TRUE(wait_for([&] { return ReadAheadTesting::counts(ra).probed.load(); }));
  EXPECT_FALSE(ReadAheadTesting::counts(ra).started);
  struct rusage before, after;
  ASSERT_EQ(getrusage(RUSAGE_SELF, &before), 0);
  ASSERT_EQ(pread(fd, data.data(), data.size(), 0), static_cast<ssize_t>(data.size()));
  ASSERT_EQ(getrusage(RUSAGE_SELF, &after), 0);
  close(fd);
  ASSERT_GE((after.ru_inblock - before.ru_inblock) * 512, kColdReadBytes)
      << "the file was not read from a device: " << dir.path() << " must be on one";
  ASSERT_TRUE(wait_finished(ra));
  EXPECT_TRUE(ReadAheadTesting::counts(ra).started_late);
  EXPECT_TRUE(ReadAheadTesting::counts(ra).started);
  EXPECT_EQ(ReadAheadTesting::counts(ra).dirs, 9);  // ., its four and theirs
}

// The signals blocked in the calling thread, as the kernel has them.
unsigned long long blocked_signals() {
  std::ifstream status("/proc/thread-self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("SigBlk:", 0) == 0) return std::stoull(line.substr(7), nullptr, 16);
  ADD_FAILURE() << "no SigBlk in /proc/thread-self/status";
  return 0;
}

// The walk's signals and mask stay as they were; every thread of the
// read-ahead, looked at from inside as it starts, blocks every signal, so
// that an interrupt reaches only the walk.
TEST(ReadAhead, ThreadsBlockEverySignal) {
  InScratchDir dir;
  fs::create_directories("Dir/Sub");
  std::mutex lock;
  std::vector<unsigned long long> masks;
  ReadAheadWatch watch = [&](ReadAheadEvent event, const ReadAheadCounts&) {
    if (event != ReadAheadEvent::kThreadStart) return;
    unsigned long long mask = blocked_signals();
    std::lock_guard<std::mutex> hold(lock);
    masks.push_back(mask);
  };
  sigset_t before, after;
  ASSERT_EQ(pthread_sigmask(SIG_SETMASK, nullptr, &before), 0);
  {
    std::unique_ptr<ReadAhead> watched = ReadAheadTesting::start(kAlwaysStart, watch);
    const ReadAhead& ra = *watched;
    ASSERT_EQ(pthread_sigmask(SIG_SETMASK, nullptr, &after), 0);
    ASSERT_TRUE(wait_finished(ra));
    EXPECT_TRUE(ReadAheadTesting::counts(ra).started);
    // The first thread and every one it made.
    EXPECT_EQ(ReadAheadTesting::counts(ra).threads, kReadAheadThreads);
  }
  for (int sig = 1; sig < SIGRTMIN; ++sig)
    EXPECT_EQ(sigismember(&before, sig), sigismember(&after, sig)) << sig;
  ASSERT_EQ(masks.size(), static_cast<std::size_t>(kReadAheadThreads));
  for (unsigned long long mask : masks) {
    // All but those that cannot be blocked, and the two the thread library
    // keeps for itself.
    for (int sig = 1; sig <= 64; ++sig) {
      if (sig == SIGKILL || sig == SIGSTOP || sig == 32 || sig == 33) continue;
      EXPECT_TRUE(mask & (1ull << (sig - 1))) << "signal " << sig << ", mask " << std::hex << mask;
    }
  }
}

// A low descriptor limit leaves the read-ahead fewer threads, or none; it
// never takes the descriptors the walk needs.
TEST(ReadAhead, LowDescriptorLimitLeavesTheWalkItsDescriptors) {
  InScratchDir dir;
  fs::create_directories("A/B");
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  const struct {
    long free;        // descriptors free below the limit
    int max_threads;  // 0: it does not start
  } cases[] = {
      {1, 0},  // room for the walk alone
      {1 + kWalkDescriptors + 1, 0},
      {1 + kWalkDescriptors + 2, 1},
      {1 + kWalkDescriptors + 5, 2},
      {1000, kReadAheadThreads},
  };
  for (const auto& c : cases) {
    long limit = limit_leaving(c.free);
    struct rlimit low = {static_cast<rlim_t>(limit), saved.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    {
      ReadAhead ra(kAlwaysStart);
      EXPECT_TRUE(wait_finished(ra));
      EXPECT_EQ(ReadAheadTesting::counts(ra).started, c.max_threads > 0) << limit;
      EXPECT_LE(ReadAheadTesting::counts(ra).threads, c.max_threads) << limit;
      if (c.max_threads > 0) {
        EXPECT_EQ(ReadAheadTesting::counts(ra).dirs, 3) << limit;
      }
    }
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  }
}

// Destroyed in the middle of a large tree, it stops: every thread has
// ended and every descriptor is closed by the time the destructor returns.
TEST(ReadAhead, StopsWhenDestroyed) {
  InScratchDir dir;
  for (int i = 0; i < 300; ++i) {
    std::string sub = "Dir" + std::to_string(i) + "/Sub";
    fs::create_directories(sub);
    for (int f = 0; f < 30; ++f) make_file(sub + "/F" + std::to_string(f));
  }
  constexpr long kTree = 601, kBefore = 100;
  // Once kBefore directories are read, each thread waits before its next
  // one until the read-ahead is asked to stop.
  std::atomic<bool> reached{false};
  std::atomic<int> started{0}, ended{0};
  std::atomic<long> read{0};  // as the last thread to end saw it
  ReadAheadWatch watch = [&](ReadAheadEvent event, const ReadAheadCounts& counts) {
    if (event == ReadAheadEvent::kThreadStart) ++started;
    if (event == ReadAheadEvent::kThreadEnd) {
      read = counts.dirs.load();
      ++ended;
    }
    if (event != ReadAheadEvent::kDirectory || counts.dirs < kBefore) return;
    reached = true;
    wait_for([&] { return counts.stopping.load(); });
  };
  int descriptors = open_descriptors();
  int threads = threads_of_process();
  {
    std::unique_ptr<ReadAhead> watched = ReadAheadTesting::start(kAlwaysStart, watch);
    const ReadAhead& ra = *watched;
    ASSERT_TRUE(wait_for([&] { return reached.load(); }));
    EXPECT_FALSE(ReadAheadTesting::counts(ra).finished);
  }
  EXPECT_EQ(ended, kReadAheadThreads);
  EXPECT_EQ(started, kReadAheadThreads);
  EXPECT_EQ(open_descriptors(), descriptors);
  // A joined thread may stay in the list for a moment after its end.
  EXPECT_TRUE(wait_for([&] { return threads_of_process() == threads; }));
  // At least kBefore, and at most the directories the other threads were in
  // when the first one began to wait.
  EXPECT_GE(read, kBefore);
  EXPECT_LT(read, kBefore + kReadAheadThreads);
  std::cout << "directories read before the stop: " << read.load() << " of " << kTree << "\n";
}

}  // namespace
}  // namespace modprep
