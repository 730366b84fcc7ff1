#include "run_program.h"

#include <dirent.h>
#include <elf.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace modprep_test {

namespace {

std::string slurp_fd(int fd) {
  std::string s;
  char buf[65536];
  lseek(fd, 0, SEEK_SET);
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, n);
  return s;
}

// Reads `fd` until its writers are gone: the end of a pipe, or EIO on the
// master side of a pseudo-terminal once the last descriptor of its slave
// side is closed (the kernel hands over what was written before).
std::string read_to_end(int fd) {
  std::string s;
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      s.append(buf, n);
    } else if (n == 0 || errno == EIO) {
      return s;
    } else if (errno != EINTR) {
      throw std::runtime_error("read the child's standard error");
    }
  }
}

int temp_fd() {
  char name[] = "/tmp/modprep-io-XXXXXX";
  int fd = mkstemp(name);
  if (fd < 0) throw std::runtime_error("mkstemp");
  unlink(name);
  return fd;
}

// `vars` ("NAME=value" each) with NAME set to `value`, or unset without one.
void put_var(std::vector<std::string>& vars, const std::string& name,
             const std::optional<std::string>& value) {
  const std::string prefix = name + "=";
  std::erase_if(vars, [&](const std::string& var) { return var.rfind(prefix, 0) == 0; });
  if (value) vars.push_back(prefix + *value);
}

// The environment of a run: the tests' own, with HOME as `o` says, the
// store `state` (unless `o.env` names one) and then `o.env`.
std::vector<std::string> child_environment(const RunOptions& o,
                                           const std::optional<ScratchDir>& state) {
  std::vector<std::string> vars;
  for (char** var = environ; *var != nullptr; ++var) vars.push_back(*var);
  put_var(vars, "HOME", o.home);
  // A prefix of the tester's own must not steer the conversion, nor the
  // launchers' records of the tester's own.
  for (const char* name : {"WINEPREFIX", "STEAM_COMPAT_DATA_PATH", "XDG_CONFIG_HOME", "XDG_DATA_HOME"})
    put_var(vars, name, std::nullopt);
  put_var(vars, "XDG_STATE_HOME",
          state ? std::optional<std::string>(state->path()) : std::nullopt);
  for (const std::string& var : o.env) {
    std::size_t eq = var.find('=');
    if (eq == 0 || eq == std::string::npos) throw std::runtime_error("not NAME=value: " + var);
    put_var(vars, var.substr(0, eq), var.substr(eq + 1));
  }
  return vars;
}

// The file that execvp() would run for `name`, searched in the PATH of
// `vars`; `name` itself where none is found, for exec to refuse.
std::string program_path(const std::string& name, const std::vector<std::string>& vars) {
  if (name.find('/') != std::string::npos) return name;
  std::string path = "/bin:/usr/bin";
  for (const std::string& var : vars)
    if (var.rfind("PATH=", 0) == 0) path = var.substr(5);
  for (std::size_t start = 0; start <= path.size();) {
    std::size_t end = std::min(path.find(':', start), path.size());
    std::string candidate = (end == start ? "." : path.substr(start, end - start)) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return name;
}

// Pointers to `strings`, ended by a null pointer, as exec takes them.
std::vector<char*> exec_list(std::vector<std::string>& strings) {
  std::vector<char*> list;
  for (std::string& s : strings) list.push_back(s.data());
  list.push_back(nullptr);
  return list;
}

}  // namespace

bool tests_run_as_root() { return geteuid() == 0; }

std::string asan_options(const std::string& extra) {
  const char* own = std::getenv("ASAN_OPTIONS");
  return std::string("ASAN_OPTIONS=") + (own ? own : "") + ":" + extra;
}

std::vector<std::string> hostile_system(const std::string& shim) {
  if (binary_is_static()) {
    // What GTEST_SKIP() records, then out of the test body: gtest takes an
    // AssertionException as a result it has already been given.
    const char* why = "the binary under test is static: a preloaded library cannot reach it";
    ::testing::internal::AssertHelper(::testing::TestPartResult::kSkip, __FILE__, __LINE__, why) =
        ::testing::Message();
    throw ::testing::AssertionException(
        ::testing::TestPartResult(::testing::TestPartResult::kSkip, __FILE__, __LINE__, why));
  }
  // A sanitized modprep wants its run-time library first; the preloaded one
  // comes before it, which is harmless here.
  return {"LD_PRELOAD=" HOSTILE_SYSTEM_LIBRARY, "MODPREP_SHIM=" + shim,
          asan_options("verify_asan_link_order=0")};
}

std::vector<std::string> hostile_system_in(const std::string& shim, const std::string& dir) {
  const std::string copy = dir + "/libhostile_system.so";
  write_file(copy, read_file(HOSTILE_SYSTEM_LIBRARY));
  if (chmod(copy.c_str(), 0755) != 0) throw std::runtime_error("chmod " + copy);
  std::vector<std::string> env = hostile_system(shim);
  env[0] = "LD_PRELOAD=" + copy;
  return env;
}

std::string modprep_path() {
  const char* chosen = std::getenv("MODPREP_TEST_BINARY");
  return chosen && *chosen ? chosen : MODPREP_BINARY;
}

