#include "undo/undo.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <numeric>

#include "common/case_fold.h"
#include "common/dir_lock.h"
#include "common/escape.h"
#include "common/failure.h"
#include "common/retry.h"
#include "common/warning.h"
#include "common/progress.h"
#include "journal/entry_id.h"
#include "journal/journal_dir.h"
#include "journal/journal_store.h"
#include "move/leftover.h"
#include "move/move.h"
#include "move/signal_hold.h"
#include "undo/leftover_journal.h"

namespace modprep {

namespace {

// The warning for the entry `lower_path` that `move` (kKept or
// kRenamedLeft) did not give its old name `old_path` cleanly.
std::string undo_warning(const EntryMove& move, const std::string& lower_path,
                         const std::string& old_path, bool is_dir) {
  if (move.end == EntryEnd::kRenamedLeft)
    return old_path + ": renamed back" + stray_note(move.left, old_path, is_dir);
  std::string why;
  if (move.step == EntryStep::kToTmp)
    why =
        move.err == EEXIST
            ? std::string("keeps its name: the temporary name ") + kTmpName +
                  " is taken in the working directory (see LEFTOVERS in modprep(1)); nothing more"
                  " gets its old name back"
            : with_reason(std::string("keeps its name: cannot be moved to ") + kTmpName, move.err);
  else
    why = "keeps its name: " + (move.err == EEXIST
                                    ? old_path + " is taken"
                                    : with_reason("cannot be renamed to " + old_path, move.err));
  std::string target = move.step == EntryStep::kToTmp ? ""
                       : move.left_at_target          ? old_path
                                                      : lower_path;
  return lower_path + ": " + why + stray_note(move.left, lower_path, is_dir, target);
}

// What became of an entry of the journal: given its old name back, found
// with it still, gone for good (not under its lower-case name with its
// identity: nothing can give it back), kept under its lower-case name, or
// kept because the temporary name is taken, which stops the undo.
enum class Back { kGiven, kHad, kGone, kKept, kStop };

// Gives the entry `lower_name` of `dir`, open as `dfd`, of status `st`, its
// old name `old_name`, as the walk moves an entry. Warns of every end but
// kGiven; throws when it is stranded.
Back move_back(Mover& mover, int dfd, const std::string& dir, const std::string& lower_name,
               const std::string& old_name, const struct stat& st) {
  bool is_dir = S_ISDIR(st.st_mode);
  std::string lower_path = dir + "/" + lower_name;
  std::string old_path = dir + "/" + old_name;
  SignalHold hold;
  if (!hold.held()) {
    warn(lower_path + ": " + with_reason("keeps its name, signals cannot be held back", errno));
    return Back::kKept;
  }
  EntryMove move = mover.move_to(dfd, lower_name.c_str(), old_name.c_str(), st);
  int err = 0;
  if (move.end == EntryEnd::kRenamed &&
      give_back_swapped(dfd, old_name.c_str(), st, AT_FDCWD, err)) {
    warn(lower_path + ": not renamed back to " + old_path + ": " +
         swapped_note(old_path, err));
    return Back::kKept;
  }
  if (move.end == EntryEnd::kRenamed) return Back::kGiven;
  if (move.end == EntryEnd::kReplaced) {
    warn(lower_path + ": " + replaced_note(move) + stray_note(move.left, lower_path, is_dir, old_path));
    return Back::kKept;
  }
  bool stranded = move.end == EntryEnd::kStranded;
  if (!stranded && move.end != EntryEnd::kUnchecked) {
    warn(undo_warning(move, lower_path, old_path, is_dir));
    if (move.end == EntryEnd::kRenamedLeft) return Back::kGiven;
    // Every move goes through the working directory's temporary name.
    return move.step == EntryStep::kToTmp && move.err == EEXIST ? Back::kStop : Back::kKept;
  }
  // The warning names the entry, the report follows. A signal taken now
  // would end the run before either is written.
  hold.keep();
  warn(stranded ? stranded_warning(lower_path, move.left, is_dir)
                : unchecked_warning(lower_path, move, is_dir, old_path));
  throw unix_error(move.err, stranded ? "rename" : "fstatat", kTmpName);
}

// Gives the entry `old_name`, inode `ino`, of the directory `dir`, open as
// `dfd`, its old name back when it still has its lower-case name
// `lower_name` and its identity; warns when it is gone or renamed since.
Back undo_entry(Mover& mover, int dfd, const IndexedDir& dir, const std::string& old_name,
                const std::string& lower_name, std::uint64_t ino) {
  struct stat st;
  bool there = fstatat(dfd, lower_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  int err = there ? 0 : errno;
  std::string lower_path = dir.path + "/" + lower_name;
  // Only a name that is not there is gone; one whose status cannot be had
  // may still be the entry, for a retry to give back.
  if (!there && err != ENOENT) {
    warn(lower_path + ": " + with_reason("keeps its name: its status cannot be queried", err));
    return Back::kKept;
  }
  EntryId recorded{.dev = dir.dev, .ino = ino};
  if (there && same_entry(entry_id(st), recorded))
    return move_back(mover, dfd, dir.path, lower_name, old_name, st);
  // Never moved: the walk stopped before it.
  struct stat old_st;
  if (fstatat(dfd, old_name.c_str(), &old_st, AT_SYMLINK_NOFOLLOW) == 0 &&
      same_entry(entry_id(old_st), recorded))
    return Back::kHad;
  std::string old_path = dir.path + "/" + old_name;
  if (there)
    warn(lower_path + ": keeps its name: not the entry that the walk renamed from " + old_path +
         " (renamed or replaced since)");
  else
    warn(old_path + ": " + with_reason("not given back its name: " + lower_path + " is gone", err));
  return Back::kGone;
}

// Whether any entry of `moves` has a lower-case name other than its own.
bool any_renamed(const DirMoves& moves) {
  for (std::size_t i = 0; i < moves.size(); ++i)
    if (has_capital(moves.old_name(i))) return true;
  return false;
}

// The old name that `index`, of the journal open as `fd`, gives the entry
// `lower` of the directory `path`; `lower` itself when it gives none.
std::string old_name_of(int fd, const JournalIndex& index, const std::string& path,
                        const std::string& lower) {
  DirMoves moves;
  for (const IndexedDir& dir : index.dirs) {
    if (dir.path != path || !read_dir_moves(fd, dir, moves)) continue;
    for (std::size_t i = 0; i < moves.size(); ++i)
      if (lower_case(moves.old_name(i)) == lower && moves.old_name(i) != lower)
        return std::string(moves.old_name(i));
  }
  return lower;
}

// Opens the directory `path` of `index`, or, when it is gone, the one that
// its path names with the old names that the journal gives the directories
// above it: an earlier undo gave those back.
UniqueFd open_undo_dir(int fd, const JournalIndex& index, const std::string& path) {
  UniqueFd dfd = open_journal_dir(path);
  if (dfd || errno != ENOENT) return dfd;
  std::string lower = ".", old = ".";
  for (std::size_t at = 2; at < path.size() + 1;) {
    std::size_t end = std::min(path.find('/', at), path.size());
    std::string name = path.substr(at, end - at);
    old += "/" + old_name_of(fd, index, lower, name);
    lower += "/" + name;
    at = end + 1;
  }
  dfd = open_journal_dir(old);
  // The error of the journal's own path tells what is wrong.
  if (!dfd) errno = ENOENT;
  return dfd;
}

}  // namespace

std::optional<std::size_t> names_to_give_back(int fd, const JournalIndex& index) {
  DirMoves moves;
  std::size_t n = 0;
  std::string lower_name;
  for (const IndexedDir& dir : index.dirs) {
    if (!read_dir_moves(fd, dir, moves)) return {};
    if (!any_renamed(moves)) continue;
    UniqueFd dfd = open_undo_dir(fd, index, dir.path);
    for (std::size_t i = 0; dfd && i < moves.size(); ++i) {
      lower_name = lower_case(moves.old_name(i));
      struct stat st;
      n += lower_name != moves.old_name(i) &&
           fstatat(dfd.get(), lower_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
           same_entry(entry_id(st), {.dev = dir.dev, .ino = moves.ino(i)});
    }
  }
  return n;
}

namespace {

// Gives the entries `moves` of `dir` of `index` their old names back,
// counting them in `done`. Returns false when the undo stops.
bool undo_dir(Mover& mover, int fd, const JournalIndex& index, const IndexedDir& dir,
              const DirMoves& moves, UndoneMoves& done) {
  if (!any_renamed(moves)) return true;
  UniqueFd dfd = open_undo_dir(fd, index, dir.path);
  if (!dfd) {
    warn(dir.path + ": " + with_reason("cannot be entered without following a link", errno) +
         "; nothing in it gets its old name back");
    done.whole = false;
    return true;
  }
  std::string old_name, lower_name;
  for (std::size_t i = 0; i < moves.size(); ++i) {
    old_name = moves.old_name(i);
    lower_name = lower_case(old_name);
    if (lower_name == old_name) continue;
    Back back = undo_entry(mover, dfd.get(), dir, old_name, lower_name, moves.ino(i));
    done.whole = done.whole && back != Back::kKept && back != Back::kStop;
    if (back == Back::kStop) return false;
    if (back == Back::kGiven) {
      ++done.renamed;
      note_renamed(dir.path);
    }
  }
  return true;
}

// The depth of a journal's directory: "." is 0, "./a" 1.
std::size_t depth(const std::string& path) { return std::count(path.begin(), path.end(), '/'); }

}  // namespace

UndoneMoves undo_moves(int fd, const JournalIndex& index) {
  std::vector<std::size_t> order(index.dirs.size());
  std::iota(order.begin(), order.end(), 0);
  // The deepest first: a directory's path holds the lower-case names of the
  // directories above it until those get their old names back.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return depth(index.dirs[a].path) > depth(index.dirs[b].path);
  });
  Mover mover;
  DirMoves moves;
  UndoneMoves done;
  for (std::size_t i : order) {
    const IndexedDir& dir = index.dirs[i];
    if (!read_dir_moves(fd, dir, moves)) {
      warn(dir.path + ": " + with_reason("its moves cannot be read from the journal again", errno) +
           "; nothing in it gets its old name back");
      done.whole = false;
      continue;
    }
    if (!undo_dir(mover, fd, index, dir, moves, done)) break;
  }
  return done;
}

void undo_journal(const UndoJournal& journal) {
  int fd = journal.fd.get();
  // Held for as long as the undo runs: no walk nor undo of another run can
  // take this journal meanwhile.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    warn(journal.path + ": " + with_reason("nothing renamed: another run holds this journal", errno));
    return;
  }
  // Another undo may have given these names back since the question.
  std::string error;
  std::optional<JournalIndex> index = index_journal(fd, error);
  if (!index || index->undone) {
    warn(journal.path + ": " + (index ? "undone meanwhile by another run" : error) +
         "; nothing renamed");
    return;
  }
  put_back_leftover();
  // Held while the undo moves, as a walk holds it: no other run puts right
  // an entry of this undo that it meets under the temporary name.
  const char* failed = nullptr;
  UniqueFd lock = hold_walk_lock(failed);
  if (!lock) uerror(failed, ".");
  UndoneMoves done;
  {
    ProgressLine progress;
    done = undo_moves(fd, *index);
  }
  // Marked only when every name is back or cannot be: else a retry can
  // give back the rest.
  if (!done.whole) {
    warn(journal.path + ": not marked as undone: not every name was given back; modprep --undo "
         "can be retried");
    return;
  }
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  if (!append_record(fd, "undone " + std::to_string(now.tv_sec) + "\n"))
    warn(with_reason(journal.path + ": cannot be marked as undone", errno));
}

}  // namespace modprep
