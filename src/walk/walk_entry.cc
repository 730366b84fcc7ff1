#include "walk/walk_entry.h"

#include <fcntl.h>
#include <limits.h>
#include <strings.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "common/case_fold.h"
#include "common/entry_id.h"
#include "common/entry_rule.h"
#include "common/failure.h"
#include "common/progress.h"
#include "common/warning.h"
#include "journal/journal_writer.h"
#include "leftover/leftover_note.h"
#include "leftover/leftover_settle.h"
#include "move/signal_hold.h"
#include "walk/taken_name.h"

namespace modprep {

namespace {

// The identity that the journal records for the entry `name` of the loop's
// directory at `i` of its listing, and its change time: from a status
// query of its own, or, where that fails, the listing's inode on the
// directory's device alone.
RecordedEntry recorded_entry(DirLoop& loop, const char* name, std::size_t i) {
  Status st;
  if (query_status(loop.fd, name, AT_SYMLINK_NOFOLLOW, st) == 0)
    return {.at = i, .id = entry_id(st), .changed = file_time(st.st_ctim)};
  return {.at = i,
          .id = {.dev = loop.dev, .ino = loop.inos[i], .kind = 0, .born = {}, .modified = {}},
          .changed = {}};
}

// Puts the moves of the loop's directory, from its current name on, in the
// journal before the first of them is made, each with its identity: in one
// write, or for a large directory in parts of whole records, all before
// that move. An entry whose status tells another identity than its record,
// or that the listing called a link, gets its own record before its move.
// A journal that cannot be written warns once and records nothing more.
// Returns 0, or the error of the directory's status query, which leaves
// its moves unrecorded.
int journal_moves(DirLoop& loop, const char* name, const Status& st) {
  JournalWriter* journal = loop.walk.journal;
  if (!journal || !journal->active()) return 0;
  EntryId id = entry_id(st);
  if (loop.journaled) {
    // The records are in the listing's order, as the loop goes.
    auto& recorded = loop.recorded;
    while (loop.next_recorded < recorded.size() && recorded[loop.next_recorded].at < loop.index)
      ++loop.next_recorded;
    if (loop.next_recorded < recorded.size() && recorded[loop.next_recorded].at == loop.index &&
        recorded[loop.next_recorded].id == id)
      return 0;
    journal->begin_dir(loop.dir_id, journal_way(loop.walk.mover.way(loop.dir_id.dev)), loop.dir);
    journal->add_move(id, name);
    journal->write_block();
    return 0;
  }
  // The block takes the directory's own identity, from its descriptor: an
  // entry may have a device of its own (the root of another mount, a btrfs
  // subvolume) wherever the listing gives it.
  Status dir_st;
  if (int err = query_status(loop.fd, "", AT_EMPTY_PATH, dir_st); err != 0) return err;
  loop.journaled = true;
  loop.dir_id = entry_id(dir_st);
  loop.dev = dir_st.st_dev;
  journal->begin_dir(loop.dir_id, journal_way(loop.walk.mover.way(loop.dev)), loop.dir);
  std::size_t i = loop.index;
  for (const char* at = name; at < loop.names + loop.names_size; ++i) {
    std::size_t len = std::strlen(at);
    // The listing's kind: a name it calls a link is left out, one whose kind
    // it does not know is put in.
    ino_t ino = loop.inos[i];
    if (entry_rule(at, ino == kLinkIno ? S_IFLNK : S_IFREG) == EntryRule::kMove) {
      loop.recorded.push_back(i == loop.index
                                  ? RecordedEntry{.at = i, .id = id, .changed = file_time(st.st_ctim)}
                                  : recorded_entry(loop, at, i));
      journal->add_move(loop.recorded.back().id, std::string_view(at, len));
    }
    at += len + 1;
  }
  journal->write_block();
  return 0;
}

// What became of the move of one entry, for its directory's loop.
enum class Moved {
  kRenamed,    // it has its lower-case name
  kNameTaken,  // another entry has that name, and nothing of the move is left
  kLoopEnds,   // it keeps its name or something of the move stays, as warned
};

// Whether `move` is refused only because another entry holds the lower-case
// name, with nothing of it left behind: then the rest of the directory can
// still be lowered.
bool only_name_taken(const EntryMove& move) {
  return move.end == EntryEnd::kKept && move.step == EntryStep::kToTarget &&
         move.err == EEXIST && move.left.stray_err == 0 && move.left.placeholder_err == 0;
}

// Moves one entry of the loop's directory, `name` of status `st`, through the
// temporary name to its lower-case name in loop.lower, and warns of what
// keeps it from that name. Throws when the entry is stranded under the
// temporary name.
Moved move_entry(DirLoop& loop, const char* name, const struct stat& st) {
  SignalHold hold;
  if (!hold.held()) {
    warn_loop_end(loop.dir, loop.dir + "/" + name,
                  with_reason("not renamed, signals cannot be held back", errno));
    return Moved::kLoopEnds;
  }
  EntryMove move = loop.walk.mover.move_to(loop.fd, name, loop.lower.c_str(), st);
  if (move.end == EntryEnd::kRenamed) return Moved::kRenamed;
  bool is_dir = S_ISDIR(st.st_mode);
  std::string path = loop.dir + "/" + name;
  std::string lower_path = loop.dir + "/" + loop.lower;
  if (only_name_taken(move)) return Moved::kNameTaken;
  bool stranded = move.end == EntryEnd::kStranded;
  if (!stranded && move.end != EntryEnd::kUnchecked) {
    warn_loop_end(loop.dir, path, move_note(move, path, lower_path, is_dir));
    return Moved::kLoopEnds;
  }
  // The warning names the entry, the report follows. A signal taken now
  // would end the run before either is written.
  hold.keep();
  warn(stranded ? stranded_warning(path, move.left, is_dir)
                : unchecked_warning(path, move, is_dir, lower_path));
  throw with_plain(unix_error(move.err, stranded ? "rename" : "fstatat", kTmpName),
                   std::string("the lowercasing stopped: the entry named above ") +
                       (stranded ? "is" : "may still be") +
                       " under a temporary name; put it back with the command above, then run "
                       "modprep again");
}

// Whether the file system of the entry `lower` of the loop's directory, of
// status `st`, just moved to that name, takes its upper-case name for the
// same entry: then its listing may give lower-case names that are not the
// names on disk, which the move did change. Found out once per file system,
// by the first name that has a letter; a query that fails otherwise tells
// nothing.
bool ignores_case(DirLoop& loop, const struct stat& st) {
  for (const auto& [dev, ignored] : loop.walk.case_ignored)
    if (dev == st.st_dev) return ignored;
  std::string upper = upper_case(loop.lower);
  if (upper == loop.lower) return false;
  struct stat other;
  bool ignored = false;
  if (fstatat(loop.fd, upper.c_str(), &other, AT_SYMLINK_NOFOLLOW) == 0)
    ignored = same_entry(other, st);
  else if (errno != ENOENT)
    return false;
  loop.walk.case_ignored.emplace_back(st.st_dev, ignored);
  return ignored;
}

// Tells the journal of the move just made of the entry `name`, of status
// `st`, to loop.lower.
void note_move(DirLoop& loop, const char* name, const struct stat& st) {
  JournalWriter* journal = loop.walk.journal;
  if (!journal || !journal->active()) return;
  journal->note_moved(name, !has_capital(name) && ignores_case(loop, st));
}

// Lowers the entry `name` of status `st`, put back into the loop's
// directory after its listing was read, as one more entry of it.
bool lower_entry_put_back(DirLoop& loop, const std::string& name, const struct stat& st) {
  std::string names = name + '\0';
  std::deque<ino_t> inos{S_ISLNK(st.st_mode) ? kLinkIno : st.st_ino};
  const std::vector<std::size_t> none;
  DirLoop one{.walk = loop.walk,
              .dir = loop.dir,
              .fd = loop.fd,
              .is_start = false,
              .lower = {},
              .subdirs = loop.subdirs,
              .names = names.data(),
              .repeated = none,
              .inos = inos,
              .names_size = names.size()};
  return handle_entry(one, names.data(), name.size());
}

// Settles the entry `name` of status `st`, found under the temporary name:
// not this run's. In the working directory every move would be refused, so
// the loop ends there (returns false) with a warning that names it from its
// journal. Below it, what a walk that is gone left is cleared, and an entry
// put back into the loop's directory is lowered as one more entry of it;
// anything else stays as it is with a warning, and the loop goes on.
bool settle_or_end_loop(DirLoop& loop, const char* name, const Status& st) {
  if (loop.is_start) {
    warn_loop_end(loop.dir, loop.dir + "/" + name,
                  leftover_note(find_leftover(loop.fd, loop.dir, st), st));
    return false;
  }
  LeftoverEnd end = settle_leftover(loop.fd, loop.dir, st);
  if (!end.removed.empty()) loop.removed = end.removed;
  return end.put_back_as.empty() || lower_entry_put_back(loop, end.put_back_as, st);
}

// Whether the entry `name` of status `st`, the temporary name in another
// case, is the entry under the temporary name itself: a mount that ignores
// case may list it so, and it is then what a run left there, never an
// entry to lower.
bool is_tmp_name_here(DirLoop& loop, const char* name, const struct stat& st) {
  if (strcasecmp(name, kTmpName) != 0) return false;
  struct stat tmp;
  return fstatat(loop.fd, kTmpName, &tmp, AT_SYMLINK_NOFOLLOW) == 0 && same_entry(tmp, st);
}

// Whether `name` of the loop's listing is one that it gives more than once;
// warns of it the first time, unless it is hidden.
bool given_again(DirLoop& loop, const char* name) {
  if (loop.next_repeated == loop.repeated.size() ||
      loop.repeated[loop.next_repeated] != static_cast<std::size_t>(name - loop.names))
    return false;
  std::size_t at = loop.next_repeated++;
  if (name[0] == '.') return true;
  int times = 0;
  for (std::size_t i = 0; i < loop.repeated.size(); ++i) {
    if (std::strcmp(loop.names + loop.repeated[i], name) != 0) continue;
    if (i < at) return true;  // warned of already
    ++times;
  }
  // Neither is renamed nor entered: a status query or a move by this name
  // reaches only one of them, and not always the same.
  warn(loop.dir + "/" + name + ": not renamed nor entered: the listing of " + loop.dir +
       " gives this name " + std::to_string(times) +
       " times (names that differ only in case, on a mount that ignores case)");
  return true;
}

// The status of the entry `name`, `len` bytes, of the loop's directory;
// returns 0 or the error. It is queried relative to the open listing, which
// names the same entry as dir + "/" + name, since the working directory
// stays; only the length limit of a path would not apply to the relative
// name, so an entry path the system would refuse is refused here.
int query_entry(const DirLoop& loop, const char* name, std::size_t len, Status& st) {
  if (loop.dir.size() + 1 + len >= PATH_MAX) return ENAMETOOLONG;
  return query_status(loop.fd, name, AT_SYMLINK_NOFOLLOW, st);
}

}  // namespace

void warn_loop_end(const std::string& dir, std::string_view path, std::string_view what) {
  warn(std::string(path) + ": " + std::string(what) + "; the rest of " + dir + " keeps its names");
}

// As entry_rule() says, the entry is journaled and moved to its lower-case
// name, a directory noted in loop.subdirs. A loop that ends there has had its
// warning; an entry stranded under the temporary name throws Unix_error
// "rename".
bool handle_entry(DirLoop& loop, const char* name, std::size_t len) {
  Status st;
  int err = query_entry(loop, name, len, st);
  // A placeholder that the clearing of a leftover removed.
  if (err == ENOENT && !loop.removed.empty() && loop.removed == name) return true;
  if (err != 0) {
    warn_loop_end(loop.dir, loop.dir + "/" + name,
                  with_reason("its status cannot be queried", err));
    return false;
  }
  if (given_again(loop, name)) return true;
  EntryRule rule = entry_rule(name, st.st_mode);
  if (rule == EntryRule::kMove && is_tmp_name_here(loop, name, st)) rule = EntryRule::kTmpName;
  if (rule == EntryRule::kTmpName) return settle_or_end_loop(loop, name, st);
  if (rule != EntryRule::kMove) return true;
  loop.lower.assign(name, len);
  lower_case_in_place(loop.lower);
  if (int dir_err = journal_moves(loop, name, st); dir_err != 0) {
    // Moves the journal cannot tell are not made.
    warn_loop_end(loop.dir, loop.dir, with_reason("its status cannot be queried", dir_err));
    return false;
  }
  Moved moved = move_entry(loop, name, st);
  // A name taken ends nothing: the loop goes on, a directory merged into
  // is walked with what came into it, and a name freed is taken.
  while (moved == Moved::kNameTaken && meet_taken_name(loop, name, st) == Taken::kFreed)
    moved = move_entry(loop, name, st);
  if (moved != Moved::kRenamed) return moved != Moved::kLoopEnds;
  note_move(loop, name, st);
  note_renamed(loop.dir);
  if (entered(rule, st.st_mode)) {
    loop.subdirs.emplace_back(loop.dir);
    loop.subdirs.back().append("/").append(loop.lower);
  }
  return true;
}

}  // namespace modprep
