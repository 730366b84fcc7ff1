// Reads one bottle.yml and one placeholder.yml, as the Bottles lookup reads
// them, and checks that nothing a damaged file holds makes the reader
// fail, and that the programs' paths of an ASCII file, written back, read
// back the same.
//
// Input: the file's bytes, whatever they hold.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "wineconf/launchers/bottles.h"
#include "yaml_text.h"

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "bottle mismatch: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  modprep::parse_bottle_placeholder(text);
  const std::vector<std::string> paths = modprep::parse_bottle_programs(text);
  std::string yml = "External_Programs:\n";
  for (std::size_t i = 0; i < paths.size(); ++i) {
    for (unsigned char c : paths[i])
      if (c >= 0x80) return 0;
    yml += "  p" + std::to_string(i) + ":\n    path: " + yaml_quoted(paths[i]) + "\n";
  }
  if (!paths.empty() && modprep::parse_bottle_programs(yml) != paths)
    fail("written back, it reads otherwise");
  return 0;
}
