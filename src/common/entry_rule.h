// Which entries the walk renames and enters: the one rule that the walk and
// its read-ahead both follow.
#pragma once

#include <sys/types.h>

namespace modprep {

/// What the walk does with one entry of a listing.
enum class EntryRule {
  kMove,        // renamed; entered after its directory's loop when a directory
  kHidden,      // its name begins with "."; neither renamed nor entered
  kLink,        // a symbolic link; neither renamed nor followed
  kTmpName,     // under the temporary name, whatever its kind: a lock or a leftover
  kRemoval,     // a name a run gave a file it was removing: that run's to finish
  kMountPoint,  // the root of another mount: the read-ahead leaves it alone
};

/// The rule for the entry `name` of kind `mode` (S_IFMT bits), the root of another mount or not.
EntryRule entry_rule(const char* name, mode_t mode, bool mount_point = false);

/// The process id in `name` when it is one a run gave a file it was removing, in any case; else 0.
pid_t removal_pid(const char* name);

/// Whether an entry with `rule` and kind `mode` is entered once renamed.
bool entered(EntryRule rule, mode_t mode);

}  // namespace modprep
