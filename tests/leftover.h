// An entry left under the temporary name in the working directory, beside
// other entries: the cases and their check, for every file system the tests
// mount.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "run_program.h"

namespace modprep_test {

/// What a warning says of an entry under the temporary name that is not the
/// run's own.
inline const std::string kNotOurs =
    "another modprep may be working here, or an earlier run was stopped (see LEFTOVERS in "
    "modprep(1))";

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

/// Builds case `c` in `root` (a new directory), walks it and returns what
/// went wrong, or "" when the walk warned once about the leftover (or about
/// the first entry that needed the name), changed nothing and ended with 1.
inline std::string leftover_failure(const LeftoverCase& c, const std::string& root) {
  const std::string tmp = "TMP_THIS_IS_A_VERY_TMP_NAME";
  make_dirs(root);
  if (c.is_dir) {
    make_dirs(root + "/" + tmp + "/Inner");
    write_file(root + "/" + tmp + "/Inner/FILE.TXT", "inner");
    write_file(root + "/" + tmp + "/UPPER.TXT", "upper");
  } else {
    write_file(root + "/" + tmp, "left over");
  }
  std::vector<std::string> renamable;
  for (const std::string& f : c.files) {
    std::size_t slash = f.find('/');
    if (slash != std::string::npos) make_dirs(root + "/" + f.substr(0, slash));
    write_file(root + "/" + f, f);
    if (f[0] != '.') renamable.push_back(f.substr(0, slash));
  }
  if (symlink("A.TXT", (root + "/Link").c_str()) != 0) return "cannot make the link";
  std::vector<std::string> before = list_tree(root);
  RunResult r =
      run_modprep({.stdin_bytes = "y\nn\n", .cwd = root, .env = {asan_options("detect_leaks=0")}});
  std::string kind = c.is_dir ? "a directory" : "a file";
  std::vector<std::string> allowed = {"modprep: ./" + tmp + ": " + kind +
                                      " is under the temporary name, and stays as it is: " +
                                      kNotOurs + "; the rest of . keeps its names\n"};
  for (const std::string& name : renamable)
    allowed.push_back("modprep: ./" + name + ": not renamed: the temporary name " + tmp +
                      " is taken in the working directory by " + kind + ": " + kNotOurs +
                      "; the rest of . keeps its names\n");
  std::string failure;
  bool known = false;
  for (const std::string& line : allowed) known = known || r.err == line;
  if (!known) failure += "standard error: " + r.err;
  if (r.status != 1) failure += "status " + std::to_string(r.status) + "\n";
  if (list_tree(root) != before) failure += "the tree changed\n";
  if (c.is_dir ? read_file(root + "/" + tmp + "/Inner/FILE.TXT") != "inner" ||
                     read_file(root + "/" + tmp + "/UPPER.TXT") != "upper"
               : read_file(root + "/" + tmp) != "left over")
    failure += "the leftover changed\n";
  return failure;
}

/// Every case of kLeftoverCases in a directory of its own below `parent`:
/// what went wrong, or "".
inline std::string every_leftover_failure(const std::string& parent) {
  std::string failures;
  int i = 0;
  for (const LeftoverCase& c : kLeftoverCases) {
    std::string f = leftover_failure(c, parent + "/" + std::to_string(i++));
    if (!f.empty()) failures += std::string(c.label) + ":\n" + f;
  }
  return failures;
}

}  // namespace modprep_test
