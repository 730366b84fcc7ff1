#include "lowercase/undo.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/escape.h"
#include "common/failure.h"
#include "common/retry.h"
#include "common/warning.h"
#include "lowercase/journal_store.h"
#include "lowercase/leftover.h"
#include "lowercase/leftover_journal.h"
#include "lowercase/move.h"
#include "lowercase/open_dir.h"
#include "lowercase/progress.h"
#include "lowercase/signal_hold.h"
#include "run/questions.h"

namespace modprep {

namespace {

bool same_entry(const struct stat& st, std::uint64_t dev, std::uint64_t ino) {
  return static_cast<std::uint64_t>(st.st_dev) == dev &&
         static_cast<std::uint64_t>(st.st_ino) == ino;
}

// Gives the entry `move.lower_name` of `dir`, open as `dfd`, of status `st`,
// the name `move.old_name`, as the walk moves: through the temporary name,
// back to where it was when the old name is refused. Returns false after
// its warning when it keeps its name; throws when it is stranded.
bool move_back(Mover& mover, int dfd, const std::string& dir, const JournalMove& move,
               const struct stat& st) {
  bool is_dir = S_ISDIR(st.st_mode);
  std::string lower_path = dir + "/" + move.lower_name;
  std::string old_path = dir + "/" + move.old_name;
  SignalHold hold;
  if (!hold.held()) {
    warn(lower_path + ": " + with_reason("keeps its name, signals cannot be held back", errno));
    return false;
  }
  MoveResult first = mover.to_tmp(dfd, move.lower_name.c_str(), st);
  if (first.err != 0) {
    warn(lower_path + ": " +
         (first.err == EEXIST
              ? std::string("keeps its name: the temporary name ") + kTmpName +
                    " is taken in the working directory (see LEFTOVERS in "
                    "modprep(1))"
              : with_reason(std::string("keeps its name: cannot be moved to ") + kTmpName,
                            first.err)) +
         stray_note(first, lower_path, is_dir));
    return false;
  }
  MoveResult second = mover.from_tmp(dfd, move.old_name.c_str(), st);
  if (second.err == 0) {
    if (second.stray_err != 0)
      warn(old_path + ": renamed back" + stray_note(second, old_path, is_dir));
    return true;
  }
  MoveResult back = mover.from_tmp(dfd, move.lower_name.c_str(), st);
  if (back.err == 0) {
    std::string note = stray_note(second, lower_path, is_dir, old_path);
    if (note.empty()) note = stray_note(back, lower_path, is_dir, lower_path);
    warn(lower_path + ": keeps its name: " +
         (second.err == EEXIST ? old_path + " is taken"
                               : with_reason("cannot be renamed to " + old_path, second.err)) +
         note);
    return false;
  }
  hold.keep();
  warn(stranded_warning(lower_path, back, is_dir));
  throw unix_error(back.err, "rename", kTmpName);
}

// The depth of a journal's directory: "." is 0, "./a" 1.
std::size_t depth(const std::string& path) { return std::count(path.begin(), path.end(), '/'); }

// The journal that the question is about, for the question's action.
const Journal* g_journal = nullptr;
int g_journal_fd = -1;
std::string g_journal_path;

void undo_job() {
  // Held for as long as the undo runs: no walk nor undo of another run can
  // take this journal meanwhile.
  if (flock(g_journal_fd, LOCK_EX | LOCK_NB) != 0) {
    warn(g_journal_path + ": " +
         with_reason("nothing renamed: another run holds this journal", errno));
    return;
  }
  put_back_leftover(g_journal_fd);
  {
    ProgressLine progress;
    undo_moves(*g_journal);
  }
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  if (!append_record(g_journal_fd, "undone " + std::to_string(now.tv_sec) + "\n"))
    warn(with_reason(g_journal_path + ": cannot be marked as undone", errno));
}

}  // namespace

// Opens the directory `path` of a journal ("." or "./a/b") from the working
// directory, none of its components followed if it is a link. Returns the
// descriptor, or -1 with errno set (ENOTDIR for a link).
int open_journal_dir(const std::string& path) {
  // Found out once per run, as the walk does.
  static bool openat2_refused = false;
  int fd = open_dir_nofollow(path, openat2_refused);
  // A link met on the way reads the same with openat2 (ELOOP) as without
  // it (ENOTDIR), as the store's own paths do.
  if (fd < 0 && errno == ELOOP) errno = ENOTDIR;
  return fd;
}

std::string undo_question(const Journal& journal) {
  std::size_t n = names_changed(journal);
  return "Do you want to undo the lowercasing of " + std::to_string(n) +
         (n == 1 ? " name" : " names") + " in " + escape_controls(journal.cwd) +
         "?\n(the walk of " + journal_date(journal.start) +
         (journal.ended ? "" : ", which was stopped") + ")\n";
}

std::size_t undo_moves(const Journal& journal) {
  std::vector<const JournalDir*> dirs;
  for (const JournalDir& dir : journal.dirs) dirs.push_back(&dir);
  // The deepest first: a directory's path holds the lower-case names of the
  // directories above it until those get their old names back.
  std::stable_sort(dirs.begin(), dirs.end(), [](const JournalDir* a, const JournalDir* b) {
    return depth(a->path) > depth(b->path);
  });
  Mover mover;
  std::size_t renamed = 0;
  for (const JournalDir* dir : dirs) {
    bool any = false;
    for (const JournalMove& move : dir->moves) any = any || move.old_name != move.lower_name;
    if (!any) continue;
    int dfd = open_journal_dir(dir->path);
    if (dfd < 0) {
      warn(dir->path + ": " + with_reason("cannot be entered without following a link", errno) +
           "; nothing in it gets its old name back");
      continue;
    }
    for (const JournalMove& move : dir->moves) {
      if (move.old_name == move.lower_name) continue;
      struct stat st;
      std::string lower_path = dir->path + "/" + move.lower_name;
      bool there = fstatat(dfd, move.lower_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
      int err = there ? 0 : errno;
      if (there && same_entry(st, dir->dev, move.ino)) {
        if (move_back(mover, dfd, dir->path, move, st)) {
          ++renamed;
          note_renamed(dir->path);
        }
        continue;
      }
      // Never moved: the walk stopped before it.
      struct stat old_st;
      if (fstatat(dfd, move.old_name.c_str(), &old_st, AT_SYMLINK_NOFOLLOW) == 0 &&
          same_entry(old_st, dir->dev, move.ino))
        continue;
      if (there)
        warn(lower_path + ": keeps its name: not the entry that the walk renamed from " +
             dir->path + "/" + move.old_name + " (renamed or replaced since)");
      else
        warn(dir->path + "/" + move.old_name + ": " +
             with_reason("not given back its name: " + lower_path + " is gone", err));
    }
    close(dfd);
  }
  return renamed;
}

void ask_undo() {
  std::string why;
  int store = open_journal_store(false, why);
  struct stat cwd;
  if (fstatat(AT_FDCWD, ".", &cwd, 0) != 0) uerror("stat", ".");
  std::vector<std::string> names;
  if (store >= 0)
    names = journals_of(store, cwd.st_dev, cwd.st_ino);
  else if (errno != ENOENT)
    warn("the journals cannot be read: " + why);
  std::string base = journal_store_path() + "/";
  for (const std::string& name : names) {
    std::string path = escape_controls(base + name);
    StoredJournal stored = read_stored_journal(store, name);
    if (stored.fd < 0) {
      warn(path + ": " + stored.why + "; left as it is");
      continue;
    }
    // A walk killed between making its journal and writing the header:
    // it had moved nothing.
    if (stored.bytes.empty() && !journal_in_use(stored.fd)) {
      close(stored.fd);
      continue;
    }
    std::string error;
    std::optional<Journal> journal = parse_journal(stored.bytes, error);
    if (!journal || journal->cwd_dev != static_cast<std::uint64_t>(cwd.st_dev) ||
        journal->cwd_ino != static_cast<std::uint64_t>(cwd.st_ino)) {
      warn(path + ": " + (journal ? "not a journal of this directory" : "damaged, " + error) +
           "; left as it is");
      close(stored.fd);
      continue;
    }
    if (journal->undone) {
      close(stored.fd);
      continue;
    }
    // No older walk is undone while a newer one runs.
    if (journal_in_use(stored.fd)) {
      warn(path + ": its walk is still at work; nothing renamed");
      close(stored.fd);
      close(store);
      return;
    }
    g_journal = &*journal;
    g_journal_fd = stored.fd;
    g_journal_path = path;
    askfor(undo_job, undo_question(*journal));
    close(stored.fd);
    close(store);
    return;
  }
  if (store >= 0) close(store);
  warn("nothing to undo: no journal of a walk of this directory that is not undone yet");
}

}  // namespace modprep
