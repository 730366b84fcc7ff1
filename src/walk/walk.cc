#include "walk/walk.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "common/dir_lock.h"
#include "common/failure.h"
#include "common/open_dir.h"
#include "common/progress.h"
#include "common/unique_fd.h"
#include "common/warning.h"
#include "journal/journal_writer.h"
#include "leftover/leftover_note.h"
#include "leftover/leftover_settle.h"
#include "move/signal_hold.h"
#include "read_ahead/read_ahead.h"
#include "walk/walk_entry.h"

namespace modprep {

namespace {

// The bytes of names whose room one listing leaves to the next.
constexpr std::size_t kListingRoomKept = 64 << 10;
// The most room reserved for a listing's names before they are read.
constexpr off_t kNamesRoomMost = 16 << 20;

struct DirCloser {
  void operator()(DIR* d) const { closedir(d); }
};
using Listing = std::unique_ptr<DIR, DirCloser>;

// Whether `err`, from opening a directory this run renamed, says that
// something moved it since: it is gone (ENOENT), no longer a directory
// (ENOTDIR) or a symbolic link now (ELOOP).
bool moved_away(int err) { return err == ENOENT || err == ENOTDIR || err == ELOOP; }

// Unix_error "opendir" for `dir`, which cannot be opened for `err`.
Unix::Unix_error unopened(const std::string& dir, bool is_start, int err) {
  std::string words = is_start ? with_reason("this folder cannot be opened", err) +
                                     ", so nothing was lowercased"
                               : with_reason(dir + " cannot be opened", err) +
                                     ", so the lowercasing stopped there";
  bool denied = err == EACCES || err == EPERM;
  return with_plain(unix_error(err, "opendir", dir),
                    words + (denied ? "; make the folder readable for you and run modprep again"
                                    : "; run modprep again once that is mended"));
}

// The listing of `dir`, opened without following a link. Returns none, with
// errno set, when `dir` is below the start and moved away; throws
// Unix_error "opendir" with `dir` when it cannot be opened otherwise, its
// descriptor then closed.
Listing open_listing(Walk& walk, const std::string& dir, bool is_start) {
  UniqueFd fd(open_dir_nofollow(dir, walk.openat2_refused));
  if (!fd && !is_start && moved_away(errno)) return nullptr;
  if (!fd) throw unopened(dir, is_start, errno);
  Listing listing(fdopendir(fd.get()));
  if (!listing) {
    int err = errno;
    fd.reset();
    throw unopened(dir, is_start, err);
  }
  fd.release();  // the listing's now, closed with it
  return listing;
}

// Why reading a listing stopped before its true end.
enum class ListingEnd { kEnd, kEmptyName, kReadError };

// Appends every name of `listing` to `names`, each followed by a NUL, in
// the order read, and to `links` whether it is a link: the whole
// listing is read before the first entry is renamed, so that no rename can
// make it report an entry again. Stops at the end, at an empty name or at a
// read error (errno then kept in `err`).
ListingEnd read_names(DIR* listing, std::string& names, std::vector<bool>& links, int& err) {
  for (;;) {
    errno = 0;
    const dirent* entry = readdir(listing);
    if (!entry) {
      err = errno;
      return err == 0 ? ListingEnd::kEnd : ListingEnd::kReadError;
    }
    if (entry->d_name[0] == '\0') return ListingEnd::kEmptyName;
    names.append(entry->d_name, std::strlen(entry->d_name) + 1);
    links.push_back(entry->d_type == DT_LNK);
  }
}

// Reserves room in `names` for the listing of the open directory `fd`: a
// directory's size, on the file systems that keep one, is at least the
// bytes of its names, and the room is touched only as far as they fill
// it, so a large listing is never copied to grow. Without a size, or past
// it, the names' room grows as they come.
void reserve_names(int fd, std::string& names) {
  struct stat st;
  if (fstat(fd, &st) != 0 || st.st_size <= 0) return;
  names.reserve(static_cast<std::size_t>(std::min<off_t>(st.st_size, kNamesRoomMost)));
}

// Handles each name that walk.names holds, read from the listing `fd` of
// `dir`, until one ends the loop; then warns when the listing itself
// stopped early (`end`, `read_err`). A failure in this loop ends it: the
// rest of the directory keeps its names, one warning says so, and the
// subdirectories found so far, in `subdirs`, are still walked.
void walk_names(Walk& walk, const std::string& dir, int fd, bool is_start, ListingEnd end,
                int read_err, std::vector<std::string>& subdirs) {
  const std::string& names = walk.names;
  DirLoop loop{.walk = walk,
               .dir = dir,
               .fd = fd,
               .is_start = is_start,
               .lower = {},
               .subdirs = subdirs,
               .names = names.data(),
               .repeated = walk.repeated_names.find(names),
               .links = walk.links,
               // Only a walk that can set an entry aside needs them.
               .shared = walk.shared_lower.find(walk.aside.journal ? std::string_view(names) : std::string_view()),
               .names_size = names.size()};
  for (std::size_t pos = 0; pos < names.size(); ++loop.index) {
    const char* name = names.data() + pos;
    std::size_t len = std::strlen(name);
    pos += len + 1;
    if (!handle_entry(loop, name, len)) return;
  }
  if (end == ListingEnd::kReadError)
    warn_loop_end(dir, dir, with_reason("cannot be read to the end", read_err));
  if (end == ListingEnd::kEmptyName)
    warn_loop_end(dir, dir, "its file system gives an empty name in it (check the disk)");
}

// Reads the listing of `dir` whole, lowers its entries, closes it, then
// walks the subdirectories it renamed, the most recently found first. A
// directory below the start that moved away gets a warning; any other
// failure to open one, or a stranded entry, throws and leaves the walk.
void walk_dir(Walk& walk, const std::string& dir, bool is_start) {
  std::vector<std::string> subdirs;
  {
    Listing listing = open_listing(walk, dir, is_start);
    if (!listing) {
      warn(shown_path(dir) + ": " +
           with_reason("moved away by another program just after modprep renamed it", errno) +
           "; the names in it were left as they are; run modprep again");
      return;
    }
    walk.names.clear();
    walk.links.clear();
    reserve_names(dirfd(listing.get()), walk.names);
    int read_err = 0;
    ListingEnd end = read_names(listing.get(), walk.names, walk.links, read_err);
    walk_names(walk, dir, dirfd(listing.get()), is_start, end, read_err, subdirs);
  }
  // The room of a large listing is not held while the walk goes on below.
  if (walk.names.capacity() > kListingRoomKept) {
    walk.names = std::string();
    walk.links = std::vector<bool>();
  }
  for (auto it = subdirs.rbegin(); it != subdirs.rend(); ++it) walk_dir(walk, *it, false);
}

}  // namespace

// A directory below `dir` that moved away before its walk gets a warning; one
// that cannot be opened otherwise throws. An entry moved neither on nor back
// throws after a warning that names it. No journal is kept when `journal` is
// null.
void find_and_lower(const std::string& dir, JournalWriter* journal) {
  Walk walk;
  walk.journal = journal;
  // A journal's way of a directory is the flag until a move finds it
  // refused: the way without it is written down before it makes anything.
  if (journal)
    walk.mover.before_way_without_flag(
        [journal](MoveWay way) { journal->note_way(journal_way(way)); });
  walk.aside.journal = journal;
  try {
    walk_dir(walk, dir, true);
  } catch (...) {
    // What was set aside is told before the report of what ended the walk.
    tell_set_aside(walk.aside);
    throw;
  }
  tell_set_aside(walk.aside);
}

// Under the progress line of a long walk, with a ReadAhead (read_ahead.h)
// beside it for as long as it runs.
unsigned long lowercase_job() {
  settle_working_dir_leftover();
  // Held for the whole walk, whatever becomes of its journal: another run
  // that meets this walk's entry under the temporary name leaves it alone.
  const char* failed = nullptr;
  UniqueFd lock = hold_walk_lock(failed);
  if (!lock) {
    int err = errno;
    if (std::string_view(failed) == "opendir") throw unopened(".", true, err);
    throw with_plain(unix_error(err, failed, "."),
                     with_reason("this folder cannot be locked against another modprep", err) +
                         ", so nothing was lowercased; run modprep again");
  }
  JournalWriter journal;
  std::string why;
  if (!journal.create(why))
    warn("modprep --undo will not give back the names changed now: " + why);
  // Erased when the walk ends, also by a failure, before the report.
  ProgressLine progress(kWalkProgress);
  // Each entry's move holds the signals with no system call of its own.
  SignalWatch signals;
  ReadAhead read_ahead;  // stops when the walk ends, however it ends
  find_and_lower(".", &journal);
  journal.finish();
  return progress.count();
}

}  // namespace modprep
