#include "walk/dir_entries.h"

#include <fcntl.h>
#include <sys/stat.h>

namespace modprep {

// Not following a link: the kind is the entry's own.
mode_t entry_kind(int fd, const char* name, unsigned char d_type) {
  if (d_type != DT_UNKNOWN) return DTTOIF(d_type);
  struct stat st;
  if (fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return 0;
  return st.st_mode & S_IFMT;
}

}  // namespace modprep
