#include "common/warning.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "common/escape.h"

namespace modprep {

namespace {

bool g_warned = false;
void (*g_before_warning)() noexcept = nullptr;

}  // namespace

// No buffer of ours, so that nothing waits for a flush; a write that takes
// only part is repeated for the rest.
bool write_all(int fd, std::string_view bytes) noexcept {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that takes nothing would take nothing again: no loop.
      if (n == 0) errno = EIO;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Escaped, so that the line is one that a terminal shows as it is.
std::string warning_line(std::string_view text) {
  std::string line = "modprep: ";
  line += escape_controls(text);
  line += '\n';
  return line;
}

// A standard error that takes nothing loses the line.
void tell(std::string_view text) {
  std::string line = warning_line(text);
  if (g_before_warning) g_before_warning();
  write_all(STDERR_FILENO, line);
}

void warn(std::string_view text) {
  g_warned = true;
  tell(text);
}

std::string shown_path(std::string_view path) {
  if (path == ".") return "this directory";
  if (path.size() > 2 && path.substr(0, 2) == "./") path.remove_prefix(2);
  return std::string(path);
}

std::string with_reason(std::string_view what, int err) {
  std::string text(what);
  text += ": ";
  text += std::strerror(err);
  return text;
}

bool warned() { return g_warned; }

void set_before_warning(void (*hook)() noexcept) { g_before_warning = hook; }

}  // namespace modprep
