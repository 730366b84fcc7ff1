#include "run/exit.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string_view>
#include <type_traits>

#include "common/stream.h"
#include "common/warning.h"

namespace modprep {

void flush_all() noexcept {
  for (OutChannel* channel : open_out_channels()) {
    try {
      channel->flush();
    } catch (...) {
      // Nothing can be done about a stream that will not take its bytes.
    }
  }
}

// Integers in decimal, strings quoted raw, an unknown error number as "_".
std::string format_failure(const Failure& failure) {
  std::string text = failure.name();
  const auto& args = failure.args();
  for (std::size_t i = 0; i < args.size(); ++i) {
    text += i == 0 ? "(" : ", ";
    std::visit(
        [&text](const auto& arg) {
          using T = std::decay_t<decltype(arg)>;
          if constexpr (std::is_same_v<T, long>) {
            text += std::to_string(arg);
          } else if constexpr (std::is_same_v<T, std::string>) {
            text += '"';
            text += arg;
            text += '"';
          } else {
            text += '_';
          }
        },
        args[i]);
  }
  if (!args.empty()) text += ')';
  if (text.size() > kReportTextMax) text.resize(kReportTextMax);
  return text;
}

namespace {

// The report text of any exception that left the entry.
std::string report_text(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const Failure& f) {
    return format_failure(f);
  } catch (const std::bad_alloc&) {
    return "Out_of_memory";
  } catch (const std::length_error&) {
    return "Out_of_memory";
  } catch (const std::exception& e) {
    return format_failure(Failure("Unexpected_exception", {std::string(e.what())}));
  } catch (...) {
    return "Unexpected_exception";
  }
}

// The line before the report for lack of memory, which needs none to be written.
constexpr std::string_view kNoMemoryLine =
    "modprep: the computer ran out of memory; close some programs and run modprep again\n";

// The line "modprep: ..." that says in plain words what `failure` is and
// what to do, kept in `store`; nothing for a failure without plain words.
std::string_view plain_line(std::exception_ptr failure, std::string& store) {
  try {
    std::rethrow_exception(failure);
  } catch (const Failure& f) {
    if (f.plain().empty()) return {};
    store = warning_line(f.plain());
    return store;
  } catch (const std::bad_alloc&) {
    return kNoMemoryLine;
  } catch (const std::length_error&) {
    return kNoMemoryLine;
  } catch (...) {
    return {};
  }
}

}  // namespace

// Written at once, outside the stream buffers, after the failure's plain
// words. A failure of the program's own kinds gets its report text; lack of
// memory gives "Out_of_memory", also while the text is made.
void report_failure(std::exception_ptr failure) noexcept {
  static constexpr std::string_view kHead = "Fatal error: exception ";
  // The whole line fits here, so writing it allocates nothing.
  char line[kHead.size() + kReportTextMax + 1];
  std::memcpy(line, kHead.data(), kHead.size());
  std::size_t len = kHead.size();
  try {
    std::string text = report_text(failure);
    std::size_t n = std::min(text.size(), kReportTextMax);
    std::memcpy(line + len, text.data(), n);
    len += n;
  } catch (...) {
    // Only memory can run short while the text is made.
    static constexpr std::string_view kNoMemory = "Out_of_memory";
    std::memcpy(line + len, kNoMemory.data(), kNoMemory.size());
    len += kNoMemory.size();
  }
  line[len++] = '\n';
  std::string store;
  std::string_view plain;
  try {
    plain = plain_line(failure, store);
  } catch (...) {
    // Memory ran short: the report alone still tells.
  }
  flush_all();
  // If standard error cannot take a line, it is lost; the status still
  // tells.
  write_all(STDERR_FILENO, plain);
  write_all(STDERR_FILENO, std::string_view(line, len));
  std::_Exit(2);
}

}  // namespace modprep
