#include "journal/journal_model_testing.h"

#include <unordered_map>

namespace modprep {

namespace {

// Where each directory and each of its entries stands in a Journal being
// read, so that a later record of the same one takes its place.
struct JournalBuilder {
  Journal& journal;
  std::unordered_map<std::string, std::size_t> dir_at;
  std::vector<std::unordered_map<std::string, std::size_t>> move_at;
  std::size_t current = 0;

  void add(JournalRecord& record);
  void add_dir(JournalRecord& record);
  void add_move(JournalRecord& record);
};

void JournalBuilder::add(JournalRecord& record) {
  if (note_walk_record(journal, record)) return;
  // The model holds the walk's moves; an undo's tell only what it left.
  if (journal.undo_start) return;
  using Kind = JournalRecord::Kind;
  if (record.kind == Kind::kDir)
    add_dir(record);
  else if (record.kind == Kind::kMove)
    add_move(record);
  else
    journal.dirs[current].merges.push_back(record);
}

void JournalBuilder::add_dir(JournalRecord& record) {
  auto [it, added] = dir_at.emplace(record.path, journal.dirs.size());
  if (added) {
    journal.dirs.push_back(
        {.id = record.id, .way = record.way, .path = std::move(record.path), .moves = {},
         .merges = {}});
    move_at.emplace_back();
  } else {
    journal.dirs[it->second].id = record.id;
    journal.dirs[it->second].way = record.way;
  }
  current = it->second;
}

void JournalBuilder::add_move(JournalRecord& record) {
  std::vector<JournalMove>& moves = journal.dirs[current].moves;
  auto [it, added] = move_at[current].emplace(record.old_name, moves.size());
  JournalMove move{record.id, std::move(record.old_name), std::move(record.lower_name)};
  if (added)
    moves.push_back(std::move(move));
  else
    moves[it->second] = std::move(move);
}

}  // namespace

std::optional<Journal> parse_journal(std::string_view bytes, std::string& error) {
  Journal journal;
  JournalBuilder builder{journal, {}, {}, 0};
  JournalLines lines;
  JournalRecord record;
  for (std::size_t pos = 0; pos < bytes.size();) {
    std::size_t end = bytes.find('\n', pos);
    if (end == std::string_view::npos) {
      // A write cut short: what it held was never acted on.
      journal.cut_short = true;
      break;
    }
    // A line that a cut record follows was cut short: it is passed over.
    if (bytes.substr(end + 1, 4) == "cut\n") {
      if (!lines.pass_over_cut_line(error)) return {};
    } else {
      if (!lines.read(bytes.substr(pos, end - pos), record, error)) return {};
      builder.add(record);
    }
    pos = end + 1;
  }
  if (!lines.finish(journal.cut_short, error)) return {};
  return journal;
}

std::size_t names_changed(const Journal& journal) {
  std::size_t n = 0;
  for (const JournalDir& dir : journal.dirs)
    for (const JournalMove& move : dir.moves) n += move.old_name != move.lower_name;
  return n;
}

}  // namespace modprep
