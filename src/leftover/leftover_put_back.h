// Settling what a run found under the temporary name of a directory: what a
// walk that is gone left there is cleared from its journal, a moved entry put
// back under its old name; what a walk at work holds is named from its
// journal and left alone.
#pragma once

#include <sys/stat.h>

#include <string>

namespace modprep {

/// Settles the working directory's leftover: when its temporary name holds
/// what a walk left there and no walk or undo of this directory is at work
/// (its lock is granted, and held meanwhile), clears it from that walk's
/// journal, with one warning: an entry the journal moved is put back under
/// its old name (and an empty placeholder that walk made under its
/// lower-case name goes), a second name of an entry that also has its old
/// or lower-case name goes, and an empty placeholder that walk made goes.
/// Anything else there, and anything while a walk is at work, stays as it
/// is, without a word. Called before this run takes its own lock of the
/// directory. Never throws.
void put_back_leftover() noexcept;

/// Whether the entry that a move through the temporary name of `tmp_dir`
/// gave `name` of `dfd` is another than the one checked, `checked`: another
/// program swapped the entry under the temporary name in the moment between
/// the check and the move. That entry then goes back under the temporary
/// name, replacing nothing (`err` 0, or why it could not).
bool give_back_swapped(int dfd, const char* name, const struct stat& checked, int tmp_dir,
                       int& err);

/// The end of the warning for an entry swapped in as give_back_swapped()
/// tells, now at `path` unless `err` is 0.
std::string swapped_note(const std::string& path, int err);

/// What settle_leftover() did with an entry under the temporary name.
struct LeftoverEnd {
  bool cleared = false;      // its walk was gone: cleared as far as it could be, with a warning
  std::string put_back_as{};  // the name in the directory itself it was put back as, or ""
  std::string removed{};      // a name in the directory itself that was removed, or ""
};

/// Settles the entry of status `tmp` under the temporary name of `dir` (as
/// the walk names it, open as `dir_fd`), met by a walk below its working
/// directory: when the walk that left it is gone, clears it as
/// put_back_leftover() does, with one warning; else warns that it stays as
/// it is, naming it from its journal (leftover_note). Never throws.
LeftoverEnd settle_leftover(int dir_fd, const std::string& dir, const struct stat& tmp) noexcept;

}  // namespace modprep
