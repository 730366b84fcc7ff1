// What a walk that is gone left under the temporary name of a directory,
// put right from its journal; what a walk at work holds, named from its
// journal and left alone.
#pragma once

#include <sys/stat.h>

#include <string>

namespace modprep {

/// When the working directory's temporary name holds what a walk left there
/// and no walk or undo of this directory is at work (its lock is granted,
/// and held meanwhile), puts it right from that walk's journal, with one
/// warning: an entry the journal moved gets its old name back (and an empty
/// placeholder that walk made under its lower-case name goes), a second
/// name of an entry that also has its old or lower-case name goes, and an
/// empty placeholder that walk made goes. Anything else there, and anything
/// while a walk is at work, stays as it is. Called before this run takes
/// its own lock of the directory. Never throws.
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

/// What became of an entry met under the temporary name of a directory.
struct LeftoverEnd {
  bool put_right = false;  // its walk was gone, and it was put right as far as it could be
  std::string restored{};  // the name in the directory itself that got the entry back, or ""
  std::string removed{};   // a name in the directory itself that was removed, or ""
};

/// For the entry of status `tmp` under the temporary name of `dir` (as the
/// walk names it, open as `dir_fd`), met by a walk below its working
/// directory: when the walk that left it is gone, puts it right as
/// put_back_leftover() does, with one warning; else warns that it stays as
/// it is, naming it from its journal (leftover_note). Never throws.
LeftoverEnd settle_leftover(int dir_fd, const std::string& dir, const struct stat& tmp) noexcept;

}  // namespace modprep
