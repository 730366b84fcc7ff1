// The progress line of a long walk: one line on standard error, when that is
// a terminal, that tells how many entries have been renamed and where the
// walk is. Nothing of it is left on the terminal once the walk has ended.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace modprep {

/// Shows the progress line from its construction to its destruction, which
/// erases it: once a second has passed, if standard error is a terminal.
/// Only one exists at a time. Makes no system call of its own until then.
class ProgressLine {
 public:
  /// Starts counting, and has every warning erase the line before it.
  ProgressLine() noexcept;
  /// Erases the line and stops counting.
  ~ProgressLine();
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;
};

/// Counts one entry of `dir` as renamed, and redraws the line when it is
/// due: at most ten times a second, with one write. Never throws; errno is
/// kept.
void note_renamed(std::string_view dir) noexcept;

/// The text of the line for `renamed` entries and the directory `dir`, at
/// most `columns` - 1 bytes (the last column stays free, so the cursor never
/// wraps). Bytes of `dir` that a terminal could take for a control are shown
/// as '?'; a path too long to fit loses its start to "...".
std::string progress_text(unsigned long renamed, std::string_view dir, std::size_t columns);

}  // namespace modprep
