// Reads lines with InChannel::input_line from a pipe that a second thread
// fills in chunks of fuzzer-chosen sizes, and checks every line against a
// plain split of the same bytes at line feeds.
//
// Input: two bytes that seed the chunk sizes, then the bytes to be read.
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sched.h>
#include <string_view>
#include <thread>
#include <vector>

#include "common/failure.h"
#include "common/stream.h"

namespace {

using modprep::kStreamBufferSize;

// The lines of `s`: the bytes before each line feed, and a last line without
// one when bytes follow the last line feed.
std::vector<std::string_view> split_at_line_feeds(std::string_view s) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\n') {
      lines.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  if (start < s.size()) lines.push_back(s.substr(start));
  return lines;
}

// Chunk sizes covering `total` bytes: mostly small, some near and past the
// stream's buffer size, so that lines straddle refills in every way.
std::vector<std::size_t> chunk_sizes(std::uint32_t seed, std::size_t total) {
  std::uint32_t x = seed * 2654435761u + 1;
  auto next = [&x] {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
  };
  std::vector<std::size_t> sizes;
  while (total > 0) {
    std::uint32_t r = next();
    std::size_t n;
    switch (r % 4) {
      case 0: n = 1 + (r >> 8) % 4; break;
      case 1: n = 1 + (r >> 8) % 64; break;
      case 2: n = kStreamBufferSize - 2 + (r >> 8) % 5; break;
      default: n = 1 + (r >> 8) % (3 * kStreamBufferSize); break;
    }
    n = std::min(n, total);
    sizes.push_back(n);
    total -= n;
  }
  return sizes;
}

[[noreturn]] void mismatch(const char* what, std::size_t line) {
  std::fprintf(stderr, "input_line mismatch at line %zu: %s\n", line, what);
  std::abort();
}

void write_all(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) std::abort();
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using modprep::InChannel;
  if (size < 2) return 0;
  std::uint32_t seed = data[0] | static_cast<std::uint32_t>(data[1]) << 8;
  std::string_view text(reinterpret_cast<const char*>(data) + 2, size - 2);
  std::vector<std::string_view> expected = split_at_line_feeds(text);
  std::vector<std::size_t> sizes = chunk_sizes(seed, text.size());

  int fds[2];
  if (pipe(fds) != 0) std::abort();
  std::thread writer([&] {
    std::size_t off = 0;
    for (std::size_t n : sizes) {
      // Wait until the reader has drained the pipe, so that each read sees
      // at most the one chunk just written.
      int pending = 0;
      while (ioctl(fds[1], FIONREAD, &pending) == 0 && pending > 0) sched_yield();
      write_all(fds[1], text.data() + off, n);
      off += n;
    }
    ::close(fds[1]);
  });

  {
    InChannel in(fds[0]);
    for (std::size_t i = 0; i < expected.size(); ++i) {
      std::string_view got;
      try {
        got = in.input_line();
      } catch (const modprep::End_of_file&) {
        mismatch("End_of_file before the last line", i);
      }
      if (got != expected[i]) mismatch("different bytes", i);
    }
    try {
      in.input_line();
      mismatch("a line after the last one", expected.size());
    } catch (const modprep::End_of_file&) {
    }
    // The end stays the end.
    try {
      in.input_line();
      mismatch("a line after End_of_file", expected.size());
    } catch (const modprep::End_of_file&) {
    }
    writer.join();
    in.close();
  }
  return 0;
}
