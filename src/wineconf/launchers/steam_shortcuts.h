// The games added to Steam from outside it ("non-Steam games"), which Steam
// can run with Proton in a prefix of their own, compatdata/ID/pfx. Steam
// lists them for each of its users in ROOT/userdata/USER/config/
// shortcuts.vdf, in its binary KeyValues form: a type byte (0x00 a block,
// 0x01 a string, 0x02 a 32-bit number, 0x03 a float, 0x07 a 64-bit number;
// 0x08 ends a block), a key ended by a NUL byte, then the value (a string
// ended by a NUL byte; numbers little-endian). Under the top-level
// "shortcuts" block each entry is a block with "appid" (the ID, taken as
// unsigned) and "StartDir" (its directory, often in double quotes).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace modprep {

/// The deepest nesting of blocks read; deeper, the file is passed over.
inline constexpr int kShortcutsMaxDepth = 64;

/// A game added to Steam.
struct SteamShortcut {
  std::uint32_t appid;
  std::string start_dir;  // with an opening and a closing double quote taken off
};

/// The ID Steam gives a shortcut without one: the CRC-32 of `exe` and `app_name`, top bit set.
std::uint32_t steam_shortcut_id(std::string_view exe, std::string_view app_name);

/// The shortcuts of shortcuts.vdf that give a StartDir and an ID, in order; none when it breaks
/// the form.
std::vector<SteamShortcut> parse_steam_shortcuts(std::string_view bytes);

}  // namespace modprep
