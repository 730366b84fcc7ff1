// System calls that a signal may interrupt.
#pragma once

#include <cerrno>
#include <type_traits>

namespace modprep {

/// Calls `call` again for as long as it fails with EINTR and returns its last
/// result: a negative number or a null pointer on failure, errno kept.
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
