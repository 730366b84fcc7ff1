// Fault injection: every system call that the walk, the undo and the
// conversion make fails once, at every moment of a run. For each call, each
// error a real system gives there, and each call index N from 1 to the number
// of such calls in a clean run of the same fixture (counted from the clean
// run's trace), the built modprep runs under
//   strace -f -o /dev/null -e trace=... -e inject=CALL:error=ERRNO:when=N
// and afterwards no entry may be lost or changed, nothing may lie under the
// temporary name unless the report names it, "linux.ini" must be untouched
// or hold complete lines of the clean run's file, in order, and standard
// error and the status must be one of the documented endings. A call that
// the program repeats after an interrupt must, given EINTR, end the run as
// the clean run ends.
//
// The errors of each call are those Linux gives there for the way this
// program uses it (the table in calls()), and ENOSYS and EINVAL where the
// program has a fallback for them. The fallbacks' own calls are swept with
// the call they stand in for refused every time; the cut of linux.ini back
// to whole lines is swept on a file system that fills up halfway. Calls that
// strike the loader, before the program writes its first question, are
// counted apart.
//
// The undo is swept the same way, each trial on a freshly walked tree: after
// the faulted `--undo`, every entry has its old name, or its lower-case name
// where a warning or the report names it, and an unfaulted `--undo` must then
// give back the rest or name what it cannot. A retry that gives back nothing
// of what the faulted undo left is a finding of the program, counted and
// shown apart from the sweep's failures.
//
// Not one of the suite's tests (it runs a few thousand traced programs); CI
// runs it after the suite. The runs are spread over the CPUs this process
// may use.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "case_model.h"
#include "run_program.h"

namespace {

const std::string kTmp = "TMP_THIS_IS_A_VERY_TMP_NAME";
const std::string kOldIni = "CD1:=/left/by/an/earlier/run/\n";

// ---- Files ------------------------------------------------------------------

std::string read_fd(int fd) {
  std::string s;
  char buf[65536];
  ssize_t n;
  lseek(fd, 0, SEEK_SET);
  while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<std::size_t>(n));
  return s;
}

using modprep_test::list_names;
using modprep_test::lower_name;
using modprep_test::read_file;
using modprep_test::write_file;

void make_dir(const std::string& path) {
  if (mkdir(path.c_str(), 0755) != 0) throw std::runtime_error("cannot make " + path);
}

void make_link(const std::string& target, const std::string& path) {
  if (symlink(target.c_str(), path.c_str()) != 0) throw std::runtime_error("cannot link " + path);
}

// ---- Fixtures ---------------------------------------------------------------

// kUnusualWalk: the walk's tree without its baldur.ini, where a yes is asked
// again.
enum class Fixture { kWalk, kUnusualWalk, kConversion, kSteam };

// Where a fixture lies below a worker's directory.
struct Layout {
  std::string root;  // everything the run may touch, checked afterwards
  std::string cwd;   // the run's working directory
  std::string home;  // its HOME
  std::string ini;   // its linux.ini
  std::string state;  // its XDG_STATE_HOME, where the journals go
  // What the drives of a conversion lead to, which it only reads: made once
  // for all of a worker's runs, outside `root`.
  std::string drives;
};

Layout layout(const std::string& worker, Fixture fixture) {
  if (fixture == Fixture::kWalk || fixture == Fixture::kUnusualWalk)
    return {worker + "/tree", worker + "/tree", worker + "/home", worker + "/tree/linux.ini",
            worker + "/state", ""};
  if (fixture == Fixture::kSteam) {
    const std::string game = worker + "/stm/home/Steam/steamapps/common/Saga";
    return {worker + "/stm", game, worker + "/stm/home", game + "/linux.ini", worker + "/state",
            worker + "/drives"};
  }
  return {worker + "/conv", worker + "/conv/game", worker + "/conv/home",
          worker + "/conv/game/linux.ini", worker + "/state", worker + "/drives"};
}

// Nested directories, files, hidden entries (one a directory with upper-case
// names inside), a symbolic link, and case collisions: two files in one
// directory, the older set aside, and two directories in another, merged,
// with a file of one name in both, the older set aside; and, with
// `settings`, a baldur.ini, which makes the tree an installation directory,
// where a yes asks nothing more.
void build_walk(const Layout& l, bool settings) {
  const std::string& t = l.root;
  make_dir(t);
  for (const char* d : {"Data", "Data/Maps", "Data/Maps/Deep", "Data/Maps/Deep/LEVELS", "Movies",
                        "Extras", "Extras/CastleMod", "Music", "Music/Sound", "Music/SOUND",
                        ".Backup", ".Backup/SUB"})
    make_dir(t + "/" + d);
  const char* files[][2] = {
      {"Data/AREA01.DAT", "area 1\n"},
      {"Data/Maps/WORLD.MAP", "world\n"},
      {"Data/Maps/Deep/LEVELS/L1.DAT", "level 1\n"},
      {"Data/Maps/Deep/LEVELS/l2.dat", "level 2\n"},
      {"Movies/INTRO.AVI", "intro\n"},
      {"Extras/CastleMod/README.TXT", "readme upper\n"},
      {"Extras/CastleMod/readme.txt", "readme lower\n"},
      {"Extras/CastleMod/CASTLE.DAT", "castle\n"},
      {"Music/Sound/THEME.OGG", "theme\n"},
      {"Music/SOUND/BATTLE.OGG", "battle\n"},
      {"Music/Sound/SAME.OGG", "same, older\n"},
      {"Music/SOUND/SAME.OGG", "same, newer\n"},
      {"Music/TITLE.OGG", "title\n"},
      {".Backup/OLD.DAT", "old\n"},
      {".Backup/SUB/X.DAT", "x\n"},
      {".HIDDEN.TXT", "hidden\n"},
      {"Saga.exe", "exe\n"},
      {"linux.ini", kOldIni.c_str()},
  };
  for (const auto& [path, bytes] : files) write_file(t + "/" + path, bytes);
  modprep_test::change_later(t + "/Extras/CastleMod/README.TXT", {t + "/Extras/CastleMod/readme.txt"});
  modprep_test::change_later(t + "/Music/SOUND/SAME.OGG", {t + "/Music/Sound/SAME.OGG"});
  if (settings) write_file(t + "/baldur.ini", "[Program]\n");
  make_link("Extras/CastleMod", t + "/Docs");
}

// A "baldur.ini" of a few hundred paths on four drives, some lines ending in
// CR LF, between lines that are no drive-path lines. The folders of a drive
// lie in few directories, so that looking them up reads few listings. Sets
// `paths` to the number of paths.
std::string baldur_ini(int& paths) {
  std::string ini = "[Program]\r\nVersion=1.3\r\n[Drives]\n";
  paths = 0;
  for (int i = 0; i < 168; ++i) {
    std::string n = std::to_string(i);
    switch (i % 4) {
      case 0:
        ini += "HD0:=C:\\Games\\Saga\\Mod" + n + "\\\n";
        paths += 1;
        break;
      case 1:
        ini += "CD1:=C:\\Games\\Saga\\CD" + n + "\\;d:\\CD" + n + "\\\r\n";
        paths += 2;
        break;
      case 2:
        ini += "  CD2:=E:\\Mods\\Mod" + n + "\\=z:\\tmp\\Mod" + n + ";C:\\x" + n + "\n";
        ini += "Volume=" + n + "\n";
        paths += 3;
        break;
      default:
        ini += "\tCD3:=D:\\Movies\\Part" + n + "\\\n[Sound" + n + "]\n";
        paths += 1;
        break;
    }
  }
  return ini;
}

