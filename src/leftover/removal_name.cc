#include "leftover/removal_name.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "common/entry_rule.h"
#include "common/warning.h"
#include "leftover/leftover_lookup.h"

namespace modprep {

namespace {

// Whether the run whose id the name holds may still be between its rename
// and its unlink, or its giving back: then the name is its own to finish.
bool run_alive(pid_t pid) { return pid == getpid() || kill(pid, 0) == 0 || errno == EPERM; }

}  // namespace

// A run renames only what it has checked is a spare name of a file (its
// other names keep it) or an empty file or directory it made; anything else
// under the name has changed since, and is left to the player.
void finish_removal(int dfd, const std::string& dir, const char* name,
                    const struct stat& st) noexcept {
  try {
    if (run_alive(removal_pid(name))) return;
    const std::string head = shown_path(dir + "/" + name) + ": ";
    const bool spare = S_ISREG(st.st_mode) && st.st_nlink > 1;
    if (!spare && !placeholder_like(st)) {
      warn(head + "left as it is: a stopped modprep was removing this name, but it is now the "
                  "only name of what it holds; rename it to keep it");
      return;
    }
    const std::string what = spare                   ? "a spare name of a file"
                             : S_ISDIR(st.st_mode) ? "an empty directory"
                                                   : "an empty file";
    if (unlinkat(dfd, name, S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) == 0) {
      warn(head + "removed: " + what + " that a stopped modprep was removing");
      return;
    }
    int err = errno;
    warn(head + with_reason(what + " that a stopped modprep was removing, stays", err));
  } catch (...) {
    // Out of memory: the name stays, and the next walk finishes it.
  }
}

}  // namespace modprep
