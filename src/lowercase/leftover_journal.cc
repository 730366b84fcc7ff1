#include "lowercase/leftover_journal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include "common/warning.h"
#include "lowercase/journal_store.h"
#include "lowercase/leftover.h"
#include "lowercase/move.h"
#include "lowercase/undo.h"

namespace modprep {

namespace {

bool same_entry(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// An empty file or directory of this user that no one else may write: what
// a move makes as a placeholder.
bool placeholder_like(const struct stat& st) {
  if (st.st_uid != geteuid() || (st.st_mode & 077) != 0) return false;
  if (S_ISREG(st.st_mode)) return st.st_size == 0 && st.st_nlink == 1;
  return S_ISDIR(st.st_mode) && st.st_nlink <= 2;
}

// Removes the temporary name, while it is still the entry `st`. Returns 0
// or the error.
int remove_tmp(const struct stat& st) {
  struct stat now;
  if (fstatat(AT_FDCWD, kTmpName, &now, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  if (!same_entry(now, st)) return EEXIST;
  return unlinkat(AT_FDCWD, kTmpName, S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) == 0 ? 0 : errno;
}

// Puts right the entry `tmp` under the temporary name, which the walk of
// `journal` moved there as `move` of `dir`.
void put_back(const Journal& journal, const JournalDir& dir, const JournalMove& move,
              const struct stat& tmp, const std::string& from) {
  std::string old_path = dir.path + "/" + move.old_name;
  std::string lower_path = dir.path + "/" + move.lower_name;
  std::string head = std::string("./") + kTmpName + ": ";
  int dfd = open_journal_dir(dir.path);
  if (dfd < 0) {
    warn(head + with_reason("left by " + from + " as " + old_path + ", stays: " + dir.path +
                                " cannot be entered without following a link",
                            errno));
    return;
  }
  struct stat old_st, lower_st;
  bool old_there = fstatat(dfd, move.old_name.c_str(), &old_st, AT_SYMLINK_NOFOLLOW) == 0;
  bool lower_there = fstatat(dfd, move.lower_name.c_str(), &lower_st, AT_SYMLINK_NOFOLLOW) == 0;
  // A second name: the entry has its old or its lower-case name as well.
  const std::string* other = nullptr;
  if (old_there && same_entry(old_st, tmp)) other = &old_path;
  if (!other && lower_there && same_entry(lower_st, tmp)) other = &lower_path;
  if (other) {
    int err = S_ISDIR(tmp.st_mode) ? EISDIR : remove_tmp(tmp);
    if (err == 0)
      warn(head + "removed: a second name of " + *other + " that " + from + " left");
    else
      warn(head +
           with_reason("a second name of " + *other + " that " + from + " left, stays", err));
    close(dfd);
    return;
  }
  // The empty placeholder that a file is renamed onto where there are no
  // hard links, made since the walk started: it goes first, while it is still empty, as the old and
  // the lower-case name may be one.
  std::string note;
  if (S_ISREG(tmp.st_mode) && lower_there && S_ISREG(lower_st.st_mode) &&
      placeholder_like(lower_st) && lower_st.st_ctime >= journal.start) {
    if (unlinkat(dfd, move.lower_name.c_str(), 0) == 0)
      note = "; the empty placeholder " + lower_path + " it left is removed";
    else
      note = "; " + with_reason("the empty placeholder " + lower_path + " it left stays", errno) +
             " (remove it with: find " + shell_word(lower_path) +
             " -maxdepth 0 -type f -empty -delete)";
  }
  Mover mover;
  MoveResult back = mover.put_back(dfd, move.old_name.c_str(), tmp);
  if (back.err != 0) {
    warn(head +
         (back.err == EEXIST
              ? "left by " + from + " as " + old_path + ", stays: that name is taken"
              : with_reason("left by " + from + " as " + old_path + ", stays", back.err)) +
         "; put it back with: mv -n -T " + kTmpName + " " + shell_word(old_path) +
         stray_note(back, old_path, S_ISDIR(tmp.st_mode), old_path) + note);
    close(dfd);
    return;
  }
  note += stray_note(back, old_path, S_ISDIR(tmp.st_mode), old_path);
  warn(head + "put back as " + old_path + ", where " + from + " stopped" + note);
  close(dfd);
}

}  // namespace

void put_back_leftover() noexcept {
  try {
    struct stat tmp, cwd;
    if (fstatat(AT_FDCWD, kTmpName, &tmp, AT_SYMLINK_NOFOLLOW) != 0 ||
        fstatat(AT_FDCWD, ".", &cwd, 0) != 0)
      return;
    std::string why;
    int store = open_journal_store(false, why);
    if (store < 0) return;
    for (const std::string& name : journals_of(store, cwd.st_dev, cwd.st_ino)) {
      StoredJournal stored = read_stored_journal(store, name);
      if (stored.fd < 0) continue;
      std::string error;
      std::optional<Journal> journal = parse_journal(stored.bytes, error);
      // Held while the leftover is put right: no other run does it too.
      bool gone = flock(stored.fd, LOCK_EX | LOCK_NB) == 0;
      if (!journal || journal->undone ||
          journal->cwd_dev != static_cast<std::uint64_t>(cwd.st_dev) ||
          journal->cwd_ino != static_cast<std::uint64_t>(cwd.st_ino)) {
        close(stored.fd);
        continue;
      }
      std::string from = "the walk of " + journal_date(journal->start);
      for (const JournalDir& dir : journal->dirs) {
        if (dir.dev != static_cast<std::uint64_t>(tmp.st_dev)) continue;
        for (const JournalMove& move : dir.moves) {
          if (move.ino != static_cast<std::uint64_t>(tmp.st_ino)) continue;
          // A run at work holds it: its entry stays as it is.
          if (gone) put_back(*journal, dir, move, tmp, from);
          close(stored.fd);
          close(store);
          return;
        }
      }
      // A placeholder that the walk made just before it was stopped: no
      // journal knows its inode, but it is newer than that walk's start.
      if (gone && !journal->ended && placeholder_like(tmp) && tmp.st_ctime >= journal->start) {
        int err = remove_tmp(tmp);
        if (err == 0)
          warn(std::string("./") + kTmpName + ": removed: an empty placeholder that " + from +
               " left");
        close(stored.fd);
        close(store);
        return;
      }
      close(stored.fd);
    }
    close(store);
  } catch (...) {
    // Out of memory: the leftover stays, and the walk warns of it.
  }
}

}  // namespace modprep