// The folders and files that every path of baldur_ini() names, most in
// another case than baldur.ini gives them, below `drives`, made when it is
// not there yet; and the prefix `pfx`'s drive_c and drive links, which lead
// there.
void make_drives(const std::string& pfx, const std::string& drives) {
  const std::string c = drives + "/c", d = drives + "/cdrom", e = drives + "/games",
                    z = drives + "/root";
  make_link(c, pfx + "/drive_c");
  make_link("../drive_c", pfx + "/dosdevices/c:");
  make_link(d, pfx + "/dosdevices/d:");
  make_link(e, pfx + "/dosdevices/e:");
  make_link(z, pfx + "/dosdevices/z:");
  if (access(drives.c_str(), F_OK) == 0) return;
  for (const std::string& dir : {drives, c, c + "/games", c + "/games/saga", d, d + "/movies", e,
                                 e + "/mods", z, z + "/tmp"})
    make_dir(dir);
  for (int i = 0; i < 168; ++i) {
    std::string n = std::to_string(i);
    switch (i % 4) {
      case 0: make_dir(c + "/games/saga/mod" + n); break;
      case 1:
        make_dir(c + "/games/saga/cd" + n);
        make_dir(d + "/CD" + n);
        break;
      case 2:
        make_dir(e + "/mods/mod" + n);
        make_dir(z + "/tmp/mod" + n);
        write_file(c + "/X" + n, "x\n");
        break;
      default: make_dir(d + "/movies/part" + n); break;
    }
  }
}

// The drive links of a Wine set-up and what they lead to, the "baldur.ini"
// above and a "linux.ini" left by an earlier run.
void build_conversion(const Layout& l) {
  for (const std::string& d : {l.root, l.cwd, l.home, l.home + "/.wine",
                               l.home + "/.wine/dosdevices"})
    make_dir(d);
  make_drives(l.home + "/.wine", l.drives);
  int paths;
  write_file(l.cwd + "/baldur.ini", baldur_ini(paths));
  write_file(l.ini, kOldIni);
}

// A Steam library in HOME: the game's directory with the "baldur.ini" above,
// the manifests of the game and of two other apps, and the game's prefix with
// the drives of build_conversion. There is no ~/.wine, so a manifest or
// prefix that a failure hides ends the run with a report, linux.ini untouched.
void build_steam(const Layout& l) {
  const std::string steamapps = l.home + "/Steam/steamapps";
  const std::string pfx = steamapps + "/compatdata/1234/pfx";
  for (const std::string& d : {l.root, l.home, l.home + "/Steam", steamapps, steamapps + "/common",
                               l.cwd, steamapps + "/compatdata", steamapps + "/compatdata/1234",
                               pfx, pfx + "/dosdevices", pfx + "/dosdevices/unc"})
    make_dir(d);
  make_drives(pfx, l.drives);
  auto manifest = [&](const std::string& appid, const std::string& dir) {
    write_file(steamapps + "/appmanifest_" + appid + ".acf",
               "\"AppState\"\n{\n\t\"appid\"\t\t\"" + appid + "\"\n\t\"installdir\"\t\t\"" + dir +
                   "\"\n\t\"UserConfig\"\n\t{\n\t\t\"language\"\t\t\"english\"\n\t}\n}\n");
  };
  manifest("228980", "Steamworks Shared");
  manifest("1234", "Saga");
  manifest("5678", "Other");
  int paths;
  write_file(l.cwd + "/baldur.ini", baldur_ini(paths));
  write_file(l.ini, kOldIni);
}

// Builds the fixture afresh, whatever the last run left.
void build(const Layout& l, Fixture fixture, bool keep_store = false) {
  std::error_code ec;
  std::filesystem::remove_all(l.root, ec);
  // An empty store, so that every run makes the same calls.
  if (!keep_store) {
    std::filesystem::remove_all(l.state, ec);
    make_dir(l.state);
  }
  if (fixture == Fixture::kWalk || fixture == Fixture::kUnusualWalk)
    build_walk(l, fixture == Fixture::kWalk);
  else if (fixture == Fixture::kSteam)
    build_steam(l);
  else
    build_conversion(l);
}

// `text` with every occurrence of the fixture's HOME replaced by "$HOME",
// and of its drives' directory by "$DRIVES": linux.ini names them, and each
// worker has its own.
std::string without_worker_dirs(std::string text, const Layout& l) {
  for (std::size_t at; (at = text.find(l.home)) != std::string::npos;)
    text.replace(at, l.home.size(), "$HOME");
  if (l.drives.empty()) return text;
  for (std::size_t at; (at = text.find(l.drives)) != std::string::npos;)
    text.replace(at, l.drives.size(), "$DRIVES");
  return text;
}

// ---- Census -----------------------------------------------------------------

struct Item {
  ino_t parent;
  std::string name;
  std::string path;  // relative to the fixture's root
  mode_t type;
  std::string data;  // a file's content, a link's target
  bool fixed_name;   // hidden, a link, or below a hidden directory
  bool second_name_under_tmp = false;
};

using Census = std::map<ino_t, Item>;

void take_census(const std::string& root, const std::string& rel, ino_t parent, bool hidden,
                 Census& out) {
  std::string dir = rel.empty() ? root : root + "/" + rel;
  for (const std::string& name : list_names(dir)) {
    std::string r = rel.empty() ? name : rel + "/" + name;
    std::string p = root + "/" + r;
    struct stat st;
    if (lstat(p.c_str(), &st) != 0) throw std::runtime_error("cannot query " + p);
    Item item{parent, name, r, st.st_mode & S_IFMT, "", hidden || name[0] == '.'};
    // A file's second name under the temporary name, left by a move that
    // could not remove it: the file is counted under its other name.
    if (rel.empty() && name == kTmp && S_ISREG(st.st_mode) && st.st_nlink > 1 &&
        out.count(st.st_ino)) {
      out[st.st_ino].second_name_under_tmp = true;
      continue;
    }
    if (out.count(st.st_ino)) {
      item.second_name_under_tmp = out[st.st_ino].name == kTmp;
      if (!item.second_name_under_tmp) throw std::runtime_error("two names of one file: " + p);
    }
    if (S_ISREG(st.st_mode)) {
      item.data = read_file(p);
    } else if (S_ISLNK(st.st_mode)) {
      char buf[4096];
      ssize_t n = readlink(p.c_str(), buf, sizeof buf);
      if (n < 0) throw std::runtime_error("cannot read link " + p);
      item.data.assign(buf, static_cast<std::size_t>(n));
      item.fixed_name = true;
    }
    out[st.st_ino] = item;
    if (S_ISDIR(st.st_mode)) take_census(root, r, st.st_ino, item.fixed_name, out);
  }
}

Census census(const std::string& root) {
  struct stat st;
  if (lstat(root.c_str(), &st) != 0) throw std::runtime_error("cannot query " + root);
  Census c;
  take_census(root, "", st.st_ino, false, c);
  return c;
}

// Every entry by path, kind and content: what two runs must share to end alike.
std::string listing(const Census& c, const Layout& l) {
  std::vector<std::string> lines;
  for (const auto& [ino, item] : c)
    lines.push_back(item.path + " " + std::to_string(item.type >> 12) + " " +
                    without_worker_dirs(item.data, l));
  std::sort(lines.begin(), lines.end());
  std::string s;
  for (const std::string& line : lines) s += line + "\n";
  return s;
}

// ---- Running ----------------------------------------------------------------

struct Outcome {
  int status = -1;  // exit status, or 128 + signal
  std::string out, err;
};

// Runs `argv` with the environment `env` in `cwd`, `input` on standard input;
// with `ignore_xfsz`, a write past a file size limit fails (EFBIG) instead of
// killing. Safe in a process with other threads: the child only calls what
// may be called between fork and exec.
Outcome spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
              const std::string& cwd, const std::string& input, bool ignore_xfsz) {
  std::vector<char*> args, envp;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  int in[2];
  if (pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
  if (write(in[1], input.data(), input.size()) != static_cast<ssize_t>(input.size()))
    throw std::runtime_error("write to pipe");
  close(in[1]);
  int out = memfd_create("stdout", MFD_CLOEXEC), err = memfd_create("stderr", MFD_CLOEXEC);
  if (out < 0 || err < 0) throw std::runtime_error("memfd_create");
  // A run that loops is ended by its CPU limit instead of hanging the sweep.
  const struct rlimit cpu = {20, 20};
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    if (dup2(in[0], 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(121);
    if (chdir(cwd.c_str()) != 0) _exit(122);
    if (setrlimit(RLIMIT_CPU, &cpu) != 0) _exit(123);
    if (ignore_xfsz && signal(SIGXFSZ, SIG_IGN) == SIG_ERR) _exit(125);
    execve(args[0], args.data(), envp.data());
    _exit(124);
  }
  close(in[0]);
  int status;
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) throw std::runtime_error("waitpid");
  Outcome o;
  o.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  o.out = read_fd(out);
  o.err = read_fd(err);
  close(out);
  close(err);
  return o;
}

std::string find_in_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':'))
    if (!dir.empty() && access((dir + "/" + name).c_str(), X_OK) == 0) return dir + "/" + name;
  return "";
}

