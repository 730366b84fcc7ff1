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
#include "leftover/leftover_note.h"
#include "leftover/leftover_settle.h"
#include "leftover/removal_name.h"
#include "move/signal_hold.h"
#include "walk/entry_journal.h"
#include "walk/taken_name.h"

namespace modprep {

namespace {

// What became of the move of one entry, for its directory's loop.
enum class Moved {
  kRenamed,    // it has its lower-case name
  kNameTaken,  // another entry has that name, and nothing of the move is left
  kLoopEnds,   // it keeps its name or something of the move stays, as warned
  kChanged,    // not the entry of its block's status: under its own name again, to be lowered anew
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
// keeps it from that name. With `now`, `st` is its block's status, and
// what the temporary name holds gets its status in `now`: kChanged when it
// is not `st`. Throws when the entry is stranded under the temporary name.
Moved move_entry(DirLoop& loop, const char* name, const Status& st, Status* now) {
  SignalHold hold;
  if (!hold.held()) {
    warn_loop_end(loop.dir, loop.dir + "/" + name,
                  with_reason("not renamed, as Ctrl-C cannot be held off during its move", errno));
    return Moved::kLoopEnds;
  }
  Mover& mover = loop.walk.mover;
  EntryMove move = now ? mover.move_recorded(loop.fd, name, loop.lower.c_str(), st, *now)
                       : mover.move_to(loop.fd, name, loop.lower.c_str(), st);
  if (move.end == EntryEnd::kChanged) return Moved::kChanged;
  if (move.end == EntryEnd::kRenamed) {
    // Counted while signals are held, so that a Ctrl-C's line counts it.
    note_renamed(loop.dir, loop.lower != name);
    return Moved::kRenamed;
  }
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

// Lowers the entry `name` of status `st`, put back into the loop's
// directory after its listing was read, as one more entry of it.
bool lower_entry_put_back(DirLoop& loop, const std::string& name, const struct stat& st) {
  std::string names = name + '\0';
  std::vector<bool> links{S_ISLNK(st.st_mode)};
  const std::vector<std::size_t> none;
  DirLoop one{.walk = loop.walk,
              .dir = loop.dir,
              .fd = loop.fd,
              .is_start = false,
              .lower = {},
              .subdirs = loop.subdirs,
              .names = names.data(),
              .repeated = none,
              .links = links,
              .shared = none,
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
    Leftover left = find_leftover(loop.fd, loop.dir, st);
    // Nothing of the working directory is renamed while another run holds it.
    if (left.kind != LeftoverKind::kUnknown && left.at_work)
      warn(at_work_note(left.cwd, ", so nothing was renamed"));
    else
      warn_loop_end(loop.dir, loop.dir + "/" + name, leftover_note(left, st));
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
  warn(shown_path(loop.dir + "/" + name) + ": left as it is, with all it holds: " +
       shown_path(loop.dir) + " shows this name " + std::to_string(times) +
       " times (names that differ only in case, on a disk that ignores case)");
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

// Lowers the entry `name`, `len` bytes, at loop.index, of status `st`: as
// entry_rule() says, journaled and moved to its lower-case name, a
// directory noted in loop.subdirs. `held` when `st` is its block's status:
// an entry found changed since is lowered anew on its status now.
bool lower_entry(DirLoop& loop, const char* name, std::size_t len, const Status& st, bool held) {
  EntryRule rule = entry_rule(name, st.st_mode);
  if (rule == EntryRule::kMove && is_tmp_name_here(loop, name, st)) rule = EntryRule::kTmpName;
  if (rule == EntryRule::kTmpName) return settle_or_end_loop(loop, name, st);
  if (rule == EntryRule::kRemoval) finish_removal(loop.fd, loop.dir, name, st);
  if (rule != EntryRule::kMove) return true;
  loop.lower.assign(name, len);
  lower_case_in_place(loop.lower);
  if (int dir_err = journal_moves(loop, name, st); dir_err != 0) {
    // Moves the journal cannot tell are not made.
    warn_loop_end(loop.dir, loop.dir, with_reason("cannot be read", dir_err));
    return false;
  }
  Status now;
  Moved moved = move_entry(loop, name, st, held ? &now : nullptr);
  if (moved == Moved::kChanged) return lower_entry(loop, name, len, now, false);
  // A name taken ends nothing: the loop goes on, a directory merged into
  // is walked with what came into it, and a name freed is taken.
  while (moved == Moved::kNameTaken && meet_taken_name(loop, name, st) == Taken::kFreed)
    moved = move_entry(loop, name, st, nullptr);
  if (moved != Moved::kRenamed) return moved != Moved::kLoopEnds;
  note_move(loop, name, st);
  if (entered(rule, st.st_mode)) {
    loop.subdirs.emplace_back(loop.dir);
    loop.subdirs.back().append("/").append(loop.lower);
  }
  return true;
}

}  // namespace

void warn_loop_end(const std::string& dir, std::string_view path, std::string_view what) {
  warn(shown_path(path) + ": " + std::string(what) + "; the other names in " + shown_path(dir) +
       " were left as they are");
}

// The status is the one its directory's journal block took, where it took
// one; else queried now. A loop that ends at the entry has had its
// warning; an entry stranded under the temporary name throws Unix_error
// "rename".
bool handle_entry(DirLoop& loop, const char* name, std::size_t len) {
  // A hidden name is left alone whatever it names, so its status is not
  // needed; one given twice is passed over all the same.
  if (name[0] == '.') {
    given_again(loop, name);
    return true;
  }
  // A placeholder that the clearing of a leftover removed is asked again.
  const Status* held = loop.removed.empty() ? block_status(loop) : nullptr;
  Status st;
  int err = held ? 0 : query_entry(loop, name, len, st);
  if (err == ENOENT && !loop.removed.empty() && loop.removed == name) return true;
  // A name that a run set a file aside under, finished since.
  if (err == ENOENT && removal_pid(name) != 0) return true;
  if (err != 0) {
    warn_loop_end(loop.dir, loop.dir + "/" + name,
                  with_reason("cannot be read", err));
    return false;
  }
  if (given_again(loop, name)) return true;
  return lower_entry(loop, name, len, held ? *held : st, held != nullptr);
}

}  // namespace modprep
