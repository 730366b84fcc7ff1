/*
 * Runs the channels on real descriptors: unlinked temporary files, pipes, a directory and
 * /dev/full. The input tests check how lines are split and joined around the 4096-byte buffer, and
 * the output tests check when bytes reach the descriptor. The channels' destructors don't close
 * descriptors, so each test closes its own.
 */
#include "common/stream.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "common/failure.h"

namespace modprep {
namespace {

// A file holding `bytes`, already unlinked; the descriptor is at its start.
int file_with(const std::string& bytes) {
  // A writable array, because mkstemp replaces the X's in place.
  char name[] = "/tmp/modprep-stream-XXXXXX";
  int fd = mkstemp(name);
  EXPECT_GE(fd, 0);
  // The file lives on until its descriptor is closed, so nothing is left behind even if a test
  // fails.
  unlink(name);
  EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  lseek(fd, 0, SEEK_SET);
  return fd;
}

// Every line of `in` until End_of_file.
std::vector<std::string> all_lines(InChannel& in) {
  std::vector<std::string> lines;
  for (;;) {
    try {
      // Copied into a string, since the next input_line call invalidates the view.
      lines.emplace_back(in.input_line());
    } catch (const End_of_file&) {
      return lines;
    }
  }
}

TEST(InputLine, SplitsAtLineFeedsOnly) {
  // Lengths on both sides of the 4096-byte buffer, where a line moves from the buffer to
  // long_line_.
  const std::string x4095(4095, 'x'), x4096(4096, 'x'), x4097(4097, 'x'), q(10000, 'q');
  const struct {
    const char* label;
    std::string input;
    std::vector<std::string> lines;
  } cases[] = {
      {"empty input", "", {}},
      {"two answers in one block", "y\nN\n", {"y", "N"}},
      {"last line without line feed", "n\ny", {"n", "y"}},
      {"carriage return, blanks and tabs kept", "y\r\n y\t\n\r", {"y\r", " y\t", "\r"}},
      {"empty lines", "\n\nx\n", {"", "", "x"}},
      {"NUL bytes kept", std::string("a\0b\n", 4), {std::string("a\0b", 3)}},
      {"line feed as the 4096th byte", x4095 + "\nz", {x4095, "z"}},
      {"line feed as the 4097th byte", x4096 + "\n", {x4096}},
      {"line longer than the buffer, no line feed", x4097, {x4097}},
      {"long line between short ones", "ab\n" + q + "\nend\n" + q, {"ab", q, "end", q}},
  };
  for (const auto& c : cases) {
    int fd = file_with(c.input);
    InChannel in(fd);
    EXPECT_EQ(all_lines(in), c.lines) << c.label;
    // The end of input is not remembered: input_line reads again, gets nothing and throws once
    // more.
    EXPECT_THROW(in.input_line(), End_of_file) << c.label << ": again after the end";
    close(fd);
  }
}

TEST(InputLine, JoinsALineThatArrivesInTwoReads) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  // The first read takes all three bytes, so "N" is left in the buffer without its line feed and
  // the next call must read again to finish it.
  ASSERT_EQ(write(p[1], "y\nN", 3), 3);
  InChannel in(p[0]);
  EXPECT_EQ(in.input_line(), "y");
  ASSERT_EQ(write(p[1], "o\n", 2), 2);
  // Without this the last input_line would wait for more bytes instead of seeing the end.
  close(p[1]);
  EXPECT_EQ(in.input_line(), "No");
  EXPECT_THROW(in.input_line(), End_of_file);
  close(p[0]);
}

// The text of the Sys_error that `step` throws.
template <class Step>
std::string sys_error_text(Step step) {
  try {
    step();
  } catch (const Sys_error& e) {
    return std::get<std::string>(e.args().at(0));
  }
  return "no failure";
}

TEST(InputLine, ReadFailureCarriesTheSystemTextAlone) {
  // A directory can be opened for reading, but read on it fails with EISDIR.
  int fd = open("/", O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  InChannel in(fd);
  EXPECT_EQ(sys_error_text([&] { in.input_line(); }), std::strerror(EISDIR));
  close(fd);
}

// The bytes waiting in the pipe `fd` (non-blocking), without waiting.
std::string pending(int fd) {
  std::string s;
  char buf[65536];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<std::size_t>(n));
  return s;
}

TEST(OutChannel, WritesOnlyWhenTheBufferFillsOrOnFlush) {
  int p[2];
  ASSERT_EQ(pipe2(p, O_NONBLOCK), 0);
  {
    OutChannel out(p[1]);
    // One byte short of a full buffer, so nothing is written yet.
    out.write(std::string(4095, 'a'));
    EXPECT_EQ(pending(p[0]).size(), 0u);
    // The "b" fills the buffer and sends it out; the "c" starts the next one.
    out.write("bc");
    EXPECT_EQ(pending(p[0]), std::string(4095, 'a') + "b");
    // With the "c" waiting, 10001 bytes are due: two full buffers go out, 8192 bytes, and 1809
    // stay.
    out.write(std::string(10000, 'd'));
    EXPECT_EQ(pending(p[0]), "c" + std::string(8191, 'd'));
    out.flush();
    EXPECT_EQ(pending(p[0]), std::string(1809, 'd'));
    out.flush();
    EXPECT_EQ(pending(p[0]), "");
  }
  close(p[0]);
  close(p[1]);
}

TEST(OutChannel, FlushFailureCarriesTheSystemTextAlone) {
  // Opening this device works, but every write to it fails with ENOSPC.
  int fd = open("/dev/full", O_WRONLY);
  ASSERT_GE(fd, 0);
  OutChannel out(fd);
  out.write("x");
  EXPECT_EQ(sys_error_text([&] { out.flush(); }), std::strerror(ENOSPC));
  close(fd);
}

}  // namespace
}  // namespace modprep
