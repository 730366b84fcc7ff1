// System calls that a signal may interrupt.
#pragma once

#include <cerrno>
#include <type_traits>

namespace modprep {

/// Calls `call` until it fails with other than EINTR or succeeds; its last result, errno kept.
template <typename Call>
auto repeat_interrupted(Call call) {
  for (;;) {
    auto result = call();
    bool failed;
    if constexpr (std::is_pointer_v<decltype(result)>)
      failed = result == nullptr;
    else
      failed = result < 0;
    if (!failed || errno != EINTR) return result;
  }
}

}  // namespace modprep
