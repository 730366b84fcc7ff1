// The fields of each kind of journal record, read as the writers of
// journal.h write them: the part of the reader that knows the shapes of the
// records, apart from their order (journal_record.h).
#pragma once

#include <string_view>
#include <vector>

#include "journal/journal_record.h"

namespace modprep {

/// Each reads the fields of `line`, a record of its kind, split at its
/// spaces into `f`, into `record`; false when one is not as the writer
/// writes it.
bool read_cwd_fields(std::string_view line, std::vector<std::string_view>& f,
                     JournalRecord& record);
/// A record of a time in seconds: start, undo, retry, undone.
bool read_seconds_fields(std::string_view line, std::vector<std::string_view>& f,
                         JournalRecord& record);
bool read_dir_fields(std::string_view line, std::vector<std::string_view>& f,
                     JournalRecord& record);
bool read_move_fields(std::string_view line, std::vector<std::string_view>& f,
                      JournalRecord& record);
bool read_end_fields(std::string_view line, std::vector<std::string_view>& f,
                     JournalRecord& record);

}  // namespace modprep
