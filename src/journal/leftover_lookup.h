// What the journals tell of an entry found under the temporary name of a
// directory: which walk left it there, what it is, and whether that walk is
// still at work.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "common/unique_fd.h"
#include "journal/journal_index.h"

namespace modprep {

/// What an entry under the temporary name is, as a journal tells it.
enum class LeftoverKind {
  kUnknown,      // no journal knows it
  kMoved,        // an entry that the walk moved there: neither of its names is taken by it
  kSecondName,   // a second name of a file that keeps its old or its lower-case name
  kPlaceholder,  // an empty placeholder that the walk made there and moved nothing onto
};

/// A leftover as its journal tells it. Paths are as the walk that meets it
/// names them ("./data/Save.DAT").
struct Leftover {
  LeftoverKind kind = LeftoverKind::kUnknown;
  bool at_work = false;    // its journal is locked by a run at work
  std::int64_t start = 0;  // when the walk that left it started
  std::string cwd;         // that walk's working directory, absolute
  std::string dir;         // kMoved, kSecondName: the directory of the entry's names
  std::string old_name, lower_name;
  std::string other;        // kSecondName: the path of the name it is a second name of
  std::string placeholder;  // kMoved: the name in `dir` of an empty placeholder of that walk, or ""
  UniqueFd journal;          // the journal, locked by this run unless at_work; none for none
};

/// An empty file or directory of this user that no one else may write:
/// what a move makes as a placeholder.
bool placeholder_like(const struct stat& st);

/// What the journal open as `fd`, indexed as `journal`, tells of the entry
/// of status `tmp` under the temporary name of the directory `dir` ("." or
/// "./a", as the walk names it), which is that journal's working directory:
/// an entry it moved (the last one recorded with that identity whose old
/// and lower-case names both lack it), else a second name of one that has a
/// name of its own, else, for an identity it does not hold, an empty
/// placeholder made since that walk started and before its end. Its moves
/// are read back one directory at a time, and its directories opened
/// without following a link. kUnknown when its moves cannot be read back.
/// Leaves at_work and journal as they are.
Leftover journal_leftover(const std::string& dir, int fd, const JournalIndex& journal,
                          const struct stat& tmp);

/// What the journals of the directory `dir` (as the walk names it, open as
/// `dir_fd`) tell of the entry of status `tmp` under its temporary name: of
/// every journal of a walk started there (found by device and inode), the
/// newest that knows it, and whether its walk is at work. A journal of
/// this run's own walk is passed over; the journal open as `held`, which
/// this run holds locked (an undo's), counts as one whose walk is gone.
/// Never throws but for memory.
Leftover find_leftover(int dir_fd, const std::string& dir, const struct stat& tmp, int held = -1);

}  // namespace modprep
