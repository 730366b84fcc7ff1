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
                  " is taken in the working directory (see LEFTOVERS in modprep(1))"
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

// Gives the entry `lower_name` of `dir`, open as `dfd`, of status `st`, its
// old name `old_name`, as the walk moves an entry. Returns false after its
// warning when it keeps its name; throws when it is stranded.
bool move_back(Mover& mover, int dfd, const std::string& dir, const std::string& lower_name,
               const std::string& old_name, const struct stat& st) {
  bool is_dir = S_ISDIR(st.st_mode);
  std::string lower_path = dir + "/" + lower_name;
  std::string old_path = dir + "/" + old_name;
  SignalHold hold;
  if (!hold.held()) {
    warn(lower_path + ": " + with_reason("keeps its name, signals cannot be held back", errno));
    return false;
  }
  EntryMove move = mover.move_to(dfd, lower_name.c_str(), old_name.c_str(), st);
  int err = 0;
  if (move.end == EntryEnd::kRenamed &&
      give_back_swapped(dfd, old_name.c_str(), st, AT_FDCWD, err)) {
    warn(lower_path + ": not renamed back to " + old_path + ": " +
         swapped_note(old_path, err));
    return false;
  }
  if (move.end == EntryEnd::kRenamed) return true;
  if (move.end == EntryEnd::kReplaced) {
    warn(lower_path + ": " + replaced_note(move) + stray_note(move.left, lower_path, is_dir, old_path));
    return false;
  }
  bool stranded = move.end == EntryEnd::kStranded;
  if (!stranded && move.end != EntryEnd::kUnchecked) {
    warn(undo_warning(move, lower_path, old_path, is_dir));
    return move.end == EntryEnd::kRenamedLeft;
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
// Returns whether it was renamed.
bool undo_entry(Mover& mover, int dfd, const IndexedDir& dir, const std::string& old_name,
                const std::string& lower_name, std::uint64_t ino) {
  struct stat st;
  bool there = fstatat(dfd, lower_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  int err = there ? 0 : errno;
  EntryId recorded{.dev = dir.dev, .ino = ino};
  if (there && same_entry(entry_id(st), recorded))
    return move_back(mover, dfd, dir.path, lower_name, old_name, st);
  // Never moved: the walk stopped before it.
  struct stat old_st;
  if (fstatat(dfd, old_name.c_str(), &old_st, AT_SYMLINK_NOFOLLOW) == 0 &&
      same_entry(entry_id(old_st), recorded))
    return false;
  std::string old_path = dir.path + "/" + old_name;
  std::string lower_path = dir.path + "/" + lower_name;
  if (there)
    warn(lower_path + ": keeps its name: not the entry that the walk renamed from " + old_path +
         " (renamed or replaced since)");
  else
    warn(old_path + ": " + with_reason("not given back its name: " + lower_path + " is gone", err));
  return false;
}

// Whether any entry of `moves` has a lower-case name other than its own.
bool any_renamed(const DirMoves& moves) {
  for (std::size_t i = 0; i < moves.size(); ++i)
    if (has_capital(moves.old_name(i))) return true;
  return false;
}

// Gives the entries `moves` of `dir` their old names back. Returns the
// number renamed.
std::size_t undo_dir(Mover& mover, const IndexedDir& dir, const DirMoves& moves) {
  if (!any_renamed(moves)) return 0;
  UniqueFd dfd = open_journal_dir(dir.path);
  if (!dfd) {
    warn(dir.path + ": " + with_reason("cannot be entered without following a link", errno) +
         "; nothing in it gets its old name back");
    return 0;
  }
  std::size_t renamed = 0;
  std::string old_name, lower_name;
  for (std::size_t i = 0; i < moves.size(); ++i) {
    old_name = moves.old_name(i);
    lower_name = lower_case(old_name);
    if (lower_name == old_name) continue;
    if (undo_entry(mover, dfd.get(), dir, old_name, lower_name, moves.ino(i))) {
      ++renamed;
      note_renamed(dir.path);
    }
  }
  return renamed;
}

// The depth of a journal's directory: "." is 0, "./a" 1.
std::size_t depth(const std::string& path) { return std::count(path.begin(), path.end(), '/'); }

enum class Look { kPassedOver, kChosen, kAtWork };

// Judges the journal open as `found.fd`, of `size` bytes, for
// choose_stored_journal().
Look judge(const struct stat& cwd, UndoJournal& found, std::uint64_t size) {
  // A walk killed between making its journal and writing the header: it
  // had moved nothing.
  if (size == 0 && !journal_in_use(found.fd.get())) return Look::kPassedOver;
  std::string error;
  std::optional<JournalIndex> index = index_journal(found.fd.get(), error);
  if (!index || !same_entry(entry_id(cwd), {.dev = index->cwd_dev, .ino = index->cwd_ino})) {
    warn(found.path + ": " + (index ? "not a journal of this directory" : error) +
         "; left as it is");
    return Look::kPassedOver;
  }
  if (index->undone) return Look::kPassedOver;
  // No older walk is undone while a newer one runs.
  if (journal_in_use(found.fd.get())) {
    warn(found.path + ": its walk is still at work; nothing renamed");
    return Look::kAtWork;
  }
  std::optional<std::size_t> names = names_changed(found.fd.get(), *index);
  if (!names) {
    warn(found.path + ": " + with_reason("cannot be read", errno) + "; left as it is");
    return Look::kPassedOver;
  }
  found.index = std::move(*index);
  found.names = *names;
  return Look::kChosen;
}

// Opens and judges the journal `name` of `store`: a journal that cannot be
// read, is damaged or is of another directory is passed over with a
// warning, one undone already without one; the newest other is chosen,
// unless its walk is still at work. Leaves `found.fd` open for kChosen.
Look choose_stored_journal(int store, const std::string& name, const struct stat& cwd,
                           UndoJournal& found) {
  found.path = escape_controls(journal_store_path() + "/" + name);
  StoredJournal stored = open_stored_journal(store, name);
  if (!stored.fd) {
    warn(found.path + ": " + stored.why + "; left as it is");
    return Look::kPassedOver;
  }
  found.fd = std::move(stored.fd);
  Look look = judge(cwd, found, stored.size);
  if (look != Look::kChosen) found.fd.reset();
  return look;
}

}  // namespace

std::string undo_question(const JournalIndex& journal, std::size_t names) {
  return "Do you want to undo the lowercasing of " + std::to_string(names) +
         (names == 1 ? " name" : " names") + " in " + escape_controls(journal.cwd) +
         "?\n(the walk of " + journal_date(journal.start) +
         (journal.ended ? "" : ", which was stopped") + ")\n";
}

std::size_t undo_moves(int fd, const JournalIndex& index) {
  std::vector<std::size_t> order(index.dirs.size());
  std::iota(order.begin(), order.end(), 0);
  // The deepest first: a directory's path holds the lower-case names of the
  // directories above it until those get their old names back.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return depth(index.dirs[a].path) > depth(index.dirs[b].path);
  });
  Mover mover;
  DirMoves moves;
  std::size_t renamed = 0;
  for (std::size_t i : order) {
    const IndexedDir& dir = index.dirs[i];
    if (!read_dir_moves(fd, dir, moves)) {
      warn(dir.path + ": " + with_reason("its moves cannot be read from the journal again", errno) +
           "; nothing in it gets its old name back");
      continue;
    }
    renamed += undo_dir(mover, dir, moves);
  }
  return renamed;
}

