// Playing back the journal an undo has chosen: its locks, the records that
// tell of the undo, and its mark at the end.
#include <sys/file.h>
#include <time.h>

#include <cerrno>
#include <optional>
#include <string>
#include <string_view>

#include "common/dir_lock.h"
#include "common/failure.h"
#include "common/progress.h"
#include "common/unique_fd.h"
#include "common/warning.h"
#include "journal/journal_index.h"
#include "journal/journal_writer.h"
#include "leftover/leftover_settle.h"
#include "move/signal_hold.h"
#include "undo/undo.h"
#include "undo/undo_entry.h"

namespace modprep {

namespace {

// The record `kind` with the time now, in seconds.
std::string timed_record(const char* kind) {
  time_t now = time(nullptr);
  return std::string(kind) + " " + std::to_string(now < 0 ? 0 : now) + "\n";
}

// Writes to `journal` what its undo came to, `done`: marked as undone only
// when every name is back or cannot be; else a retry can give back the
// rest.
void mark_journal(const UndoJournal& journal, const UndoneMoves& done) {
  int fd = journal.fd.get();
  if (!done.whole) {
    if (!append_to_journal(fd, timed_record("retry")))
      warn(with_reason("modprep's record of the renames, " + journal.path + ", cannot be written",
                       errno));
    warn("not every name was given back; run modprep --undo again to give back the rest");
    return;
  }
  if (!append_to_journal(fd, timed_record("undone")))
    warn(with_reason("every name was given back, but modprep cannot note it in " + journal.path,
                     errno));
}

// The working directory's lock, held while the undo moves: a walk of this
// directory waits for it, and no other run settles an entry of it met under
// the temporary name. Had once another run at work there, begun since the
// question, has ended. Throws Unix_error "opendir" or "flock" when it
// cannot be had.
UniqueFd lock_for_undo() {
  const char* failed = nullptr;
  UniqueFd lock = hold_undo_lock(failed);
  if (lock) return lock;
  int err = errno;
  std::string words = std::string_view(failed) == "opendir"
                          ? with_reason("this folder cannot be opened", err) +
                                ", so no name was given back; make it readable for you, or "
                                "mend that, and run modprep --undo again"
                          : with_reason("this folder cannot be locked against another modprep",
                                        err) +
                                ", so no name was given back; run modprep --undo again";
  throw with_plain(unix_error(err, failed, "."), std::move(words));
}

}  // namespace

void undo_journal(const UndoJournal& journal) {
  int fd = journal.fd.get();
  // Held for as long as the undo runs: no other undo takes this journal,
  // and no pruning removes it before the undo's records tell of it.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    warn(errno == EWOULDBLOCK
             ? std::string("another modprep --undo is giving these names back, so no name was "
                           "given back; run modprep --undo again once it has ended")
             : with_reason("no name was given back: " + journal.path + " cannot be locked", errno));
    return;
  }
  // Another undo may have given these names back since the question.
  std::string error;
  std::optional<JournalIndex> index = index_journal(fd, error);
  if (!index || index->undone) {
    warn(index ? std::string("another modprep --undo gave these names back meanwhile")
               : journal.path + ": " + error + "; no name was given back");
    return;
  }
  settle_working_dir_leftover();
  UniqueFd lock = lock_for_undo();
  // Its moves follow in the journal, each directory's before them.
  if (!append_to_journal(fd, timed_record("undo"))) {
    warn(with_reason("no name was given back: modprep's record of the renames, " + journal.path +
                         ", cannot be written",
                     errno) +
         "; run modprep --undo again once it can be");
    return;
  }
  UndoneMoves done;
  {
    ProgressLine progress(kUndoProgress);
    SignalWatch signals;  // each move holds the signals with no system call of its own
    done = undo_moves(fd, *index);
  }
  mark_journal(journal, done);
}

}  // namespace modprep
