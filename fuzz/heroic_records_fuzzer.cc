// Reads one of Heroic's files, as the Heroic lookup reads them: the first
// byte chooses a store's record of installed games, or the settings of a
// game or of Heroic's defaults; the rest is the file. Checks that blanks
// after the file change nothing it gives, and, under the sanitizers, that
// nothing a damaged file holds makes the reader fail.
//
// Input: one byte, then the file's bytes, whatever they hold.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "wineconf/launchers/heroic_library.h"

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "heroic records mismatch: %s\n", what);
  std::abort();
}

bool same(const std::vector<modprep::HeroicInstall>& a, const std::vector<modprep::HeroicInstall>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i].app_name != b[i].app_name || a[i].path != b[i].path || a[i].native != b[i].native)
      return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  // Blanks after the JSON change nothing.
  const std::string padded = text + " \n\t";
  const int choice = data[0] % 7;
  if (choice < 5) {
    const auto store = static_cast<modprep::HeroicStore>(choice);
    if (!same(modprep::parse_heroic_installed(store, text),
              modprep::parse_heroic_installed(store, padded)))
      fail("blanks after the record change its games");
    return 0;
  }
  const std::string key = choice == 5 ? "Saga" : "defaultSettings";
  const modprep::HeroicWine wine = modprep::parse_heroic_settings(text, key),
                            again = modprep::parse_heroic_settings(padded, key);
  if (wine.prefix != again.prefix || wine.proton != again.proton)
    fail("blanks after the settings change them");
  return 0;
}
