#include "move/move_without_flag.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>

#include "common/entry_id.h"
#include "move/move_answers.h"

namespace modprep {

bool second_name_of(int to, const char* to_name, const struct stat& st) {
  struct stat there;
  return !S_ISDIR(st.st_mode) && fstatat(to, to_name, &there, AT_SYMLINK_NOFOLLOW) == 0 &&
         same_entry(there, st);
}

// A file as a second name that then loses its first, or onto an empty
// placeholder; a directory to a name found free.
MoveResult move_without_flag(MoveWay way, int from, const char* name, int to, const char* to_name,
                             const struct stat& st) {
  if (S_ISDIR(st.st_mode)) {
    struct stat there;
    if (fstatat(to, to_name, &there, AT_SYMLINK_NOFOLLOW) == 0) return {.err = EEXIST};
    if (errno != ENOENT) return {.err = errno};
    return {.err = renameat(from, name, to, to_name) == 0 ? 0 : errno};
  }
  if (way != MoveWay::kPlaceholders) {
    if (linkat(from, name, to, to_name, 0) == 0) {
      if (unlinkat(from, name, 0) == 0) return {};
      MoveResult result{.err = errno};
      // Another run may have ended this very move and removed the first
      // name: the second is then the file's only one, and the move is made.
      if (!second_name_of(from, name, st)) return {};
      // The file keeps its first name; the second goes again.
      if (unlinkat(to, to_name, 0) != 0) result.stray_err = errno;
      result.stray_is_link = result.stray_err != 0;
      return result;
    }
    int err = errno;
    if (link_answer(err, st) == LinkAnswer::kFailed) return {.err = err};
  }
  struct stat made;
  if (int err = make_placeholder(to, to_name, false, &made); err != 0) return {.err = err};
  if (renameat(from, name, to, to_name) == 0) return {};
  MoveResult result{.err = errno};
  // Another run may have ended this very move onto the placeholder since
  // (merge_leftover.h): only the placeholder itself goes.
  struct stat there;
  if (fstatat(to, to_name, &there, AT_SYMLINK_NOFOLLOW) != 0)
    result.placeholder_err = errno == ENOENT ? 0 : errno;
  else if (same_entry(there, made) && unlinkat(to, to_name, 0) != 0)
    result.placeholder_err = errno;
  return result;
}

}  // namespace modprep
