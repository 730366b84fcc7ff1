// Buffered byte streams over file descriptors.
//
// Output is held in a 4096-byte buffer and written when it fills, on flush()
// and at exit (flush_all). Input is read through a 4096-byte buffer. Reads and
// writes interrupted by a signal are repeated; other failures throw Sys_error
// (Sys_blocked_io for EAGAIN) with the system's text alone.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

namespace modprep {

/// The bytes a stream's buffer holds.
inline constexpr std::size_t kStreamBufferSize = 4096;

/// A buffered output stream. While open it is listed in open_out_channels().
class OutChannel {
 public:
  /// Writes to `fd`; with `whole_flushes` a failed write cuts the file back to the last flush().
  explicit OutChannel(int fd, bool whole_flushes = false);
  /// Unlists the stream; does not flush or close its descriptor.
  ~OutChannel();
  OutChannel(const OutChannel&) = delete;
  OutChannel& operator=(const OutChannel&) = delete;

  /// Buffers `bytes`, writing the buffer out each time it fills.
  void write(std::string_view bytes);
  /// Writes out every buffered byte. Throws Sys_error, the bytes not written kept or dropped.
  void flush();
  /// Flushes, then closes the descriptor and unlists the stream. Throws Sys_error on failure.
  void close();

 private:
  /// Writes the buffer out; on failure cuts the file as the constructor says, and throws.
  void write_out();

  int fd_;
  bool whole_flushes_;
  off_t written_ = 0;    // bytes written since the stream was opened
  off_t flushed_ = 0;    // where the last successful flush() ended
  std::size_t used_ = 0;
  char buf_[kStreamBufferSize];
};

/// Standard output, listed first.
extern OutChannel std_out;

/// The open output streams in the order they were opened.
const std::vector<OutChannel*>& open_out_channels();

/// A buffered input stream read line by line.
class InChannel {
 public:
  /// Reads from `fd`.
  explicit InChannel(int fd) : fd_(fd) {}
  InChannel(const InChannel&) = delete;
  InChannel& operator=(const InChannel&) = delete;

  /// The next line, valid until the next call. Throws End_of_file at the end, Sys_error.
  std::string_view input_line();
  /// Closes the descriptor. Throws Sys_error on failure.
  void close();
  /// The descriptor read from.
  int fd() const { return fd_; }

 private:
  /// Reads into the free end of the buffer; returns false at end of input.
  bool refill();

  int fd_;
  std::size_t pos_ = 0;   // first unread byte in buf_
  std::size_t end_ = 0;   // one past the last byte read into buf_
  char buf_[kStreamBufferSize];
  // A line that spans several reads is collected here. Grown with realloc so
  // that a huge line is moved, not copied, as it grows.
  struct FreeDeleter {
    void operator()(char* p) const;
  };
  std::unique_ptr<char, FreeDeleter> long_line_;
  std::size_t long_cap_ = 0;
};

/// Standard input.
extern InChannel std_in;

}  // namespace modprep
