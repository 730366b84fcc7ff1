// Whole-program tests of the read-ahead that runs beside the walk when the
// tree is not in memory: the walk's own calls stay the same, a low
// descriptor limit and a read-ahead that fails change nothing. The
// preloaded library (shim/) slows the read-ahead's listing reads, so that
// its probe finds the tree not in memory and it starts, or makes its calls
// fail.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <string>
#include <vector>

#include "dialogue_texts.h"
#include "run_program.h"

namespace modprep_test {
namespace {

// A tree with nested mixed-case directories, a hidden directory, a link
// and two names that differ only in case (a warning, and a loop ended),
// beside a baldur.ini.
void build_fixture(const ScratchDir& dir) {
  write_file(dir.at("baldur.ini"), "");
  for (int d = 0; d < 12; ++d) {
    std::string sub = dir.at("Dir" + std::to_string(d));
    make_dirs(sub + "/Inner");
    for (int f = 0; f < 10; ++f) write_file(sub + "/File" + std::to_string(f) + ".TXT", "f");
    for (int f = 0; f < 5; ++f) write_file(sub + "/Inner/Deep" + std::to_string(f), "d");
  }
  make_dirs(dir.at(".Hidden/Keep"));
  ASSERT_EQ(symlink("Dir1", dir.at("Link").c_str()), 0);
  write_file(dir.at("Dir3/Inner/SAME"), "upper");
  make_dirs(dir.at("Dir3/Inner/same"));
}

// The lines of a file.
std::vector<std::string> lines_of(const std::string& path) {
  std::vector<std::string> lines;
  std::string all = read_file(path), line;
  for (char c : all) {
    if (c == '\n') {
      lines.push_back(line);
      line.clear();
    } else {
      line += c;
    }
  }
  return lines;
}

// `line` with every number (decimal, or hexadecimal after "0x") made "#",
// and every run of spaces made one: strace pads a call to its result
// column, so the padding depends on the numbers' widths (a descriptor 9 or
// 11, say).
std::string without_numbers(const std::string& line) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  auto hex = [&](char c) { return digit(c) || (c >= 'a' && c <= 'f'); };
  std::string out;
  for (std::size_t i = 0; i < line.size();) {
    if (line[i] == ' ' && !out.empty() && out.back() == ' ') {
      ++i;
      continue;
    }
    if (!digit(line[i])) {
      out += line[i++];
      continue;
    }
    if (line[i] == '0' && i + 2 < line.size() && line[i + 1] == 'x' && hex(line[i + 2])) {
      i += 2;
      while (i < line.size() && hex(line[i])) ++i;
    } else {
      while (i < line.size() && digit(line[i])) ++i;
    }
    out += '#';
  }
  return out;
}

// A call of the thread library or of the memory allocator, which the sanitizers'
// allocator makes more or fewer of once another thread has run.
bool allocator_call(const std::string& line) {
  for (const char* name : {"futex(", "mmap(", "munmap(", "mprotect(", "madvise(", "sigaltstack("})
    if (line.rfind(name, 0) == 0) return true;
  return false;
}

// A sanitized build's allocator serves every thread from shared pools, so
// that the walk's own thread calls it more or fewer times once the
// read-ahead's threads have run, at whatever moments they ran.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSharedAllocator = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSharedAllocator = true;
#else
constexpr bool kSharedAllocator = false;
#endif
#else
constexpr bool kSharedAllocator = false;
#endif

struct ThreadCalls {
  // The walk's calls, from its first open to its last close; in a sanitized
  // build, but the allocator's.
  std::vector<std::string> walk;
  std::vector<std::string> after;  // the main thread's calls after the walk, but the allocator's
  long other_listing_reads = 0;    // getdents64 calls of the other threads
};

// Runs modprep on a fresh fixture under `strace -ff` with the library's
// behaviours `shim`, and sorts the calls by thread. Numbers (descriptors,
// addresses, sizes) are left out: the read-ahead's own descriptors move the
// walk's to other numbers.
ThreadCalls traced_run(const std::string& shim) {
  ScratchDir dir, trace;
  build_fixture(dir);
  std::string prefix = trace.at("t");
  // The leak checker cannot work under a tracer.
  std::vector<std::string> env = hostile_system(shim);
  env.push_back(asan_options("verify_asan_link_order=0:detect_leaks=0"));
  RunResult r = run_modprep({.stdin_bytes = "y\nn\n",
                             .cwd = dir.path(),
                             .env = env,
                             .wrapper = {"strace", "-ff", "-qq", "-o", prefix}});
  EXPECT_NE(r.status, 124) << "strace could not be started: it comes with the package strace";
  EXPECT_EQ(r.status, 1) << r.err;
  ThreadCalls calls;
  for (const std::string& name : list_names(trace.path())) {
    std::vector<std::string> lines = lines_of(trace.at(name));
    bool main_thread = !lines.empty() && lines[0].rfind("execve(", 0) == 0;
    if (!main_thread) {
      for (const std::string& l : lines) calls.other_listing_reads += l.rfind("getdents64(", 0) == 0;
      continue;
    }
    std::size_t start = 0;
    while (start < lines.size() && lines[start].rfind("openat2(", 0) != 0) ++start;
    std::size_t question = start;
    while (question < lines.size() && lines[question].rfind("write(1,", 0) != 0) ++question;
    std::size_t end = question;
    while (end > start && lines[end - 1].rfind("close(", 0) != 0) --end;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      std::string l = without_numbers(lines[i]);
      bool in_walk = i >= start && i < end;
      if (in_walk && !(kSharedAllocator && allocator_call(l)))
        calls.walk.push_back(l);
      else if (i >= end && !allocator_call(l))
        calls.after.push_back(l);
    }
  }
  return calls;
}