// ---- Traces -----------------------------------------------------------------

// The calls of a clean run as strace shows them, by system call.
struct Trace {
  std::map<std::string, std::vector<std::string>> calls;  // name -> each call's line
  std::map<std::string, int> before_main;  // calls made before the first question
};

// strace writes "PID name(arguments) = result". The program's first call of
// its own writes the first question, or, where rseq is traced (a run that
// reads before it asks), follows the C library's rseq at its start; every
// call before it is the loader's.
Trace parse_trace(const std::string& text) {
  Trace t;
  std::istringstream lines(text);
  std::string line;
  bool in_main = false;
  while (std::getline(lines, line)) {
    std::size_t start = line.find_first_not_of("0123456789");
    start = line.find_first_not_of(' ', start);
    if (start == std::string::npos) continue;
    std::size_t paren = line.find('(', start);
    if (paren == std::string::npos) continue;
    std::string name = line.substr(start, paren - start);
    if (name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_") != std::string::npos)
      continue;
    std::string call = line.substr(start);
    if (call.rfind("write(1, ", 0) == 0) in_main = true;
    bool started = call.rfind("rseq(", 0) == 0;
    t.calls[name].push_back(call);
    if (!in_main) ++t.before_main[name];
    in_main |= started;
  }
  return t;
}

// ---- What is swept ----------------------------------------------------------

// A system call, the errors a real system gives there, and whether the
// program repeats it after an interrupt (then an EINTR must change nothing).
struct Call {
  std::string name;
  std::vector<std::string> errors;
  bool repeats_eintr;
};

const std::vector<Call>& calls() {
  static const std::vector<Call> table = {
      // Opening a listing (ENOSYS: a kernel without openat2) and opening files.
      {"openat2",
       {"EACCES", "ENOENT", "ELOOP", "EMFILE", "ENOMEM", "EIO", "EINTR", "ENOSYS"},
       true},
      {"openat",
       {"EACCES", "EPERM", "ENOENT", "ENOSPC", "EEXIST", "EMFILE", "ENOMEM", "EIO", "EINTR"},
       true},
      // Without the flag: the placeholder a directory is moved onto, the
      // second name a file gets, and the removal of its old name.
      {"mkdirat",
       {"EIO", "EACCES", "EPERM", "ENOENT", "ENOSPC", "EEXIST", "ENOMEM", "EINTR"},
       false},
      {"linkat",
       {"EIO", "EACCES", "EPERM", "ENOENT", "ENOSPC", "EEXIST", "EMLINK", "EXDEV", "ENOMEM",
        "EINTR"},
       false},
      {"unlinkat", {"EIO", "EACCES", "EPERM", "ENOENT", "EBUSY", "ENOMEM", "EINTR"}, false},
      // fdopendir's check of the descriptor.
      {"fcntl", {"EBADF", "EINVAL"}, false},
      // Status queries, and fdopendir's and opendir's query of the descriptor.
      {"newfstatat", {"EACCES", "ENOENT", "ENOMEM", "EIO", "EINTR"}, false},
      {"getdents64", {"EIO", "ENOENT", "ENOMEM", "EINTR"}, false},
      // The renames (EINVAL and ENOSYS: a file system or kernel that refuses
      // the flag), and the fallback's plain rename.
      {"renameat2",
       {"EIO", "EACCES", "EPERM", "ENOENT", "ENOSPC", "EINVAL", "EXDEV", "EBUSY", "EEXIST", "EINTR",
        "ENOMEM", "ENOSYS"},
       false},
      {"renameat",
       {"EIO", "EACCES", "EPERM", "ENOENT", "ENOSPC", "EINVAL", "EXDEV", "EBUSY", "EEXIST", "EINTR",
        "ENOMEM"},
       false},
      {"rt_sigprocmask", {"EINVAL"}, false},
      {"readlink", {"EACCES", "ENOENT", "EINVAL", "EIO", "ENOMEM", "EINTR"}, false},
      // The working directory's path, which may lie in a Wine prefix (ENOENT:
      // removed, or out of reach).
      {"getcwd", {"ENOENT", "EACCES", "ENAMETOOLONG", "ENOMEM"}, false},
      {"read", {"EIO", "EINTR"}, true},
      {"write", {"EIO", "ENOSPC", "EINTR"}, true},
      {"ftruncate", {"EIO", "EPERM", "EINVAL", "EINTR"}, true},
      {"lseek", {"EINVAL"}, false},
      // The lock of the working directory, and the undo's of its journal
      // (ENOLCK: the kernel is out of lock records).
      {"flock", {"ENOLCK", "EINTR"}, true},
      // Closing listings and files (a network file system reports write-back
      // errors here).
      {"close", {"EIO", "ENOSPC", "EINTR"}, false},
  };
  return table;
}

const Call& call_named(const std::string& name) {
  for (const Call& c : calls())
    if (c.name == name) return c;
  throw std::logic_error("no such call " + name);
}

// One configuration of a fixture: the answers, injections made into every
// call of some kind (the file system or kernel being imitated), and the
// calls whose every invocation is failed in turn.
struct Mode {
  std::string title;
  Fixture fixture;
  std::string answers;
  std::vector<std::string> always;
  std::vector<std::string> swept;
  // With a limit, each run has a file size limit of that many bytes (a file
  // system that fills up): the write that crosses it is cut short, the next
  // fails with EFBIG.
  long file_size_limit = 0;
  // With `undo`, each trial walks a fresh tree unfaulted and then runs
  // `--undo`, the run that is faulted; a worker's trials share one journal
  // store.
  bool undo = false;
};

// ---- Checking one run -------------------------------------------------------

enum class Kind { kAsClean, kOtherEnd0, kWarned, kReported, kBeforeMain, kCount };
const char* const kKindNames[] = {"ended as the clean run", "status 0 otherwise",
                                  "status 1 with warnings", "status 2 with a report",
                                  "struck the loader"};

struct Verdict {
  Kind kind = Kind::kAsClean;
  bool never_started = false;  // the loader gave up before the first question
  bool status_127 = false;
  std::vector<std::string> problems;
  // An undo mode's trial whose faulted undo ended as documented but whose
  // retry gave back nothing of what it left: a fault of the program, shown
  // apart from the sweep's failures.
  bool finding = false;
};

// What a clean run of a mode gave.
struct Clean {
  Outcome outcome;
  std::string listing;
  std::string ini;  // as without_worker_dirs() gives it
  std::size_t ini_bytes = 0;
  Trace trace;
  std::string original;  // an undo mode's tree before its walk
};

bool starts_with(const std::string& s, const std::string& p) { return s.rfind(p, 0) == 0; }
bool ends_with(const std::string& s, const std::string& e) {
  return s.size() >= e.size() && s.compare(s.size() - e.size(), e.size(), e) == 0;
}

// Whether a report, after its "Fatal error: exception ", is of a documented kind.
bool documented_report(const std::string& report) {
  static const char* const kKinds[] = {"Not_found",         "End_of_file",      "Sys_error(\"",
                                       "Sys_blocked_io",    "Invalid_argument(", "Unix.Unix_error(",
                                       "Out_of_memory"};
  for (const char* k : kKinds)
    if (starts_with(report, k)) return true;
  return false;
}

// Whether `line` is the plain words that the program writes right before
// the report `report` (after its "Fatal error: exception "): each kind of
// report has the beginnings of its own, and a report that names a path
// below the working directory has its plain words name it too.
bool plain_words_of(const std::string& line, const std::string& report) {
  static const struct {
    const char* report;  // a part of the report
    const char* words;   // how its plain words begin, after "modprep: "
  } kWords[] = {
      {"\"opendir\", \".\")", "this folder cannot be opened: "},
      {"\"flock\", \".\")", "this folder cannot be locked against another modprep: "},
      {"\"stat\", \".\")", "this folder cannot be looked at: "},
      {"\"rename\", \"TMP_THIS_IS_A_VERY_TMP_NAME\")",
       "the lowercasing stopped: the entry named above is under a temporary name; "},
      {"\"rename\", \"TMP_THIS_IS_A_VERY_TMP_NAME\")",
       "the undo stopped: the entry named above is under a temporary name; "},
      {"\"fstatat\", \"TMP_THIS_IS_A_VERY_TMP_NAME\")",
       "the lowercasing stopped: the entry named above may still be under a temporary name; "},
      {"\"fstatat\", \"TMP_THIS_IS_A_VERY_TMP_NAME\")",
       "the undo stopped: the entry named above may still be under a temporary name; "},
      {"\"readlink\", \"", "the Wine drive "},
      {"Sys_error(\"baldur.ini: No such file or directory\")", "there is no baldur.ini here, "},
      {"Sys_error(\"baldur.ini: ", "baldur.ini "},
      {"Sys_error(\"linux.ini: ", "linux.ini "},
      {"Sys_error(\"/", "no Wine prefix found: there is no /"},
      {"Sys_error(\"/", "the Wine drives in /"},
      {"Sys_error(\"/", "the Wine prefix that a launcher gives this game, /"},
      {"Sys_error(\"/", "several Steam games with a Wine prefix are installed in /"},
      {"Sys_error(\"/", "this Steam game has no Proton prefix yet; "},
      {"Sys_error(\".: ", "the path of this folder cannot be found: "},
      {"Sys_error(\".: ", "several launchers name this game, "},
      {"Sys_error(\"", "baldur.ini cannot be read: "},
      {"Sys_error(\"", "linux.ini cannot be written: "},
      {"Sys_error(\"", "the questions cannot be shown: "},
      {"Sys_error(\"", "the answers cannot be read: "},
      {"Sys_blocked_io", "linux.ini cannot be written: "},
      {"Sys_blocked_io", "the answers cannot be read: "},
      {"End_of_file", "no answer was given "},
      {"Not_found", "line "},
      {"Invalid_argument(\"String.sub\")", "line "},
      {"Out_of_memory", "the computer ran out of memory; "},
  };
  static const std::string kHead = "modprep: ";
  if (!starts_with(line, kHead)) return false;
  const std::string words = line.substr(kHead.size());
  // An opendir or readlink of a path names it: "PATH cannot be opened: ",
  // "PATH is no drive: ".
  for (const char* op : {"\"opendir\", \"", "\"readlink\", \""}) {
    std::size_t at = report.find(op);
    if (at == std::string::npos) continue;
    std::string path = report.substr(at + std::strlen(op));
    path = path.substr(0, path.rfind('"'));
    if (path != "." && (starts_with(words, path + " cannot be opened: ") ||
                        starts_with(words, path + " is no drive: ")))
      return true;
  }
  for (const auto& w : kWords)
    if (report.find(w.report) != std::string::npos && starts_with(words, w.words)) return true;
  return false;
}

// Checks standard error and the status against the documented endings:
// nothing and 0; warning lines and 1; a report line, possibly after warning
// lines and right after its plain words, and 2. `lost_line`: the struck
// call was a write to standard error, which may have taken a line with it.
void check_stderr(const Outcome& o, bool lost_line, std::vector<std::string>& problems,
                  std::string& report) {
  static const std::string kHead = "Fatal error: exception ", kRest = "; the other names in ",
                           kTail = " were left as they are";
  if (!o.err.empty() && o.err.back() != '\n') problems.push_back("stderr ends in a broken line");
  int warnings = 0;
  bool reported = false;
  std::set<std::string> dirs;
  std::vector<std::string> all;
  std::istringstream lines(o.err);
  for (std::string line; std::getline(lines, line);) all.push_back(line);
  for (std::size_t i = 0; i < all.size(); ++i) {
    const std::string& line = all[i];
    if (reported) problems.push_back("a line after the report: " + line);
    if (starts_with(line, kHead)) {
      reported = true;
      report = line.substr(kHead.size());
      if (!documented_report(report)) problems.push_back("a report of no documented kind: " + line);
      continue;
    }
    // The line before the report says it in plain words.
    if (i + 1 < all.size() && starts_with(all[i + 1], kHead) &&
        plain_words_of(line, all[i + 1].substr(kHead.size())))
      continue;
    // A walk that keeps no journal, or none from some directory on, says so.
    if (starts_with(line, "modprep: modprep --undo will not give back the names changed now: ") ||
        starts_with(line,
                    "modprep: modprep --undo will not give back the names changed from here on: ")) {
      ++warnings;
      continue;
    }
    if (starts_with(line, "modprep: ") &&
        (line.find(": left in this directory as " + kTmp + " (") != std::string::npos ||
         line.find(": moved to " + kTmp + " in this directory, which cannot be checked "
                   "now: ") != std::string::npos)) {
      ++warnings;
      continue;
    }
    // A path of linux.ini that a failed listing made look missing, and a
    // folder whose listing failed, once each.
    if (starts_with(line, "modprep: line ") &&
        line.find(" of baldur.ini: ") != std::string::npos &&
        ends_with(line, " does not exist, so the game will not find it; check that line")) {
      ++warnings;
      continue;
    }
    static const std::string kUnread = "modprep: cannot read ",
                             kKept = "; the names below it keep the case that baldur.ini gives them";
    if (starts_with(line, kUnread) && ends_with(line, kKept)) {
      ++warnings;
      std::string dir = line.substr(kUnread.size(), line.rfind(": ") - kUnread.size());
      if (!dirs.insert(dir).second) problems.push_back("a second warning for " + dir);
      continue;
    }
    // A directory whose open failed as one moved away (ENOENT, ENOTDIR,
    // ELOOP) is left unwalked, and the walk goes on.
    if (starts_with(line, "modprep: ") &&
        line.find(": moved away by another program just after modprep renamed it: ") !=
            std::string::npos &&
        ends_with(line, "; the names in it were left as they are; run modprep again")) {
      ++warnings;
      continue;
    }
    // An entry whose lower-case name another holds keeps its name, and its
    // directory's loop goes on.
    if (starts_with(line, "modprep: ") && line.find(": not renamed: ") != std::string::npos &&
        line.find(" already exists") != std::string::npos &&
        ends_with(line, "; both keep their names")) {
      ++warnings;
      continue;
    }
    // What was set aside is told at the end, as no warning; what could not
    // be put back is named.
    if (starts_with(line, "modprep: ") && line.find(" set aside in .modprep-set-aside-") !=
                                              std::string::npos)
      continue;
    if (starts_with(line, "modprep: ") &&
        (line.find(": not put back") != std::string::npos ||
         line.find(": not removed, though it may be empty") != std::string::npos ||
         line.find(": made by modprep on its way and left there") != std::string::npos)) {
      ++warnings;
      continue;
    }
    // What a merge could not move, or a directory it could not merge or
    // remove, stays where it is, and the loop goes on.
    if (starts_with(line, "modprep: ") &&
        (line.find(": not merged into ") != std::string::npos ||
         line.find(": not moved into ") != std::string::npos ||
         line.find(": left empty, as all it held is in ") != std::string::npos ||
         line.find(": an empty file or a spare name that modprep made stays") != std::string::npos)) {
      ++warnings;
      continue;
    }
    std::size_t at = line.rfind(kRest);
    if (!starts_with(line, "modprep: ") || at == std::string::npos || !ends_with(line, kTail)) {
      problems.push_back("neither a warning nor a report: " + line);
      continue;
    }
    ++warnings;
    std::size_t from = at + kRest.size();
    std::string dir = line.substr(from, line.size() - kTail.size() - from);
    if (!dirs.insert(dir).second) problems.push_back("a second warning for " + dir);
  }
  if (reported && !lost_line) {
    std::size_t at = 0;
    while (!starts_with(all[at], kHead)) ++at;
    if (at == 0 || !plain_words_of(all[at - 1], report))
      problems.push_back("a report without its plain words: " + report);
  }
  bool ok = false;
  switch (o.status) {
    case 0: ok = warnings == 0 && !reported; break;
    case 1: ok = !reported && (warnings > 0 || lost_line); break;
    case 2: ok = reported || lost_line; break;
  }
  if (!ok) problems.push_back("status " + std::to_string(o.status) + " and that stderr");
}

// How the path of the walk's set-aside directory, and of all below it, begins.
const std::string kSetAside = ".modprep-set-aside-";

// Whether the directories `a` and `b` of `census` are two of one directory
// whose names differ only in case: the walk merges one into the other.
bool case_siblings(const Census& census, ino_t a, ino_t b) {
  auto x = census.find(a), y = census.find(b);
  return x != census.end() && y != census.end() && a != b && x->second.type == S_IFDIR &&
         y->second.type == S_IFDIR && x->second.parent == y->second.parent &&
         lower_name(x->second.name) == lower_name(y->second.name);
}

// Whether the directory `ino` of `before` has a case sibling that `after`
// still holds: it was merged into that one and removed.
bool merged_away(const Census& before, const Census& after, ino_t ino) {
  for (const auto& [other, item] : before)
    if (case_siblings(before, ino, other) && after.count(other)) return true;
  return false;
}

// Compares the fixture after the run with before: every entry still there,
// of the same kind and content, in its own directory under its own or its
// lower-case name, or under the temporary name in the working directory
// when the report names it. What a move could not remove from under the
// temporary name (a second name of a file, an empty placeholder) must be
// warned about. linux.ini holds its old content or the start
// of `full_ini` in whole lines; with `broken_tail`, its last line may be
// cut short; when `warned`, its paths may keep the case of baldur.ini where
// a listing failed.
void check_tree(const Census& before, const Census& after, ino_t cwd_ino, const Layout& l,
                bool tmp_reported, bool tmp_warned, const std::string& full_ini, bool broken_tail,
                bool warned, std::vector<std::string>& problems) {
  const std::string ini = l.ini.substr(l.root.size() + 1);
  constexpr std::size_t kShown = 100;
  for (const auto& [ino, b] : before) {
    auto it = after.find(ino);
    if (it == after.end()) {
      if (!merged_away(before, after, ino)) problems.push_back("lost: " + b.path);
      continue;
    }
    const Item& a = it->second;
    bool stranded = a.parent == cwd_ino && a.name == kTmp;
    if (a.type != b.type) problems.push_back("changed kind: " + b.path);
    if (b.path == ini) {
      // The part up to the last line feed; the rest is a broken line.
      std::size_t whole_size = a.data.rfind('\n') + 1;
      bool whole_lines = broken_tail || whole_size == a.data.size();
      std::string whole = without_worker_dirs(a.data.substr(0, whole_size), l);
      bool in_order = starts_with(full_ini, whole) ||
                      (warned && starts_with(lower_name(full_ini), lower_name(whole)));
      if (a.data != kOldIni && !(in_order && whole_lines))
        problems.push_back("linux.ini holds neither its old content nor whole lines of the "
                           "clean run's; it ends \"" +
                           a.data.substr(a.data.size() - std::min(a.data.size(), kShown)) + "\"");
    } else if (a.data != b.data) {
      problems.push_back("changed content: " + b.path);
    }
    if (stranded) {
      if (!tmp_reported) problems.push_back(b.path + " lies under " + kTmp + ", unreported");
      continue;
    }
    if (a.second_name_under_tmp && !tmp_warned)
      problems.push_back(b.path + " has a second name under " + kTmp + ", unwarned");
    // The older of two files of one lower-case name is set aside.
    if (starts_with(a.path, kSetAside)) continue;
    if (a.parent != b.parent && !case_siblings(before, a.parent, b.parent))
      problems.push_back("moved to another directory: " + b.path + " -> " + a.path);
    // Moved into another directory, an entry keeps its name until that
    // directory's walk lowers it.
    if (a.name != b.name && (b.fixed_name || a.name != lower_name(b.name)))
      problems.push_back("renamed: " + b.path + " -> " + a.path);
  }
  for (const auto& [ino, a] : after) {
    bool placeholder = a.parent == cwd_ino && a.name == kTmp && a.data.empty() &&
                       (a.type == S_IFREG || a.type == S_IFDIR);
    bool set_aside_dir = a.type == S_IFDIR && starts_with(a.path, kSetAside);
    if (!before.count(ino) && !(placeholder && tmp_warned) && !set_aside_dir)
      problems.push_back("appeared: " + a.path);
  }
}

// ---- Checking one undo ------------------------------------------------------

// Checks an undo's standard error and status against the documented
// endings: nothing and 0; warning lines and 1; a report of a documented
// kind, possibly after warning lines and right after its plain words, and 2.
// The texts of the warnings are not checked, only that they are warnings.
// `lost_line`: the struck call was a write to standard error. Returns
// whether there was a report.
bool check_undo_stderr(const Outcome& o, bool lost_line, const std::string& run,
                       std::vector<std::string>& problems) {
  static const std::string kHead = "Fatal error: exception ";
  if (!o.err.empty() && o.err.back() != '\n')
    problems.push_back(run + ": stderr ends in a broken line");
  bool reported = false, warned = false;
  std::istringstream lines(o.err);
  std::string before;  // the line before the one at hand
  for (std::string line; std::getline(lines, line); before = line) {
    if (reported) problems.push_back(run + ": a line after the report: " + line);
    if (starts_with(line, kHead)) {
      reported = true;
      if (!documented_report(line.substr(kHead.size())))
        problems.push_back(run + ": a report of no documented kind: " + line);
      if (!lost_line && !plain_words_of(before, line.substr(kHead.size())))
        problems.push_back(run + ": a report without its plain words: " + line);
    } else if (starts_with(line, "modprep: ")) {
      warned = true;
    } else {
      problems.push_back(run + ": neither a warning nor a report: " + line);
    }
  }
  bool ok = false;
  switch (o.status) {
    case 0: ok = o.err.empty(); break;
    case 1: ok = !reported && (warned || lost_line); break;
    case 2: ok = reported || lost_line; break;
  }
  if (!ok) problems.push_back(run + ": status " + std::to_string(o.status) + " and that stderr");
  return reported;
}

// Whether `err` names the entry `item` of `original`, or a directory above
// it, under its old or its lower-case name.
bool named(const std::string& err, const Item& item, const Census& original) {
  for (const Item* at = &item; at;) {
    for (const std::string& name : {at->name, lower_name(at->name)})
      if (err.find("/" + name) != std::string::npos ||
          err.find("modprep: " + name) != std::string::npos)
        return true;
    auto up = original.find(at->parent);
    at = up == original.end() ? nullptr : &up->second;
  }
  // The working directory itself.
  return err.find("modprep: this directory: ") != std::string::npos;
}

// Compares the tree after an undo with the tree before the walk: every entry
// still there, of the same kind and content, in its own directory under its
// old name, or under its lower-case name when `err` names it (or when
// `excused`: the undo gave nothing back, said it can be retried, or ended
// with a report), or under
// the temporary name in the working directory when `err` names that.
void check_undone(const Census& original, const Census& after, ino_t cwd_ino,
                  const std::string& err, bool excused, const std::string& run,
                  std::vector<std::string>& problems) {
  bool tmp_named = err.find(kTmp) != std::string::npos;
  // A directory that a merge removed is made again under its name.
  std::map<ino_t, ino_t> remade;
  for (const auto& [ino, b] : original)
    if (b.type == S_IFDIR && !after.count(ino))
      for (const auto& [now, a] : after)
        if (a.type == S_IFDIR && a.parent == b.parent && a.name == b.name && !original.count(now))
          remade[ino] = now;
  for (const auto& [ino, b] : original) {
    auto it = after.find(ino);
    if (it == after.end()) {
      // Or, where the undo stopped before it was made again, merged away.
      if (!remade.count(ino) && !(excused && merged_away(original, after, ino)))
        problems.push_back(run + ": lost: " + b.path);
      continue;
    }
    const Item& a = it->second;
    if (a.type != b.type) problems.push_back(run + ": changed kind: " + b.path);
    if (a.data != b.data) problems.push_back(run + ": changed content: " + b.path);
    if (a.second_name_under_tmp && !tmp_named)
      problems.push_back(run + ": " + b.path + " has a second name under " + kTmp + ", unnamed");
    if (a.parent == cwd_ino && a.name == kTmp) {
      if (!tmp_named) problems.push_back(run + ": " + b.path + " lies under " + kTmp + ", unnamed");
    } else if (starts_with(a.path, kSetAside)) {
      // Still set aside only when the undo says so.
      if (!excused && err.find(": not put back") == std::string::npos)
        problems.push_back(run + ": left set aside, unnamed: " + b.path + " (" + a.path + ")");
    } else if (auto made = remade.find(b.parent);
               a.parent != b.parent && !(made != remade.end() && made->second == a.parent) &&
               !((excused || named(err, b, original)) && case_siblings(original, a.parent, b.parent))) {
      // Still in the directory it was merged into only when the undo says so.
      problems.push_back(run + ": moved to another directory: " + b.path + " -> " + a.path);
    } else if (a.name != b.name && (b.fixed_name || a.name != lower_name(b.name))) {
      problems.push_back(run + ": renamed: " + b.path + " -> " + a.path);
    } else if (a.name != b.name && !excused && !named(err, b, original)) {
      problems.push_back(run + ": not given back its name, unnamed: " + b.path + " (" + a.path +
                         ")");
    }
  }
  for (const auto& [ino, a] : after) {
    bool placeholder = a.parent == cwd_ino && a.name == kTmp && a.data.empty() &&
                       (a.type == S_IFREG || a.type == S_IFDIR);
    bool made_again = false;
    for (const auto& [was, now] : remade) made_again = made_again || now == ino;
    // A set-aside directory stays while it holds what was not put back, or
    // where the undo says it is not removed.
    bool set_aside_dir = a.type == S_IFDIR && starts_with(a.path, kSetAside) &&
                         (excused || err.find(": not put back") != std::string::npos ||
                          err.find(": not removed, though it may be empty") != std::string::npos);
    if (!original.count(ino) && !(placeholder && tmp_named) && !made_again && !set_aside_dir)
      problems.push_back(run + ": appeared: " + a.path);
  }
}

// ---- The sweep --------------------------------------------------------------

struct Job {
  std::string call;
  std::string error;
  int n;
};

struct Totals {
  long runs = 0;
  long by_kind[static_cast<int>(Kind::kCount)] = {};
  long never_started = 0, status_127 = 0, failed = 0, findings = 0;

  void count(const Verdict& v) {
    ++runs;
    findings += v.finding;
    ++by_kind[static_cast<int>(v.kind)];
    never_started += v.never_started;
    status_127 += v.status_127;
    failed += !v.problems.empty() && !v.finding;
  }
  void add(const Totals& t) {
    runs += t.runs;
    for (int i = 0; i < static_cast<int>(Kind::kCount); ++i) by_kind[i] += t.by_kind[i];
    never_started += t.never_started;
    status_127 += t.status_127;
    failed += t.failed;
    findings += t.findings;
  }
  std::string text() const {
    std::string s = std::to_string(runs) + " runs";
    for (int i = 0; i < static_cast<int>(Kind::kCount); ++i)
      if (by_kind[i]) s += ", " + std::to_string(by_kind[i]) + " " + kKindNames[i];
    if (by_kind[static_cast<int>(Kind::kBeforeMain)])
      s += " (" + std::to_string(never_started) + " never got going, " +
           std::to_string(status_127) + " with status 127)";
    if (findings) s += "; " + std::to_string(findings) + " findings";
    return s + "; " + std::to_string(failed) + " failed";
  }
};

Totals g_totals;
std::chrono::steady_clock::time_point g_start = std::chrono::steady_clock::now();

// Runs the modes of one fixture in a scratch directory of its own, spread
// over the CPUs this process may use.
class Sweep {
 public:
  Sweep() {
    strace_ = find_in_path("strace");
    prlimit_ = find_in_path("prlimit");
    char dir[] = "/tmp/modprep-inject-XXXXXX";
    if (!mkdtemp(dir)) throw std::runtime_error("mkdtemp");
    base_ = dir;
    cpu_set_t set;
    workers_ = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 2;
    workers_ = std::clamp(workers_, 1, 99);
  }
  ~Sweep() {
    std::error_code ec;
    std::filesystem::remove_all(base_, ec);
  }
  Sweep(const Sweep&) = delete;
  Sweep& operator=(const Sweep&) = delete;

  const std::string& strace() const { return strace_; }

  // The clean run of `mode`, traced.
  Clean clean_run(const Mode& mode) {
    std::string dir = base_ + "/cln";
    mkdir(dir.c_str(), 0755);
    Layout l = layout(dir, mode.fixture);
    build(l, mode.fixture);
    Clean c;
    if (mode.undo) {
      c.original = listing(census(l.root), l);
      walk_unfaulted(l);
    }
    std::string trace = dir + "/trace";
    c.outcome = spawn(command(mode, {}, trace), environment(l), l.cwd, mode.answers,
                      mode.file_size_limit > 0);
    c.trace = parse_trace(read_file(trace));
    Census after = census(l.root);
    c.listing = listing(after, l);
    for (const auto& [ino, item] : after)
      if (item.path == relative_ini(l)) {
        c.ini = without_worker_dirs(item.data, l);
        c.ini_bytes = item.data.size();
      }
    return c;
  }

  // Fails every call of `mode.swept` in turn with each of its errors, after
  // the clean run `clean` of the same mode; linux.ini is checked against
  // `full_ini`. Prints and returns the totals.
  Totals run(const Mode& mode, const Clean& clean, const std::string& full_ini = "") {
    std::vector<Job> jobs;
    for (const std::string& name : mode.swept)
      for (int n = 1; n <= count(clean, name); ++n)
        for (const std::string& e : call_named(name).errors) jobs.push_back({name, e, n});
    std::vector<Verdict> verdicts(jobs.size());
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < workers_; ++w) {
      threads.emplace_back([&, w] {
        // Names of one length: linux.ini names HOME, and its lines must
        // fall at the same offsets in every worker's run.
        char dir[64];
        std::snprintf(dir, sizeof dir, "%s/w%02d", base_.c_str(), w);
        mkdir(dir, 0755);
        for (std::size_t i; (i = next++) < jobs.size();)
          verdicts[i] = run_one(mode, clean, full_ini, jobs[i], dir);
      });
    }
    for (std::thread& t : threads) t.join();

    std::map<std::string, Totals> by_call;
    int shown = 0;
    std::map<std::string, int> findings_shown;
    for (std::size_t i = 0; i < jobs.size(); ++i) {
      const Verdict& v = verdicts[i];
      by_call[jobs[i].call].count(v);
      if (v.problems.empty()) continue;
      // A few findings of each call, all of them counted.
      if (v.finding ? ++findings_shown[jobs[i].call] > 3 : ++shown > 20) continue;
      std::string all;
      for (const std::string& p : v.problems) all += "\n  " + p;
      if (v.finding) {
        std::cout << "FINDING: " << mode.title << ": call " << jobs[i].n << " of " << jobs[i].call
                  << ", " << clean.trace.calls.at(jobs[i].call)[jobs[i].n - 1].substr(0, 160)
                  << ", failed with " << jobs[i].error << ": the undo after it gave back none "
                  << "of what it left:" << all << "\n";
        continue;
      }
      ADD_FAILURE() << mode.title << ": call " << jobs[i].n << " of " << jobs[i].call << ", "
                    << clean.trace.calls.at(jobs[i].call)[jobs[i].n - 1].substr(0, 160)
                    << ", failed with " << jobs[i].error << ":" << all;
    }
    Totals totals;
    std::cout << mode.title << "\n";
    for (const std::string& name : mode.swept) {
      std::cout << "  " << name << ": " << count(clean, name) << " calls ("
                << before_main(clean, name) << " before main) x "
                << call_named(name).errors.size() << " errors: " << by_call[name].text() << "\n";
      totals.add(by_call[name]);
    }
    std::cout << "  all: " << totals.text() << std::endl;
    g_totals.add(totals);
    return totals;
  }

 private:
  static int count(const Clean& c, const std::string& name) {
    auto it = c.trace.calls.find(name);
    return it == c.trace.calls.end() ? 0 : static_cast<int>(it->second.size());
  }
  static int before_main(const Clean& c, const std::string& name) {
    auto it = c.trace.before_main.find(name);
    return it == c.trace.before_main.end() ? 0 : it->second;
  }
  static std::string relative_ini(const Layout& l) { return l.ini.substr(l.root.size() + 1); }

  // The strace command line for `mode` with the further injections `inject`.
  std::vector<std::string> command(const Mode& mode, const std::vector<std::string>& inject,
                                   const std::string& output) const {
    std::set<std::string> traced(mode.swept.begin(), mode.swept.end());
    traced.insert("write");
    for (const std::string& a : mode.always) traced.insert(a.substr(0, a.find(':')));
    if (mode.undo) traced.insert("rseq");
    std::string set;
    for (const std::string& t : traced) set += (set.empty() ? "" : ",") + t;
    std::vector<std::string> argv = {strace_, "-f", "-o", output, "-e", "trace=" + set};
    for (const std::string& a : mode.always) argv.insert(argv.end(), {"-e", "inject=" + a});
    for (const std::string& a : inject) argv.insert(argv.end(), {"-e", "inject=" + a});
    // The limit is the program's alone: strace's trace is a file too.
    if (mode.file_size_limit > 0)
      argv.insert(argv.end(), {prlimit_, "--fsize=" + std::to_string(mode.file_size_limit)});
    argv.push_back(MODPREP_BINARY);
    if (mode.undo) argv.push_back("--undo");
    return argv;
  }

  static std::vector<std::string> environment(const Layout& l) {
    return {"HOME=" + l.home, "XDG_STATE_HOME=" + l.state, "PATH=/usr/bin:/bin", "LC_ALL=C"};
  }

  // Walks the tree of `l` unfaulted, so that an undo has a journal to give
  // back.
  static void walk_unfaulted(const Layout& l) {
    Outcome w = spawn({MODPREP_BINARY}, environment(l), l.cwd, "y\nn\n", false);
    if (w.status != 0 && w.status != 1)
      throw std::runtime_error("the unfaulted walk ended with status " +
                               std::to_string(w.status) + ": " + w.err);
  }

  // Checks the faulted undo `o` of the tree `original`, which the walk left
  // as `walked` and the undo as `after`.
  static void check_faulted(const Outcome& o, const Census& original, const Census& after,
                            const std::string& walked, ino_t cwd, bool loader, bool lost_line,
                            const Layout& l, Verdict& v) {
    if (loader && o.out.empty()) {
      v.never_started = true;
      v.status_127 = o.status == 127;
      if (listing(after, l) != walked) v.problems.push_back("changed, though it never started");
      return;
    }
    bool reported = check_undo_stderr(o, lost_line, "the faulted undo", v.problems);
    // An entry left under its lower-case name keeps a name it had; an undo
    // that says it can be retried leaves its journal to the retry below,
    // which must then give it back.
    bool retryable =
        o.err.find("run modprep --undo again to give back the rest\n") != std::string::npos;
    bool excused = reported || retryable || (o.status != 0 && listing(after, l) == walked);
    check_undone(original, after, cwd, o.err, excused, "the faulted undo", v.problems);
  }

  // Runs an unfaulted undo after the faulted one, which left `after`, and
  // checks that it gives back what that one left, or names what it cannot.
  // Marks a finding when every problem is the retry's and it changed
  // nothing. Returns its outcome.
  static Outcome check_retry(const Census& original, const Census& after, ino_t cwd,
                             const Layout& l, Verdict& v) {
    Outcome again = spawn({MODPREP_BINARY, "--undo"}, environment(l), l.cwd, "y\n", false);
    Census last = census(l.root);
    const std::string retry = "the undo after it";
    std::size_t before = v.problems.size();
    if (check_undo_stderr(again, false, retry, v.problems))
      v.problems.push_back(retry + ": ended with a report");
    check_undone(original, last, cwd, again.err, false, retry, v.problems);
    v.finding = before == 0 && v.problems.size() > before && again.status == 1 &&
                listing(last, l) == listing(after, l);
    // The store stays, its journals go: an undo looks at every journal in
    // the store, and more of them would shift its calls from the clean run's.
    std::error_code ec;
    for (const std::string& name : list_names(l.state + "/modprep"))
      std::filesystem::remove_all(l.state + "/modprep/" + name, ec);
    return again;
  }

  // One trial of an undo mode: a fresh tree, walked unfaulted with the
  // worker's store, the undo faulted by `job`, then an unfaulted undo that
  // must finish what the first left.
  Verdict run_undo_one(const Mode& mode, const Clean& clean, const Job& job,
                       const std::string& dir) {
    Verdict v;
    try {
      Layout l = layout(dir, mode.fixture);
      build(l, mode.fixture, true);
      if (access(l.state.c_str(), F_OK) != 0) make_dir(l.state);
      Census original = census(l.root);
      walk_unfaulted(l);
      std::string walked = listing(census(l.root), l);
      std::string injection = job.call + ":error=" + job.error + ":when=" + std::to_string(job.n);
      Outcome o = spawn(command(mode, {injection}, "/dev/null"), environment(l), l.cwd,
                        mode.answers, false);
      Census after = census(l.root);
      struct stat cwd;
      if (lstat(l.cwd.c_str(), &cwd) != 0) throw std::runtime_error("no working directory");
      const std::string& struck = clean.trace.calls.at(job.call)[job.n - 1];
      bool loader = job.n <= before_main(clean, job.call);
      bool lost_line = starts_with(struck, "write(2, ") && job.error != "EINTR";
      check_faulted(o, original, after, walked, cwd.st_ino, loader, lost_line, l, v);
      bool as_clean = o.status == clean.outcome.status &&
                      modprep_test::without_stamps(o.err) == modprep_test::without_stamps(clean.outcome.err) &&
                      modprep_test::without_stamps(listing(after, l)) == modprep_test::without_stamps(clean.listing);
      // A lock that never waits is never interrupted.
      bool waits = struck.find("LOCK_NB") == std::string::npos;
      if (job.error == "EINTR" && call_named(job.call).repeats_eintr && waits && !loader &&
          !as_clean)
        v.problems.push_back("the interrupted call was not repeated");
      Outcome again = check_retry(original, after, cwd.st_ino, l, v);
      v.kind = loader ? Kind::kBeforeMain
               : as_clean        ? Kind::kAsClean
               : o.status == 0   ? Kind::kOtherEnd0
               : o.status == 1   ? Kind::kWarned
                                 : Kind::kReported;
      if (!v.problems.empty())
        v.problems.insert(v.problems.begin(),
                          "status " + std::to_string(o.status) + ", stderr \"" + o.err +
                              "\"; then status " + std::to_string(again.status) + ", stderr \"" +
                              again.err + "\"");
    } catch (const std::exception& e) {
      v.problems.push_back(std::string("the check itself failed: ") + e.what());
    }
    return v;
  }

  Verdict run_one(const Mode& mode, const Clean& clean, const std::string& full_ini,
                  const Job& job, const std::string& dir) {
    if (mode.undo) return run_undo_one(mode, clean, job, dir);
    Verdict v;
    try {
      Layout l = layout(dir, mode.fixture);
      build(l, mode.fixture);
      Census before = census(l.root);
      std::string injection = job.call + ":error=" + job.error + ":when=" + std::to_string(job.n);
      Outcome o = spawn(command(mode, {injection}, "/dev/null"), environment(l), l.cwd, mode.answers,
                        mode.file_size_limit > 0);
      Census after = census(l.root);
      struct stat cwd;
      if (lstat(l.cwd.c_str(), &cwd) != 0) throw std::runtime_error("no working directory");
      const std::string& struck = clean.trace.calls.at(job.call)[job.n - 1];
      bool loader = job.n <= before_main(clean, job.call);
      if (loader && o.out.empty()) {
        // The loader gave up before the program wrote its first question:
        // nothing may have changed.
        v.kind = Kind::kBeforeMain;
        v.never_started = true;
        v.status_127 = o.status == 127;
        if (listing(after, l) != listing(before, l))
          v.problems.push_back("changed, though it never started");
        return v;
      }
      std::string report;
      bool lost_line = starts_with(struck, "write(2, ") && job.error != "EINTR";
      check_stderr(o, lost_line, v.problems, report);
      // A move back that failed, or a check of the temporary name before
      // the next move.
      bool tmp_reported = report.find(", \"rename\", \"" + kTmp + "\")") != std::string::npos ||
                          report.find(", \"fstatat\", \"" + kTmp + "\")") != std::string::npos;
      // When the cut after a write cut short fails too, nothing can make the
      // last line whole.
      bool broken_tail = job.call == "ftruncate" && job.error != "EINTR";
      bool tmp_warned = o.err.find(" stays in this directory as ") != std::string::npos;
      check_tree(before, after, cwd.st_ino, l, tmp_reported, tmp_warned, full_ini, broken_tail,
                 o.status != 0, v.problems);
      bool as_clean = o.status == clean.outcome.status &&
                      modprep_test::without_stamps(o.err) == modprep_test::without_stamps(clean.outcome.err) &&
                      modprep_test::without_stamps(listing(after, l)) == modprep_test::without_stamps(clean.listing);
      if (job.error == "EINTR" && call_named(job.call).repeats_eintr && !loader && !as_clean)
        v.problems.push_back("the interrupted call was not repeated");
      if (loader)
        v.kind = Kind::kBeforeMain;
      else if (as_clean)
        v.kind = Kind::kAsClean;
      else if (o.status == 0)
        v.kind = Kind::kOtherEnd0;
      else if (o.status == 1)
        v.kind = Kind::kWarned;
      else
        v.kind = Kind::kReported;
      if (!v.problems.empty())
        v.problems.insert(v.problems.begin(),
                          "status " + std::to_string(o.status) + ", stderr \"" + o.err + "\"");
    } catch (const std::exception& e) {
      v.problems.push_back(std::string("the check itself failed: ") + e.what());
    }
    return v;
  }

  std::string strace_, prlimit_;
  std::string base_;
  int workers_;
};

