// An entry of the walk whose lower-case name another entry of its
// directory holds: two directories are merged (merge.h), two entries that
// are neither directories nor links are decided by their change times
// (set_aside.h), and any other pair keeps both names, with one warning.
#pragma once

#include "common/entry_id.h"
#include "walk/dir_loop.h"

namespace modprep {

/// What became of an entry whose lower-case name was taken.
enum class Taken {
  kDone,   // merged, set aside, or kept with a warning: the loop goes on
  kFreed,  // the other entry was set aside: the name is free for this one
};

/// Meets the entry `name` of status `st` of the loop's directory, whose
/// lower-case name loop.lower another entry holds. Warns of every pair kept.
Taken meet_taken_name(DirLoop& loop, const char* name, const Status& st);

}  // namespace modprep
