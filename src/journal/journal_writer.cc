#include "journal/journal_writer.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "common/escape.h"
#include "common/retry.h"
#include "common/tmp_name.h"
#include "common/warning.h"
#include "journal/journal_index.h"
#include "journal/journal_store.h"

namespace modprep {

namespace {

// The most bytes of the end record: "end ", a time, a line feed.
constexpr std::size_t kEndRecordBytes = 4 + 20 + 10 + 1;

// Whether the journal open as `fd`, of `size` bytes, ends in a line cut
// short; false, with errno set, when that cannot be read.
bool ends_cut(int fd, std::uint64_t size, bool& cut) {
  char last = '\n';
  if (size > 0 && pread(fd, &last, 1, static_cast<off_t>(size - 1)) != 1) {
    if (errno == 0) errno = EIO;
    return false;
  }
  cut = last != '\n';
  return true;
}

// How a journal's walk stands, as its last line tells.
enum class JournalEnd { kEnded, kUndone, kOpen };

// How the walk of the journal open as `fd`, of `size` bytes, stands by its
// last record: an end for a walk that ended, or a retry after an undo of it
// that ended; the mark once undone; anything else for a walk or undo that
// did not end (or a journal that is damaged, which is kept as well).
JournalEnd journal_end(int fd, std::uint64_t size) {
  char tail[64];
  std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size, sizeof tail));
  ssize_t n = pread(fd, tail, want, static_cast<off_t>(size - want));
  if (n != static_cast<ssize_t>(want) || want < 2 || tail[want - 1] != '\n') return JournalEnd::kOpen;
  std::string_view text(tail, want - 1);
  std::size_t feed = text.rfind('\n');
  JournalRecord last;
  std::vector<std::string_view> fields;
  if (!read_record(feed == std::string_view::npos ? text : text.substr(feed + 1), last, fields))
    return JournalEnd::kOpen;
  // An undo that left names for a retry leaves a walk that could still be undone.
  // So does one whose leftover is put right: it explains nothing more.
  if (last.kind == JournalRecord::Kind::kEnd || last.kind == JournalRecord::Kind::kRetry ||
      last.kind == JournalRecord::Kind::kSettled)
    return JournalEnd::kEnded;
  return last.kind == JournalRecord::Kind::kUndone ? JournalEnd::kUndone : JournalEnd::kOpen;
}

// Removes the journal `stored` of `store` unless an undo holds it or its
// walk did not end (a walk at work has written no end); `loud` warns when
// that walk could still have been undone.
void remove_unless_needed(int store, const StoredName& stored, bool loud) {
  UniqueFd fd(repeat_interrupted([&] {
    return openat(store, stored.name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  }));
  if (!fd) return;
  // An undo holds it while it runs: until the undo's first record the
  // walk's end is still the last line, and only the lock tells. Held while
  // it goes, so that no undo takes it in between.
  if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return;
  JournalEnd end = journal_end(fd.get(), stored.size);
  if (end == JournalEnd::kOpen || unlinkat(store, stored.name.c_str(), 0) != 0) return;
  if (loud && end == JournalEnd::kEnded)
    warn(escape_controls(journal_store_path() + "/" + stored.name) +
         ": removed, as modprep keeps at most " + std::to_string(kStoreBytes >> 20) +
         " MiB of records of its renames; modprep --undo can no longer give back the names it "
         "held");
}

// The name of the journal of a walk of the working directory `cwd` started
// at `now` by this process.
std::string journal_name(const struct stat& cwd, const struct timespec& now) {
  std::string name = std::to_string(cwd.st_dev) + "-" + std::to_string(cwd.st_ino) + "-" +
                     std::to_string(now.tv_sec) + ".";
  std::string ns = std::to_string(now.tv_nsec);
  name += std::string(9 - std::min<std::size_t>(9, ns.size()), '0') + ns;
  return name + "-" + std::to_string(getpid()) + std::string(kJournalSuffix);
}

}  // namespace

