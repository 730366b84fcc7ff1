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

/// A leftover as its journal tells it, its paths as the walk that meets it names them.
struct Leftover {
  LeftoverKind kind = LeftoverKind::kUnknown;
  bool at_work = false;    // a walk or undo of the directory is at work (it is locked)
  std::int64_t start = 0;  // when the walk that left it started
  std::string cwd;         // that walk's working directory, absolute
  std::string dir;         // kMoved, kSecondName: the directory of the entry's names
  std::string old_name, lower_name;
  std::string other;        // kSecondName: the path of the name it is a second name of
  std::string placeholder;  // kMoved: the name in `dir` of an empty placeholder of that walk, or ""
  bool by_undo = false;     // an undo of that walk left it, on its way from old_name to lower_name
  UniqueFd dir_lock;        // the directory, locked by this run unless at_work
  std::string journal;      // the name in the store of the journal that tells it, or ""
};

/// Whether `st` is an empty file or directory of this user, as a move's placeholder is.
bool placeholder_like(const struct stat& st);

/// What the journal `fd` of a walk started in `dir` tells of `tmp` under its temporary name.
Leftover journal_leftover(const std::string& dir, int fd, const JournalIndex& journal,
                          const Status& tmp);

/// What the newest journal of `dir` (open as `dir_fd`) that knows `tmp` tells of it.
Leftover find_leftover(int dir_fd, const std::string& dir, const Status& tmp);

/// As find_leftover(), reading only, with no lock taken: whether a run is at work is not told.
Leftover peek_leftover(int dir_fd, const std::string& dir, const Status& tmp);

}  // namespace modprep
