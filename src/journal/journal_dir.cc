#include "journal/journal_dir.h"

#include <cerrno>

#include "common/open_dir.h"

namespace modprep {

UniqueFd open_journal_dir(const std::string& path) {
  // Found out once per run, as the walk does.
  static bool openat2_refused = false;
  UniqueFd fd(open_dir_nofollow(path, openat2_refused));
  // A link met on the way reads the same with openat2 (ELOOP) as without
  // it (ENOTDIR), as the store's own paths do.
  if (!fd && errno == ELOOP) errno = ENOTDIR;
  return fd;
}

}  // namespace modprep
