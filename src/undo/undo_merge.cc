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
#include "move/signal_hold.h"

namespace modprep {

namespace {

// The path `path` of a merge record below `dir`, relative to it; empty when
// it is not below it.
std::string below(const std::string& dir, const std::string& path) {
  std::string prefix = dir + "/";
  if (path.size() <= prefix.size() || path.compare(0, prefix.size(), prefix) != 0) return "";
  return path.substr(prefix.size());
}

// Opens the directory `rel` of `dfd` one component at a time, following no
// link. Returns none with errno set.
UniqueFd open_rel(int dfd, const std::string& rel) {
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

// Whether the entry of status `met` is the one recorded as `recorded`, or
// the directory made again in its place.
bool is_merged_entry(const UndoSeen& seen, const EntryId& recorded, const Status& met) {
  if (seen.takes(recorded, met)) return true;
  for (const auto& [was, now] : seen.remade)
    if (same_entry(was, recorded) && now && same_entry(*now, entry_id(met))) return true;
  return false;
}

// Whether the undo makes again the directory recorded as `recorded`; when
// only counting, it would.
bool is_remade(const UndoSeen& seen, const EntryId& recorded) {
  for (const auto& [was, now] : seen.remade)
    if (same_entry(was, recorded)) return true;
  return false;
}

// One step of a merge, with the merge record it belongs to.
struct Step {
  const JournalRecord* merge;
  const JournalRecord* step;
};

// A directory that a merge of `dir` removed, `merge` telling of it, made
// again under `dfd` with its mode, unless it is there.
void remake(Mover* mover, int dfd, const IndexedDir& dir, const JournalRecord& merge,
            UndoSeen& seen, MergesUndone& done) {
  std::string rel = below(dir.path, merge.path);
  if (UniqueFd there = open_rel(dfd, rel); there || errno != ENOENT) return;
  if (!mover) {
    seen.remade.emplace_back(merge.id, std::nullopt);
    return;
  }
  std::size_t slash = rel.rfind('/');
  std::string name = slash == std::string::npos ? rel : rel.substr(slash + 1);
  UniqueFd parent = slash == std::string::npos ? UniqueFd(dup(dfd)) : open_rel(dfd, rel.substr(0, slash));
  UniqueFd made;
  if (parent && mkdirat(parent.get(), name.c_str(), 0700) == 0) made = open_rel(parent.get(), name);
  Status st;
  if (!made || fchmod(made.get(), merge.mode) != 0 ||
      query_status(made.get(), "", AT_EMPTY_PATH, st) != 0) {
    warn(with_reason(merge.path + ": cannot be made again", errno) +
         "; what was merged from it stays in " + merge.into);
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
        is_merged_entry(seen, recorded, st))
      return at;
  return "";
}

// Opens INTO of `merge`, relative `rel`, under its own name, that name in
// lower case, or with its first component under an old name of `moves`.
UniqueFd open_into(int dfd, const std::string& rel, const DirMoves& moves) {
  UniqueFd into = open_rel(dfd, rel);
  if (into) return into;
  std::string lower = lower_case(rel);
  if ((into = open_rel(dfd, lower))) return into;
  std::size_t slash = std::min(lower.find('/'), lower.size());
  for (std::size_t i = 0; i < moves.size() && !into; ++i)
    if (lower_case(moves.old_name(i)) == lower.substr(0, slash) && has_capital(moves.old_name(i)))
      into = open_rel(dfd, std::string(moves.old_name(i)) + lower.substr(slash));
  return into;
}

// Moves the entry of the into record `step` of `merge` back from INTO to
// FROM, or counts it when there is no mover.
void move_back(Mover* mover, int dfd, const IndexedDir& dir, const DirMoves& moves,
               const JournalRecord& merge, const JournalRecord& step, UndoSeen& seen,
               MergesUndone& done) {
  const std::string& name = step.old_name;
  UniqueFd from = open_rel(dfd, below(dir.path, merge.path));
  Status st;
  if (from && query_status(from.get(), name.c_str(), AT_SYMLINK_NOFOLLOW, st) == 0 &&
      is_merged_entry(seen, step.id, st))
    return;  // never moved, or back already
  UniqueFd into = open_into(dfd, below(dir.path, merge.into), moves);
  std::string at = into ? find_moved(into.get(), name, step.id, seen, st) : "";
  if (!mover) {
    done.moved_back += !at.empty() || is_remade(seen, step.id);
    return;
  }
  if (at.empty()) {
    warn(merge.path + "/" + name + ": not given back: " + merge.into + "/" + name +
         " is gone, or not the entry moved there");
    return;
  }
  MoveResult moved;
  if (from) {
    SignalHold hold;
    moved = hold.held() ? mover->move_between(into.get(), at.c_str(), from.get(), name.c_str(), st)
                        : MoveResult{.err = errno};
  } else {
    moved.err = errno;
  }
  if (moved.err == 0) {
    ++done.moved_back;
    return;
  }
  warn(merge.into + "/" + at + ": " + with_reason("not moved back into " + merge.path, moved.err));
  done.whole = false;
}

}  // namespace

MergesUndone undo_merges(Mover* mover, int fd, const IndexedDir& dir, const DirMoves& moves,
                         int dfd, UndoSeen& seen) {
  MergesUndone done;
  if (dir.merges.empty()) return done;
  std::vector<JournalRecord> records;
  if (!read_dir_merges(fd, dir, records)) {
    if (mover)
      warn(dir.path + ": " + with_reason("its merges cannot be read from the journal again", errno) +
           "; nothing merged in it is given back");
    done.whole = false;
    return done;
  }
  std::vector<Step> steps;
  const JournalRecord* merge = nullptr;
  for (const JournalRecord& record : records) {
    if (record.kind == JournalRecord::Kind::kMerge) {
      merge = &record;
      std::string rel = below(dir.path, record.path);
      if (rel.find('/') == std::string::npos) done.merged.push_back(rel);
      continue;
    }
    if (merge) steps.push_back({merge, &record});
  }
  for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
    if (below(dir.path, it->merge->path).empty() || below(dir.path, it->merge->into).empty())
      continue;  // no merge of this directory
    if (it->step->kind == JournalRecord::Kind::kRmdir)
      remake(mover, dfd, dir, *it->merge, seen, done);
    else
      move_back(mover, dfd, dir, moves, *it->merge, *it->step, seen, done);
  }
  return done;
}

}  // namespace modprep
