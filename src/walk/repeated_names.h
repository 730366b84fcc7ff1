// Names that one directory listing gives more than once, as a file system
// that ignores case does for entries whose names differ only in case.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace modprep {

/// Finds the repeated names of one listing at a time, with no system call;
/// its table is kept from one listing to the next.
class RepeatedNames {
 public:
  /// Looks through `names` (each name followed by a NUL) and returns the
  /// offset in `names` of every name given more than once, every time it is
  /// given, in listing order. Empty when every name is given once.
  const std::vector<std::size_t>& find(std::string_view names);

 private:
  std::vector<std::uint32_t> table_;     // for listings under 2 GiB
  std::vector<std::size_t> wide_table_;  // for larger ones
  std::vector<std::size_t> repeated_;
};

}  // namespace modprep
