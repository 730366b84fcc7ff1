// A journal read whole into memory: the model that the one reader
// (journal_index.h) is held against by the tests and the fuzzer. The
// program itself never holds a journal whole.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "journal/journal_lines.h"

namespace modprep {

/// One entry that a walk moved, or was about to move.
struct JournalMove {
  EntryId id;
  std::string old_name;
  std::string lower_name;
};

/// One directory of a walk and its moves, in the order recorded.
struct JournalDir {
  EntryId id;
  JournalWay way = JournalWay::kUnknown;
  std::string path;  // "." or "./" and components, none empty, "." or ".."
  std::vector<JournalMove> moves;
  std::vector<JournalRecord> merges;  // its merge, into, rmdir and aside records, in order
};

/// What a journal tells.
struct Journal : JournalWalk {
  std::vector<JournalDir> dirs;
};

/// Reads the journal `bytes` with JournalLines: each directory once, at the
/// place of its first record with the identity and way of its last, and each
/// of its entries once, at the place of its first record with the identity of
/// its last. A last line with no line feed (a write cut short) is left out,
/// and so is a line that a cut record follows.
/// Returns none, with `error` as JournalLines gives it, otherwise.
std::optional<Journal> parse_journal(std::string_view bytes, std::string& error);

/// The number of entries in `journal` whose lower-case name differs from
/// their own, counting each directory's entry once (the last record holds).
std::size_t names_changed(const Journal& journal);

}  // namespace modprep