bool append_to_journal(int fd, std::string_view records) {
  struct stat st;
  bool cut = false;
  if (fstat(fd, &st) != 0 || !ends_cut(fd, static_cast<std::uint64_t>(st.st_size), cut))
    return false;
  std::string bytes;
  if (cut) {
    bytes = "\n";
    append_cut_record(bytes);
  }
  bytes += records;
  if (static_cast<std::uint64_t>(st.st_size) + bytes.size() > kJournalMaxBytes) {
    errno = EFBIG;
    return false;
  }
  if (write_all(fd, bytes)) return true;
  // Part of it may have gone out: the journal gets its end of before back.
  // Where it cannot, that part is a line cut short, which a later record
  // follows as it follows any.
  int err = errno;
  int taken_back = ftruncate(fd, st.st_size);
  static_cast<void>(taken_back);
  errno = err;
  return false;
}

void settle_journal(int store, const std::string& name, int dir_fd) {
  StoredJournal stored = open_stored_journal(store, name);
  // A walk holds its journal from before its first byte, an undo its own
  // for as long as it runs.
  if (!stored.fd || stored.size == 0 || flock(stored.fd.get(), LOCK_EX | LOCK_NB) != 0) return;
  struct stat tmp;
  if (fstatat(dir_fd, kTmpName, &tmp, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT ||
      journal_end(stored.fd.get(), stored.size) != JournalEnd::kOpen)
    return;
  std::string index_error;
  std::optional<JournalIndex> index = index_journal(stored.fd.get(), index_error);
  // Nothing to settle in one damaged, undone, or settled already.
  if (!index || index->undone || index->settled || (index->ended && !index->undo_start) ||
      (index->undo_start && index->undo_ended))
    return;
  std::string record;
  append_settled_record(record, time(nullptr));
  // One that cannot be written stays as it is: kept, and it explains as before.
  append_to_journal(stored.fd.get(), record);
}

void prune_journals(int store, const EntryId& cwd, const std::string& own) {
  std::size_t of_dir = 0, in_all = 0;
  std::uint64_t bytes = 0;
  for (const StoredName& stored : list_journals(store)) {
    bool mine = same_entry(stored.cwd, cwd);
    of_dir += mine;
    ++in_all;
    bytes += stored.size;
    // The oldest go by count as a matter of course; one that goes for the
    // bytes of newer ones is named.
    bool over_bytes = bytes > kStoreBytes;
    if (stored.name != own &&
        ((mine && of_dir > kJournalsPerDir) || in_all > kJournalsInAll || over_bytes))
      remove_unless_needed(store, stored, over_bytes);
  }
}

bool JournalWriter::create(std::string& why) {
  store_ = open_journal_store(true, why);
  if (!store_) return false;
  Status cwd;
  char path[PATH_MAX];
  struct timespec now;
  int err = query_status(AT_FDCWD, ".", 0, cwd);
  if (err == 0 && (!getcwd(path, sizeof path) || clock_gettime(CLOCK_REALTIME, &now) != 0))
    err = errno;
  if (err != 0) {
    why = with_reason("the path of this directory cannot be found", err);
    return false;
  }
  cwd_ = entry_id(cwd);
  name_ = journal_name(cwd, now);
  std::string where = journal_store_path() + "/" + name_;
  fd_.reset(repeat_interrupted([&] {
    return openat(store_.get(), name_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC,
                  0600);
  }));
  if (!fd_) {
    why = with_reason(escape_controls(where), errno);
    return false;
  }
  // Held from before its first byte to the walk's end: a run that settles
  // a journal of a walk that is gone passes over one held.
  if (repeat_interrupted([&] { return flock(fd_.get(), LOCK_SH); }) != 0 ||
      !write_all(fd_.get(), journal_header(path, entry_id(cwd), now.tv_sec))) {
    why = with_reason(escape_controls(where), errno);
    unlinkat(store_.get(), name_.c_str(), 0);
    fd_.reset();
    return false;
  }
  written_ = journal_header(path, cwd_, now.tv_sec).size();
  start_ = now.tv_sec;
  note_own_journal(fd_.get());
  // Room for a block and the record that takes it past kBlockBytes (at
  // most two names of 255 bytes, each escaped to four times its length).
  block_.reserve(kBlockBytes + 4096);
  return true;
}

void JournalWriter::begin_dir(const EntryId& id, JournalWay way, std::string_view path) {
  block_.clear();
  append_dir_record(block_, id, way, path);
  dir_id_ = id;
  dir_path_ = path;
}

void JournalWriter::note_way(JournalWay way) {
  // Its moves stay recorded: a later dir record of a directory gives it
  // only its identity and way.
  if (dir_path_.empty()) return;
  begin_dir(dir_id_, way, std::string(dir_path_));
  write_block();
}

void JournalWriter::add_move(const EntryId& id, std::string_view name) {
  // A directory of very many entries goes out in parts of whole records,
  // all before its first move, so that the block never holds more than
  // about kBlockBytes.
  if (block_.size() >= kBlockBytes) write_block();
  append_move_record(block_, id, name);
}

void JournalWriter::begin_merge(const EntryId& id, std::uint32_t mode, std::string_view from,
                                std::string_view into) {
  block_.clear();
  append_merge_record(block_, id, mode, from, into);
}

void JournalWriter::add_into(const EntryId& id, std::string_view name) {
  if (block_.size() >= kBlockBytes) write_block();
  append_into_record(block_, id, name);
}

void JournalWriter::write_aside(const EntryId& id, std::string_view from, std::string_view to) {
  changed_ = true;
  block_.clear();
  append_aside_record(block_, id, from, to);
  write_block();
}

void JournalWriter::write_block() {
  if (!active()) {
    block_.clear();
    return;
  }
  // Room for the end record too.
  bool room = written_ + block_.size() + kEndRecordBytes <= kJournalMaxBytes;
  bool written = room && write_all(fd_.get(), block_);
  int err = errno;
  std::uint64_t before = written_;
  written_ += block_.size();
  block_.clear();
  if (written) return;
  // Kept open to the walk's end; its end is written then when nothing of
  // this block went out, and it tells what was recorded.
  recording_ = false;
  struct stat st;
  can_end_ = fstat(fd_.get(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) == before;
  errno = err;
  std::string where = journal_store_path() + "/" + name_;
  if (room)
    warn(with_reason("modprep --undo will not give back the names changed from here on: " +
                         where + " cannot be written",
                     errno));
  else
    warn("modprep --undo will not give back the names changed from here on: " + where +
         " would pass " + std::to_string(kJournalMaxBytes >> 20) + " MiB");
}

void JournalWriter::finish() noexcept {
  if (!fd_) return;
  // Without its end it stays as a walk that did not end, to be undone still.
  struct timespec now;
  std::string end;
  if (!changed_) {
    unlinkat(store_.get(), name_.c_str(), 0);
  } else if ((recording_ || can_end_) && clock_gettime(CLOCK_REALTIME, &now) == 0) {
    // A clock set before 1970 ends it at 0: no time before then is written.
    append_end_record(end, now.tv_sec < 0 ? FileTime{} : file_time(now));
    write_all(fd_.get(), end);
  }
  fd_.reset();
  // A walk of this directory to its end met what any gone walk or undo of
  // it left under the temporary name.
  for (const std::string& name : journals_of(store_.get(), cwd_))
    if (name != name_) settle_journal(store_.get(), name, AT_FDCWD);
  // Once the walk has ended, so that the store's listing is not read while
  // the tree's are.
  prune_journals(store_.get(), cwd_, name_);
}

}  // namespace modprep
