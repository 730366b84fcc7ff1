#include "common/progress.h"

#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "common/escape.h"
#include "common/warning.h"

namespace modprep {

namespace {

// The line waits this long, so that a short walk stays silent,
// and is then redrawn at most this often.
constexpr long kFirstAfterNs = 1'000'000'000;
constexpr long kRedrawEveryNs = 100'000'000;

// Goes back to the start of the terminal's line and clears it to its end.
constexpr std::string_view kErase = "\r\033[K";

// A terminal that reports no width (a pseudo-terminal nobody sized).
constexpr std::size_t kDefaultColumns = 80;

struct Progress {
  bool counting = false;   // a walk runs and the line may yet be drawn
  bool shown = false;      // the line is on the terminal
  std::size_t columns = 0; // 0 until standard error has been asked
  unsigned long renamed = 0;
  timespec due = {};       // when the line is next drawn
  timespec clock = {};     // the clock's last reading
  std::string bytes;       // what one redraw writes, kept for its capacity
};

Progress g_progress;

// The coarse clock is read in user space, without a system call, and its
// few milliseconds of grain do not matter at a tenth of a second.
timespec now() {
  timespec t = {};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &t);
  return t;
}

timespec later(timespec t, long ns) {
  t.tv_nsec += ns;
  t.tv_sec += t.tv_nsec / 1'000'000'000;
  t.tv_nsec %= 1'000'000'000;
  return t;
}

bool before(const timespec& a, const timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// Erases the line, if it is on the terminal, with one write, so that
// whatever is written next starts on a clean line; errno is kept.
void erase_progress() noexcept {
  Progress& p = g_progress;
  if (!p.shown) return;
  int saved_errno = errno;
  p.shown = false;
  // Should the erase fail, the terminal takes nothing more from the walk.
  if (!write_all(STDERR_FILENO, kErase)) p.counting = false;
  errno = saved_errno;
}

// Draws the line for the directory `dir` in one write. A terminal that
// takes no more ends the line for the rest of the walk.
void draw(std::string_view dir) {
  Progress& p = g_progress;
  p.bytes.assign("\r");
  p.bytes += progress_text(p.renamed, dir, p.columns);
  p.bytes += "\033[K";
  if (write_all(STDERR_FILENO, p.bytes)) {
    p.shown = true;
  } else {
    p.counting = false;
    p.shown = false;
  }
}

// The part of note_renamed() past the clock's check, once the line is due at
// `t`: kept out of the walk's loop, which only counts and reads the clock.
[[gnu::noinline]] void redraw(std::string_view dir, timespec t) noexcept {
  Progress& p = g_progress;
  int saved_errno = errno;
  if (p.columns == 0) {
    // Asked once, when the line is first due: a walk shorter than that makes
    // no call at all, and this one call tells a terminal and its width.
    winsize size = {};
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0) {
      p.counting = false;
      errno = saved_errno;
      return;
    }
    p.columns = size.ws_col != 0 ? size.ws_col : kDefaultColumns;
  }
  try {
    draw(dir);
  } catch (...) {
    // Without memory for the line the walk goes on without it.
    p.counting = false;
  }
  p.due = later(t, kRedrawEveryNs);
  errno = saved_errno;
}

}  // namespace

ProgressLine::ProgressLine() noexcept {
  Progress& p = g_progress;
  p.counting = true;
  p.shown = false;
  p.columns = 0;
  p.renamed = 0;
  p.due = later(now(), kFirstAfterNs);
  set_before_warning(erase_progress);
}

ProgressLine::~ProgressLine() {
  erase_progress();
  g_progress.counting = false;
  set_before_warning(nullptr);
}

void note_renamed(std::string_view dir) noexcept {
  Progress& p = g_progress;
  if (!p.counting) return;
  ++p.renamed;
  // Read into the state, not a local: with no local whose address is taken,
  // the check for every entry needs no stack guard.
  clock_gettime(CLOCK_MONOTONIC_COARSE, &p.clock);
  if (!before(p.clock, p.due)) redraw(dir, p.clock);
}

// The last column stays free, so that the cursor never wraps. Bytes of `dir`
// that a terminal could take for a control are shown as '?', and a path too
// long to fit loses its start to "...".
std::string progress_text(unsigned long renamed, std::string_view dir, std::size_t columns) {
  std::size_t room = columns > 0 ? columns - 1 : 0;
  std::string text = "modprep: " + std::to_string(renamed) + " renamed, in ";
  std::string path = escape_controls(dir, ControlForm::kQuestionMark);
  if (text.size() + path.size() <= room) return text + path;
  constexpr std::string_view kCut = "...";
  if (text.size() + kCut.size() > room) {
    if (text.size() > room) text.resize(room);
    return text;
  }
  // The end of the path is where the walk is; the cut falls between two
  // characters.
  std::size_t start = path.size() - (room - text.size() - kCut.size());
  while (start < path.size() && (static_cast<unsigned char>(path[start]) & 0xC0) == 0x80) ++start;
  text += kCut;
  text.append(path, start);
  return text;
}

}  // namespace modprep
