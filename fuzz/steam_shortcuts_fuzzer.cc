// Reads one binary shortcuts.vdf, as the Steam lookup reads each user's
// non-Steam games, and checks that every entry it gives, written back in
// the same form, reads back the same.
//
// Input: the file's bytes, whatever they hold.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "wineconf/launchers/steam_shortcuts.h"

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "shortcuts mismatch: %s\n", what);
  std::abort();
}

std::string written(const std::vector<modprep::SteamShortcut>& games) {
  std::string s = std::string(1, '\0') + "shortcuts" + '\0';
  for (std::size_t i = 0; i < games.size(); ++i) {
    s += std::string(1, '\0') + std::to_string(i) + '\0' + "\x02" + "appid" + '\0';
    for (int b = 0; b < 4; ++b) s.push_back(static_cast<char>(games[i].appid >> (8 * b)));
    s += "\x01" "StartDir" + std::string(1, '\0') + "\"" + games[i].start_dir + "\"" + '\0' +
         "\x08";
  }
  return s + "\x08\x08";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const std::vector<modprep::SteamShortcut> games = modprep::parse_steam_shortcuts(bytes);
  for (const modprep::SteamShortcut& g : games)
    if (g.start_dir.find('\0') != std::string::npos) fail("a NUL byte in a start directory");
  const std::vector<modprep::SteamShortcut> again = modprep::parse_steam_shortcuts(written(games));
  if (again.size() != games.size()) fail("written back, another count");
  for (std::size_t i = 0; i < games.size(); ++i)
    if (again[i].appid != games[i].appid || again[i].start_dir != games[i].start_dir)
      fail("written back, another entry");
  return 0;
}
