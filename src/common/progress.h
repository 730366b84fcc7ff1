// The progress line of a long walk: one line on standard error, when that is
// a terminal, that tells how many entries have been renamed and where the
// walk is. It waits a second, so that a short walk stays silent and makes no
// system call for it; only one is shown at a time, and nothing of it is left
// on the terminal once the walk has ended.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace modprep {

/// Shows the progress line from its construction to its destruction, which erases it.
class ProgressLine {
 public:
  /// Starts counting, and has every warning erase the line before it.
  ProgressLine() noexcept;
  /// Erases the line and stops counting.
  ~ProgressLine();
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;
};

/// Counts one entry of `dir` as renamed, and redraws the line when it is due; errno is kept.
void note_renamed(std::string_view dir) noexcept;

/// The line's text for `renamed` entries and the directory `dir`, at most `columns` - 1 bytes.
std::string progress_text(unsigned long renamed, std::string_view dir, std::size_t columns);

}  // namespace modprep
