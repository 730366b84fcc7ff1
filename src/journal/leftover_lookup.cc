#include "journal/leftover_lookup.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <climits>
#include <optional>
#include <utility>
#include <vector>

#include "journal/journal_store.h"
#include "undo/undo.h"

namespace modprep {

namespace {

// The path of the journal directory `path` ("." or "./a") of a walk started
// in `dir`, as the walk that meets it names it.
std::string joined(const std::string& dir, const std::string& path) {
  return path == "." ? dir : dir + path.substr(1);
}

// What the names of one move record hold now.
struct Names {
  bool old_is_it = false, lower_is_it = false;  // the entry under the temporary name
  std::string placeholder;  // a name of the two that holds an empty placeholder of the walk
};

// Looks at the old and the lower-case name of `move` in the directory
// `path`, for the entry of status `tmp` left by a walk started at `start`.
// Returns none when the directory cannot be entered without following a
// link.
std::optional<Names> look_at(const std::string& path, const JournalMove& move,
                             const struct stat& tmp, std::int64_t start) {
  int fd = open_journal_dir(path);
  if (fd < 0) return std::nullopt;
  Names names;
  // The lower-case name first: a file moves onto its placeholder there; the
  // old one holds one only while the move back was under way.
  for (const std::string* name : {&move.lower_name, &move.old_name}) {
    struct stat st;
    if (fstatat(fd, name->c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (st.st_dev == tmp.st_dev && st.st_ino == tmp.st_ino) {
      (name == &move.old_name ? names.old_is_it : names.lower_is_it) = true;
    } else if (names.placeholder.empty() && S_ISREG(tmp.st_mode) && S_ISREG(st.st_mode) &&
               placeholder_like(st) && st.st_ctime >= start) {
      names.placeholder = *name;
    }
  }
  close(fd);
  return names;
}

// The pid in a journal's name, "DEV-INO-SECONDS.NANOSECONDS-PID.journal".
pid_t pid_in_name(const std::string& name) {
  std::size_t dash = name.rfind('-'), dot = name.rfind('.');
  if (dash == std::string::npos || dot == std::string::npos || dot < dash) return -1;
  long long pid = 0;
  for (std::size_t i = dash + 1; i < dot; ++i) {
    if (name[i] < '0' || name[i] > '9') return -1;
    pid = pid * 10 + (name[i] - '0');
    if (pid > INT_MAX) return -1;
  }
  return static_cast<pid_t>(pid);
}

// Whether the open files `a` and `b` are one file.
bool same_file(int a, int b) {
  struct stat sa, sb;
  return b >= 0 && fstat(a, &sa) == 0 && fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

// What the journal `name` of `store` tells of `tmp`, with its lock: kUnknown
// for a journal that cannot be read, is damaged, undone, of another
// directory, or of this run's walk. The journal `held`, which this run
// holds locked, is not at work.
Leftover stored_leftover(int store, const std::string& name, const std::string& dir,
                         const struct stat& dir_st, const struct stat& tmp, int held) {
  Leftover none;
  StoredJournal stored = read_stored_journal(store, name);
  if (stored.fd < 0) return none;
  // Held while what it left is put right: no other run does that too.
  bool at_work = flock(stored.fd, LOCK_EX | LOCK_NB) != 0 && !same_file(stored.fd, held);
  std::string error;
  std::optional<Journal> journal = parse_journal(stored.bytes, error);
  bool own = at_work && held < 0 && pid_in_name(name) == getpid();
  if (own || !journal || journal->undone ||
      !journal_identity(dir_st, journal->cwd_dev, journal->cwd_ino)) {
    close(stored.fd);
    return none;
  }
  Leftover left = journal_leftover(dir, *journal, tmp);
  left.at_work = at_work;
  left.journal = stored.fd;
  return left;
}

}  // namespace

Leftover::Leftover(Leftover&& other) noexcept { *this = std::move(other); }

Leftover& Leftover::operator=(Leftover&& other) noexcept {
  if (this == &other) return *this;
  if (journal >= 0) close(journal);
  kind = other.kind;
  at_work = other.at_work;
  start = other.start;
  cwd = std::move(other.cwd);
  dir = std::move(other.dir);
  old_name = std::move(other.old_name);
  lower_name = std::move(other.lower_name);
  this->other = std::move(other.other);
  placeholder = std::move(other.placeholder);
  journal = std::exchange(other.journal, -1);
  return *this;
}

Leftover::~Leftover() {
  if (journal >= 0) close(journal);
}

bool placeholder_like(const struct stat& st) {
  if (st.st_uid != geteuid() || (st.st_mode & 077) != 0) return false;
  if (S_ISREG(st.st_mode)) return st.st_size == 0 && st.st_nlink == 1;
  return S_ISDIR(st.st_mode) && st.st_nlink <= 2;
}

Leftover journal_leftover(const std::string& dir, const Journal& journal, const struct stat& tmp) {
  Leftover left, second;
  left.start = second.start = journal.start;
  left.cwd = second.cwd = journal.cwd;
  bool known = false;
  for (const JournalDir& jd : journal.dirs) {
    if (jd.dev != static_cast<std::uint64_t>(tmp.st_dev)) continue;
    for (const JournalMove& move : jd.moves) {
      if (move.ino != static_cast<std::uint64_t>(tmp.st_ino)) continue;
      known = true;
      std::string path = joined(dir, jd.path);
      std::optional<Names> names = look_at(path, move, tmp, journal.start);
      // A file's other name, which keeps it in the tree: the temporary name
      // is a second name only when every name the walk moved is there.
      if (names && (names->old_is_it || names->lower_is_it) && !S_ISDIR(tmp.st_mode)) {
        second.kind = LeftoverKind::kSecondName;
        second.other = path + "/" + (names->old_is_it ? move.old_name : move.lower_name);
        continue;
      }
      left.kind = LeftoverKind::kMoved;
      left.dir = path;
      left.old_name = move.old_name;
      left.lower_name = move.lower_name;
      left.placeholder = names ? names->placeholder : "";
    }
  }
  if (left.kind == LeftoverKind::kMoved) return left;
  if (second.kind == LeftoverKind::kSecondName) return second;
  if (!known && !journal.ended && placeholder_like(tmp) && tmp.st_ctime >= journal.start)
    left.kind = LeftoverKind::kPlaceholder;
  return left;
}

Leftover find_leftover(int dir_fd, const std::string& dir, const struct stat& tmp, int held) {
  struct stat dir_st;
  if (fstatat(dir_fd, ".", &dir_st, 0) != 0) return {};
  std::string why;
  int store = open_journal_store(false, why);
  if (store < 0) return {};
  Leftover found;
  for (const std::string& name : journals_of(store, dir_st.st_dev, dir_st.st_ino)) {
    found = stored_leftover(store, name, dir, dir_st, tmp, held);
    if (found.kind != LeftoverKind::kUnknown) break;
    found = Leftover();
  }
  close(store);
  return found;
}

}  // namespace modprep
