// Names that one directory listing gives more than once, as a file system
// that ignores case does for entries whose names differ only in case.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace modprep {

/// Finds the repeated names of one listing at a time.
class RepeatedNames {
 public:
  /// The offsets in `names` (each ended by a NUL) of every name given twice or more, in order.
  const std::vector<std::size_t>& find(std::string_view names);

 private:
  std::vector<std::size_t> repeated_;
};

}  // namespace modprep
