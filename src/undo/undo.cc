#include "undo/undo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <numeric>
#include <string_view>

#include "common/case_fold.h"
#include "common/entry_id.h"
#include "common/escape.h"
#include "common/failure.h"
#include "common/progress.h"
#include "common/retry.h"
#include "common/warning.h"
#include "journal/journal_dir.h"
#include "journal/journal_store.h"
#include "leftover/leftover_note.h"
#include "move/move.h"
#include "move/signal_hold.h"
#include "undo/undo_aside.h"
#include "undo/undo_entry.h"
#include "undo/undo_merge.h"

namespace modprep {

namespace {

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
// its path names with the old name that the journal gives each directory
// above it that is not under its lower-case name: an earlier undo, whole
// or cut short, gave those back.
UniqueFd open_undo_dir(int fd, const JournalIndex& index, const std::string& path) {
  UniqueFd dfd = open_journal_dir(path);
  if (dfd || errno != ENOENT) return dfd;
  std::string lower = ".", now = ".";
  for (std::size_t at = 2; at < path.size() + 1;) {
    std::size_t end = std::min(path.find('/', at), path.size());
    std::string name = path.substr(at, end - at);
    UniqueFd there = open_journal_dir(now + "/" + name);
    now += '/';
    now += there || errno != ENOENT ? name : old_name_of(fd, index, lower, name);
    lower += '/';
    lower += name;
    at = end + 1;
  }
  dfd = open_journal_dir(now);
  // The error of the journal's own path tells what is wrong.
  if (!dfd) errno = ENOENT;
  return dfd;
}

// The depth of a journal's directory: "." is 0, "./a" 1.
std::size_t depth(const std::string& path) { return std::count(path.begin(), path.end(), '/'); }

// The order in which the undo takes the directories of `index`: the
// deepest first, as a directory's path holds the lower-case names of the
// directories above it until those get their old names back.
std::vector<std::size_t> undo_order(const JournalIndex& index) {
  std::vector<std::size_t> order(index.dirs.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return depth(index.dirs[a].path) > depth(index.dirs[b].path);
  });
  return order;
}

// Whether the entry under the working directory's temporary name is one
// that an undo of the journal `fd`, indexed as `index`, was moving when it
// was killed: the put-back gives it the name it had, and this undo its
// old one.
bool tmp_holds_undos_entry(int fd, const JournalIndex& index) {
  if (!index.undo_start || index.undo_ended || index.undo_dir.path.empty()) return false;
  Status tmp;
  DirMoves moves;
  if (query_status(AT_FDCWD, kTmpName, AT_SYMLINK_NOFOLLOW, tmp) != 0 ||
      !read_dir_moves(fd, index.undo_dir, moves))
    return false;
  for (std::size_t i = 0; i < moves.size(); ++i)
    if (is_recorded(moves.id(i), tmp)) return true;
  return false;
}

// One pass of the undo over a journal. The question counts by the very
// decisions that give the names back: a pass without a mover takes each
// entry as the undo will, and renames and warns of nothing.
struct UndoPass {
  Mover* mover;  // none: the question's count
  UndoSeen seen;
  UndoneMoves done;  // with no mover, `renamed` counts the names the undo would give back
};

// Opens the directory `dir` of `index`, of the journal `fd`, for `pass`,
// with its status in `dir_st`. None when it is gone, cannot be entered or
// is not the walk's any more; the undo warns of each.
UniqueFd enter_dir(UndoPass& pass, int fd, const JournalIndex& index, const IndexedDir& dir,
                   Status& dir_st) {
  UniqueFd dfd = open_undo_dir(fd, index, dir.path);
  int err = !dfd ? errno : query_status(dfd.get(), "", AT_EMPTY_PATH, dir_st);
  // Nothing of a directory made since on the same number is the walk's.
  if (err == 0 && is_recorded_dir(dir.id, dir_st)) return dfd;
  if (!pass.mover) return UniqueFd();
  // Gone under both its names, nothing in it can get its name back; one
  // that is there but not as the walk left it may still, once put right.
  if (err == ENOENT) {
    warn(shown_path(dir.path) + ": not found under its old or its lower-case name (moved or "
         "deleted since); no name in it was given back");
  } else if (err != 0) {
    warn(shown_path(dir.path) + ": " +
         with_reason(err == ENOTDIR || err == ELOOP
                         ? "cannot be entered without following a symbolic link"
                         : "cannot be entered",
                     err) +
         "; no name in it was given back");
    pass.done.whole = false;
  } else {
    warn(shown_path(dir.path) + ": not the directory modprep renamed names in (replaced since); "
         "no name in it was given back");
  }
  return UniqueFd();
}

// Takes each entry of `moves` with a capital in its old name, in `dir`
// open as `dfd`, as `pass` does. Returns false when the undo stops.
bool undo_entries(UndoPass& pass, int dfd, const IndexedDir& dir, const DirMoves& moves,
                  const std::vector<std::string>& merged) {
  std::string old_name;
  bool changed = false;
  for (std::size_t i = 0; i < moves.size(); ++i) {
    old_name = moves.old_name(i);
    if (!has_capital(old_name)) continue;
    if (std::find(merged.begin(), merged.end(), old_name) != merged.end()) continue;  // merged
    // Recorded with no status, as another run took it away before its
    // turn: the walk never moved it.
    if (moves.id(i).kind == 0) continue;
    // The count needs no look under the old name once the directory
    // counts as changed: that is all the look would tell it.
    UndoEnd end = pass.mover
                      ? undo_entry(*pass.mover, dfd, dir, old_name, moves.id(i), pass.seen)
                      : foresee_entry(dfd, old_name, moves.id(i), pass.seen, !changed);
    pass.done.whole = pass.done.whole && end != UndoEnd::kKept && end != UndoEnd::kTmpTaken;
    if (end == UndoEnd::kTmpTaken) return false;
    changed = changed || end == UndoEnd::kRenamed || end == UndoEnd::kUnderOldName;
    if (end != UndoEnd::kRenamed) continue;
    ++pass.done.renamed;
    if (pass.mover) note_renamed(dir.path);
  }
  return true;
}

// Writes down the renames that the undo is about to make in `dir`, open as
// `dfd`, of status `dir_st`, and makes them as `pass` does. Returns false
// when the undo stops.
bool undo_renames(UndoPass& pass, int fd, int dfd, const Status& dir_st, const IndexedDir& dir,
                  const DirMoves& moves, const std::vector<std::string>& merged) {
  // What a kill could leave half done is written down before it is done.
  if (pass.mover && !journal_undo_dir(fd, dfd, dir_st, journal_way(pass.mover->way(dir_st.st_dev)),
                                      dir.path, moves)) {
    warn(with_reason(shown_path(dir.path) + ": no name in it or after it was given back: "
                     "modprep's record of the renames cannot be written",
                     errno) +
         "; run modprep --undo again once it can be");
    pass.done.whole = false;
    return false;
  }
  return undo_entries(pass, dfd, dir, moves, merged);
}

// Takes the entries `moves` of `dir` of `index`, of the journal `fd`, as
// `pass` does. Returns false when the undo stops.
bool undo_dir(UndoPass& pass, int fd, const JournalIndex& index, const IndexedDir& dir,
              const DirMoves& moves) {
  if (!any_renamed(moves) && dir.id.born && dir.merges.empty()) return true;
  Status dir_st;
  UniqueFd dfd = enter_dir(pass, fd, index, dir, dir_st);
  if (!dfd) return true;
  // First, while the directories merged into have the names merged into.
  MergesUndone merges = undo_merges(pass.mover, fd, dir, moves, dfd.get(), pass.seen);
  pass.done.renamed += merges.moved_back;
  pass.done.whole = pass.done.whole && merges.whole;
  if (!dir.id.born && !holds_walks_entry(dfd.get(), moves, pass.seen))
    pass.seen.distrusted.push_back(entry_id(dir_st));
  if (any_renamed(moves) && !undo_renames(pass, fd, dfd.get(), dir_st, dir, moves, merges.merged))
    return false;
  // Last, once the names they were set aside from are free again.
  AsidesUndone asides = undo_dir_asides(pass.mover, merges.dir_asides, moves, dfd.get(), pass.seen);
  pass.done.renamed += asides.put_back;
  pass.done.whole = pass.done.whole && asides.whole;
  return true;
}

// Takes the directories of `index`, of the journal `fd`, in the undo's
// order, as `pass` does. Returns false, with errno set, when the moves of
// one cannot be read back: the count is lost then, while the undo warns
// and goes on with the next.
bool play_back(int fd, const JournalIndex& index, UndoPass& pass) {
  note_merged_entries(fd, index, pass.seen);
  DirMoves moves;
  for (std::size_t d : undo_order(index)) {
    const IndexedDir& dir = index.dirs[d];
    if (!read_dir_moves(fd, dir, moves)) {
      if (!pass.mover) return false;
      warn(shown_path(dir.path) + ": " +
           with_reason("no name in it was given back: modprep's record of the renames cannot be "
                       "read again",
                       errno));
      pass.done.whole = false;
      continue;
    }
    if (!undo_dir(pass, fd, index, dir, moves)) break;
  }
  return true;
}

}  // namespace

std::optional<std::size_t> names_to_give_back(int fd, const JournalIndex& index) {
  std::size_t left = tmp_holds_undos_entry(fd, index);
  UndoSeen seen;
  seen.walk_start = index.start;
  if (!index.ended && !index.dirs.empty()) seen.stopped_in = index.dirs.back().path;
  seen.undo_cut = index.undo_start && !index.undo_ended;
  UndoPass pass{.mover = nullptr, .seen = std::move(seen), .done = {}};
  if (!play_back(fd, index, pass)) return {};
  return left + pass.done.renamed;
}

UndoneMoves undo_moves(int fd, const JournalIndex& index) {
  Mover mover;
  UndoSeen seen;
  seen.walk_start = index.start;
  if (!index.ended && !index.dirs.empty()) seen.stopped_in = index.dirs.back().path;
  seen.undo_cut = index.undo_start && !index.undo_ended;
  UndoPass pass{.mover = &mover, .seen = std::move(seen), .done = {}};
  play_back(fd, index, pass);
  return pass.done;
}

}  // namespace modprep
