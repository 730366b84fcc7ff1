// Reads one journal, as the undo and the leftover lookup read one they find
// in the store, and checks what it accepts: every directory a relative path
// of plain components, every name one component and its lower-case name the
// name as the walk lowers it, so that nothing accepted can lead out of the
// working directory. An accepted journal, written back, reads back the same. The
// program's one reader, which
// indexes the journal's file and reads one directory at a time back,
// accepts and refuses what the whole-journal model (parse_journal) does,
// and reads back the same, every identity and time included.
//
// Input: the journal's bytes, whatever they hold.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/case_fold.h"
#include "journal/journal.h"
#include "journal/journal_model_testing.h"
#include "journal/journal_index.h"

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "journal mismatch: %s\n", what);
  std::abort();
}

bool plain_component(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// Whether two merge, into, rmdir or aside records read alike.
bool same_step(const modprep::JournalRecord& a, const modprep::JournalRecord& b) {
  return a.kind == b.kind && a.id == b.id && a.mode == b.mode && a.path == b.path &&
         a.into == b.into && a.old_name == b.old_name;
}

bool same_steps(const std::vector<modprep::JournalRecord>& a,
                const std::vector<modprep::JournalRecord>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (!same_step(a[i], b[i])) return false;
  return true;
}

void check_path(const std::string& path) {
  if (path == ".") return;
  if (path.rfind("./", 0) != 0) fail("a directory not below the working directory");
  std::size_t pos = 2;
  for (;;) {
    std::size_t slash = path.find('/', pos);
    std::string_view part(path.data() + pos,
                          (slash == std::string::npos ? path.size() : slash) - pos);
    if (!plain_component(part)) fail("a directory with a component that is not plain");
    if (slash == std::string::npos) break;
    pos = slash + 1;
  }
}

// Reads `bytes` as the program does, from a file, and checks that it reads
// as `journal` (none when parse_journal() refused it with `error`).
void check_index(std::string_view bytes, const std::optional<modprep::Journal>& journal,
                 const std::string& error) {
  static int fd = memfd_create("journal", MFD_CLOEXEC);
  if (fd < 0 || ftruncate(fd, 0) != 0 ||
      pwrite(fd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size()))
    fail("the journal's file cannot be written");
  std::string index_error;
  auto index = modprep::index_journal(fd, index_error);
  if (!journal) {
    bool damaged = error != modprep::kJournalOfAnotherVersion;
    if (index || index_error != (damaged ? "damaged, " + error : error))
      fail("the index refuses otherwise");
    return;
  }
  if (!index) fail("the index refuses a journal");
  if (index->cwd != journal->cwd || index->cwd_id != journal->cwd_id ||
      index->start != journal->start || index->ended != journal->ended ||
      index->ended_at != journal->ended_at || (index->ended && !index->ended_at) ||
      index->undone != journal->undone || index->cut_short != journal->cut_short ||
      index->settled != journal->settled || index->undo_start != journal->undo_start ||
      index->undo_ended != journal->undo_ended ||
      index->dirs.size() != journal->dirs.size())
    fail("the index reads otherwise");
  modprep::DirMoves moves;
  for (std::size_t i = 0; i < index->dirs.size(); ++i) {
    const modprep::IndexedDir& a = index->dirs[i];
    const modprep::JournalDir& b = journal->dirs[i];
    if (a.path != b.path || a.id != b.id || a.way != b.way) fail("a directory indexed otherwise");
    if (!modprep::read_dir_moves(fd, a, moves) || moves.size() != b.moves.size())
      fail("a directory's moves read back otherwise");
    for (std::size_t j = 0; j < moves.size(); ++j)
      if (moves.id(j) != b.moves[j].id || moves.old_name(j) != b.moves[j].old_name)
        fail("an entry read back otherwise");
    std::vector<modprep::JournalRecord> steps;
    if (!modprep::read_dir_merges(fd, a, steps) || !same_steps(steps, b.merges))
      fail("a directory's merges read back otherwise");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::string error;
  auto journal = modprep::parse_journal(bytes, error);
  check_index(bytes, journal, error);
  if (!journal) {
    if (error.rfind("line ", 0) != 0 && error != modprep::kJournalOfAnotherVersion)
      fail("a refusal that says not where");
    return 0;
  }
  if (journal->cwd.empty() || journal->cwd[0] != '/') fail("a working directory not absolute");
  std::string text = modprep::journal_header(journal->cwd, journal->cwd_id, journal->start);
  for (const modprep::JournalDir& dir : journal->dirs) {
    check_path(dir.path);
    modprep::append_dir_record(text, dir.id, dir.way, dir.path);
    for (const modprep::JournalMove& move : dir.moves) {
      if (!plain_component(move.old_name) || !plain_component(move.lower_name))
        fail("a name that is not one plain component");
      if (move.lower_name != modprep::lower_case(move.old_name))
        fail("a lower-case name that is not the old one lowered");
      modprep::append_move_record(text, move.id, move.old_name);
    }
    for (const modprep::JournalRecord& step : dir.merges) {
      using Kind = modprep::JournalRecord::Kind;
      if (step.kind == Kind::kMerge) {
        check_path(step.path);
        check_path(step.into);
        modprep::append_merge_record(text, step.id, step.mode, step.path, step.into);
      } else if (step.kind == Kind::kAside) {
        check_path(step.path);
        check_path(step.into);
        modprep::append_aside_record(text, step.id, step.path, step.into);
      } else if (step.kind == Kind::kInto) {
        if (!plain_component(step.old_name)) fail("a name that is not one plain component");
        modprep::append_into_record(text, step.id, step.old_name);
      } else {
        modprep::append_rmdir_record(text);
      }
    }
  }
  if (journal->ended) modprep::append_end_record(text, *journal->ended_at);
  if (journal->undone) text += "undone 1\n";
  std::string again_error;
  auto again = modprep::parse_journal(text, again_error);
  if (!again) fail("a journal written back is refused");
  if (again->cwd != journal->cwd || again->cwd_id != journal->cwd_id ||
      again->start != journal->start || again->ended != journal->ended ||
      again->ended_at != journal->ended_at || again->undone != journal->undone ||
      again->dirs.size() != journal->dirs.size())
    fail("a journal written back reads back otherwise");
  for (std::size_t i = 0; i < again->dirs.size(); ++i) {
    const auto &a = again->dirs[i], &b = journal->dirs[i];
    if (a.path != b.path || a.id != b.id || a.way != b.way || a.moves.size() != b.moves.size())
      fail("a directory written back reads back otherwise");
    for (std::size_t j = 0; j < a.moves.size(); ++j)
      if (a.moves[j].id != b.moves[j].id || a.moves[j].old_name != b.moves[j].old_name)
        fail("an entry written back reads back otherwise");
    if (!same_steps(a.merges, b.merges)) fail("a merge written back reads back otherwise");
  }
  return 0;
}
