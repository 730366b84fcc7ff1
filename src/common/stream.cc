#include "common/stream.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "common/failure.h"
#include "common/retry.h"

namespace modprep {

namespace {

// Defined before the standard channels so that it exists when they list
// themselves during static initialisation.
std::vector<OutChannel*> g_open_out;

}  // namespace

OutChannel std_out(STDOUT_FILENO);
InChannel std_in(STDIN_FILENO);

OutChannel::OutChannel(int fd, bool whole_flushes) : fd_(fd), whole_flushes_(whole_flushes) {
  g_open_out.push_back(this);
}

OutChannel::~OutChannel() {
  auto it = std::find(g_open_out.begin(), g_open_out.end(), this);
  if (it != g_open_out.end()) g_open_out.erase(it);
}

void OutChannel::write(std::string_view bytes) {
  while (!bytes.empty()) {
    std::size_t n = std::min(bytes.size(), kStreamBufferSize - used_);
    std::memcpy(buf_ + used_, bytes.data(), n);
    used_ += n;
    bytes.remove_prefix(n);
    if (used_ == kStreamBufferSize) write_out();
  }
}

void OutChannel::write_out() {
  std::size_t done = 0;
  while (done < used_) {
    ssize_t n = ::write(fd_, buf_ + done, used_ - done);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      // A write that takes nothing would take nothing again: a failure,
      // never a loop.
      int err = n == 0 ? EIO : errno;
      if (whole_flushes_) {
        // A full disk takes part of a write and refuses the rest: cut off
        // the part, so that the file holds only whole flushes. Should the cut
        // fail too, the tail stays; the failure reported is the write's.
        int cut = repeat_interrupted([&] { return ftruncate(fd_, flushed_); });
        if (cut == 0 && lseek(fd_, flushed_, SEEK_SET) == flushed_) written_ = flushed_;
        used_ = 0;
      } else {
        // What was not written stays, at the front, for the next flush.
        std::memmove(buf_, buf_ + done, used_ - done);
        used_ -= done;
      }
      std::rethrow_exception(make_sys_error(err));
    }
    done += static_cast<std::size_t>(n);
    written_ += n;
  }
  used_ = 0;
}

void OutChannel::flush() {
  write_out();
  flushed_ = written_;
}

void OutChannel::close() {
  flush();
  auto it = std::find(g_open_out.begin(), g_open_out.end(), this);
  if (it != g_open_out.end()) g_open_out.erase(it);
  // Linux releases the descriptor even when close fails; never retry it.
  if (::close(fd_) != 0) raise_sys_error();
}

const std::vector<OutChannel*>& open_out_channels() { return g_open_out; }

void InChannel::FreeDeleter::operator()(char* p) const { std::free(p); }

bool InChannel::refill() {
  for (;;) {
    ssize_t n = ::read(fd_, buf_ + end_, kStreamBufferSize - end_);
    if (n > 0) {
      end_ += static_cast<std::size_t>(n);
      return true;
    }
    if (n == 0) return false;
    if (errno != EINTR) raise_sys_error();
  }
}

// A line is given without its line feed, and a last line without one counts;
// End_of_file comes only when nothing was read.
std::string_view InChannel::input_line() {
  std::size_t long_len = 0;  // bytes of the line collected in long_line_
  for (;;) {
    const char* start = buf_ + pos_;
    const void* lf = std::memchr(start, '\n', end_ - pos_);
    std::size_t n = lf ? static_cast<const char*>(lf) - start : end_ - pos_;
    if (lf && long_len == 0) {
      // The common case: the whole line lies in the buffer.
      pos_ += n + 1;
      return std::string_view(start, n);
    }
    if (n > 0) {
      if (long_len + n > long_cap_) {
        std::size_t cap = std::max({long_len + n, 2 * long_cap_, kStreamBufferSize});
        char* p = static_cast<char*>(std::realloc(long_line_.get(), cap));
        if (!p) throw std::bad_alloc();
        long_line_.release();
        long_line_.reset(p);
        long_cap_ = cap;
      }
      std::memcpy(long_line_.get() + long_len, start, n);
      long_len += n;
    }
    if (lf) {
      pos_ += n + 1;
      return std::string_view(long_line_.get(), long_len);
    }
    pos_ = end_ = 0;
    if (!refill()) {
      if (long_len == 0) throw End_of_file();
      return std::string_view(long_line_.get(), long_len);
    }
  }
}

void InChannel::close() {
  if (::close(fd_) != 0) raise_sys_error();
}

}  // namespace modprep
