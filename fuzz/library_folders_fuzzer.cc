// Reads one libraryfolders.vdf, as the Steam lookup reads each Steam
// installation's list of libraries, and checks what it gives: paths that are
// not empty, and, written back in the current form with their bytes
// escaped, the same paths again.
//
// Input: the file's bytes, whatever they hold.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "wineconf/launchers/steam_roots.h"

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "library folders mismatch: %s\n", what);
  std::abort();
}

std::string quoted(const std::string& s) {
  std::string q = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') q += '\\';
    q += c;
  }
  return q + "\"";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string> paths = modprep::parse_library_folders(text);
  std::string again = "\"libraryfolders\"\n{\n";
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (paths[i].empty()) fail("an empty path");
    again += "\t\"" + std::to_string(i) + "\"\n\t{\n\t\t\"path\"\t\t" + quoted(paths[i]) +
             "\n\t}\n";
  }
  again += "}\n";
  if (modprep::parse_library_folders(again) != paths) fail("written back, it reads otherwise");
  return 0;
}