std::optional<UndoJournal> find_undo_journal() {
  std::string why;
  UniqueFd store = open_journal_store(false, why);
  int store_err = errno;
  struct stat cwd;
  if (fstatat(AT_FDCWD, ".", &cwd, 0) != 0) uerror("stat", ".");
  if (!store && store_err != ENOENT) warn("the journals cannot be read: " + why);
  UndoJournal found;
  Look look = Look::kPassedOver;
  if (store) {
    for (const std::string& name : journals_of(store.get(), entry_id(cwd)))
      if ((look = choose_stored_journal(store.get(), name, cwd, found)) != Look::kPassedOver)
        break;
    store.reset();
  }
  if (look == Look::kPassedOver)
    warn("nothing to undo: no journal of a walk of this directory that is not undone yet");
  if (look != Look::kChosen) return std::nullopt;
  return found;
}

void undo_journal(const UndoJournal& journal) {
  int fd = journal.fd.get();
  // Held for as long as the undo runs: no walk nor undo of another run can
  // take this journal meanwhile.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    warn(journal.path + ": " + with_reason("nothing renamed: another run holds this journal", errno));
    return;
  }
  put_back_leftover();
  // Held while the undo moves, as a walk holds it: no other run puts right
  // an entry of this undo that it meets under the temporary name.
  const char* failed = nullptr;
  UniqueFd lock = hold_walk_lock(failed);
  if (!lock) uerror(failed, ".");
  {
    ProgressLine progress;
    undo_moves(fd, journal.index);
  }
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  if (!append_record(fd, "undone " + std::to_string(now.tv_sec) + "\n"))
    warn(with_reason(journal.path + ": cannot be marked as undone", errno));
}

}  // namespace modprep
