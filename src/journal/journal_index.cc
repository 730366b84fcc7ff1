#include "journal/journal_index.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <numeric>
#include <unordered_map>

#include "common/warning.h"
#include "journal/journal_store.h"

namespace modprep {

namespace {

constexpr std::uint64_t kToTheEnd = std::numeric_limits<std::uint64_t>::max();
// Read at a time: a walk writes its records in blocks of about this size.
constexpr std::size_t kReadSize = 64 << 10;
// A cut record's line, with its line feed.
constexpr std::string_view kCutLine = "cut\n";

// What LineReader::next() found: a line, the end, a line with no line feed,
// a line too long, or a failed read.
enum class NextLine { kLine, kEnd, kCut, kTooLong, kError };

// The lines of a journal's bytes [from, to), read kReadSize bytes at a time,
// holding no more than the part and the line it is in.
class LineReader {
 public:
  LineReader(int fd, std::uint64_t from, std::uint64_t to) : fd_(fd), base_(from), to_(to) {}

  // The next line, without its line feed, valid until the next call.
  // kCut when the bytes end in a line with no line feed, or before `to`;
  // kError with errno set. With `cut_after`, tells whether a cut record
  // follows the line: it was cut short, and its line feed came later.
  NextLine next(std::string_view& line, bool* cut_after = nullptr) {
    for (;;) {
      std::size_t feed = buf_.find('\n', at_);
      if (feed != std::string::npos) {
        if (cut_after && !look_past(feed, *cut_after)) return NextLine::kError;
        line = std::string_view(buf_).substr(at_, feed - at_);
        at_ = feed + 1;
        return NextLine::kLine;
      }
      if (buf_.size() - at_ > kJournalLineMax) return NextLine::kTooLong;
      if (NextLine got = read_more(); got != NextLine::kLine) return got;
    }
  }

  // The offset in the file just past the last line given.
  std::uint64_t offset() const { return base_ + at_; }

 private:
  // Reads the next part after what is held, dropping the lines given.
  // Returns kLine when it read some.
  NextLine read_more() {
    buf_.erase(0, at_);
    base_ += at_;
    at_ = 0;
    std::uint64_t from = base_ + buf_.size();
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kReadSize, to_ - from));
    if (want == 0) return buf_.empty() ? NextLine::kEnd : NextLine::kCut;
    std::size_t held = buf_.size();
    buf_.resize(held + want);
    ssize_t n;
    do n = pread(fd_, buf_.data() + held, want, static_cast<off_t>(from));
    while (n < 0 && errno == EINTR);
    buf_.resize(held + static_cast<std::size_t>(n < 0 ? 0 : n));
    if (n < 0) return NextLine::kError;
    if (n > 0) return NextLine::kLine;
    // The end of the file: the true end only when no end was given.
    return buf_.empty() && to_ == kToTheEnd ? NextLine::kEnd : NextLine::kCut;
  }

  // Whether the line that ends at buf_[feed] is followed by a cut record,
  // into `cut`, reading as much more as that takes and keeping the line;
  // `feed` follows the bytes. False when a read fails.
  bool look_past(std::size_t& feed, bool& cut) {
    std::size_t in_line = feed - at_;
    while (buf_.size() - feed - 1 < kCutLine.size()) {
      NextLine got = read_more();
      feed = at_ + in_line;
      if (got == NextLine::kError) return false;
      if (got != NextLine::kLine) break;
    }
    cut = std::string_view(buf_).substr(feed + 1, kCutLine.size()) == kCutLine;
    return true;
  }

  int fd_;
  std::uint64_t base_;  // the file offset of buf_[0]
  std::uint64_t to_;
  std::string buf_;
  std::size_t at_ = 0;  // of the first byte not given yet
};

// Notes each record of a journal being indexed in `index`.
struct Indexer {
  JournalIndex& index;
  std::unordered_map<std::string, std::size_t> dir_at;
  std::size_t current = 0;
  bool in_block = false;        // the last record was a move
  bool in_merge_block = false;  // the last record was a merge, into, rmdir or aside

  // The record `record`, read from the bytes [at, next).
  void add(JournalRecord& record, std::uint64_t at, std::uint64_t next);
  void add_dir(JournalRecord& record);
};

void Indexer::add(JournalRecord& record, std::uint64_t at, std::uint64_t next) {
  using Kind = JournalRecord::Kind;
  if (record.kind == Kind::kUndo) index.undo_dir = {};
  // An undo's records: only its last directory's can tell what it left.
  if (index.undo_start && record.kind == Kind::kDir) {
    index.undo_dir = {
        .id = record.id, .way = record.way, .path = record.path, .blocks = {}, .merges = {}};
    in_block = false;
    return;
  }
  if (record.kind == Kind::kMove) {
    // A move may follow a set-aside of its directory's loop.
    in_merge_block = false;
    IndexedDir& dir = index.undo_start ? index.undo_dir : index.dirs[current];
    std::vector<JournalBlock>& blocks = dir.blocks;
    if (!in_block) blocks.push_back({at, 0});
    blocks.back().length = next - blocks.back().offset;
    in_block = true;
    return;
  }
  in_block = false;
  if (record.kind == Kind::kMerge || record.kind == Kind::kInto || record.kind == Kind::kRmdir ||
      record.kind == Kind::kAside) {
    std::vector<JournalBlock>& blocks = index.dirs[current].merges;
    if (!in_merge_block) blocks.push_back({at, 0});
    blocks.back().length = next - blocks.back().offset;
    in_merge_block = true;
    return;
  }
  in_merge_block = false;
  if (!note_walk_record(index, record)) add_dir(record);
}

