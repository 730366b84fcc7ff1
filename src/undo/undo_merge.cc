#include "undo/undo_merge.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/case_fold.h"
#include "common/retry.h"
#include "common/unique_fd.h"
#include "common/warning.h"
#include "journal/journal_dir.h"
#include "leftover/leftover_lookup.h"
#include "move/signal_hold.h"
#include "undo/undo_aside.h"

namespace modprep {

namespace {

// One step of a merge, with the merge record it belongs to.
struct Step {
  const JournalRecord* merge;
  const JournalRecord* step;
};

// A directory that a merge of `dir` removed, `merge` telling of it, made
// again under `dfd` with its mode, unless it is there: then it is taken for
// the one the merge removed (an undo cut short made it again).
void remake(Mover* mover, int dfd, const IndexedDir& dir, const JournalRecord& merge,
            UndoSeen& seen, MergesUndone& done) {
  std::string rel = journal_path_below(dir.path, merge.path);
  Status st;
  if (UniqueFd there = open_below(dfd, rel); there || errno != ENOENT) {
    if (!there || query_status(there.get(), "", AT_EMPTY_PATH, st) != 0) return;
    seen.remade.emplace_back(merge.id, entry_id(st));
    // Made again by an undo cut short before it had its mode.
    if (mover && (st.st_mode & 07777) != merge.mode && !same_entry(entry_id(st), merge.id))
      fchmod(there.get(), merge.mode);
    return;
  }
  if (!mover) {
    seen.remade.emplace_back(merge.id, std::nullopt);
    return;
  }
  std::size_t slash = rel.rfind('/');
  std::string name = slash == std::string::npos ? rel : rel.substr(slash + 1);
  UniqueFd parent = slash == std::string::npos ? UniqueFd(dup(dfd))
                                                : open_below(dfd, rel.substr(0, slash));
  UniqueFd made;
  if (parent && mkdirat(parent.get(), name.c_str(), 0700) == 0)
    made = open_below(parent.get(), name);
  if (!made || fchmod(made.get(), merge.mode) != 0 ||
      query_status(made.get(), "", AT_EMPTY_PATH, st) != 0) {
    warn(with_reason(shown_path(merge.path) + ": cannot be made again", errno) +
         "; what was moved from it stays in " + shown_path(merge.into));
    done.whole = false;
    return;
  }
  seen.remade.emplace_back(merge.id, entry_id(st));
}

// The name under which the entry `name` of the step's merge is found in its
// INTO, open as `into_fd`, with its status in `st`: its own name, or that
// name in lower case, as the walk of INTO gave it. Empty when neither holds it.
std::string find_moved(int into_fd, const std::string& name, const EntryId& recorded,
                       const UndoSeen& seen, Status& st) {
  for (const std::string& at : {name, lower_case(name)})
    if (query_status(into_fd, at.c_str(), AT_SYMLINK_NOFOLLOW, st) == 0 &&
        seen.takes_merged(recorded, st))
      return at;
  // A directory that a later walk merged away and the undo of that walk
  // made again is known by its name alone.
  if (S_ISDIR(recorded.kind) && query_status(into_fd, name.c_str(), AT_SYMLINK_NOFOLLOW, st) == 0 &&
      S_ISDIR(st.st_mode))
    return name;
  return "";
}

// Opens INTO of `merge`, relative `rel`, under its own name, that name in
// lower case, or with its first component under an old name of `moves`.
UniqueFd open_into(int dfd, const std::string& rel, const DirMoves& moves) {
  UniqueFd into = open_below(dfd, rel);
  if (into) return into;
  std::string lower = lower_case(rel);
  if ((into = open_below(dfd, lower))) return into;
  std::size_t slash = std::min(lower.find('/'), lower.size());
  for (std::size_t i = 0; i < moves.size() && !into; ++i)
    if (lower_case(moves.old_name(i)) == lower.substr(0, slash) && has_capital(moves.old_name(i)))
      into = open_below(dfd, std::string(moves.old_name(i)) + lower.substr(slash));
  return into;
}

// Whether `met`, found under the name of an entry of a merge, is an empty
// placeholder made for a move of it that was cut short.
bool is_placeholder(const UndoSeen& seen, const struct stat& met) {
  return S_ISREG(met.st_mode) && placeholder_like(met) && met.st_ctime >= seen.walk_start;
}

// Whether the entry of `step` is under its name in FROM, open as `from`:
// never moved, or back already. A second name of it left in INTO, open as
// `into`, by a move back cut short between its link and its unlink, goes;
// so does, with `stopped_here` (the walk stopped in the directory of this
// merge, before INTO was walked), the placeholder under its name there.
bool back_already(Mover* mover, int from, int into, const std::string& name,
                  const JournalRecord& step, const UndoSeen& seen, bool stopped_here) {
  Status st, there;
  if (query_status(from, name.c_str(), AT_SYMLINK_NOFOLLOW, st) != 0 ||
      !(seen.takes_merged(step.id, st) || (S_ISDIR(step.id.kind) && S_ISDIR(st.st_mode))))
    return false;
  if (!mover || into < 0 || S_ISDIR(st.st_mode)) return true;
  for (const std::string& at : {name, lower_case(name)})
    if (query_status(into, at.c_str(), AT_SYMLINK_NOFOLLOW, there) == 0 &&
        (same_entry(entry_id(there), entry_id(st)) ||
         (at == name && stopped_here && is_placeholder(seen, there))))
      unlinkat(into, at.c_str(), 0);
  return true;
}

// Removes the empty placeholder that an undo cut short left under `name`
// of FROM, open as `from`, for the entry found in INTO.
void clear_placeholder(int from, const std::string& name, const UndoSeen& seen) {
  Status there;
  if (query_status(from, name.c_str(), AT_SYMLINK_NOFOLLOW, there) == 0 &&
      is_placeholder(seen, there))
    unlinkat(from, name.c_str(), 0);
}

// Moves the entry found under `at` of INTO, open as `into`, of status `st`,
// back to its name `name` in FROM, open as `from` (none, with `from_err`).
// Warns when it cannot.
void move_into_from(Mover& mover, int from, int from_err, int into, const std::string& at,
                    const std::string& name, const Status& st, const JournalRecord& merge,
                    const UndoSeen& seen, MergesUndone& done) {
  MoveResult moved{.err = from_err};
  if (from >= 0 && !S_ISDIR(st.st_mode)) clear_placeholder(from, name, seen);
  if (from >= 0) {
    SignalHold hold;
    moved = hold.held() ? mover.move_between(into, at.c_str(), from, name.c_str(), st)
                        : MoveResult{.err = errno};
  }
  if (moved.err == 0) {
    ++done.moved_back;
    return;
  }
  warn(shown_path(merge.into + "/" + at) + ": " +
       with_reason("not moved back into " + shown_path(merge.path), moved.err));
  done.whole = false;
}

// Moves the entry of the into record `step` of `merge` back from INTO to
// FROM (or to `back_to`, where an undo cut short took FROM back whole), or
// counts it when there is no mover.
void move_back(Mover* mover, int dfd, const IndexedDir& dir, const DirMoves& moves,
               const JournalRecord& merge, const std::string& back_to, const JournalRecord& step,
               UndoSeen& seen, MergesUndone& done) {
  const std::string& name = step.old_name;
  UniqueFd from = back_to.empty() ? open_below(dfd, journal_path_below(dir.path, merge.path))
                                  : open_journal_dir(back_to);
  int from_err = from ? 0 : errno;
  UniqueFd into = open_into(dfd, journal_path_below(dir.path, merge.into), moves);
  if (from && back_already(mover, from.get(), into.get(), name, step, seen,
                           dir.path == seen.stopped_in))
    return;
  Status st;
  std::string at = into ? find_moved(into.get(), name, step.id, seen, st) : "";
  if (!mover) {
    done.moved_back += !at.empty() || seen.remakes(step.id);
    return;
  }
  // An entry set aside is put back by its set-aside's undo.
  if (at.empty() && find_entry(seen.set_aside, step.id) != seen.set_aside.end()) return;
  if (at.empty()) {
    warn(shown_path(merge.path + "/" + name) + ": not given back: " +
         shown_path(merge.into + "/" + name) + " is gone, or not the one moved there");
    return;
  }
  // Removed by another run's merge of it, which this journal does not tell
  // of: made again, as its own removal's undo would.
  if (!from && from_err == ENOENT && back_to.empty()) {
    remake(mover, dfd, dir, merge, seen, done);
    from = open_below(dfd, journal_path_below(dir.path, merge.path));
    from_err = from ? 0 : errno;
  }
  move_into_from(*mover, from ? from.get() : -1, from_err, into.get(), at, name, st, merge, seen,
                 done);
}

// Puts back the entry that a merge of `dir` (open as `dfd`) set aside,
// `aside` telling of it, into the directory it was set aside from, found as
// the merge's INTO is, or at `back_to` where that is the merge's FROM and
// an undo cut short took it back whole.
void put_back_merge_aside(Mover* mover, int dfd, const IndexedDir& dir, const DirMoves& moves,
                          const JournalRecord& merge, const std::string& back_to,
                          const JournalRecord& aside, const UndoSeen& seen, MergesUndone& done) {
  std::string path = aside.path.substr(0, aside.path.rfind('/'));
  UniqueFd from = !back_to.empty() && path == merge.path
                      ? open_journal_dir(back_to)
                      : open_into(dfd, journal_path_below(dir.path, path), moves);
  AsidesUndone put;
  put_back_aside(mover, aside, from ? from.get() : -1, aside.path.substr(path.size() + 1), seen,
                 put);
  done.moved_back += put.put_back;
  done.whole = done.whole && put.whole;
}

// Notes the entry of the into record `into`, moved from the directory `from`.
void note_merged(UndoSeen& seen, const JournalRecord& into, const std::string& from) {
  seen.merged.push_back(into.id);
  if (S_ISDIR(into.id.kind)) seen.merged_dirs.emplace_back(into.id, from + "/" + into.old_name);
}

// Where the directory FROM of `merge` is, when it was itself moved by a
// merge one level up and an undo cut short took it back whole, with what
// it holds: the path it was moved from. Empty otherwise.
std::string taken_back_to(const UndoSeen& seen, const JournalRecord& merge) {
  for (const auto& [id, path] : seen.merged_dirs)
    if (same_entry(id, merge.id)) {
      UniqueFd there = open_journal_dir(path);
      return there && !open_journal_dir(merge.path) ? path : "";
    }
  return "";
}

}  // namespace

void note_merged_entries(int fd, const JournalIndex& index, UndoSeen& seen) {
  std::vector<JournalRecord> records;
  std::string from;
  for (const IndexedDir& dir : index.dirs) {
    if (dir.merges.empty() || !read_dir_merges(fd, dir, records)) continue;
    for (const JournalRecord& record : records) {
      if (record.kind == JournalRecord::Kind::kMerge) from = record.path;
      if (record.kind == JournalRecord::Kind::kInto) note_merged(seen, record, from);
      if (record.kind == JournalRecord::Kind::kAside) note_aside(seen, dir, record);
    }
  }
}

MergesUndone undo_merges(Mover* mover, int fd, const IndexedDir& dir, const DirMoves& moves,
                         int dfd, UndoSeen& seen) {
  MergesUndone done;
  if (dir.merges.empty()) return done;
  std::vector<JournalRecord> records;
  if (!read_dir_merges(fd, dir, records)) {
    if (mover)
      warn(shown_path(dir.path) + ": " +
           with_reason("nothing moved into it was given back: modprep's record of the renames "
                       "cannot be read again",
                       errno));
    done.whole = false;
    return done;
  }
  std::vector<Step> steps;
  const JournalRecord* merge = nullptr;
  for (const JournalRecord& record : records) {
    if (record.kind == JournalRecord::Kind::kMerge) {
      merge = &record;
      std::string rel = journal_path_below(dir.path, record.path);
      if (rel.find('/') == std::string::npos) done.merged.push_back(rel);
      continue;
    }
    if (record.kind == JournalRecord::Kind::kAside && is_dir_aside(dir, record))
      done.dir_asides.push_back(record);
    else if (merge)
      steps.push_back({merge, &record});
  }
  for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
    if (journal_path_below(dir.path, it->merge->path).empty() ||
        journal_path_below(dir.path, it->merge->into).empty())
      continue;
    std::string back_to = taken_back_to(seen, *it->merge);
    if (it->step->kind == JournalRecord::Kind::kAside)
      put_back_merge_aside(mover, dfd, dir, moves, *it->merge, back_to, *it->step, seen, done);
    else if (it->step->kind != JournalRecord::Kind::kRmdir)
      move_back(mover, dfd, dir, moves, *it->merge, back_to, *it->step, seen, done);
    else if (back_to.empty())
      remake(mover, dfd, dir, *it->merge, seen, done);
  }
  return done;
}

}  // namespace modprep
