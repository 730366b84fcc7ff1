// The progress line of a long walk or undo: one line on standard error, when
// that is a terminal, that tells how many names have been changed so far and
// where the run is. It waits a second, so that a short run stays silent and
// makes no system call for it; only one is shown at a time, and nothing of it
// is left on the terminal once the run has ended. A Ctrl-C while it counts
// ends the run with one line that says what was done and what to do next.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace modprep {

/// What the line counts, and what to do after a Ctrl-C.
struct ProgressWords {
  const char* counted;  // after the count: "changed", "given back"
  const char* next;     // after a Ctrl-C that stopped the run with some counted
  const char* next_if_none;  // after a Ctrl-C with none counted yet
};

/// The walk's words.
inline constexpr ProgressWords kWalkProgress = {
    .counted = "changed",
    .next = "run modprep again to go on, or modprep --undo to give them back",
    .next_if_none = "run modprep again to go on",
};

/// The undo's words.
inline constexpr ProgressWords kUndoProgress = {
    .counted = "given back",
    .next = "run modprep --undo again to give back the rest",
    .next_if_none = "run modprep --undo again to give them back",
};

/// Shows the progress line from its construction to its destruction, which erases it.
class ProgressLine {
 public:
  /// Starts counting, has every warning erase the line before it, and has a
  /// SIGINT end the run with the line "modprep: stopped: ..." in `words`.
  explicit ProgressLine(const ProgressWords& words) noexcept;
  /// Erases the line, stops counting, and gives SIGINT its action from before.
  ~ProgressLine();
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  /// The names counted so far.
  unsigned long count() const noexcept;
};

/// Counts one entry of `dir` as moved, its name changed or not, and redraws the line when it is
/// due; errno is kept.
void note_renamed(std::string_view dir, bool name_changed = true) noexcept;

/// "1 name" or "N names", N in digits grouped by threes with commas: "3,110 names".
std::string names_count(unsigned long n);

/// The line's text for `count` names `counted` in the directory `dir`, at most `columns` - 1
/// bytes.
std::string progress_text(unsigned long count, std::string_view counted, std::string_view dir,
                          std::size_t columns);

}  // namespace modprep
