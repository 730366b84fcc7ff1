#include "undo/undo_aside.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/unique_fd.h"
#include "common/warning.h"
#include "journal/journal_dir.h"
#include "move/signal_hold.h"

namespace modprep {

namespace {

// The directory of the "./..." path `path`, and its last name.
std::string parent_of(const std::string& path) { return path.substr(0, path.rfind('/')); }
std::string leaf_of(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// Removes each directory of the set-aside path `to` that is empty, from its
// own up to the set-aside directory, stopping at the first that is not:
// only an empty directory can go, and nothing in one is lost. One gone
// already, as an undo cut short removed it, is passed over.
void remove_empty_parents(const std::string& to) {
  for (std::string dir = parent_of(to); dir != "."; dir = parent_of(dir)) {
    UniqueFd above = open_journal_dir(parent_of(dir));
    if (!above) {
      if (errno == ENOENT) continue;
      return;
    }
    if (unlinkat(above.get(), leaf_of(dir).c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return;
  }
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

}  // namespace

bool is_dir_aside(const IndexedDir& dir, const JournalRecord& aside) {
  return parent_of(aside.path) == dir.path;
}

void put_back_aside(Mover* mover, const JournalRecord& aside, int from_dfd,
                    const std::string& back_name, const UndoSeen& seen, AsidesUndone& done) {
  const std::string& to = aside.into;
  UniqueFd to_dir = open_journal_dir(parent_of(to));
  Status st;
  bool set_aside = to_dir &&
                   query_status(to_dir.get(), leaf_of(to).c_str(), AT_SYMLINK_NOFOLLOW, st) == 0 &&
                   seen.takes(aside.id, st);
  if (!mover) {
    done.put_back += set_aside;
    return;
  }
  std::string back_path = parent_of(aside.path) + "/" + back_name;
  if (!set_aside) {
    // Never moved there, as a kill came first, or put back already.
    Status home;
    if (from_dfd < 0 || query_status(from_dfd, back_name.c_str(), AT_SYMLINK_NOFOLLOW, home) != 0 ||
        !seen.takes(aside.id, home))
      warn(back_path + ": not put back: the older file set aside from there is gone from " +
           to.substr(0, to.find('/', 2)));
    remove_empty_parents(to);
    return;
  }
  int err = from_dfd < 0 ? errno
                         : move_back(*mover, to_dir.get(), leaf_of(to), from_dfd, back_name, st);
  if (err == 0) {
    ++done.put_back;
    remove_empty_parents(to);
    return;
  }
  warn(to + ": " + (err == EEXIST ? "not put back: " + back_path + " already exists"
                                  : with_reason("not put back as " + back_path, err)));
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