#define REQUIRE_STRACE(sweep) \
  ASSERT_FALSE((sweep).strace().empty()) << "needs strace (Debian package strace) on PATH"

TEST(FaultInjection, Walk) {
  Sweep sweep;
  REQUIRE_STRACE(sweep);
  const Mode modes[] = {
      {"walk",
       Fixture::kWalk,
       "y\nn\n",
       {},
       {"openat2", "fcntl", "newfstatat", "getdents64", "renameat2", "rt_sigprocmask", "close",
        "read", "write", "flock"}},
      {"walk where renameat2 refuses the flag (EINVAL on every call, as through ntfs-3g)",
       Fixture::kWalk,
       "y\nn\n",
       {"renameat2:error=EINVAL"},
       {"renameat", "mkdirat", "linkat", "unlinkat", "newfstatat"}},
      {"walk where the flag and hard links are refused (EINVAL, EPERM on every call)",
       Fixture::kWalk,
       "y\nn\n",
       {"renameat2:error=EINVAL", "linkat:error=EPERM"},
       {"renameat", "openat", "close", "unlinkat", "newfstatat"}},
      {"walk on a kernel without openat2 (ENOSYS on every call)",
       Fixture::kWalk,
       "y\nn\n",
       {"openat2:error=ENOSYS"},
       {"openat", "close"}},
      {"walk where a filter refuses openat2 and renameat2 (EPERM on every call)",
       Fixture::kWalk,
       "y\nn\n",
       {"openat2:error=EPERM", "renameat2:error=EPERM"},
       {"openat", "linkat"}},
      // The look at the working directory and the count of the names to
      // change, before the yes asked again.
      {"walk asked again, in a tree without baldur.ini",
       Fixture::kUnusualWalk,
       "y\ny\nn\n",
       {},
       {"openat", "openat2", "getdents64", "newfstatat", "close", "getcwd"}},
  };
  Clean first;
  for (const Mode& mode : modes) {
    Clean clean = sweep.clean_run(mode);
    // The older of two files is set aside, as told, the two directories
    // are merged, the fallbacks end as the calls they stand in for, and the
    // walk asked again as the walk.
    ASSERT_EQ(clean.outcome.status, 0) << mode.title << ": " << clean.outcome.err;
    ASSERT_EQ(std::count(clean.outcome.err.begin(), clean.outcome.err.end(), '\n'), 1)
        << mode.title << ": " << clean.outcome.err;
    if (&mode == &modes[0]) {
      first = clean;
    } else {
      EXPECT_EQ(modprep_test::without_stamps(clean.outcome.err), modprep_test::without_stamps(first.outcome.err)) << mode.title;
      if (mode.fixture == modes[0].fixture) {
        EXPECT_EQ(modprep_test::without_stamps(clean.listing), modprep_test::without_stamps(first.listing)) << mode.title;
      }
    }
    sweep.run(mode, clean);
  }
}

