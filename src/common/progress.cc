#include "common/progress.h"

#include <signal.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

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

// The count and whether the line is shown are read by the handler of
// SIGINT too, which may interrupt the walk anywhere outside a move.
struct Progress {
  bool counting = false;   // a run counts
  bool drawing = false;    // the line may yet be drawn
  std::atomic<bool> shown = false;  // the line is on the terminal
  std::size_t columns = 0; // 0 until standard error has been asked
  std::atomic<unsigned long> changed = 0;
  const ProgressWords* words = &kWalkProgress;
  struct sigaction before_sigint = {};  // SIGINT's action before the line
  bool sigint_taken = false;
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
  if (!p.shown.load(std::memory_order_relaxed)) return;
  int saved_errno = errno;
  p.shown.store(false, std::memory_order_relaxed);
  // Should the erase fail, the terminal takes nothing more from the walk.
  if (!write_all(STDERR_FILENO, kErase)) p.drawing = false;
  errno = saved_errno;
}

// Draws the line for the directory `dir` in one write. A terminal that
// takes no more ends the line for the rest of the walk.
void draw(std::string_view dir) {
  Progress& p = g_progress;
  p.bytes.assign(1, '\r');
  p.bytes += progress_text(p.changed.load(std::memory_order_relaxed), p.words->counted, dir,
                           p.columns);
  p.bytes += "\033[K";
  bool written = write_all(STDERR_FILENO, p.bytes);
  p.shown.store(written, std::memory_order_relaxed);
  if (!written) p.drawing = false;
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
      p.drawing = false;
      errno = saved_errno;
      return;
    }
    p.columns = size.ws_col != 0 ? size.ws_col : kDefaultColumns;
  }
  try {
    draw(dir);
  } catch (...) {
    // Without memory for the line the walk goes on without it.
    p.drawing = false;
  }
  p.due = later(t, kRedrawEveryNs);
  errno = saved_errno;
}

// Appends `text` to the line being made in `line`, of room `end`; only
// calls that a signal handler may make.
char* append(char* at, char* end, const char* text) {
  while (*text != '\0' && at < end) *at++ = *text++;
  return at;
}

// `n` in digits grouped by threes with commas, as names_count() writes it.
char* append_count(char* at, char* end, unsigned long n) {
  char digits[32];
  int len = 0;
  do {
    if (len % 4 == 3) digits[len++] = ',';
    digits[len++] = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n != 0);
  while (len > 0 && at < end) *at++ = digits[--len];
  return at;
}

// SIGINT while the line counts: a move holds it back, so it comes between
// two entries, each under a name of its own. The line "stopped" takes the
// progress line's place, and the signal then ends the run as it would have
// without this handler.
extern "C" void on_sigint(int sig) {
  Progress& p = g_progress;
  int saved_errno = errno;
  char line[512];
  char* end = line + sizeof line - 1;
  char* at = line;
  if (p.shown.load(std::memory_order_relaxed)) at = append(at, end, "\r\033[K");
  unsigned long changed = p.changed.load(std::memory_order_relaxed);
  at = append(at, end, "modprep: stopped: ");
  if (changed == 0) {
    at = append(at, end, "no name ");
    at = append(at, end, p.words->counted);
    at = append(at, end, " yet; ");
    at = append(at, end, p.words->next_if_none);
  } else {
    at = append_count(at, end, changed);
    at = append(at, end, changed == 1 ? " name " : " names ");
    at = append(at, end, p.words->counted);
    at = append(at, end, "; ");
    at = append(at, end, p.words->next);
  }
  *at++ = '\n';
  write_all(STDERR_FILENO, std::string_view(line, static_cast<std::size_t>(at - line)));
  // SA_RESETHAND gave the signal its default action back, and SA_NODEFER
  // left it unblocked: it ends the run here.
  errno = saved_errno;
  raise(sig);
}

}  // namespace

ProgressLine::ProgressLine(const ProgressWords& words) noexcept {
  Progress& p = g_progress;
  p.counting = true;
  p.drawing = true;
  p.shown.store(false, std::memory_order_relaxed);
  p.columns = 0;
  p.changed.store(0, std::memory_order_relaxed);
  p.words = &words;
  p.due = later(now(), kFirstAfterNs);
  set_before_warning(erase_progress);
  struct sigaction action = {};
  action.sa_handler = on_sigint;
  action.sa_flags = SA_RESETHAND | SA_NODEFER;
  sigemptyset(&action.sa_mask);
  // Without the handler a Ctrl-C still ends the run between two entries,
  // only without its line.
  p.sigint_taken = sigaction(SIGINT, &action, &p.before_sigint) == 0;
}

ProgressLine::~ProgressLine() {
  Progress& p = g_progress;
  // A Ctrl-C from here on ends the run as it did before the line.
  if (p.sigint_taken) sigaction(SIGINT, &p.before_sigint, nullptr);
  p.sigint_taken = false;
  erase_progress();
  p.counting = false;
  p.drawing = false;
  set_before_warning(nullptr);
}

unsigned long ProgressLine::count() const noexcept {
  return g_progress.changed.load(std::memory_order_relaxed);
}

void note_renamed(std::string_view dir, bool name_changed) noexcept {
  Progress& p = g_progress;
  if (!p.counting) return;
  // One writer: a load and a store, no locked add.
  if (name_changed)
    p.changed.store(p.changed.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  if (!p.drawing) return;
  // Read into the state, not a local: with no local whose address is taken,
  // the check for every entry needs no stack guard.
  clock_gettime(CLOCK_MONOTONIC_COARSE, &p.clock);
  if (!before(p.clock, p.due)) redraw(dir, p.clock);
}

std::string names_count(unsigned long n) {
  char text[48];
  char* end = append_count(text, text + sizeof text, n);
  std::string words(text, end);
  words += n == 1 ? " name" : " names";
  return words;
}

// The last column stays free, so that the cursor never wraps. Bytes of `dir`
// that a terminal could take for a control are shown as '?', and a path too
// long to fit loses its start to "...".
std::string progress_text(unsigned long count, std::string_view counted, std::string_view dir,
                          std::size_t columns) {
  std::size_t room = columns > 0 ? columns - 1 : 0;
  std::string text = "modprep: ";
  text += names_count(count);
  text += ' ';
  text += counted;
  text += ", in ";
  std::string path = escape_controls(shown_path(dir), ControlForm::kQuestionMark);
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
