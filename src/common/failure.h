// The failure kinds that can end a run, and the builders for system errors.
//
// Every failure is an exception derived from Failure. Handlers catch the
// derived type; the printed name and arguments are only for the report.
#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace modprep {

/// An error number that has no code in error_table; printed as "_".
struct UnknownErrno {
  int number;
};

/// One argument of a failure: an integer, a byte string, or an unknown errno.
using FailureArg = std::variant<long, std::string, UnknownErrno>;

/// A failure kind with its printed name and ordered arguments.
class Failure : public std::exception {
 public:
  /// The failure `name` with its arguments `args`.
  explicit Failure(std::string name, std::vector<FailureArg> args = {})
      : name_(std::move(name)), args_(std::move(args)) {}
  /// The printed name.
  const std::string& name() const { return name_; }
  /// The arguments, in order.
  const std::vector<FailureArg>& args() const { return args_; }
  /// The printed name, for a handler of any exception.
  const char* what() const noexcept override { return name_.c_str(); }
  /// The system error number behind it; 0 for none.
  int error_number() const { return error_number_; }
  /// Sets error_number() to `err`.
  void set_error_number(int err) { error_number_ = err; }
  /// What happened and what to do, in plain words for the player; empty when none are known.
  const std::string& plain() const { return plain_; }
  /// Sets plain() to `words`.
  void set_plain(std::string words) { plain_ = std::move(words); }

 private:
  std::string name_;
  std::vector<FailureArg> args_;
  int error_number_ = 0;
  std::string plain_;  // no part of the report
};

/// `failure`, of its own kind, with plain() set to `words`.
template <class Kind>
Kind with_plain(Kind failure, std::string words) {
  failure.set_plain(std::move(words));
  return failure;
}

/// Returns what `step` returns; a Failure that leaves it without plain words gets `words(it)`.
template <class Step, class Words>
decltype(auto) explained(Step&& step, Words&& words) {
  try {
    return step();
  } catch (Failure& failure) {
    if (failure.plain().empty()) failure.set_plain(words(std::as_const(failure)));
    throw;
  }
}

/// A lookup found nothing: "HOME" unset, or a drive key missing.
struct Not_found : Failure {
  Not_found() : Failure("Not_found") {}
};

/// An input stream ended with nothing read.
struct End_of_file : Failure {
  End_of_file() : Failure("End_of_file") {}
};

/// A stream or whole-file operation failed; carries the system-error text.
struct Sys_error : Failure {
  explicit Sys_error(std::string text) : Failure("Sys_error", {std::move(text)}) {}
};

/// A stream operation failed with EAGAIN.
struct Sys_blocked_io : Failure {
  Sys_blocked_io() : Failure("Sys_blocked_io") {}
};

/// An operation was refused its argument; carries the operation's name.
struct Invalid_argument : Failure {
  explicit Invalid_argument(std::string what)
      : Failure("Invalid_argument", {std::move(what)}) {}
};

namespace Unix {

/// A system call failed: error code (or "_"), operation name, path argument.
struct Unix_error : Failure {
  Unix_error(FailureArg code, std::string op, std::string path)
      : Failure("Unix.Unix_error", {std::move(code), std::move(op), std::move(path)}) {}
};

}  // namespace Unix

/// Number of entries in error_table.
inline constexpr int kErrorTableSize = 68;

/// The system error numbers whose positions are the codes of Unix_error.
extern const int error_table[kErrorTableSize];

/// Returns the position of `err` in error_table, or UnknownErrno{err}.
FailureArg error_code(int err);

/// Sys_error "path: text" (the text alone without `path`) for `err`, Sys_blocked_io for EAGAIN;
/// either carries `err` as its error_number().
std::exception_ptr make_sys_error(int err, const std::string* path = nullptr);

/// Throws make_sys_error(errno, path).
[[noreturn]] void raise_sys_error(const std::string* path = nullptr);

/// Returns the Unix_error for `err`, operation `op` and path argument `path`, carrying `err`.
Unix::Unix_error unix_error(int err, std::string op, std::string path = "");

/// Throws unix_error(errno, op, path), errno read before anything is allocated.
[[noreturn]] void uerror(const char* op, const std::string& path);

}  // namespace modprep
