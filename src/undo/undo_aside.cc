#include "undo/undo_aside.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "common/retry.h"
#include "common/unique_fd.h"
#include "common/warning.h"
#include "journal/journal_dir.h"
#include "leftover/leftover_lookup.h"
#include "move/signal_hold.h"

namespace modprep {

namespace {

// The directory of the "./..." path `path`, and its last name.
std::string parent_of(const std::string& path) { return path.substr(0, path.rfind('/')); }
std::string leaf_of(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// Removes each directory of the set-aside path `to` that is empty, from its
// own up to the set-aside directory, stopping at the first that is not:
// only an empty directory can go, and nothing in one is lost. Each is
// opened from the one above it, down from the working directory, as far as
// they are there: those below one gone are gone, as an undo cut short
// removed them. Warns of one that cannot be told or removed, and returns
// false then, for a retry.
bool remove_empty_parents(const std::string& to) {
  std::vector<std::string> names;  // of the directories, the set-aside one first
  for (std::string dir = parent_of(to); dir != "."; dir = parent_of(dir))
    names.insert(names.begin(), leaf_of(dir));
  std::vector<UniqueFd> above;  // above[i] holds names[i]
  above.push_back(open_journal_dir("."));
  while (above.back() && above.size() <= names.size()) {
    int fd = above.back().get();
    const char* name = names[above.size() - 1].c_str();
    above.push_back(UniqueFd(repeat_interrupted(
        [&] { return openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); })));
  }
  int err = above.back() ? 0 : errno;
  bool cut = !above.back();  // names[above.size() - 2] could not be opened
  if (cut) above.pop_back();
  if (above.empty()) {
    warn(with_reason(shown_path(to.substr(0, to.find('/', 2))) + ": not removed, though it may be empty",
                     err));
    return false;
  }
  std::size_t i = std::min(above.size(), names.size());
  for (bool first = true; i-- > 0; first = false) {
    // One that could not be opened may be gone; then its directory holds it not.
    if (unlinkat(above[i].get(), names[i].c_str(), AT_REMOVEDIR) == 0 ||
        (first && cut && err == ENOENT && errno == ENOENT))
      continue;
    // Not gone after all: what could not be opened stays, with its error.
    if (!(first && cut)) err = errno == ENOTEMPTY || errno == EEXIST ? 0 : errno;
    break;
  }
  if (err == 0 || (cut && err == ENOENT && i == static_cast<std::size_t>(-1))) return true;
  std::string path = ".";
  for (std::size_t k = 0; k < names.size() && k <= std::min(i, names.size() - 1); ++k)
    path += "/" + names[k];
  warn(with_reason(shown_path(path) + ": not removed, though it may be empty", err));
  return false;
}

// Moves `name` of `from`, of status `st`, to `to_name` of `to`, with the
// signals held back. Returns 0 or the error.
int move_back(Mover& mover, int from, const std::string& name, int to, const std::string& to_name,
              const struct stat& st) {
  SignalHold hold;
  if (!hold.held()) return errno;
  MoveResult moved = mover.move_between(from, name.c_str(), to, to_name.c_str(), st);
  return moved.err;
}

// Whether `met`, an entry found for the one of `aside`, is an empty file
// of this user made since the walk by a move of it cut short: at its
// set-aside name (`at_to`) where the walk stopped right after recording
// it, or under the name it goes back to where the last undo was cut short.
bool is_cut_placeholder(const UndoSeen& seen, const JournalRecord& aside, const Status& met,
                        bool at_to) {
  if (!S_ISREG(met.st_mode) || !placeholder_like(met) || met.st_ctime < seen.walk_start ||
      is_recorded(aside.id, met))
    return false;
  return at_to ? aside.into == seen.last_aside_to : seen.undo_cut;
}

// Removes the empty placeholder that an undo cut short left under
// `back_name` of the directory `from_dfd` for the entry of `aside`; where
// it cannot go, the put-back finds the name taken and says so.
void clear_back_placeholder(int from_dfd, const std::string& back_name, const JournalRecord& aside,
                            const UndoSeen& seen) {
  Status there;
  if (query_status(from_dfd, back_name.c_str(), AT_SYMLINK_NOFOLLOW, there) == 0 &&
      is_cut_placeholder(seen, aside, there, false))
    unlinkat(from_dfd, back_name.c_str(), 0);
}

// For the entry of `aside`, not at its set-aside name in the directory
// open as `to_dir` (never moved there, as a kill came first, or put back
// already): removes the `placeholder` found there instead, and each
// directory above that name made empty. Warns where the entry is not
// under `back_name` of `from_dfd` either.
void end_unmoved(const JournalRecord& aside, int to_dir, bool placeholder, int from_dfd,
                 const std::string& back_name, const UndoSeen& seen, AsidesUndone& done) {
  const std::string& to = aside.into;
  if (placeholder && unlinkat(to_dir, leaf_of(to).c_str(), 0) != 0) {
    warn(with_reason(shown_path(to) + ": made by modprep on its way and left there", errno));
    done.whole = false;
    return;
  }
  Status home;
  if (from_dfd < 0 || query_status(from_dfd, back_name.c_str(), AT_SYMLINK_NOFOLLOW, home) != 0 ||
      !seen.takes(aside.id, home))
    warn(shown_path(parent_of(aside.path) + "/" + back_name) +
         ": not put back: the older file set aside from there is gone from " +
         shown_path(to.substr(0, to.find('/', 2))));
  done.whole = remove_empty_parents(to) && done.whole;
}

}  // namespace

void note_aside(UndoSeen& seen, const IndexedDir& dir, const JournalRecord& aside) {
  seen.set_aside.push_back(aside.id);
  if (dir.path == seen.stopped_in) seen.last_aside_to = aside.into;
}

bool is_dir_aside(const IndexedDir& dir, const JournalRecord& aside) {
  return parent_of(aside.path) == dir.path;
}

void put_back_aside(Mover* mover, const JournalRecord& aside, int from_dfd,
                    const std::string& back_name, const UndoSeen& seen, AsidesUndone& done) {
  const std::string& to = aside.into;
  UniqueFd to_dir = open_journal_dir(parent_of(to));
  Status st;
  int err = !to_dir ? errno
                    : query_status(to_dir.get(), leaf_of(to).c_str(), AT_SYMLINK_NOFOLLOW, st);
  // Only a name that is not there is gone; any other failure may pass.
  bool set_aside = err == 0 && seen.takes(aside.id, st), unknown = err != 0 && err != ENOENT;
  bool placeholder = err == 0 && !set_aside && is_cut_placeholder(seen, aside, st, true);
  if (!mover) {
    // The set-aside directory, still there, is to be removed too.
    struct stat top;
    done.put_back += set_aside || unknown || placeholder ||
                     (err == ENOENT && fstatat(AT_FDCWD, to.substr(2, to.find('/', 2) - 2).c_str(),
                                               &top, AT_SYMLINK_NOFOLLOW) == 0);
    return;
  }
  if (!set_aside && !unknown) {
    end_unmoved(aside, to_dir.get(), placeholder, from_dfd, back_name, seen, done);
    return;
  }
  std::string back_path = parent_of(aside.path) + "/" + back_name;
  if (set_aside && from_dfd >= 0) clear_back_placeholder(from_dfd, back_name, aside, seen);
  if (set_aside)
    err = from_dfd < 0 ? errno
                       : move_back(*mover, to_dir.get(), leaf_of(to), from_dfd, back_name, st);
  if (err == 0) {
    ++done.put_back;
    done.whole = remove_empty_parents(to) && done.whole;
    return;
  }
  warn(shown_path(to) + ": " +
       (err == EEXIST ? "not put back: " + shown_path(back_path) + " already exists"
                      : with_reason("not put back as " + shown_path(back_path), err)));
  done.whole = false;
}

AsidesUndone undo_dir_asides(Mover* mover, const std::vector<JournalRecord>& asides,
                             const DirMoves& moves, int dfd, const UndoSeen& seen) {
  AsidesUndone done;
  for (auto it = asides.rbegin(); it != asides.rend(); ++it) {
    std::string back_name = leaf_of(it->path);
    for (std::size_t i = 0; i < moves.size(); ++i)
      if (same_entry(moves.id(i), it->id)) back_name = moves.old_name(i);
    put_back_aside(mover, *it, dfd, back_name, seen, done);
  }
  return done;
}

}  // namespace modprep
