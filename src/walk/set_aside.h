// Two entries of one directory under one lower-case name, neither a
// directory nor a link: the one changed later takes the name, and the
// other is set aside, moved (never copied) into a hidden directory of the
// working directory kept for this walk, below it under its path as it was.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/entry_id.h"
#include "move/move.h"

namespace modprep {

class JournalWriter;

/// What a walk keeps of its set-asides.
struct SetAside {
  JournalWriter* journal = nullptr;  // none: nothing is set aside
  std::string dir;                   // "./" and its name, once this walk made it
  std::size_t count = 0;             // the entries set aside
  bool looked_back = false;          // for a killed walk's placeholder (taken_name.cc)
  /// The entries that this walk's merges moved, each with its change time
  /// from before: a move changes it.
  std::vector<std::pair<EntryId, FileTime>> moved;
};

/// Which of two entries takes their one lower-case name.
enum class Later {
  kFirst,        // the first was changed later: the second is set aside
  kSecond,       // the second was changed later: the first is set aside
  kNeither,      // both were changed at once: both keep their names
  kOtherDevice,  // one is on another device than the working directory's `cwd_dev`
};

/// Which of the entries of status `a` and `b`, changed at `a_changed` and
/// `b_changed` before this walk moved either, takes their name.
Later later_of(const struct stat& a, FileTime a_changed, const struct stat& b,
               FileTime b_changed, std::uint64_t cwd_dev);

/// Whether the entries of status `a` and `b` are a pair that a set-aside
/// decides: neither a directory nor a link, with a journal to record it.
bool set_aside_decides(const SetAside& aside, const struct stat& a, const struct stat& b);

/// When the entry of status `st` was changed before this walk moved it:
/// as a merge of this walk found it, else `recorded` (its directory's
/// journal block took it) where there is one, else as `st` tells.
FileTime changed_before(const SetAside& aside, const Status& st, const FileTime* recorded);

/// Notes the entry of status `st`, about to be moved by a merge.
void note_merge_move(SetAside& aside, const Status& st);

/// Moves the entry `name` of the directory `dfd`, known as `path` ("./..."
/// and `name`), of status `st`, below the walk's set-aside directory under
/// `path`, as `mover` moves between directories and never onto an entry,
/// each step recorded first. Returns 0, or the error that keeps it where it
/// is (anything it made on the way stays, empty).
int set_aside(Mover& mover, SetAside& aside, int dfd, const std::string& path, const char* name,
              const Status& st);

/// At the walk's end: one line that tells how many entries were set aside
/// and where, when any were. Never a warning: a set-aside is what the
/// player asked for.
void tell_set_aside(const SetAside& aside);

}  // namespace modprep
