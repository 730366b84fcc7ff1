// Settling what a run found under the temporary name of a directory: what a
// walk that is gone left there is cleared from its journal, a moved entry put
// back under its old name; what a walk at work holds is named from its
// journal and left alone.
#pragma once

#include <sys/stat.h>

#include <string>

namespace modprep {

/// Settles the working directory's leftover before this run locks it, silent while it stays.
void settle_working_dir_leftover() noexcept;

/// Whether `name` of `dfd` is not `checked`; it then goes back under `tmp_dir`'s temporary name.
bool give_back_swapped(int dfd, const char* name, const struct stat& checked, int tmp_dir,
                       int& err);

/// The end of the warning for what give_back_swapped() found, left at `path` unless `err` is 0.
std::string swapped_note(const std::string& path, int err);

/// What settle_leftover() did with an entry under the temporary name.
struct LeftoverEnd {
  bool cleared = false;       // its walk was gone: cleared as far as it could be, with a warning
  std::string put_back_as{};  // the name in the directory itself it was put back as, or ""
  std::string removed{};      // a name in the directory itself that was removed, or ""
};

/// Settles `tmp` under the temporary name of `dir` (open as `dir_fd`), met below the start.
LeftoverEnd settle_leftover(int dir_fd, const std::string& dir, const struct stat& tmp) noexcept;

}  // namespace modprep