// A later record of a directory gives it its identity and way; it keeps
// the place of its first.
void Indexer::add_dir(JournalRecord& record) {
  auto [it, added] = dir_at.emplace(record.path, index.dirs.size());
  if (added)
    index.dirs.push_back(
        {.id = record.id, .way = record.way, .path = std::move(record.path), .blocks = {},
         .merges = {}});
  current = it->second;
  index.dirs[current].id = record.id;
  index.dirs[current].way = record.way;
}

// Why the lines of a journal ended other than at a whole last line, for a
// warning; empty for kEnd and kCut.
std::string why_ended(NextLine got, std::size_t line_no) {
  if (got == NextLine::kTooLong)
    return "damaged, line " + std::to_string(line_no) +
           ": a line too long for a record of modprep's";
  if (got == NextLine::kError) return with_reason("cannot be read", errno);
  return "";
}

}  // namespace

std::optional<JournalIndex> index_journal(int fd, std::string& error) {
  JournalIndex index;
  Indexer indexer{index, {}, 0, false, false};
  LineReader reader(fd, 0, kToTheEnd);
  JournalLines lines;
  JournalRecord record;
  std::string_view line;
  std::size_t line_no = 0;
  NextLine got;
  bool cut = false;
  while ((got = reader.next(line, &cut)) == NextLine::kLine) {
    ++line_no;
    std::uint64_t next = reader.offset();
    if (next > kJournalMaxBytes) {
      error = "too large to be a record of modprep's";
      return {};
    }
    if (cut ? !lines.pass_over_cut_line(error) : !lines.read(line, record, error)) {
      if (!lines.of_another_version()) error = "damaged, " + error;
      return {};
    }
    if (!cut) indexer.add(record, next - line.size() - 1, next);
  }
  error = why_ended(got, line_no + 1);
  if (!error.empty()) return {};
  // A write cut short: what it held was never acted on.
  index.cut_short = index.cut_short || got == NextLine::kCut;
  if (!lines.finish(index.cut_short, error)) {
    error = "damaged, " + error;
    return {};
  }
  return index;
}

void DirMoves::clear() {
  names_.clear();
  moves_.clear();
}

void DirMoves::add(const EntryId& id, std::string_view old_name) {
  moves_.push_back({id, static_cast<std::uint32_t>(names_.size()),
                    static_cast<std::uint32_t>(old_name.size())});
  names_ += old_name;
}

void DirMoves::keep_each_name_once() {
  // The entries in the order of their names, each name's records in the
  // order recorded: every name given more than once is one run.
  std::vector<std::uint32_t> order(moves_.size());
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    std::string_view x = old_name(a), y = old_name(b);
    return x != y ? x < y : a < b;
  });
  constexpr std::uint32_t kDropped = std::numeric_limits<std::uint32_t>::max();
  bool dropped = false;
  for (std::size_t i = 0, j; i < order.size(); i = j) {
    for (j = i + 1; j < order.size() && old_name(order[j]) == old_name(order[i]);) ++j;
    if (j - i == 1) continue;
    moves_[order[i]].id = moves_[order[j - 1]].id;
    for (std::size_t k = i + 1; k < j; ++k) moves_[order[k]].size = kDropped;
    dropped = true;
  }
  if (dropped)
    moves_.erase(std::remove_if(moves_.begin(), moves_.end(),
                                [](const Move& m) { return m.size == kDropped; }),
                 moves_.end());
}

bool read_dir_merges(int fd, const IndexedDir& dir, std::vector<JournalRecord>& steps) {
  steps.clear();
  JournalRecord record;
  std::vector<std::string_view> fields;
  using Kind = JournalRecord::Kind;
  for (const JournalBlock& block : dir.merges) {
    LineReader reader(fd, block.offset, block.offset + block.length);
    std::string_view line;
    NextLine got;
    while ((got = reader.next(line)) == NextLine::kLine) {
      if (!read_record(line, record, fields) ||
          (record.kind != Kind::kMerge && record.kind != Kind::kInto &&
           record.kind != Kind::kRmdir && record.kind != Kind::kAside)) {
        errno = EBADMSG;
        return false;
      }
      steps.push_back(record);
    }
    if (got != NextLine::kEnd) {
      if (got != NextLine::kError) errno = EBADMSG;
      return false;
    }
  }
  return true;
}

bool read_dir_moves(int fd, const IndexedDir& dir, DirMoves& moves) {
  moves.clear();
  JournalRecord record;
  std::vector<std::string_view> fields;
  for (const JournalBlock& block : dir.blocks) {
    LineReader reader(fd, block.offset, block.offset + block.length);
    std::string_view line;
    NextLine got;
    while ((got = reader.next(line)) == NextLine::kLine) {
      if (!read_record(line, record, fields) || record.kind != JournalRecord::Kind::kMove) {
        errno = EBADMSG;
        return false;
      }
      moves.add(record.id, record.old_name);
    }
    if (got != NextLine::kEnd) {
      if (got != NextLine::kError) errno = EBADMSG;
      return false;
    }
  }
  moves.keep_each_name_once();
  return true;
}

}  // namespace modprep
