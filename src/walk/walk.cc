#include "walk/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <memory>
#include <vector>

#include "common/case_fold.h"
#include "common/failure.h"
#include "common/warning.h"
#include "move/entry_rule.h"
#include "journal/journal_writer.h"
#include "move/leftover.h"
#include "undo/leftover_journal.h"
#include "move/move.h"
#include "move/open_dir.h"
#include "common/progress.h"
#include "read_ahead/read_ahead.h"
#include "walk/repeated_names.h"
#include "move/signal_hold.h"
#include "walk/start_dir_guard.h"

namespace modprep {

namespace {

struct DirCloser {
  void operator()(DIR* d) const { closedir(d); }
};
using Listing = std::unique_ptr<DIR, DirCloser>;

// The inode that a listing gives for a name it calls a symbolic link: the
// walk neither moves nor journals those, and no entry has inode 0.
constexpr ino_t kLinkIno = 0;

// What the walk keeps from one directory to the next: how this run opens and
// moves, each found out once at the first refusal, the table of names that
// a listing gives twice, and the buffers of the listing being walked, whose
// room stays for the next (each is read whole before its subdirectories).
struct Walk {
  Mover mover;
  bool openat2_refused = false;      // by the kernel (ENOSYS) or a filter (EPERM)
  JournalWriter* journal = nullptr;  // none when this walk cannot be undone
  RepeatedNames repeated_names;
  std::string names;  // the listing, each name followed by a NUL
  // The listing's inode of each name, kLinkIno for a link: in blocks, so
  // that a listing of many names is never copied to a larger array.
  std::deque<ino_t> inos;
};

// Whether `err`, from opening a directory this run renamed, says that
// something moved it since: it is gone (ENOENT), no longer a directory
// (ENOTDIR) or a symbolic link now (ELOOP).
bool moved_away(int err) { return err == ENOENT || err == ENOTDIR || err == ELOOP; }

// The listing of `dir`, opened without following a link. Returns none, with
// errno set, when `dir` is below the start and moved away; throws
// Unix_error "opendir" with `dir` when it cannot be opened otherwise.
Listing open_listing(Walk& walk, const std::string& dir, bool is_start) {
  int fd = open_dir_nofollow(dir, walk.openat2_refused);
  if (fd < 0 && !is_start && moved_away(errno)) return nullptr;
  if (fd < 0) uerror("opendir", dir);
  Listing listing(fdopendir(fd));
  if (!listing) {
    int err = errno;
    close(fd);
    throw unix_error(err, "opendir", dir);
  }
  return listing;
}

// Why reading a listing stopped before its true end.
enum class ListingEnd { kEnd, kEmptyName, kReadError };

// Appends every name of `listing` to `names`, each followed by a NUL, in
// the order read, and its inode to `inos` (kLinkIno for a link): the whole
// listing is read before the first entry is renamed, so that no rename can
// make it report an entry again. Stops at the end, at an empty name or at a
// read error (errno then kept in `err`).
ListingEnd read_names(DIR* listing, std::string& names, std::deque<ino_t>& inos, int& err) {
  for (;;) {
    errno = 0;
    const dirent* entry = readdir(listing);
    if (!entry) {
      err = errno;
      return err == 0 ? ListingEnd::kEnd : ListingEnd::kReadError;
    }
    if (entry->d_name[0] == '\0') return ListingEnd::kEmptyName;
    names.append(entry->d_name, std::strlen(entry->d_name) + 1);
    inos.push_back(entry->d_type == DT_LNK ? kLinkIno : entry->d_ino);
  }
}

// One directory's reading loop: the listing it reads, and what it found.
struct DirLoop {
  Walk& walk;
  const std::string& dir;
  int fd;
  bool is_start;
  std::string lower;                  // the current entry's lower-case name
  std::vector<std::string>& subdirs;  // lower-cased paths, in the order found
  const char* names;                  // the listing, each name followed by a NUL
  // The offsets in `names` of the names it gives more than once, and the
  // first of them not yet reached.
  const std::vector<std::size_t>& repeated;
  std::size_t next_repeated = 0;
  const std::deque<ino_t>& inos;  // of the listing's names, in its order
  std::size_t names_size;         // of the listing, in bytes
  std::size_t index = 0;          // of the current name in the listing
  bool journaled = false;         // whether this directory's moves are in the journal
  std::string removed{};          // a name of the listing that a put-back removed since
};

// Puts the moves of the loop's directory, from its current name on, in the
// journal before the first of them is made: with one write, and with the
// inodes the listing gave. An entry whose status tells another inode, or
// that the listing called a link, gets its own record before its move.
[[gnu::always_inline]] inline void journal_moves(DirLoop& loop, const char* name,
                                                 const struct stat& st) {
  JournalWriter* journal = loop.walk.journal;
  if (!journal || !journal->active()) return;
  if (loop.journaled) {
    if (loop.inos[loop.index] == st.st_ino) return;
    journal->begin_dir(st.st_dev, JournalWay::kUnknown, loop.dir);
    journal->add_move(st.st_ino, name);
    journal->write_block();
    return;
  }
  loop.journaled = true;
  // The device of the first entry to move is the directory's: were it the
  // root of another mount, its move would fail and end the loop, and no
  // move of this block would be made.
  dev_t dev = st.st_dev;
  MoveWay way = loop.walk.mover.way(dev);
  journal->begin_dir(dev,
                     way == MoveWay::kFlag           ? JournalWay::kFlag
                     : way == MoveWay::kLinks        ? JournalWay::kLinks
                     : way == MoveWay::kPlaceholders ? JournalWay::kPlaceholders
                                                     : JournalWay::kUnknown,
                     loop.dir);
  std::size_t i = loop.index;
  for (const char* at = name; at < loop.names + loop.names_size; ++i) {
    std::size_t len = std::strlen(at);
    // The listing's kind: a name it calls a link is left out, one whose kind
    // it does not know is put in.
    ino_t ino = loop.inos[i];
    if (entry_rule(at, ino == kLinkIno ? S_IFLNK : S_IFREG) == EntryRule::kMove)
      journal->add_move(i == loop.index ? st.st_ino : ino, std::string_view(at, len));
    at += len + 1;
  }
  journal->write_block();
}

// The warning for a loop of `dir` that ended before the end of its listing:
// `what` happened to `path` (an entry of `dir`, or `dir` itself).
void warn_loop_end(const std::string& dir, std::string_view path, std::string_view what) {
  std::string text(path);
  text += ": ";
  text += what;
  text += "; the rest of ";
  text += dir;
  text += " keeps its names";
  warn(text);
}

// Moves one entry of the loop's directory, `name` of status `st`, through the
// temporary name to its lower-case name in loop.lower. Returns false, after
// its warning, when the entry keeps its name or something of the move stays
// behind. Throws when the entry is stranded under the temporary name.
bool move_entry(DirLoop& loop, const char* name, const struct stat& st) {
  SignalHold hold;
  if (!hold.held()) {
    warn_loop_end(loop.dir, loop.dir + "/" + name,
                  with_reason("not renamed, signals cannot be held back", errno));
    return false;
  }
  EntryMove move = loop.walk.mover.to_lower(loop.fd, name, loop.lower.c_str(), st);
  if (move.end == EntryEnd::kRenamed) return true;
  bool is_dir = S_ISDIR(st.st_mode);
  std::string path = loop.dir + "/" + name;
  if (move.end != EntryEnd::kStranded) {
    warn_loop_end(loop.dir, path, move_note(move, path, loop.dir + "/" + loop.lower, is_dir));
    return false;
  }
  // The warning names the entry, the report follows. A signal taken now
  // would end the run before either is written.
  hold.keep();
  warn(stranded_warning(path, move.left, is_dir));
  throw unix_error(move.err, "rename", kTmpName);
}

// Kept in the walk's loop, as is what it calls for every entry, though an
// entry that a put-back gave back passes here too: a call per entry costs
// the walk about 1.5% of its instructions.
[[gnu::always_inline]] inline bool handle_entry(DirLoop& loop, const char* name, std::size_t len);

// Lowers the entry `name` of status `st`, which a put-back gave back to the
// loop's directory after its listing was read, as one more entry of it.
bool lower_put_back(DirLoop& loop, const std::string& name, const struct stat& st) {
  std::string names = name + '\0';
  std::deque<ino_t> inos{S_ISLNK(st.st_mode) ? kLinkIno : st.st_ino};
  const std::vector<std::size_t> none;
  DirLoop one{loop.walk,    loop.dir, loop.fd, false, {},          loop.subdirs,
              names.data(), none,     0,       inos,  names.size()};
  return handle_entry(one, names.data(), name.size());
}

// Handles the entry `name` of status `st`, found under the temporary name:
// not this run's. In the working directory every move would be refused, so
// the loop ends there (returns false) with a warning that names it from its
// journal. Below it, what a walk that is gone left is put right (an entry
// put back in this directory is then lowered), and anything else stays as
// it is with a warning; the loop goes on.
bool warn_tmp_name(DirLoop& loop, const char* name, const struct stat& st) {
  if (loop.is_start) {
    warn_loop_end(loop.dir, loop.dir + "/" + name,
                  leftover_note(find_leftover(loop.fd, loop.dir, st), st));
    return false;
  }
  LeftoverEnd end = settle_leftover(loop.fd, loop.dir, st);
  if (!end.removed.empty()) loop.removed = end.removed;
  return end.restored.empty() || lower_put_back(loop, end.restored, st);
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

// Handles one name of the loop's listing: queries its status and, as
// entry_rule() says, moves it to its lower-case name. Returns false, after
// its warning, when the loop ends there.
[[gnu::always_inline]] inline bool handle_entry(DirLoop& loop, const char* name, std::size_t len) {
  // Entries are queried relative to the open listing; that names the same
  // entry as dir + "/" + name, since the working directory stays. Only the
  // length limit of a path would not apply to the relative name, so an entry
  // path the system would refuse (ENAMETOOLONG) ends the loop here, as its
  // status query by path would.
  int err = 0;
  struct stat st;
  if (loop.dir.size() + 1 + len >= PATH_MAX)
    err = ENAMETOOLONG;
  else if (fstatat(loop.fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
    err = errno;
  // A placeholder that the put-back of a leftover removed.
  if (err == ENOENT && !loop.removed.empty() && loop.removed == name) return true;
  if (err != 0) {
    warn_loop_end(loop.dir, loop.dir + "/" + name,
                  with_reason("its status cannot be queried", err));
    return false;
  }
  if (given_again(loop, name)) return true;
  EntryRule rule = entry_rule(name, st.st_mode);
  if (rule == EntryRule::kTmpName) return warn_tmp_name(loop, name, st);
  if (rule != EntryRule::kMove) return true;
  loop.lower.assign(name, len);
  for (char& c : loop.lower) c = lower_byte(c);
  journal_moves(loop, name, st);
  if (!move_entry(loop, name, st)) return false;
  note_renamed(loop.dir);
  if (entered(rule, st.st_mode)) {
    loop.subdirs.emplace_back(loop.dir);
    loop.subdirs.back().append("/").append(loop.lower);
  }
  return true;
}

void walk_dir(Walk& walk, const std::string& dir, bool is_start) {
  std::vector<std::string> subdirs;
  {
    Listing listing = open_listing(walk, dir, is_start);
    if (!listing) {
      warn(
          dir + ": " +
          with_reason("not entered: another run or program moved it away after this run renamed it",
                      errno) +
          "; nothing below it was renamed");
      return;
    }
    std::string& names = walk.names;
    names.clear();
    walk.inos.clear();
    int read_err = 0;
    ListingEnd end = read_names(listing.get(), names, walk.inos, read_err);
    // A failure in this loop ends it: the rest of the directory keeps its
    // names, one warning says so, and the subdirectories found so far are
    // still walked.
    const std::vector<std::size_t>& repeated = walk.repeated_names.find(names);
    DirLoop loop{walk, dir,       dirfd(listing.get()), is_start,
                 {},   subdirs,   names.data(),         repeated,
                 0,    walk.inos, names.size()};
    bool ended = false;
    for (std::size_t pos = 0; pos < names.size() && !ended; ++loop.index) {
      const char* name = names.data() + pos;
      std::size_t len = std::strlen(name);
      pos += len + 1;
      ended = !handle_entry(loop, name, len);
    }
    if (!ended && end == ListingEnd::kReadError)
      warn_loop_end(dir, dir, with_reason("its listing cannot be read to the end", read_err));
    if (!ended && end == ListingEnd::kEmptyName)
      warn_loop_end(dir, dir, "its listing gave an empty name");
  }
  // The most recently found first; a failure here leaves the whole walk.
  for (auto it = subdirs.rbegin(); it != subdirs.rend(); ++it) walk_dir(walk, *it, false);
}

}  // namespace

void find_and_lower(const std::string& dir, JournalWriter* journal) {
  Walk walk;
  walk.journal = journal;
  walk_dir(walk, dir, true);
}

void lowercase_job() {
  if (refuse_start_dir()) return;
  put_back_leftover();
  JournalWriter journal;
  std::string why;
  if (!journal.create(why))
    warn("this walk cannot be undone: no journal of its moves can be kept: " + why);
  // Erased when the walk ends, also by a failure, before the report.
  ProgressLine progress;
  ReadAhead read_ahead;  // stops when the walk ends, however it ends
  find_and_lower(".", &journal);
  journal.finish();
}

}  // namespace modprep
