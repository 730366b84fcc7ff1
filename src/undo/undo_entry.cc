#include "undo/undo_entry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/case_fold.h"
#include "common/failure.h"
#include "common/warning.h"
#include "journal/journal.h"
#include "journal/journal_writer.h"
#include "leftover/leftover_note.h"
#include "leftover/leftover_settle.h"
#include "move/signal_hold.h"

namespace modprep {

namespace {

// The warning for the entry `lower_path` that `move` (kKept or
// kRenamedLeft) did not give its old name `old_path` cleanly.
std::string move_back_warning(const EntryMove& move, const std::string& lower_path,
                         const std::string& old_path, bool is_dir) {
  if (move.end == EntryEnd::kRenamedLeft)
    return shown_path(old_path) + ": renamed back" + stray_note(move.left, old_path, is_dir);
  std::string why;
  if (move.step == EntryStep::kToTmp)
    why =
        move.err == EEXIST
            ? std::string("keeps its name: the temporary name ") + kTmpName +
                  " is taken in this directory (see LEFTOVERS in modprep(1)); no more names were"
                  " given back"
            : with_reason(std::string("keeps its name: cannot be moved to ") + kTmpName, move.err);
  else
    why = "keeps its name: " + (move.err == EEXIST
                                    ? shown_path(old_path) + " is taken"
                                    : with_reason("cannot be renamed to " + shown_path(old_path),
                                                  move.err));
  std::string target = move.step == EntryStep::kToTmp ? ""
                       : move.left_at_target          ? old_path
                                                      : lower_path;
  return shown_path(lower_path) + ": " + why + stray_note(move.left, lower_path, is_dir, target);
}

// Gives the entry `lower_name` of `dir`, open as `dfd`, of status `st`, its
// old name `old_name`, as the walk moves an entry. Warns of every end but
// kRenamed; throws when it is stranded.
UndoEnd move_back(Mover& mover, int dfd, const std::string& dir, const std::string& lower_name,
               const std::string& old_name, const struct stat& st) {
  bool is_dir = S_ISDIR(st.st_mode);
  std::string lower_path = dir + "/" + lower_name;
  std::string old_path = dir + "/" + old_name;
  SignalHold hold;
  if (!hold.held()) {
    warn(shown_path(lower_path) + ": " +
         with_reason("keeps its name, as Ctrl-C cannot be held off during its move", errno));
    return UndoEnd::kKept;
  }
  EntryMove move = mover.move_to(dfd, lower_name.c_str(), old_name.c_str(), st);
  int err = 0;
  if (move.end == EntryEnd::kRenamed &&
      give_back_swapped(dfd, old_name.c_str(), st, AT_FDCWD, err)) {
    warn(shown_path(lower_path) + ": not renamed back to " + shown_path(old_path) + ": " +
         swapped_note(old_path, err));
    return UndoEnd::kKept;
  }
  if (move.end == EntryEnd::kRenamed) return UndoEnd::kRenamed;
  if (move.end == EntryEnd::kReplaced) {
    warn(shown_path(lower_path) + ": " + replaced_note(move) +
         stray_note(move.left, lower_path, is_dir, old_path));
    return UndoEnd::kKept;
  }
  bool stranded = move.end == EntryEnd::kStranded;
  if (!stranded && move.end != EntryEnd::kUnchecked) {
    warn(move_back_warning(move, lower_path, old_path, is_dir));
    if (move.end == EntryEnd::kRenamedLeft) return UndoEnd::kRenamed;
    // Every move goes through the working directory's temporary name.
    return move.step == EntryStep::kToTmp && move.err == EEXIST ? UndoEnd::kTmpTaken
                                                                : UndoEnd::kKept;
  }
  // The warning names the entry, the report follows. A signal taken now
  // would end the run before either is written.
  hold.keep();
  warn(stranded ? stranded_warning(lower_path, move.left, is_dir)
                : unchecked_warning(lower_path, move, is_dir, old_path));
  throw with_plain(unix_error(move.err, stranded ? "rename" : "fstatat", kTmpName),
                   std::string("the undo stopped: the entry named above ") +
                       (stranded ? "is" : "may still be") +
                       " under a temporary name; put it back with the command above, then run "
                       "modprep --undo again");
}

// Warns that the entry `old_name` of the directory `dir`, recorded as
// `recorded`, does not get its name back: its lower-case name holds
// another entry, of status `met`, or none (`err`).
void warn_not_given_back(const std::string& dir, const std::string& lower_name,
                         const std::string& old_name, const EntryId& recorded, const Status* met,
                         int err) {
  std::string lower_path = dir + "/" + lower_name, old_path = dir + "/" + old_name;
  if (met && !recorded.born && same_entry(entry_id(*met), recorded))
    warn(shown_path(lower_path) +
         ": keeps its name: it changed since the lowercasing, and its disk cannot tell whether "
         "it is still the same file or a new one");
  else if (met)
    // Where no birth time was recorded, a mount may number its entries
    // anew each time (FUSE), and the entry may be the walk's after all.
    warn(shown_path(lower_path) + ": keeps its name: not the one modprep renamed from " +
         shown_path(old_path) +
         (recorded.born ? " (renamed or replaced since)"
                        : " (renamed or replaced since, or its disk numbers its files anew at "
                          "each mount)"));
  else
    warn(shown_path(old_path) + ": " +
         with_reason("not given back its name: " + shown_path(lower_path) + " is gone", err));
}

// How the undo finds an entry of the journal under its lower-case name.
enum class EntryMet {
  kWalks,    // there, and the entry the walk renamed (UndoSeen::takes())
  kOther,    // there, another entry
  kNone,     // nothing there
  kUnknown,  // its status cannot be queried: it may still be the walk's
};

// Finds the entry recorded as `recorded` under its lower-case name
// `lower_name` in the directory open as `dfd`: its status in `st` when it
// is there, the error of its query in `err` when not.
EntryMet meet_entry(int dfd, const std::string& lower_name, const EntryId& recorded,
                    const UndoSeen& seen, Status& st, int& err) {
  err = query_status(dfd, lower_name.c_str(), AT_SYMLINK_NOFOLLOW, st);
  // Only a name that is not there is gone; one whose status cannot be had
  // may still be the entry, for a retry to give back.
  if (err != 0) return err == ENOENT ? EntryMet::kNone : EntryMet::kUnknown;
  return seen.takes(recorded, st) ? EntryMet::kWalks : EntryMet::kOther;
}

// Whether a directory recorded as `recorded`, met as `met` under its
// lower-case name, has a directory under its old name `old_name`: the walk
// never renamed it, as another had the name, and the undo of a later walk
// that merged it away made it again.
bool dir_under_old_name(int dfd, const std::string& old_name, const EntryId& recorded,
                        EntryMet met) {
  struct stat st;
  return met == EntryMet::kOther && S_ISDIR(recorded.kind) &&
         fstatat(dfd, old_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

bool journal_undo_dir(int fd, int dfd, const Status& dir_st, JournalWay way,
                      const std::string& path, const DirMoves& moves) {
  std::string block;
  append_dir_record(block, entry_id(dir_st), way, path);
  Status st;
  for (std::size_t i = 0; i < moves.size(); ++i) {
    std::string_view old_name = moves.old_name(i);
    if (!has_capital(old_name)) continue;
    std::string lower_name = lower_case(old_name);
    if (query_status(dfd, lower_name.c_str(), AT_SYMLINK_NOFOLLOW, st) == 0)
      append_move_record(block, entry_id(st), old_name);
  }
  return append_to_journal(fd, block);
}

bool UndoSeen::distrusts(const Status& met) const {
  for (const EntryId& id : distrusted)
    if (same_entry(id, entry_id(met))) return true;
  return false;
}

bool holds_walks_entry(int dfd, const DirMoves& moves, const UndoSeen& seen) {
  Status st;
  std::string name;
  for (std::size_t i = 0; i < moves.size(); ++i)
    for (bool lower : {true, false}) {
      name = lower ? lower_case(moves.old_name(i)) : std::string(moves.old_name(i));
      if (query_status(dfd, name.c_str(), AT_SYMLINK_NOFOLLOW, st) == 0 &&
          is_recorded(moves.id(i), st) && !seen.distrusts(st))
        return true;
    }
  return moves.size() == 0;
}

bool UndoSeen::takes(const EntryId& recorded, const Status& met) const {
  if (!recorded.born && distrusts(met)) return false;
  return is_recorded(recorded, met);
}

bool has_old_name(int dfd, const std::string& old_name, const EntryId& recorded) {
  struct stat st;
  return fstatat(dfd, old_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
         same_entry(entry_id(st), recorded);
}

UndoEnd undo_entry(Mover& mover, int dfd, const IndexedDir& dir, const std::string& old_name,
                   const EntryId& recorded, const UndoSeen& seen) {
  std::string lower_name = lower_case(old_name);
  Status st;
  int err = 0;
  EntryMet met = meet_entry(dfd, lower_name, recorded, seen, st, err);
  if (met == EntryMet::kUnknown) {
    warn(shown_path(dir.path + "/" + lower_name) + ": " +
         with_reason("keeps its name: cannot be read", err));
    return UndoEnd::kKept;
  }
  if (met == EntryMet::kWalks) {
    return move_back(mover, dfd, dir.path, lower_name, old_name, st);
  }
  if (has_old_name(dfd, old_name, recorded) || dir_under_old_name(dfd, old_name, recorded, met) ||
      find_entry(seen.merged, recorded) != seen.merged.end() ||
      find_entry(seen.set_aside, recorded) != seen.set_aside.end())
    return UndoEnd::kUnderOldName;
  warn_not_given_back(dir.path, lower_name, old_name, recorded,
                      met == EntryMet::kOther ? &st : nullptr, err);
  return UndoEnd::kGone;
}

UndoEnd foresee_entry(int dfd, const std::string& old_name, const EntryId& recorded,
                      const UndoSeen& seen, bool look_under_old_name) {
  Status st;
  int err = 0;
  EntryMet met = meet_entry(dfd, lower_case(old_name), recorded, seen, st, err);
  if (met == EntryMet::kUnknown) return UndoEnd::kKept;
  if (met == EntryMet::kWalks) return UndoEnd::kRenamed;
  return look_under_old_name && has_old_name(dfd, old_name, recorded) ? UndoEnd::kUnderOldName
                                                                      : UndoEnd::kGone;
}

bool UndoSeen::takes_merged(const EntryId& recorded, const Status& met) const {
  if (takes(recorded, met)) return true;
  for (const auto& [was, now] : remade)
    if (same_entry(was, recorded) && now && same_entry(*now, entry_id(met))) return true;
  return false;
}

bool UndoSeen::remakes(const EntryId& recorded) const {
  for (const auto& [was, now] : remade)
    if (same_entry(was, recorded)) return true;
  return false;
}

}  // namespace modprep
