#include "wineconf/launchers/steam_shortcuts.h"

#include <optional>

#include "wineconf/launchers/key_values.h"

namespace modprep {

namespace {

// The type bytes of the binary form.
enum : unsigned char { kBlock = 0, kString = 1, kInt32 = 2, kFloat = 3, kUint64 = 7, kEnd = 8 };

// Reads the binary form one item at a time.
class ItemReader {
 public:
  explicit ItemReader(std::string_view bytes) : bytes_(bytes) {}

  bool at_end() const { return pos_ == bytes_.size(); }
  // The next type byte, or nothing at the end.
  std::optional<unsigned char> type() {
    if (at_end()) return std::nullopt;
    return static_cast<unsigned char>(bytes_[pos_++]);
  }
  // The bytes up to the next NUL, which is passed; nothing without one.
  std::optional<std::string_view> text() {
    std::size_t nul = bytes_.find('\0', pos_);
    if (nul == std::string_view::npos) return std::nullopt;
    std::string_view s = bytes_.substr(pos_, nul - pos_);
    pos_ = nul + 1;
    return s;
  }
  // `n` bytes as a little-endian number; nothing when cut short.
  std::optional<std::uint64_t> number(std::size_t n) {
    if (bytes_.size() - pos_ < n) return std::nullopt;
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i)
      v |= std::uint64_t{static_cast<unsigned char>(bytes_[pos_ + i])} << (8 * i);
    pos_ += n;
    return v;
  }

 private:
  std::string_view bytes_;
  std::size_t pos_ = 0;
};

// `dir` without its opening double quote and its closing one, each taken
// off where it is: a tool may write the opening one alone.
std::string_view unquoted(std::string_view dir) {
  if (!dir.empty() && dir.front() == '"') dir.remove_prefix(1);
  if (!dir.empty() && dir.back() == '"') dir.remove_suffix(1);
  return dir;
}

// An appid written as text: decimal digits, or a minus and digits for an ID
// written as a signed number; nothing past 32 bits.
std::optional<std::uint32_t> appid_text(std::string_view s) {
  const bool negative = !s.empty() && s[0] == '-';
  if (negative) s.remove_prefix(1);
  if (s.empty() || s.size() > 10) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > (negative ? 0x80000000u : 0xFFFFFFFFu)) return std::nullopt;
  return static_cast<std::uint32_t>(negative ? 0 - v : v);
}

// The fields of the shortcut being read, and which of them it gave.
struct ShortcutFields {
  std::optional<std::uint32_t> appid;
  std::optional<std::string> start_dir, exe, app_name;

  // The shortcut, when it gives a start directory and an ID or what the ID
  // is derived from.
  std::optional<SteamShortcut> shortcut() const {
    if (!start_dir) return std::nullopt;
    if (appid) return SteamShortcut{*appid, *start_dir};
    if (exe && app_name) return SteamShortcut{steam_shortcut_id(*exe, *app_name), *start_dir};
    return std::nullopt;
  }
};

// Reads the value of `type` after `key`, into `entry` when `field` says it is
// one of a shortcut's; false when the bytes break the form.
bool read_value(ItemReader& items, unsigned char type, std::string_view key, bool field,
                ShortcutFields& entry) {
  if (type == kString) {
    std::optional<std::string_view> value = items.text();
    if (!value) return false;
    if (!field) return true;
    if (same_key(key, "StartDir")) entry.start_dir = std::string(unquoted(*value));
    if (same_key(key, "Exe")) entry.exe = std::string(*value);
    if (same_key(key, "AppName")) entry.app_name = std::string(*value);
    if (same_key(key, "appid"))
      if (std::optional<std::uint32_t> id = appid_text(*value)) entry.appid = id;
    return true;
  }
  if (type != kInt32 && type != kFloat && type != kUint64) return false;
  std::optional<std::uint64_t> value = items.number(type == kUint64 ? 8 : 4);
  if (!value) return false;
  if (field && type == kInt32 && same_key(key, "appid"))
    entry.appid = static_cast<std::uint32_t>(*value);
  return true;
}

}  // namespace

// The reflected CRC-32 of zlib and PNG over the bytes of `exe` (its quotes
// included, as written) and then `app_name`.
std::uint32_t steam_shortcut_id(std::string_view exe, std::string_view app_name) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (std::string_view part : {exe, app_name})
    for (char c : part) {
      crc ^= static_cast<unsigned char>(c);
      for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0 - (crc & 1)));
    }
  return ~crc | 0x80000000u;
}

// Keys compare in ASCII case only. An appid given as text counts when it is
// a number (appid_text()), and one given twice, the last time. The form is broken by a type byte of
// another kind, a key or string with no NUL byte after it, a number cut
// short, nesting past kShortcutsMaxDepth, or a block left open; a 0x08 at
// the top level ends the reading.
std::vector<SteamShortcut> parse_steam_shortcuts(std::string_view bytes) {
  std::vector<SteamShortcut> found;
  ItemReader items(bytes);
  int depth = 0;
  bool in_shortcuts = false;
  ShortcutFields entry;
  for (;;) {
    std::optional<unsigned char> type = items.type();
    if (!type) return depth == 0 ? found : std::vector<SteamShortcut>{};
    if (*type == kEnd) {
      if (depth == 0) return found;  // the end of the whole: what follows is not read
      if (--depth == 1 && in_shortcuts)
        if (std::optional<SteamShortcut> game = entry.shortcut()) found.push_back(*game);
      if (depth <= 1) entry = ShortcutFields();
      if (depth == 0) in_shortcuts = false;
      continue;
    }
    std::optional<std::string_view> key = items.text();
    if (!key) return {};
    if (*type == kBlock) {
      if (depth == kShortcutsMaxDepth) return {};
      if (depth == 0) in_shortcuts = same_key(*key, "shortcuts");
      ++depth;
      continue;
    }
    if (!read_value(items, *type, *key, in_shortcuts && depth == 2, entry)) return {};
  }
}

}  // namespace modprep