TEST(ReadAhead, WalkMakesTheSameCallsWithItAndWithout) {
  ThreadCalls without = traced_run("no-threads");
  ThreadCalls with = traced_run("readahead-slow");
  EXPECT_EQ(without.other_listing_reads, 0);
  // The read-ahead ran on past its probe (the working directory's listing,
  // two reads, and one read of three subdirectories).
  EXPECT_GT(with.other_listing_reads, 5);
  ASSERT_GT(without.walk.size(), 100u);
  EXPECT_EQ(with.walk.size(), without.walk.size());
  for (std::size_t i = 0; i < with.walk.size() && i < without.walk.size(); ++i) {
    if (with.walk[i] == without.walk[i]) continue;
    ADD_FAILURE() << "call " << i << " of the walk: with the read-ahead " << with.walk[i]
                  << ", without " << without.walk[i];
    break;
  }
  EXPECT_EQ(with.after, without.after);
  std::cout << "walk's calls: " << with.walk.size() << ", listing reads of the read-ahead: "
            << with.other_listing_reads << "\n";
}

// What became of a run: status, output, warnings and the tree.
std::string outcome(const RunResult& r, const ScratchDir& dir) {
  std::string s = std::to_string(r.status) + "\n" + r.out + r.err;
  for (const std::string& p : list_tree(dir.path())) s += p + "\n";
  return s;
}

TEST(ReadAhead, FailingReadAheadChangesNothing) {
  ScratchDir plain;
  build_fixture(plain);
  std::string expected = outcome(
      run_modprep({.stdin_bytes = "y\nn\n", .cwd = plain.path(), .env = hostile_system("no-threads")}),
      plain);
  ASSERT_NE(expected.find("modprep: dir3/inner/SAME: not renamed"), std::string::npos)
      << expected;
  for (const char* shim : {"readahead-fails", "readahead-slow,readahead-faulty",
                           "readahead-slow,readahead-faulty,walk-slow"}) {
    ScratchDir dir;
    build_fixture(dir);
    RunResult r =
        run_modprep({.stdin_bytes = "y\nn\n", .cwd = dir.path(), .env = hostile_system(shim)});
    EXPECT_EQ(outcome(r, dir), expected) << shim;
  }
}

