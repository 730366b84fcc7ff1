// Runs the built utility as a user would, for whole-program tests.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace modprep_test {

/// Where a run's standard error goes.
enum class ErrorSink {
  kFile,      // a file, read into RunResult::err
  kPipe,      // a pipe, read into RunResult::err
  kTerminal,  // a pseudo-terminal in raw mode, read into RunResult::terminal
};

struct RunOptions {
  std::string stdin_bytes;             // fed through a file
  std::string cwd = ".";               // working directory of the child
  std::optional<std::string> home;     // "HOME"; unset when empty optional
  bool close_stdout = false;           // start with descriptor 1 closed
  std::string stdout_path;             // write standard output here instead
  std::string stdin_path;              // read standard input from here instead
  std::vector<std::string> args;       // the arguments after the program's name
  // Run without privileges: as the tests' own user, or, when the tests run
  // as root, as uid and gid 65534 (kNobody).
  bool unprivileged = false;
  int umask_bits = 022;
  // With a value above 0, the child's file size limit (RLIMIT_FSIZE, soft and
  // hard) in bytes. It holds for standard output and error too.
  long file_size_limit = 0;
  // When above 0, the child's limit of open descriptors (ulimit -n).
  long max_open_files = 0;
  std::vector<std::string> env;        // "NAME=value", set in the child
  // Run modprep under this command, which is given the binary's path: the
  // build must then be reachable for the user the run executes as.
  std::vector<std::string> wrapper;
  // Called in the parent with the child's pid once it is started, before the
  // wait; a test sends signals from here.
  std::function<void(pid_t)> while_running;
  ErrorSink stderr_to = ErrorSink::kFile;
  // With ErrorSink::kTerminal: standard output goes to the same terminal,
  // so that RunResult::terminal shows both streams in the order written.
  bool stdout_on_terminal = false;
  unsigned short terminal_columns = 80;  // the width the terminal reports
};

struct RunResult {
  int status = -1;   // exit status, or 128 + signal
  std::string out;   // standard output, unless redirected
  std::string err;   // standard error, unless on the terminal
  std::string terminal;  // every byte that reached the pseudo-terminal
  long peak_rss_kb = 0;  // the child's peak resident set size
  // How far the child read into stdin_bytes: the offset of the file it
  // shared with the child (unless stdin_path was given).
  off_t stdin_offset = -1;
};

/// The path of strace, for the tests that run modprep under it; empty when none is found.
std::string find_strace();

/// The user and group a run with `unprivileged` drops to under root.
inline constexpr uid_t kNobody = 65534;

/// True when the tests run as root: a run with `unprivileged` then drops to
/// kNobody, and the scratch directories are open to every user.
bool tests_run_as_root();

/// "ASAN_OPTIONS=" with the test's own options and `extra`, for a child in
/// a sanitized build; ignored elsewhere.
std::string asan_options(const std::string& extra);

/// The child's environment for the behaviours `shim` of the library in
/// shim/, preloaded into modprep. Against a static binary it ends the test
/// instead, skipped and saying why.
std::vector<std::string> hostile_system(const std::string& shim);

/// hostile_system(shim), with the library copied into `dir` first: for a run
/// with `unprivileged`, which may not reach the build tree (a clone in a
/// home of mode 0700).
std::vector<std::string> hostile_system_in(const std::string& shim, const std::string& dir);

/// Path of the binary under test: $MODPREP_TEST_BINARY when set and not
/// empty (the static build, say), else the modprep built here.
std::string modprep_path();

/// True when the binary under test has no program interpreter: it loads no
/// library, so a preloaded one cannot reach it.
bool binary_is_static();

/// Runs modprep with `options` and waits for it.
RunResult run_modprep(const RunOptions& options);

/// Whether the child `pid` has ended (it is not reaped).
bool ended(pid_t pid);
/// Until the child `pid` is stopped by a signal, or has ended.
void until_stopped(pid_t pid);
/// Until the child `pid` waits in flock(2), or has ended.
void until_in_flock(pid_t pid);

/// A fresh directory under the system's temporary directory, removed with
/// everything below it on destruction. Mode 0777 when the tests run as root,
/// so that a child dropped to kNobody can work in it; else 0700.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }
  /// path() + "/" + rel
  std::string at(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

/// Every name in the directory `dir` but "." and "..", in listing order.
/// Throws if it cannot be listed.
std::vector<std::string> list_names(const std::string& dir);
/// Reads a whole file; fails the test if it cannot.
std::string read_file(const std::string& path);
/// Creates or truncates a file with `bytes`.
void write_file(const std::string& path, const std::string& bytes);
/// mkdir -p
void make_dirs(const std::string& path);
/// Every path below `root`, relative and sorted, directories marked with a
/// trailing "/", symbolic links as "name -> target".
std::vector<std::string> list_tree(const std::string& root);

/// A path of the walk ("./a/b", ".") as a warning shows it: "a/b", "this directory".
inline std::string shown(const std::string& path) {
  if (path == ".") return "this directory";
  return path.rfind("./", 0) == 0 && path.size() > 2 ? path.substr(2) : path;
}
/// `text` with the time stamp in the name of every set-aside directory
/// (".modprep-set-aside-YYYYMMDD-HHMMSS") put as "STAMP".
std::string without_stamps(std::string text);
std::vector<std::string> without_stamps(std::vector<std::string> lines);
/// Changes the change time of `path` (a link not followed) until it is
/// later than that of each of `than`, whatever the clock's steps.
void change_later(const std::string& path, const std::vector<std::string>& than);

}  // namespace modprep_test
