// An owned file descriptor: closed when its owner goes, handed on only by a
// move. A close that fails leaves nothing to mend: the descriptor is gone
// either way.
#pragma once

#include <unistd.h>

#include <utility>

namespace modprep {

/// Owns one descriptor, or none (-1), and closes it on destruction.
class UniqueFd {
 public:
  /// Owns none.
  UniqueFd() = default;
  /// Owns `fd`, none when it is negative.
  explicit UniqueFd(int fd) : fd_(fd) {}
  /// Takes what `other` owns.
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  /// Closes what it owns and takes what `other` owns.
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  /// Closes what it owns.
  ~UniqueFd() { reset(); }

  /// The descriptor, still owned; -1 for none.
  int get() const { return fd_; }
  /// Whether it owns a descriptor.
  explicit operator bool() const { return fd_ >= 0; }
  /// Gives the descriptor up without closing it, and returns it.
  int release() { return std::exchange(fd_, -1); }
  /// Closes the descriptor owned, if any, and owns `fd` instead.
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

}  // namespace modprep
