#include "common/entry_rule.h"

#include <sys/stat.h>

#include <cstring>

#include "common/tmp_name.h"

namespace modprep {

// The walk passes `mount_point` false: it tries to move the root of another
// mount like any other entry, and the system refuses.
EntryRule entry_rule(const char* name, mode_t mode, bool mount_point) {
  // The temporary name is a lock in every directory, whatever lies there:
  // below the working directory it may be the lock of a run started there.
  if (std::strcmp(name, kTmpName) == 0) return EntryRule::kTmpName;
  if (name[0] == '.') return EntryRule::kHidden;
  if (S_ISLNK(mode)) return EntryRule::kLink;
  if (mount_point) return EntryRule::kMountPoint;
  return EntryRule::kMove;
}

bool entered(EntryRule rule, mode_t mode) { return rule == EntryRule::kMove && S_ISDIR(mode); }

}  // namespace modprep