// Under a limit of 32 open descriptors the read-ahead takes no descriptor
// the walk needs, on a tree 40 directories deep with 40 in each.
TEST(ReadAhead, LowDescriptorLimitWalksADeepAndWideTree) {
  ScratchDir dir;
  std::string path = dir.path(), lower_path;
  write_file(dir.at("baldur.ini"), "");
  std::vector<std::string> expected = {"baldur.ini"};
  for (int depth = 0; depth < 40; ++depth) {
    for (int d = 0; d < 40; ++d) {
      std::string name = "Sub" + std::to_string(d);
      make_dirs(path + "/" + name);
      expected.push_back(lower_path + "sub" + std::to_string(d) + "/");
    }
    path += "/Sub0";
    lower_path += "sub0/";
  }
  std::sort(expected.begin(), expected.end());
  RunResult r = run_modprep({.stdin_bytes = "y\nn\n",
                             .cwd = dir.path(),
                             .max_open_files = 32,
                             .env = hostile_system("readahead-slow,walk-slow")});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, kQ1 + kPrompt + kQ2 + kPrompt);
  EXPECT_EQ(list_tree(dir.path()), expected);
}

// A tree of `dirs` directories of one file each beside a baldur.ini, and
// what a walk makes of it.
std::vector<std::string> build_small_dirs(const ScratchDir& dir, int dirs) {
  write_file(dir.at("baldur.ini"), "");
  std::vector<std::string> expected = {"baldur.ini"};
  for (int d = 0; d < dirs; ++d) {
    std::string name = "Dir" + std::to_string(d);
    make_dirs(dir.at(name));
    write_file(dir.at(name + "/File"), "f");
    expected.push_back("dir" + std::to_string(d) + "/");
    expected.push_back("dir" + std::to_string(d) + "/file");
  }
  std::sort(expected.begin(), expected.end());
  return expected;
}

// At the lowest descriptor limit at which the walk alone works, and the
// next, no run fails because of the read-ahead: it decides that there is no
// room for it before it opens anything. Every one of its opens holds the
// descriptor a while, so that one taken from the walk would be seen.
TEST(ReadAhead, LowestDescriptorLimitsOfTheWalkAlone) {
  long lowest = 0;
  for (long limit = 1; limit <= 16 && lowest == 0; ++limit) {
    ScratchDir dir;
    std::vector<std::string> expected = build_small_dirs(dir, 3);
    RunResult r = run_modprep({.stdin_bytes = "y\nn\n",
                               .cwd = dir.path(),
                               .max_open_files = limit,
                               .env = hostile_system("no-threads")});
    if (r.status == 0 && list_tree(dir.path()) == expected) lowest = limit;
  }
  ASSERT_GT(lowest, 0) << "the walk alone works at no limit up to 16";
  std::cout << "lowest descriptor limit of the walk alone: " << lowest << "\n";
  constexpr int kRuns = 10;
  for (long limit : {lowest, lowest + 1}) {
    for (int run = 0; run < kRuns; ++run) {
      ScratchDir dir;
      std::vector<std::string> expected = build_small_dirs(dir, 40);
      RunResult r = run_modprep({.stdin_bytes = "y\nn\n",
                                 .cwd = dir.path(),
                                 .max_open_files = limit,
                                 .env = hostile_system("readahead-slow,walk-slow")});
      EXPECT_EQ(r.status, 0) << "limit " << limit << ": " << r.err;
      EXPECT_EQ(r.err, "") << "limit " << limit;
      EXPECT_EQ(list_tree(dir.path()), expected) << "limit " << limit;
    }
  }
}

}  // namespace
}  // namespace modprep_test
