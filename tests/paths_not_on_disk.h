// For whole-program tests whose baldur.ini names paths that no disk here
// holds: the warnings that say so are left out of what they compare, as
// tests of their own check them.
#pragma once

#include <sstream>
#include <string>

#include "run_program.h"

namespace modprep_test {

/// Whether `line` is the warning for a path of linux.ini that does not exist.
inline bool is_path_not_on_disk(const std::string& line) {
  static const std::string kHead = "modprep: line ",
                           kTail = " does not exist, so the game will not find it; check that line";
  return line.rfind(kHead, 0) == 0 && line.find(" of baldur.ini: ") != std::string::npos &&
         line.size() > kTail.size() &&
         line.compare(line.size() - kTail.size(), kTail.size(), kTail) == 0;
}

/// `r` without those warnings, its status 0 where they alone made it 1.
inline RunResult ignoring_paths_not_on_disk(RunResult r) {
  std::istringstream lines(r.err);
  std::string kept;
  bool left_out = false;
  for (std::string line; std::getline(lines, line);) {
    if (is_path_not_on_disk(line))
      left_out = true;
    else
      kept += line + "\n";
  }
  if (left_out && kept.empty() && r.status == 1) r.status = 0;
  r.err = kept;
  return r;
}

}  // namespace modprep_test
