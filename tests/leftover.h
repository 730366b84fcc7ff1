// An entry left under the temporary name, in the working directory or in a
// directory below it, beside other entries: the cases and their check, for
// every file system the tests mount.
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "run_program.h"

namespace modprep_test {

/// What a warning says of an entry under the temporary name that no journal
/// knows.
inline const std::string kNoJournal = "modprep has no record of it (see LEFTOVERS in modprep(1))";

struct LeftoverCase {
  const char* label;
  bool is_dir;                     // the leftover: a directory, or a file
  std::vector<std::string> files;  // beside it, each holding its own path
};

// Name sets that put the leftover at different places of the listing, on
// every file system: first, last, among others, alone with entries the walk
// skips.
inline const LeftoverCase kLeftoverCases[] = {
    {"a file beside one file", false, {"A.TXT"}},
    {"a directory beside one file", true, {"A.TXT"}},
    {"a file among many", false, {"0.DAT", "AAAA", "Data/Y.DAT", "tmp", "ZZZ", "~Z"}},
    {"a directory among many", true, {"0.DAT", "AAAA", "Data/Y.DAT", "tmp", "ZZZ", "~Z"}},
    {"a file beside skipped entries", false, {".Config/UPPER"}},
    {"a directory beside skipped entries", true, {".Config/UPPER"}},
};

/// `path` (a line of list_tree) as a walk leaves it: every component
/// lowered (ASCII), up to a hidden one, the temporary name or a link.
inline std::string as_walked(const std::string& path) {
  std::string out;
  bool keep = false;
  std::size_t pos = 0;
  while (pos < path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(pos, end - pos);
    keep = keep || part[0] == '.' || part == "TMP_THIS_IS_A_VERY_TMP_NAME" ||
           part.find(" -> ") != std::string::npos;
    for (char& ch : part)
      if (!keep && ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + 0x20);
    out += part;
    if (end < path.size()) out += '/';
    pos = end + 1;
  }
  return out;
}

/// Builds case `c` in `root` (a new directory, which gets a baldur.ini), in
/// its directory `sub` ("" for root itself), walks `root` and returns what went wrong, or "".
/// In root the walk must warn once about the leftover (or about the first
/// entry that needed the name), change nothing and end with 1. In `sub` it
/// must warn once about the leftover alone, lower everything else as usual
/// and end with 1.
inline std::string leftover_failure(const LeftoverCase& c, const std::string& root,
                                    const std::string& sub = "") {
  const std::string tmp = "TMP_THIS_IS_A_VERY_TMP_NAME";
  const std::string dir = sub.empty() ? root : root + "/" + sub;
  make_dirs(dir);
  if (c.is_dir) {
    make_dirs(dir + "/" + tmp + "/Inner");
    write_file(dir + "/" + tmp + "/Inner/FILE.TXT", "inner");
    write_file(dir + "/" + tmp + "/UPPER.TXT", "upper");
  } else {
    write_file(dir + "/" + tmp, "left over");
  }
  std::vector<std::string> renamable;
  for (const std::string& f : c.files) {
    std::size_t slash = f.find('/');
    if (slash != std::string::npos) make_dirs(dir + "/" + f.substr(0, slash));
    write_file(dir + "/" + f, f);
    if (f[0] != '.') renamable.push_back(f.substr(0, slash));
  }
  if (symlink("A.TXT", (dir + "/Link").c_str()) != 0) return "cannot make the link";
  write_file(root + "/baldur.ini", "");
  if (sub.empty()) renamable.push_back("baldur.ini");
  std::vector<std::string> before = list_tree(root);
  RunResult r =
      run_modprep({.stdin_bytes = "y\nn\n", .cwd = root, .env = {asan_options("detect_leaks=0")}});
  std::string kind = c.is_dir ? "a directory" : "a file";
  std::string what = kind + " is under the temporary name, and stays as it is: " + kNoJournal;
  std::vector<std::string> allowed;
  std::vector<std::string> after = before;
  if (sub.empty()) {
    allowed.push_back("modprep: " + tmp + ": " + what + "; the other names in this directory were left as they are\n");
    for (const std::string& name : renamable)
      allowed.push_back("modprep: " + name + ": not renamed: the temporary name " + tmp +
                        " is taken in this directory by " + kind + ": " + kNoJournal +
                        "; the other names in this directory were left as they are\n");
  } else {
    allowed.push_back("modprep: " + as_walked(sub) + "/" + tmp + ": " + what + "\n");
    for (std::string& path : after) path = as_walked(path);
    std::sort(after.begin(), after.end());
  }
  std::string failure;
  bool known = false;
  for (const std::string& line : allowed) known = known || r.err == line;
  if (!known) failure += "standard error: " + r.err;
  if (r.status != 1) failure += "status " + std::to_string(r.status) + "\n";
  if (list_tree(root) != after) failure += "the tree is not as walked\n";
  const std::string left = (sub.empty() ? root : root + "/" + as_walked(sub)) + "/" + tmp;
  if (c.is_dir ? read_file(left + "/Inner/FILE.TXT") != "inner" ||
                     read_file(left + "/UPPER.TXT") != "upper"
               : read_file(left) != "left over")
    failure += "the leftover changed\n";
  return failure;
}

/// Every case of kLeftoverCases in a directory of its own below `parent`,
/// in the working directory and two levels below it: what went wrong, or "".
inline std::string every_leftover_failure(const std::string& parent) {
  std::string failures;
  int i = 0;
  for (const char* sub : {"", "Data/Sub"}) {
    for (const LeftoverCase& c : kLeftoverCases) {
      std::string f = leftover_failure(c, parent + "/" + std::to_string(i++), sub);
      if (!f.empty()) failures += std::string(c.label) + " in ./" + sub + ":\n" + f;
    }
  }
  return failures;
}

/// Builds case `c` in `root` (a new directory) two levels down, in
/// Data/Sub, with an entry "Left" (a directory or a file) in place of the
/// leftover, and a baldur.ini in each of the two; kills a walk started in
/// Data/Sub right after it took its temporary name, so that its journal in
/// `state` knows what it left there; then walks `root`, which must put that
/// entry right with one warning, lower everything as an unkilled walk does
/// and end with 1. Returns what went wrong, or "". Needs the preloaded
/// library (hostile_system).
inline std::string dead_walk_leftover_failure(const LeftoverCase& c, const std::string& root,
                                              const std::string& state) {
  const std::string tmp = "TMP_THIS_IS_A_VERY_TMP_NAME";
  const std::string dir = root + "/Data/Sub";
  make_dirs(dir);
  if (c.is_dir) {
    make_dirs(dir + "/Left/Inner");
    write_file(dir + "/Left/Inner/FILE.TXT", "inner");
  } else {
    write_file(dir + "/Left", "left");
  }
  for (const std::string& f : c.files) {
    std::size_t slash = f.find('/');
    if (slash != std::string::npos) make_dirs(dir + "/" + f.substr(0, slash));
    write_file(dir + "/" + f, f);
  }
  // Both walks start in an installation directory.
  write_file(dir + "/baldur.ini", "");
  write_file(root + "/baldur.ini", "");
  std::vector<std::string> walked = list_tree(root);
  for (std::string& path : walked) path = as_walked(path);
  std::sort(walked.begin(), walked.end());
  std::vector<std::string> env = hostile_system("");
  env.push_back("XDG_STATE_HOME=" + state);
  env.push_back("MODPREP_SHIM_AT=taken:1:kill -KILL $PPID");
  RunResult killed = run_modprep({.stdin_bytes = "y\nn\n", .cwd = dir, .env = env});
  std::string failure;
  if (killed.status != 128 + SIGKILL)
    failure += "the first walk was not killed: " + std::to_string(killed.status) + "\n";
  RunResult r = run_modprep({.stdin_bytes = "y\nn\n",
                             .cwd = root,
                             .env = {"XDG_STATE_HOME=" + state, asan_options("detect_leaks=0")}});
  const std::string head = "modprep: data/sub/" + tmp + ": ";
  bool one = r.err.rfind(head, 0) == 0 && r.err.find('\n') == r.err.size() - 1 &&
             (r.err.find(": put back as data/sub/") != std::string::npos ||
              r.err.find(": removed: a spare name of data/sub/") != std::string::npos);
  if (!one) failure += "standard error: " + r.err;
  if (r.status != 1) failure += "status " + std::to_string(r.status) + "\n";
  if (list_tree(root) != walked) failure += "the tree is not as walked\n";
  const std::string left = root + "/data/sub/left";
  if (c.is_dir ? read_file(left + "/inner/file.txt") != "inner" : read_file(left) != "left")
    failure += "the entry left over changed\n";
  return failure;
}

/// Every case of kLeftoverCases as dead_walk_leftover_failure() builds it,
/// each in a directory of its own below `parent`: what went wrong, or "".
inline std::string every_dead_walk_leftover_failure(const std::string& parent,
                                                    const std::string& state) {
  std::string failures;
  int i = 0;
  for (const LeftoverCase& c : kLeftoverCases) {
    std::string f = dead_walk_leftover_failure(c, parent + "/" + std::to_string(i++), state);
    if (!f.empty()) failures += std::string(c.label) + " in ./Data/Sub:\n" + f;
  }
  return failures;
}

}  // namespace modprep_test
