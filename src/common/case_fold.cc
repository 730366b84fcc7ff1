#include "common/case_fold.h"

namespace modprep {

bool has_capital(std::string_view s) {
  for (char c : s)
    if (lower_byte(c) != c) return true;
  return false;
}

std::string lower_case(std::string_view s) {
  std::string r(s);
  for (char& c : r) c = lower_byte(c);
  return r;
}

std::string upper_case(std::string_view s) {
  std::string r(s);
  for (char& c : r) c = upper_byte(c);
  return r;
}

}  // namespace modprep