bool binary_is_static() {
  static const bool is_static = [] {
    const std::string path = modprep_path();
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot open " + path);
    Elf64_Ehdr header;
    if (pread(fd, &header, sizeof header, 0) != static_cast<ssize_t>(sizeof header) ||
        std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64)
      throw std::runtime_error(path + " is no 64-bit ELF file");
    bool interpreter = false;
    for (unsigned i = 0; i < header.e_phnum; ++i) {
      Elf64_Phdr segment;
      if (pread(fd, &segment, sizeof segment, header.e_phoff + i * header.e_phentsize) !=
          static_cast<ssize_t>(sizeof segment))
        throw std::runtime_error("cannot read the program headers of " + path);
      interpreter = interpreter || segment.p_type == PT_INTERP;
    }
    close(fd);
    return !interpreter;
  }();
  return is_static;
}

RunResult run_modprep(const RunOptions& o) {
  int in = temp_fd(), out = temp_fd(), err = temp_fd();
  if (write(in, o.stdin_bytes.data(), o.stdin_bytes.size()) !=
      static_cast<ssize_t>(o.stdin_bytes.size()))
    throw std::runtime_error("write stdin");
  lseek(in, 0, SEEK_SET);
  std::string binary = modprep_path();
  // The child's end of a pipe or terminal for its standard error, and ours.
  int sink = -1, source = -1;
  if (o.stderr_to == ErrorSink::kPipe) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    source = ends[0];
    sink = ends[1];
  } else if (o.stderr_to == ErrorSink::kTerminal) {
    struct winsize size = {};
    size.ws_row = 24;
    size.ws_col = o.terminal_columns;
    if (openpty(&source, &sink, nullptr, nullptr, &size) != 0) throw std::runtime_error("openpty");
    // Raw: a line feed stays one byte instead of becoming CR LF.
    struct termios mode;
    if (tcgetattr(sink, &mode) != 0) throw std::runtime_error("tcgetattr");
    cfmakeraw(&mode);
    if (tcsetattr(sink, TCSANOW, &mode) != 0) throw std::runtime_error("tcsetattr");
    if (fcntl(source, F_SETFD, FD_CLOEXEC) != 0) throw std::runtime_error("fcntl");
  }
  // The journals of each run go to a store of its own, unless the test
  // names one: a run never sees another's, nor the tester's.
  bool names_store = false;
  for (const std::string& var : o.env) names_store = names_store || var.rfind("XDG_STATE_HOME=", 0) == 0;
  std::optional<ScratchDir> state;
  if (!names_store) state.emplace();
  // A run's own store is its user's, as a home's is: the binary makes its
  // directories only in one of the running user's.
  if (state && o.unprivileged && tests_run_as_root() &&
      chown(state->path().c_str(), kNobody, kNobody) != 0)
    throw std::runtime_error("chown " + state->path());
  // All the child needs is made before the fork: in a process with other
  // threads (tests that start runs at once) the child may not allocate, as
  // another thread may have held the allocator's lock at the fork.
  std::vector<std::string> vars = child_environment(o, state), args = o.wrapper;
  args.push_back(binary);
  args.insert(args.end(), o.args.begin(), o.args.end());
  std::vector<char*> envp = exec_list(vars), argv = exec_list(args);
  const std::string wrapper = o.wrapper.empty() ? "" : program_path(o.wrapper[0], vars);
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    // The binary starts with every signal at its default and none blocked,
    // as a terminal's shell starts it, whatever the tests inherited: started
    // from a shell that ignores SIGINT, it would not feel the tests' SIGINT.
    // (SIGKILL, SIGSTOP and the C library's own signals refuse, with EINVAL.)
    struct sigaction default_action = {};
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig)
      if (sigaction(sig, &default_action, nullptr) != 0 && errno != EINVAL) _exit(119);
    sigset_t none;
    sigemptyset(&none);
    if (sigprocmask(SIG_SETMASK, &none, nullptr) != 0) _exit(119);
    if (!o.stdin_path.empty()) {
      int fd = open(o.stdin_path.c_str(), O_RDONLY);
      if (fd < 0) _exit(120);
      dup2(fd, 0);
    } else {
      dup2(in, 0);
    }
    if (!o.stdout_path.empty()) {
      int fd = open(o.stdout_path.c_str(), O_WRONLY);
      if (fd < 0) _exit(121);
      dup2(fd, 1);
    } else if (o.stdout_on_terminal && o.stderr_to == ErrorSink::kTerminal) {
      dup2(sink, 1);
    } else {
      dup2(out, 1);
    }
    dup2(sink >= 0 ? sink : err, 2);
    closefrom(3);
    if (o.close_stdout) close(1);
    if (chdir(o.cwd.c_str()) != 0) _exit(122);
    umask(o.umask_bits);
    if (o.file_size_limit > 0) {
      rlimit limit = {static_cast<rlim_t>(o.file_size_limit),
                      static_cast<rlim_t>(o.file_size_limit)};
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(118);
    }
    if (o.max_open_files > 0) {
      struct rlimit limit = {static_cast<rlim_t>(o.max_open_files),
                             static_cast<rlim_t>(o.max_open_files)};
      if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(117);
    }
    // The binary is opened here and executed through the descriptor, so that
    // a child dropped to kNobody runs it even when the build lies below a
    // directory that user may not enter (a clone in a home of mode 0700).
    int exe = open(binary.c_str(), O_PATH | O_CLOEXEC);
    if (exe < 0) _exit(126);
    // An ordinary user's permissions already apply to the binary it runs.
    if (o.unprivileged && tests_run_as_root()) {
      if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(123);
    }
    // A wrapper is given the binary's path.
    if (o.wrapper.empty())
      fexecve(exe, argv.data(), envp.data());
    else
      execve(wrapper.c_str(), argv.data(), envp.data());
    _exit(124);
  }
  if (sink >= 0) close(sink);
  if (o.while_running) o.while_running(pid);
  std::string received;
  if (source >= 0) {
    received = read_to_end(source);
    close(source);
  }
  int status;
  struct rusage usage = {};
  while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  RunResult r;
  r.peak_rss_kb = usage.ru_maxrss;
  r.stdin_offset = lseek(in, 0, SEEK_CUR);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.out = slurp_fd(out);
  if (o.stderr_to == ErrorSink::kTerminal)
    r.terminal = std::move(received);
  else if (o.stderr_to == ErrorSink::kPipe)
    r.err = std::move(received);
  else
    r.err = slurp_fd(err);
  close(in);
  close(out);
  close(err);
  return r;
}