TEST(FaultInjection, Conversion) {
  Sweep sweep;
  REQUIRE_STRACE(sweep);
  Mode conversion = {
      "conversion",
      Fixture::kConversion,
      "n\ny\n",
      {},
      {"openat", "newfstatat", "fcntl", "getdents64", "readlink", "read", "write", "close",
       "getcwd"}};
  Clean clean = sweep.clean_run(conversion);
  ASSERT_EQ(clean.outcome.status, 0) << clean.outcome.err;
  ASSERT_EQ(clean.outcome.err, "");
  int paths = 0;
  baldur_ini(paths);
  ASSERT_EQ(std::count(clean.ini.begin(), clean.ini.end(), '\n'), paths) << clean.ini;
  sweep.run(conversion, clean, clean.ini);

  // A file system that fills up halfway through linux.ini: the write that
  // crosses the limit is cut short and the file is cut back to whole lines.
  Mode full = {"conversion onto a file system with room for half of linux.ini",
               Fixture::kConversion, "n\ny\n", {}, {"ftruncate", "lseek"}};
  full.file_size_limit = static_cast<long>(clean.ini_bytes / 2);
  Clean full_clean = sweep.clean_run(full);
  ASSERT_EQ(full_clean.outcome.err,
            "modprep: linux.ini cannot be written: File too large; it holds the paths written "
            "until then; make room for it and run modprep again\n"
            "Fatal error: exception Sys_error(\"File too large\")\n");
  ASSERT_EQ(full_clean.outcome.status, 2);
  // One empties linux.ini once it is known not to be baldur.ini, one cuts it back.
  ASSERT_EQ(full_clean.trace.calls["ftruncate"].size(), 2u);
  sweep.run(full, full_clean, clean.ini);
}

