// What the journals tell of an entry found under the temporary name of a
// directory: which walk left it there, what it is, and whether that walk is
// still at work.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "common/entry_id.h"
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
  bool at_work = false;    // a walk or undo of the directory is at work (it is locked)
  std::int64_t start = 0;  // when the walk that left it started
  std::string cwd;         // that walk's working directory, absolute
  std::string dir;         // kMoved, kSecondName: the directory of the entry's names
  std::string old_name, lower_name;
  std::string other;        // kSecondName: the path of the name it is a second name of
  std::string placeholder;  // kMoved: the name in `dir` of an empty placeholder of that walk, or ""
  /// An undo of that walk left it, on its way from `old_name` back to
  /// `lower_name` (which a move record of the undo gives the other way).
  bool by_undo = false;
  UniqueFd dir_lock;         // the directory, locked by this run unless at_work
};

/// An empty file or directory of this user, whatever its mode: what a move
/// makes as a placeholder. Only a journal tells whether one is (see
/// journal_leftover()).
bool placeholder_like(const struct stat& st);

/// What the journal open as `fd`, indexed as `journal`, tells of the entry
/// of status `tmp` under the temporary name of the directory `dir` ("." or
/// "./a", as the walk names it), which is that journal's working directory:
/// an entry it moved (the last one recorded with that identity, as
/// is_recorded() takes it, whose old
/// and lower-case names both lack it; only a journal without its end, and
/// only in its last directory block, where its walk stopped; or of an
/// undo that did not end, in the last block it wrote), else a second name of one that has a
/// name of its own, else, for an identity it does not hold, an empty
/// placeholder made since that walk started and before its end. A
/// placeholder, under the temporary name or under a name of a move, is
/// one only where the journal's way for that directory is not the flag
/// (kFlag makes none). Its moves
/// are read back one directory at a time, and its directories opened
/// without following a link. kUnknown when its moves cannot be read back.
/// Leaves at_work and journal as they are.
Leftover journal_leftover(const std::string& dir, int fd, const JournalIndex& journal,
                          const Status& tmp);

/// What the journals of the directory `dir` (as the walk names it, open as
/// `dir_fd`) tell of the entry of status `tmp` under its temporary name: of
/// every journal of a walk started there (found by its identity), the
/// newest that knows it, and whether any walk or undo of that directory is
/// at work (its lock, lock_unless_at_work(), is refused); when none is, the
/// result holds that lock. This run's own journal (the same file) is passed
/// over. Never throws but for memory.
Leftover find_leftover(int dir_fd, const std::string& dir, const Status& tmp);

}  // namespace modprep