ScratchDir::ScratchDir() {
  char name[] = "/tmp/modprep-test-XXXXXX";
  if (!mkdtemp(name)) throw std::runtime_error("mkdtemp");
  path_ = name;
  // Under root the child that drops to kNobody must be able to work here.
  if (tests_run_as_root() && chmod(name, 0777) != 0) throw std::runtime_error("chmod " + path_);
}

ScratchDir::~ScratchDir() {
  // Give back any permission a test took away, so that everything goes.
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(path_, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) chmod(it->path().c_str(), 0777);
  }
  fs::remove_all(path_, ec);
}

std::vector<std::string> list_names(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (!d) throw std::runtime_error("cannot list " + dir);
  std::vector<std::string> names;
  while (const dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(d);
  return names;
}

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw std::runtime_error("cannot read " + path);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << bytes;
  if (!f) throw std::runtime_error("cannot write " + path);
}

void make_dirs(const std::string& path) { fs::create_directories(path); }

std::vector<std::string> list_tree(const std::string& root) {
  std::vector<std::string> entries;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    // lexically: fs::relative would resolve a link to the place it points at.
    std::string rel = it->path().lexically_relative(root).string();
    if (it->is_symlink())
      entries.push_back(rel + " -> " + fs::read_symlink(it->path()).string());
    else if (it->is_directory())
      entries.push_back(rel + "/");
    else
      entries.push_back(rel);
  }
  std::sort(entries.begin(), entries.end());
  return entries;
}

std::string find_strace() {
  for (const char* dir : {"/usr/bin", "/bin", "/usr/local/bin"}) {
    std::string path = std::string(dir) + "/strace";
    if (access(path.c_str(), X_OK) == 0) return path;
  }
  return "";
}

// Whether the process `pid` has ended (it is not reaped).
bool ended(pid_t pid) {
  siginfo_t info = {};
  return waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != 0;
}

void until_stopped(pid_t pid) {
  while (!ended(pid)) {
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    std::size_t end = stat.rfind(')');
    if (end != std::string::npos && stat.compare(end + 2, 1, "T") == 0) return;
    usleep(1000);
  }
}

void until_in_flock(pid_t pid) {
  const std::string in_flock = std::to_string(SYS_flock) + " ";
  while (!ended(pid) &&
         read_file("/proc/" + std::to_string(pid) + "/syscall").rfind(in_flock, 0) != 0)
    usleep(1000);
}

std::string without_stamps(std::string text) {
  const std::string prefix = ".modprep-set-aside-";
  for (std::size_t at = text.find(prefix); at != std::string::npos;
       at = text.find(prefix, at + 1)) {
    std::size_t from = at + prefix.size();
    if (text.size() - from >= 15 && text[from + 8] == '-') text.replace(from, 15, "STAMP");
  }
  return text;
}

std::vector<std::string> without_stamps(std::vector<std::string> lines) {
  for (std::string& line : lines) line = without_stamps(line);
  std::sort(lines.begin(), lines.end());
  return lines;
}

void change_later(const std::string& path, const std::vector<std::string>& than) {
  auto changed = [](const std::string& p) {
    struct stat st;
    if (lstat(p.c_str(), &st) != 0) throw std::runtime_error("lstat " + p);
    return std::pair(st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
  };
  for (;;) {
    const struct timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
    if (utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
      throw std::runtime_error("utimensat " + path);
    bool later = true;
    for (const std::string& other : than) later = later && changed(path) > changed(other);
    if (later) return;
    const struct timespec pause = {0, 1000000};
    nanosleep(&pause, nullptr);
  }
}

}  // namespace modprep_test
