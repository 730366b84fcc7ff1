// Reads one Lutris game file, as the Lutris lookup reads each of them, and
// checks that its fields, written back as YAML, read back the same.
//
// Input: the file's bytes, whatever they hold.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "wineconf/launchers/lutris_games.h"
#include "yaml_text.h"

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "lutris game mismatch: %s\n", what);
  std::abort();
}

void field(std::string& yml, const char* key, const std::optional<std::string>& value) {
  if (value) yml += std::string("  ") + key + ": " + yaml_quoted(*value) + "\n";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const modprep::LutrisGame game = modprep::parse_lutris_game(text);
  // Bytes above 0x7F come back as characters of their own, so only a game
  // of ASCII fields is written back.
  for (const std::optional<std::string>* f : {&game.exe, &game.working_dir, &game.prefix})
    if (*f)
      for (unsigned char c : **f)
        if (c >= 0x80) return 0;
  std::string yml = "game:\n";
  field(yml, "exe", game.exe);
  field(yml, "working_dir", game.working_dir);
  field(yml, "prefix", game.prefix);
  const modprep::LutrisGame again = modprep::parse_lutris_game(yml);
  if (again.exe != game.exe || again.working_dir != game.working_dir || again.prefix != game.prefix)
    fail("written back, it reads otherwise");
  return 0;
}
