// The two endings of a run: normal exit and the failure report.
#pragma once

#include <exception>
#include <string>

#include "common/failure.h"

namespace modprep {

/// Longest report text, in bytes, after "Fatal error: exception ".
inline constexpr std::size_t kReportTextMax = 255;

/// Flushes every open output stream in opening order; a failure of one is
/// dropped and the next is flushed. Never fails.
void flush_all() noexcept;

/// Returns the report text: the printed name, then the arguments in
/// parentheses (integers in decimal, strings quoted raw, "_" otherwise),
/// cut to its first 255 bytes.
std::string format_failure(const Failure& failure);

/// Writes "Fatal error: exception <text>\n" for the exception `failure` to
/// standard error after flush_all, at once and outside the stream buffers,
/// and exits with 2. A failure of the program's own kinds gets its report
/// text; lack of memory gives "Out_of_memory", also while the text is made.
/// Never throws.
[[noreturn]] void report_failure(std::exception_ptr failure) noexcept;

}  // namespace modprep
