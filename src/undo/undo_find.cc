// Finding the journal that modprep --undo would play back, and its question.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "common/dir_lock.h"
#include "common/entry_id.h"
#include "common/escape.h"
#include "common/failure.h"
#include "common/warning.h"
#include "journal/journal_store.h"
#include "undo/undo.h"

namespace modprep {

namespace {

// What a journal of the working directory is to the undo.
enum class Candidate { kPassedOver, kChosen };

// What the journal open as `found.fd`, of `size` bytes, is to the undo of
// the working directory of status `cwd`, no other walk or undo of it at
// work; for kChosen, `found` holds its index and count.
Candidate weigh_candidate(const Status& cwd, UndoJournal& found, std::uint64_t size) {
  // A walk killed between making its journal and writing the header: it
  // had moved nothing.
  if (size == 0) return Candidate::kPassedOver;
  std::string error;
  std::optional<JournalIndex> index = index_journal(found.fd.get(), error);
  if (!index || !is_recorded_dir(index->cwd_id, cwd)) {
    // One of a directory deleted since, whose number this one has now, is
    // none of its business; one whose header tells another number than its
    // name is not as this program writes it.
    if (index && same_number(index->cwd_id, cwd))
      return Candidate::kPassedOver;
    warn(found.path + ": " + (index ? "not modprep's record of this directory" : error) +
         "; left as it is");
    return Candidate::kPassedOver;
  }
  if (index->undone) return Candidate::kPassedOver;
  std::optional<std::size_t> names = names_to_give_back(found.fd.get(), *index);
  if (!names) {
    warn(found.path + ": " + with_reason("cannot be read", errno) + "; left as it is");
    return Candidate::kPassedOver;
  }
  // Nothing to give back, as for a journal undone: every entry its walk
  // renamed has its old name again, or is gone or replaced since (a tree
  // made again). A walk that did not end may have left one under the
  // temporary name, which its undo puts back first.
  if (*names == 0 && index->ended && (!index->undo_start || index->undo_ended))
    return Candidate::kPassedOver;
  found.index = std::move(*index);
  found.names = *names;
  return Candidate::kChosen;
}

// Opens and weighs the journal `name` of `store`: a journal that cannot be
// read, is damaged or is of another directory is passed over with a
// warning, one undone already without one; the newest other is chosen.
// Leaves `found.fd` open for kChosen.
Candidate open_candidate(int store, const std::string& name, const Status& cwd,
                         UndoJournal& found) {
  found.path = escape_controls(journal_store_path() + "/" + name);
  StoredJournal stored = open_stored_journal(store, name);
  if (!stored.fd) {
    warn(found.path + ": " + stored.why + "; left as it is");
    return Candidate::kPassedOver;
  }
  found.fd = std::move(stored.fd);
  Candidate candidate = weigh_candidate(cwd, found, stored.size);
  if (candidate != Candidate::kChosen) found.fd.reset();
  return candidate;
}

}  // namespace

std::string undo_question(const JournalIndex& journal, std::size_t names) {
  return "Do you want to undo the lowercasing of " + std::to_string(names) +
         (names == 1 ? " name" : " names") + " in " + escape_controls(journal.cwd) +
         "?\n(the walk of " + journal_date(journal.start) +
         (journal.ended       ? ""
          : journal.cut_short ? ", whose journal was cut short"
                              : ", which was stopped") +
         ")\n";
}

std::optional<UndoJournal> find_undo_journal() {
  std::string why;
  UniqueFd store = open_journal_store(false, why);
  int store_err = errno;
  Status cwd;
  if (int err = query_status(AT_FDCWD, ".", 0, cwd); err != 0)
    throw with_plain(unix_error(err, "stat", "."),
                     with_reason("this folder cannot be looked at", err) +
                         ", so no name was given back; run modprep --undo again");
  if (!store && store_err != ENOENT)
    warn("modprep's records of its renames cannot be read: " + why);
  // Had once no other walk or undo of this directory is at work (no older
  // walk is undone while a newer one runs), and held while the journals are
  // weighed, so that none begins meanwhile. A failure is left for the
  // undo's own lock to report.
  const char* failed = nullptr;
  UniqueFd lock = hold_undo_lock(failed);
  UndoJournal found;
  Candidate candidate = Candidate::kPassedOver;
  if (store) {
    for (const std::string& name : journals_of(store.get(), entry_id(cwd)))
      if ((candidate = open_candidate(store.get(), name, cwd, found)) != Candidate::kPassedOver)
        break;
    store.reset();
  }
  give_back_lock(lock);
  if (candidate == Candidate::kPassedOver) {
    warn("nothing to undo: modprep changed no name in this directory that is not given back yet");
    return std::nullopt;
  }
  // The question names the directory as it is now: it may have been moved
  // or renamed since the walk. Where its path cannot be found, the
  // journal's stays.
  if (char* now = getcwd(nullptr, 0)) {
    found.index.cwd = now;
    free(now);
  }
  return found;
}

}  // namespace modprep
