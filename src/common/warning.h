// Warnings: lines "modprep: ..." on standard error, written at once.
#pragma once

#include <string>
#include <string_view>

namespace modprep {

/// Writes all of `bytes` to `fd` with no buffer of ours, repeating after an
/// interrupt and after a short write. Returns false when a write fails or
/// makes no progress (errno is then EIO); never throws.
bool write_all(int fd, std::string_view bytes) noexcept;

/// Writes "modprep: <text>\n" to standard error at once, with no buffer of
/// ours, and notes that a warning was given. Every byte of `text` below 0x20
/// and 0x7F is written escaped (escape_controls, common/escape.h), so the
/// warning is one line. A standard error that takes nothing loses the line.
void warn(std::string_view text);

/// `what` followed by ": " and the system's text for `err`.
std::string with_reason(std::string_view what, int err);

/// Whether warn() was called during this run.
bool warned();

/// Makes warn() call `hook` before it writes, e.g. to clear a line that
/// another part of the program keeps on the terminal; nullptr for none.
void set_before_warning(void (*hook)() noexcept);

}  // namespace modprep
