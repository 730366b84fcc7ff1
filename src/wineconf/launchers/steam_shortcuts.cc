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

// `dir` without one pair of enclosing double quotes.
std::string_view unquoted(std::string_view dir) {
  if (dir.size() >= 2 && dir.front() == '"' && dir.back() == '"')
    return dir.substr(1, dir.size() - 2);
  return dir;
}

// The fields of the shortcut being read, and which of them it gave.
struct ShortcutFields {
  SteamShortcut fields{0, {}};
  bool has_appid = false, has_start_dir = false;
};

// Reads the value of `type` after `key`, into `entry` when `field` says it is
// one of a shortcut's; false when the bytes break the form.
bool read_value(ItemReader& items, unsigned char type, std::string_view key, bool field,
                ShortcutFields& entry) {
  if (type == kString) {
    std::optional<std::string_view> value = items.text();
    if (!value) return false;
    if (field && same_key(key, "StartDir")) {
      entry.fields.start_dir = unquoted(*value);
      entry.has_start_dir = true;
    }
    return true;
  }
  if (type != kInt32 && type != kFloat && type != kUint64) return false;
  std::optional<std::uint64_t> value = items.number(type == kUint64 ? 8 : 4);
  if (!value) return false;
  if (field && type == kInt32 && same_key(key, "appid")) {
    entry.fields.appid = static_cast<std::uint32_t>(*value);
    entry.has_appid = true;
  }
  return true;
}

}  // namespace

// Keys compare in ASCII case only. The form is broken by a type byte of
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
      if (--depth == 1 && in_shortcuts && entry.has_appid && entry.has_start_dir)
        found.push_back(entry.fields);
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
