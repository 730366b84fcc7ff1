/*
 * Puts shortcuts.vdf images together byte by byte and checks what parse_steam_shortcuts() reads
 * from them and what steam_shortcut_id() derives. The small helpers each write one piece of the
 * binary form; shortcut() joins them into an entry, and file() wraps entries in the outer block.
 * Nothing touches the disk, so a case can be malformed at one chosen byte. A table's label is
 * printed when its case fails.
 */
#include "wineconf/launchers/steam_shortcuts.h"

#include <gtest/gtest.h>

namespace modprep {
namespace {

// The pieces of the binary form.
std::string block(const std::string& key) { return std::string(1, '\0') + key + '\0'; }
std::string text(const std::string& key, const std::string& value) {
  // The NUL bytes are added as chars, since a "\0" literal would append as an empty C string and
  // leave the terminator out.
  return "\x01" + key + '\0' + value + '\0';
}
std::string int32(const std::string& key, std::uint32_t v) {
  std::string s = "\x02" + key + '\0';
  // Low byte first: 3123456789 is 0xBA2C2B15 and goes out as 15 2B 2C BA.
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
  return s;
}
const std::string kEnd = "\x08";

// A shortcut as Steam writes it.
std::string shortcut(const std::string& index, std::uint32_t appid, const std::string& dir) {
  // LastPlayTime and the nested "tags" block have to be stepped over to reach the entry's end. The
  // eight 0x01 bytes are a 64-bit value; a reader that skipped too few of them would take the next
  // for the type of a string. The first kEnd closes "tags", the second the entry.
  return block(index) + int32("appid", appid) + text("AppName", "Saga") +
         text("Exe", "\"" + dir + "Saga.exe\"") + text("StartDir", "\"" + dir + "\"") +
         int32("IsHidden", 0) + "\x07LastPlayTime" + '\0' + std::string(8, '\x01') +
         block("tags") + text("0", "favourite") + kEnd + kEnd;
}
// The first kEnd closes "shortcuts", the second the unnamed top level.
std::string file(const std::string& body) { return block("shortcuts") + body + kEnd + kEnd; }

TEST(SteamShortcuts, EntriesWithBothFieldsInOrder) {
  // The first ID is above 2147483647, so it would come out negative if it were read as signed.
  const std::string two =
      file(shortcut("0", 3123456789u, "/home/ana/Games/Saga/") + shortcut("1", 7, "/x y/"));
  std::vector<SteamShortcut> got = parse_steam_shortcuts(two);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].appid, 3123456789u);
  EXPECT_EQ(got[0].start_dir, "/home/ana/Games/Saga/");
  EXPECT_EQ(got[1].appid, 7u);
  EXPECT_EQ(got[1].start_dir, "/x y/");
  struct Case {
    const char* label;
    std::string bytes;
    std::size_t count;
  };
  // A count of 0 covers both an entry passed over for a missing field and a file that breaks the
  // form. The outermost kEnd may be missing, but an entry or "shortcuts" block left open gives
  // nothing.
  const Case cases[] = {
      {"keys in another case, unquoted dir",
       file(block("0") + int32("AppID", 1) + text("startdir", "/a") + kEnd), 1},
      {"no appid, nor what it is derived from", file(block("0") + text("StartDir", "/a") + kEnd),
       0},
      {"no appid, no AppName", file(block("0") + text("Exe", "/a/x") + text("StartDir", "/a") +
                                    kEnd),
       0},
      {"appid text that is no number",
       file(block("0") + text("appid", "1x") + text("StartDir", "/a") + kEnd), 0},
      {"no StartDir", file(block("0") + int32("appid", 1) + text("Exe", "/a/x") + kEnd), 0},
      {"fields outside an entry", file(int32("appid", 1) + text("StartDir", "/a")), 0},
      {"another top-level block", block("other") + block("0") + int32("appid", 1) +
                                      text("StartDir", "/a") + kEnd + kEnd + kEnd,
       0},
      {"nothing after the blocks", block("shortcuts") + shortcut("0", 1, "/a/") + kEnd, 1},
      {"bytes after the end are not read", two + "\x09garbage", 2},
      {"empty", "", 0},
      {"an unknown type", file("\x05" + std::string("k") + '\0' + shortcut("0", 1, "/a/")), 0},
      {"a block left open", block("shortcuts") + block("0") + int32("appid", 1), 0},
      {"too deep", block("shortcuts") + [] {
         std::string s;
         // With "shortcuts" around them, 65 blocks are opened, one more than kShortcutsMaxDepth.
         for (int i = 0; i < kShortcutsMaxDepth; ++i) s += block("d");
         return s;
       }(), 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(parse_steam_shortcuts(c.bytes).size(), c.count) << c.label;
}

// The IDs as tools that read these files derive them: the CRC-32 of Exe as
// written, quotes and all, then AppName, with the top bit set.
TEST(SteamShortcuts, TheIdOfAnEntryWithoutOne) {
  // This and the next differ only in the quotes around Exe, which count towards the checksum.
  EXPECT_EQ(steam_shortcut_id("\"/home/ana/Games/Saga/Saga.exe\"", "Saga"), 3093997611u);
  EXPECT_EQ(steam_shortcut_id("/home/ana/Games/Saga/Saga.exe", "Saga"), 2857854793u);
  EXPECT_EQ(steam_shortcut_id("\"/x/S\xc3\xa1ga.exe\"", "S\xc3\xa1ga"), 3806995771u);
  // The CRC-32 of no bytes is 0, which leaves just the top bit.
  EXPECT_EQ(steam_shortcut_id("", ""), 0x80000000u);
  struct Case {
    const char* label;
    std::string entry;
    std::uint32_t appid;
    std::string start_dir;
  };
  const std::string exe = text("Exe", "\"/home/ana/Games/Saga/Saga.exe\"");
  // Text IDs may be signed or unsigned: -1171510507 + 4294967296 is 3123456789. 4294967296 itself
  // is one past the range, so the ID is derived from Exe and AppName instead. Each end of StartDir
  // loses at most one quote, and a lone quote leaves an empty directory that still counts as
  // given.
  const Case cases[] = {
      {"derived, keys in lower case", text("appname", "Saga") + text("exe", "\"/home/ana/Games/"
       "Saga/Saga.exe\"") + text("StartDir", "\"/home/ana/Games/Saga/\""), 3093997611u,
       "/home/ana/Games/Saga/"},
      {"an appid given wins", exe + text("AppName", "Saga") + int32("appid", 5) +
       text("StartDir", "/a"), 5, "/a"},
      {"appid as text", text("appid", "3123456789") + text("StartDir", "/a"), 3123456789u, "/a"},
      {"appid as signed text", text("appid", "-1171510507") + text("StartDir", "/a"),
       3123456789u, "/a"},
      {"appid text past 32 bits", exe + text("AppName", "Saga") + text("appid", "4294967296") +
       text("StartDir", "/a"), 3093997611u, "/a"},
      {"an opening quote alone", int32("appid", 1) +
       text("StartDir", "\"/run/media/mmcblk0p1/games/Saga"), 1,
       "/run/media/mmcblk0p1/games/Saga"},
      {"a closing quote alone", int32("appid", 1) + text("StartDir", "/a/\""), 1, "/a/"},
      {"two pairs, one taken off", int32("appid", 1) + text("StartDir", "\"\"/a\"\""), 1,
       "\"/a\""},
      {"a quote alone", int32("appid", 1) + text("StartDir", "\""), 1, ""},
  };
  for (const Case& c : cases) {
    std::vector<SteamShortcut> got = parse_steam_shortcuts(file(block("0") + c.entry + kEnd));
    // Ends the test on a mismatch, as got[0] below needs an element.
    ASSERT_EQ(got.size(), 1u) << c.label;
    EXPECT_EQ(got[0].appid, c.appid) << c.label;
    EXPECT_EQ(got[0].start_dir, c.start_dir) << c.label;
  }
}

TEST(SteamShortcuts, EveryCutShortFileGivesNothing) {
  const std::string whole = file(shortcut("0", 9, "/a/"));
  // Shows that the uncut file is good, or the empty results below would prove nothing.
  ASSERT_EQ(parse_steam_shortcuts(whole).size(), 1u);
  // Cut inside the entry, it gives nothing; once the entry's block is
  // closed, the entry counts.
  const std::size_t entry_end = whole.size() - 2;
  // The longest cut tried lacks the entry's own end byte and the two after it.
  for (std::size_t n = 0; n < entry_end; ++n)
    EXPECT_TRUE(parse_steam_shortcuts(whole.substr(0, n)).empty()) << n << " bytes";
}

}  // namespace
}  // namespace modprep