// The conversion of a Steam game, whose prefix comes from the manifests:
// every call that reads them, lists the library or looks at a prefix fails
// in turn.
TEST(FaultInjection, SteamConversion) {
  Sweep sweep;
  REQUIRE_STRACE(sweep);
  Mode steam = {"conversion in a Steam library",
                Fixture::kSteam,
                "n\ny\n",
                {},
                {"openat", "newfstatat", "fcntl", "getdents64", "readlink", "read", "close",
                 "getcwd"}};
  Clean clean = sweep.clean_run(steam);
  ASSERT_EQ(clean.outcome.status, 0) << clean.outcome.err;
  ASSERT_EQ(clean.outcome.err, "");
  ASSERT_NE(clean.ini.find("CD1:=$HOME/Steam/steamapps/compatdata/1234/pfx/dosdevices/../drive_c/"),
            std::string::npos)
      << clean.ini;
  sweep.run(steam, clean, clean.ini);
}

// The undo of a walk: every call the undo makes fails in turn, on each of
// the ways it moves, and an unfaulted undo afterwards must finish what the
// faulted one left.
TEST(FaultInjection, Undo) {
  Sweep sweep;
  REQUIRE_STRACE(sweep);
  Mode modes[] = {
      {"undo",
       Fixture::kWalk,
       "y\n",
       {},
       {"openat2", "openat", "fcntl", "newfstatat", "getdents64", "renameat2", "rt_sigprocmask",
        "close", "read", "write", "lseek", "flock"}},
      {"undo where renameat2 refuses the flag (EINVAL on every call, as through ntfs-3g)",
       Fixture::kWalk,
       "y\n",
       {"renameat2:error=EINVAL"},
       {"renameat", "mkdirat", "linkat", "unlinkat", "newfstatat"}},
      {"undo where the flag and hard links are refused (EINVAL, EPERM on every call)",
       Fixture::kWalk,
       "y\n",
       {"renameat2:error=EINVAL", "linkat:error=EPERM"},
       {"renameat", "openat", "close", "unlinkat", "newfstatat"}},
  };
  for (Mode& mode : modes) {
    mode.undo = true;
    Clean clean = sweep.clean_run(mode);
    ASSERT_EQ(clean.outcome.status, 0) << mode.title << ": " << clean.outcome.err;
    ASSERT_EQ(clean.outcome.err, "") << mode.title;
    ASSERT_EQ(clean.listing, clean.original) << mode.title;
    sweep.run(mode, clean);
  }
}

class Summary : public ::testing::Environment {
 public:
  void TearDown() override {
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - g_start).count();
    std::cout << "fault injection: " << g_totals.text() << "; " << static_cast<int>(s + 0.5)
              << " s" << std::endl;
  }
};

const auto* const g_summary = ::testing::AddGlobalTestEnvironment(new Summary);

}  // namespace
