#include "journal/journal_dir.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "common/open_dir.h"
#include "common/retry.h"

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

std::string journal_path_below(const std::string& dir, const std::string& path) {
  std::string prefix = dir + "/";
  if (path.size() <= prefix.size() || path.compare(0, prefix.size(), prefix) != 0) return "";
  return path.substr(prefix.size());
}

UniqueFd open_below(int dfd, const std::string& rel) {
  UniqueFd fd(repeat_interrupted([&] { return dup(dfd); }));
  for (std::size_t at = 0; fd && at <= rel.size();) {
    std::size_t slash = rel.find('/', at);
    if (slash == std::string::npos) slash = rel.size();
    std::string name = rel.substr(at, slash - at);
    fd.reset(repeat_interrupted([&] {
      return openat(fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }));
    at = slash + 1;
  }
  return fd;
}

}  // namespace modprep
