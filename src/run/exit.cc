#include "run/exit.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <type_traits>

#include "common/stream.h"

namespace modprep {

void flush_all() {
  for (OutChannel* channel : open_out_channels()) {
    try {
      channel->flush();
    } catch (const Failure&) {
      // Nothing can be done about a stream that will not take its bytes.
    }
  }
}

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

void report_failure(const Failure& failure) {
  std::string line = "Fatal error: exception " + format_failure(failure) + "\n";
  flush_all();
  // One write, unbuffered. If standard error cannot take it, the report is
  // lost; the status still tells.
  while (::write(STDERR_FILENO, line.data(), line.size()) < 0 && errno == EINTR) {
  }
  std::_Exit(2);
}

}  // namespace modprep
