#include "leftover/leftover_settle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "common/dir_lock.h"
#include "common/entry_id.h"
#include "common/unique_fd.h"
#include "common/warning.h"
#include "journal/journal_dir.h"
#include "journal/journal_store.h"
#include "journal/journal_writer.h"
#include "leftover/leftover_lookup.h"
#include "leftover/leftover_note.h"
#include "move/move.h"

namespace modprep {

namespace {

// The name in the same directory that a file is moved to before it is
// removed: what is removed is then the entry checked there, never another
// one that took the name meanwhile.
std::string aside_name() { return std::string(kTmpName) + ".removed." + std::to_string(getpid()); }

// Moves `from` of `from_dir` to `to` of `to_dir` without replacing an entry
// of that name; where the file system refuses the flag, with a plain rename
// once `to` is found free. Returns 0 or the error.
int move_noreplace(int from_dir, const char* from, int to_dir, const char* to) {
  if (renameat2(from_dir, from, to_dir, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  struct stat st;
  if (fstatat(to_dir, to, &st, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
  if (errno != ENOENT) return errno;
  return renameat(from_dir, from, to_dir, to) == 0 ? 0 : errno;
}

// Removes `name` of `dfd` only while it is the entry `st` that was checked;
// anything else there stays. A file is moved aside and checked there first
// (it may be someone's only name); an empty directory removed in its place
// would be harmless, and rmdir removes none that holds anything. Returns 0
// or the error.
int remove_checked(int dfd, const char* name, const struct stat& st) {
  struct stat now;
  if (fstatat(dfd, name, &now, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  if (!same_entry(now, st)) return EEXIST;
  if (S_ISDIR(st.st_mode)) return unlinkat(dfd, name, AT_REMOVEDIR) == 0 ? 0 : errno;
  std::string aside = aside_name();
  if (int err = move_noreplace(dfd, name, dfd, aside.c_str())) return err;
  int err = fstatat(dfd, aside.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 ? errno
            : same_entry(now, st)                                   ? 0
                                                                    : EEXIST;
  if (err == 0 && unlinkat(dfd, aside.c_str(), 0) == 0) return 0;
  if (err == 0) err = errno;
  // Given back: it was not the one checked, or it could not be removed.
  move_noreplace(dfd, aside.c_str(), dfd, name);
  return err;
}

// The words that every warning of one leftover's clearing begins with.
struct Wording {
  std::string head;  // "DIR/TMP_THIS_IS_A_VERY_TMP_NAME: "
  std::string tmp;   // the temporary name's path
  std::string from;  // "the walk of DATE"
};

// Removes the empty placeholder that the walk of `left` made under a name of
// the entry's directory `dfd`, while it is still one, before the entry gets
// its old name back: the old and the lower-case name may be one. Returns the
// note for the warning; `gone` tells whether it went.
std::string remove_placeholder(int dfd, const Leftover& left, bool& gone) {
  gone = false;
  if (left.placeholder.empty()) return "";
  std::string path = shown_path(left.dir + "/" + left.placeholder);
  struct stat st;
  if (fstatat(dfd, left.placeholder.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(st.st_mode) || !placeholder_like(st) || st.st_ctime < left.start)
    return "";
  int err = remove_checked(dfd, left.placeholder.c_str(), st);
  if (err == 0) {
    gone = true;
    return "; the empty file " + path + " it made is removed";
  }
  return "; " + with_reason("the empty file " + path + " it made stays", err) +
         " (remove it with: find " + shell_word(path) + " -maxdepth 0 -type f -empty -delete)";
}

// Whether the entry put back as `name` of `dfd` (`path`) is another than
// the one checked, `tmp`; that one goes back under the temporary name of
// `dir_fd`, with a warning.
bool swapped_in(int dfd, const char* name, const std::string& path, int dir_fd,
                const struct stat& tmp, const Wording& words) {
  int err = 0;
  if (!give_back_swapped(dfd, name, tmp, dir_fd, err)) return false;
  warn(words.head + "not put back as " + shown_path(path) + ": " + swapped_note(path, err));
  return true;
}

// Puts the entry `tmp` under the temporary name of `dir_fd`, which `left`
// tells its walk moved there, back under its old name.
LeftoverEnd put_back(int dir_fd, const std::string& dir, const Leftover& left,
                     const struct stat& tmp, const Wording& words) {
  std::string old_path = left.dir + "/" + left.old_name;
  bool is_dir = S_ISDIR(tmp.st_mode);
  UniqueFd dfd = open_journal_dir(left.dir);
  if (!dfd) {
    warn(words.head + with_reason("left by " + words.from + " as " + shown_path(old_path) +
                                      ", stays: " + shown_path(left.dir) +
                                      " cannot be entered without following a symbolic link",
                                  errno));
    return {true};
  }
  LeftoverEnd end{true};
  bool removed = false;
  std::string note = remove_placeholder(dfd.get(), left, removed);
  if (removed && left.dir == dir) end.removed = left.placeholder;
  MoveResult back = Mover(dir_fd).leftover_from_tmp(dfd.get(), left.old_name.c_str(), tmp);
  if (back.err == 0 && swapped_in(dfd.get(), left.old_name.c_str(), old_path, dir_fd, tmp, words))
    return end;
  dfd.reset();
  note = stray_note(back, old_path, is_dir, old_path, words.tmp) + note;
  if (back.err != 0) {
    warn(words.head +
         (back.err == EEXIST
              ? "left by " + words.from + " as " + shown_path(old_path) +
                    ", stays: that name is taken"
              : with_reason("left by " + words.from + " as " + shown_path(old_path) + ", stays",
                            back.err)) +
         "; put it back with: mv -n -T " + shell_word(shown_path(words.tmp)) + " " +
         shell_word(shown_path(old_path)) + note);
    return end;
  }
  if (left.dir == dir) end.put_back_as = left.old_name;
  warn(words.head + "put back as " + shown_path(old_path) + ", where " + words.from + " stopped" +
       note);
  return end;
}

// Clears the temporary name of `dir_fd` of the entry `tmp` as `left` tells,
// its walk gone: a moved entry is put back, anything else removed.
LeftoverEnd clear_leftover(int dir_fd, const std::string& dir, const Leftover& left,
                           const struct stat& tmp) {
  Wording words{shown_path(dir + "/" + kTmpName) + ": ", dir + "/" + kTmpName,
                leftover_source(left)};
  if (dir == ".") words.tmp = kTmpName;
  if (left.kind == LeftoverKind::kMoved) return put_back(dir_fd, dir, left, tmp, words);
  int err = remove_checked(dir_fd, kTmpName, tmp);
  const std::string made = S_ISDIR(tmp.st_mode) ? "an empty directory" : "an empty file";
  if (left.kind == LeftoverKind::kSecondName) {
    if (err == 0)
      warn(words.head + "removed: a spare name of " + shown_path(left.other) + " that " +
           words.from + " left");
    else
      warn(words.head + with_reason("a spare name of " + shown_path(left.other) + " that " +
                                        words.from + " left, stays",
                                    err));
  } else if (err == 0) {
    warn(words.head + "removed: " + made + " that " + words.from + " made");
  } else {
    warn(words.head + with_reason(made + " that " + words.from + " made, stays", err));
  }
  return {true};
}

// Looks the entry `tmp` under the temporary name of `dir` up in the
// journals, into `left`, and clears it when its walk is gone.
LeftoverEnd clear_if_walk_gone(int dir_fd, const std::string& dir, const Status& tmp,
                               Leftover& left) {
  left = find_leftover(dir_fd, dir, tmp);
  if (left.kind == LeftoverKind::kUnknown || left.at_work) return {};
  LeftoverEnd end = clear_leftover(dir_fd, dir, left, tmp);
  // Once nothing is under the temporary name, that journal explains nothing more.
  std::string why;
  if (UniqueFd store = open_journal_store(false, why))
    settle_journal(store.get(), left.journal, dir_fd);
  return end;
}

}  // namespace

// Another program may swap the entry under the temporary name in the moment
// between its check and its move; what it put there goes back, replacing
// nothing, `err` telling why it could not.
bool give_back_swapped(int dfd, const char* name, const struct stat& checked, int tmp_dir,
                       int& err) {
  struct stat now;
  if (fstatat(dfd, name, &now, AT_SYMLINK_NOFOLLOW) != 0 || same_entry(now, checked)) return false;
  err = move_noreplace(dfd, name, tmp_dir, kTmpName);
  return true;
}

std::string swapped_note(const std::string& path, int err) {
  return "another program put something else in its place during the move; " +
         (err == 0 ? std::string("that is back under the temporary name")
                   : with_reason("that stays as " + shown_path(path) +
                                     ", as it cannot be moved back",
                                 err));
}

// When the temporary name holds what a walk left there and no walk or undo
// of this directory is at work (its lock is granted, and held meanwhile),
// clears it from that walk's journal with one warning: an entry it moved is
// put back under its old name (and an empty placeholder that walk made under
// its lower-case name goes), a second name of an entry that also has its old
// or lower-case name goes, and so does an empty placeholder of that walk.
// Anything else, and anything while a walk is at work, stays as it is
// without a word.
void settle_working_dir_leftover() noexcept {
  try {
    Status tmp;
    if (query_status(AT_FDCWD, kTmpName, AT_SYMLINK_NOFOLLOW, tmp) != 0) return;
    Leftover left;
    clear_if_walk_gone(AT_FDCWD, ".", tmp, left);
    // This run waits for the directory's lock next.
    give_back_lock(left.dir_lock);
  } catch (...) {
    // Out of memory: the leftover stays, and the walk warns of it.
  }
}

// Cleared as settle_working_dir_leftover() clears, with one warning, when the walk that
// left it is gone; else a warning names it from its journal and says why it
// stays.
LeftoverEnd settle_leftover(int dir_fd, const std::string& dir, const struct stat& tmp) noexcept {
  try {
    // What the listing gave may have gone since: another run at work held
    // the name for a moment.
    Status now;
    if (query_status(dir_fd, kTmpName, AT_SYMLINK_NOFOLLOW, now) != 0 || !same_entry(now, tmp))
      return {};
    Leftover left;
    LeftoverEnd end = clear_if_walk_gone(dir_fd, dir, now, left);
    if (!end.cleared) warn(shown_path(dir + "/" + kTmpName) + ": " + leftover_note(left, now));
    return end;
  } catch (...) {
    // Out of memory: the leftover stays as it is.
    return {};
  }
}

}  // namespace modprep
