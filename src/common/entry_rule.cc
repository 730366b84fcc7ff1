#include "common/entry_rule.h"

#include <sys/stat.h>

#include <strings.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "common/tmp_name.h"

namespace modprep {

// The walk passes `mount_point` false: it tries to move the root of another
// mount like any other entry, and the system refuses.
EntryRule entry_rule(const char* name, mode_t mode, bool mount_point) {
  // The temporary name is a lock in every directory, whatever lies there:
  // below the working directory it may be the lock of a run started there.
  if (std::strcmp(name, kTmpName) == 0) return EntryRule::kTmpName;
  if (removal_pid(name) != 0) return EntryRule::kRemoval;
  if (name[0] == '.') return EntryRule::kHidden;
  if (S_ISLNK(mode)) return EntryRule::kLink;
  if (mount_point) return EntryRule::kMountPoint;
  return EntryRule::kMove;
}

// Matched in any case: a walk before this rule lowered such names, and a
// mount that ignores case may list them in another.
pid_t removal_pid(const char* name) {
  std::size_t head = sizeof kTmpName - 1, infix = sizeof kRemovalInfix - 1;
  if (strncasecmp(name, kTmpName, head) != 0 ||
      strncasecmp(name + head, kRemovalInfix, infix) != 0)
    return 0;
  const char* digits = name + head + infix;
  if (*digits < '1' || *digits > '9' || std::strspn(digits, "0123456789") != std::strlen(digits))
    return 0;
  errno = 0;
  char* end = nullptr;
  long pid = std::strtol(digits, &end, 10);
  return errno == 0 && pid <= INT_MAX ? static_cast<pid_t>(pid) : 0;
}

bool entered(EntryRule rule, mode_t mode) { return rule == EntryRule::kMove && S_ISDIR(mode); }

}  // namespace modprep
