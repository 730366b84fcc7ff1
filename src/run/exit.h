// The two endings of a run: normal exit and the failure report.
#pragma once

#include <exception>
#include <string>

#include "common/failure.h"

namespace modprep {

/// Longest report text, in bytes, after "Fatal error: exception ".
inline constexpr std::size_t kReportTextMax = 255;

/// Flushes every open output stream in opening order, each whatever became of the one before.
void flush_all() noexcept;

/// The report text: the name, then the arguments in parentheses, cut to kReportTextMax bytes.
std::string format_failure(const Failure& failure);

/// After flush_all(), writes the failure's plain words as a line "modprep: ...", if it has any,
/// then "Fatal error: exception <text>\n" for `failure`, and exits with 2.
[[noreturn]] void report_failure(std::exception_ptr failure) noexcept;

}  // namespace modprep
