// The names of one directory listing whose lower-case form another name of
// it shares: of two such entries only one can take the name, and which one
// is decided by their change times from before the walk moved either.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace modprep {

/// Finds the names of one listing at a time whose lower-case form another shares.
class SharedLowerNames {
 public:
  /// The places in the listing `names` (each ended by a NUL), counted in
  /// names, of every name whose lower-case form another name of it shares,
  /// in order.
  const std::vector<std::size_t>& find(std::string_view names);

 private:
  std::vector<std::size_t> shared_;
};

}  // namespace modprep
