#include "leftover/leftover_lookup.h"

#include <fcntl.h>
#include <unistd.h>

#include <optional>
#include <utility>

#include "common/case_fold.h"
#include "common/dir_lock.h"
#include "common/entry_id.h"
#include "journal/journal_dir.h"
#include "journal/journal_store.h"

namespace modprep {

namespace {

// The path of the journal directory `path` ("." or "./a") of a walk started
// in `dir`, as the walk that meets it names it.
std::string joined(const std::string& dir, const std::string& path) {
  return path == "." ? dir : dir + path.substr(1);
}

// What the old and the lower-case name of one recorded move hold now.
struct NamesNow {
  bool old_is_it = false, lower_is_it = false;  // the entry under the temporary name
  std::string placeholder;  // a name of the two that holds an empty placeholder of the walk
};

// Whether a walk, or an undo when `by_undo`, that moved entries of a
// directory in the way `way` may have made empty placeholders there: every
// way but the flag; and one not yet found out only for an undo, as a walk
// writes the way down before it moves anything without the flag.
bool makes_placeholders(JournalWay way, bool by_undo) {
  return way != JournalWay::kFlag && (by_undo || way != JournalWay::kUnknown);
}

// What the old name `old_name` and the lower-case name `lower_name` of a
// move in the directory `path`, moved in a way that may make `placeholders`,
// hold now, for the entry of status `tmp` left by a walk started at
// `start`. Returns none when the directory cannot be entered without
// following a link.
std::optional<NamesNow> names_now(const std::string& path, const std::string& old_name,
                                  const std::string& lower_name, const struct stat& tmp,
                                  bool placeholders, std::int64_t start) {
  UniqueFd fd = open_journal_dir(path);
  if (!fd) return std::nullopt;
  NamesNow names;
  // The lower-case name first: a file moves onto its placeholder there; the
  // old one holds one only while the move back was under way.
  for (const std::string* name : {&lower_name, &old_name}) {
    struct stat st;
    if (fstatat(fd.get(), name->c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (same_entry(st, tmp)) {
      (name == &old_name ? names.old_is_it : names.lower_is_it) = true;
    } else if (names.placeholder.empty() && placeholders && S_ISREG(tmp.st_mode) &&
               S_ISREG(st.st_mode) && placeholder_like(st) && st.st_ctime >= start) {
      names.placeholder = *name;
    }
  }
  return names;
}

// What a journal's records of one entry tell, as far as they are read.
struct Findings {
  Leftover moved, second;
  bool known = false;  // some record has the entry's identity
};

// Notes in `found` the record of the entry `old_name` of the directory
// `path`, moved in the way `way`, which has the identity of the entry of
// status `tmp`; as a move under way only when `stopped_here`, the block
// where its walk stopped.
void note_move(Findings& found, const std::string& path, std::string_view old_name,
               const struct stat& tmp, JournalWay way, bool stopped_here, bool by_undo) {
  found.known = true;
  std::string old(old_name), lower = lower_case(old_name);
  std::optional<NamesNow> names =
      names_now(path, old, lower, tmp, makes_placeholders(way, by_undo), found.moved.start);
  // A file's other name, which keeps it in the tree: the temporary name is
  // a second name only when every name the walk moved is there.
  if (names && (names->old_is_it || names->lower_is_it) && !S_ISDIR(tmp.st_mode)) {
    found.second.kind = LeftoverKind::kSecondName;
    found.second.other = path + "/" + (names->old_is_it ? old : lower);
    return;
  }
  if (!stopped_here) return;
  found.moved.kind = LeftoverKind::kMoved;
  found.moved.dir = path;
  found.moved.by_undo = by_undo;
  // An undo's entry was on its way from its lower-case name to its old one.
  found.moved.old_name = std::move(by_undo ? lower : old);
  found.moved.lower_name = std::move(by_undo ? old : lower);
  found.moved.placeholder = names ? names->placeholder : "";
}

// Notes in `found` each record of the journal directory `jd` (of the journal
// `fd` of a walk started in `dir`) that has the identity of `tmp`, as
// is_recorded() takes it; as a move under way when
// `stopped_here`, and as one of an undo when `by_undo`. Returns false when
// its moves cannot be read back.
bool note_dir(Findings& found, const std::string& dir, int fd, const IndexedDir& jd,
              const Status& tmp, bool stopped_here, bool by_undo) {
  DirMoves moves;
  if (!read_dir_moves(fd, jd, moves)) return false;
  std::string path;
  for (std::size_t i = 0; i < moves.size(); ++i) {
    if (!is_recorded(moves.id(i), tmp)) continue;
    if (path.empty()) path = joined(dir, jd.path);
    note_move(found, path, moves.old_name(i), tmp, jd.way, stopped_here, by_undo);
  }
  return true;
}

// What the journal `name` of `store` tells of `tmp`: kUnknown for a
// journal that cannot be read, is damaged, undone, of another directory, or
// this run's own.
Leftover stored_leftover(int store, const std::string& name, const std::string& dir,
                         const Status& dir_st, const Status& tmp) {
  StoredJournal stored = open_stored_journal(store, name, true);
  if (!stored.fd || is_own_journal(stored.fd.get())) return {};
  std::string error;
  std::optional<JournalIndex> index = index_journal(stored.fd.get(), error);
  if (!index || index->undone || !is_recorded_dir(index->cwd_id, dir_st)) return {};
  return journal_leftover(dir, stored.fd.get(), *index, tmp);
}

// Whether a merge of `journal` (of the journal `fd`) removed a directory
// of the number of `tmp`: a file system may give that number out again,
// to a placeholder made since.
bool removed_by_merge(int fd, const JournalIndex& journal, const struct stat& tmp) {
  std::vector<JournalRecord> steps;
  for (const IndexedDir& d : journal.dirs) {
    if (d.merges.empty() || !read_dir_merges(fd, d, steps)) continue;
    const JournalRecord* merge = nullptr;
    for (const JournalRecord& step : steps) {
      if (step.kind == JournalRecord::Kind::kMerge) merge = &step;
      if (step.kind == JournalRecord::Kind::kRmdir && merge && same_number(merge->id, tmp))
        return true;
    }
  }
  return false;
}

}  // namespace

// Only a journal tells whether such an entry is a placeholder.
bool placeholder_like(const struct stat& st) {
  // Not its mode: a file system may give every entry the same one.
  if (st.st_uid != geteuid()) return false;
  if (S_ISREG(st.st_mode)) return st.st_size == 0 && st.st_nlink == 1;
  return S_ISDIR(st.st_mode) && st.st_nlink <= 2;
}

// `dir` is "." or "./a", as the walk names it, and `journal` is the index of
// `fd`. The entry is one the journal moved (the last recorded with its
// identity, whose old and lower-case names both lack it: only in the last
// block of a walk or an undo that did not end, where it stopped), else a
// second name of one that has a name of its own, else, for an identity the
// journal does not hold, an empty placeholder made since that walk or undo
// started. A placeholder is one only where the journal's way for that
// directory is not the flag, which makes none. kUnknown when its moves
// cannot be read back; at_work and dir_lock are left as they are.
Leftover journal_leftover(const std::string& dir, int fd, const JournalIndex& journal,
                          const Status& tmp) {
  Findings found;
  found.moved.start = found.second.start = journal.start;
  found.moved.cwd = found.second.cwd = journal.cwd;
  // Only where a walk, or an undo, that did not end stopped can an entry
  // be between its two renames; once what it left is settled, none is.
  bool walk_stopped = !journal.ended && !journal.undo_start && !journal.settled;
  bool undo_stopped = journal.undo_start && !journal.undo_ended && !journal.settled &&
                      !journal.undo_dir.path.empty();
  for (std::size_t d = 0; d < journal.dirs.size(); ++d)
    if (!note_dir(found, dir, fd, journal.dirs[d], tmp,
                  walk_stopped && d + 1 == journal.dirs.size(), false))
      return {};
  // The undo's entries are its walk's, unchanged since (is_recorded()).
  if (undo_stopped && !note_dir(found, dir, fd, journal.undo_dir, tmp, true, true)) return {};
  if (found.moved.kind == LeftoverKind::kMoved) return std::move(found.moved);
  if (found.second.kind == LeftoverKind::kSecondName) return std::move(found.second);
  // Made, if by that walk or undo, for a move of the directory where it stopped.
  const IndexedDir* last = walk_stopped && !journal.dirs.empty() ? &journal.dirs.back()
                           : undo_stopped                        ? &journal.undo_dir
                                                                 : nullptr;
  std::int64_t since = undo_stopped ? *journal.undo_start : journal.start;
  if (found.known && S_ISDIR(tmp.st_mode) && removed_by_merge(fd, journal, tmp))
    found.known = false;
  if (!found.known && last && makes_placeholders(last->way, undo_stopped) &&
      placeholder_like(tmp) && tmp.st_ctime >= since)
    found.moved.kind = LeftoverKind::kPlaceholder;
  return std::move(found.moved);
}

namespace {

// Of every journal of a walk started in `dir` (of status `dir_st`) but this
// run's own, the newest that knows the entry, each opened only to read.
Leftover newest_leftover(const std::string& dir, const Status& dir_st, const Status& tmp) {
  Leftover found;
  std::string why;
  UniqueFd store = open_journal_store(false, why);
  for (const std::string& name : store ? journals_of(store.get(), entry_id(dir_st))
                                       : std::vector<std::string>{}) {
    found = stored_leftover(store.get(), name, dir, dir_st, tmp);
    if (found.kind != LeftoverKind::kUnknown) {
      found.journal = name;
      break;
    }
  }
  return found;
}

}  // namespace

// at_work tells whether a walk or undo of `dir` is at work
// (lock_unless_at_work() is refused), and when none is, dir_lock holds that
// lock. Never throws but for memory.
Leftover find_leftover(int dir_fd, const std::string& dir, const Status& tmp) {
  Status dir_st;
  Leftover found;
  found.at_work = true;
  if (query_status(dir_fd, ".", 0, dir_st) != 0) return found;
  // Taken before the journals are read: a walk that starts meanwhile waits.
  UniqueFd lock = lock_unless_at_work(dir_fd);
  found = newest_leftover(dir, dir_st, tmp);
  found.at_work = !lock;
  found.dir_lock = std::move(lock);
  return found;
}

// No lock is taken: at_work stays false.
Leftover peek_leftover(int dir_fd, const std::string& dir, const Status& tmp) {
  Status dir_st;
  if (query_status(dir_fd, ".", 0, dir_st) != 0) return {};
  return newest_leftover(dir, dir_st, tmp);
}

}  // namespace modprep
