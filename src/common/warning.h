// Warnings: lines "modprep: ..." on standard error, written at once.
#pragma once

#include <string>
#include <string_view>

namespace modprep {

/// Writes all of `bytes` to `fd`, unbuffered; false when a write fails or takes nothing (EIO).
bool write_all(int fd, std::string_view bytes) noexcept;

/// "modprep: <text>\n", its controls escaped: one line on a terminal.
std::string warning_line(std::string_view text);

/// Writes warning_line(text) to standard error at once, and notes it.
void warn(std::string_view text);

/// Writes warning_line(text) to standard error at once, as a notice: not noted as a warning.
void tell(std::string_view text);

/// `path`, relative to the working directory as the walk names it ("./a/b"), as a player types
/// it: "a/b"; the working directory itself is "this directory". Any other path stays as it is.
std::string shown_path(std::string_view path);

/// `what` followed by ": " and the system's text for `err`.
std::string with_reason(std::string_view what, int err);

/// Whether warn() was called during this run.
bool warned();

/// Makes warn() call `hook` (nullptr: none) before it writes, to clear a line kept on the terminal.
void set_before_warning(void (*hook)() noexcept);

}  // namespace modprep
