// What a merge cut short leaves in the directory it was moving into: the
// empty placeholder that took an entry's name there, on a file system with
// neither the rename flag nor hard links, before the entry was renamed onto
// it; and likewise in a walk's set-aside directory, for an entry set aside.
// Only a journal tells such a placeholder from a file of the player's.
#pragma once

#include <sys/stat.h>

#include <string>

#include "common/entry_id.h"

namespace modprep {

/// Whether `there`, met under `name` in the directory `into` (as the walk
/// names it), is an empty placeholder that a walk of the working directory
/// that did not end made for the entry of status `entry`, still `name` of
/// `from`, in its merge of `from` into `into`: the newest such journal of
/// the store records that entry so, and the placeholder is no older than
/// that walk. False when no journal can be read.
bool is_merge_placeholder(const std::string& from, const std::string& into,
                          const std::string& name, const Status& entry, const struct stat& there);

/// Removes the empty placeholder that the newest walk of the working
/// directory that did not end, and is not at work, may have made at the
/// set-aside name `to` of the last set-aside it recorded, where it stopped:
/// an empty file of this user made since that walk started, not the entry
/// set aside. Returns 0, or the error that keeps it at `to`; 0 too when
/// there is none, or no journal tells of one.
int clear_aside_placeholder(std::string& to);

}  // namespace modprep
