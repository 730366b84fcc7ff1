/*
 * Checks how app manifests are parsed from text, how they are read as files, and which Proton
 * prefix a game's directory is then given. The parser's cases are strings in memory, many wrapped
 * by app_state(), and the rest work on real files in a scratch directory that a fixture makes in
 * SetUp() and removes in TearDown(). steam_prefix() joins steam_records() and choose_prefix(), so
 * the library tests check the two together. Failures are compared by the exact text of the
 * Sys_error, scratch path included.
 */
#include "wineconf/launchers/steam_library.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "common/failure.h"
#include "run/exit.h"

namespace modprep {
namespace {

// A manifest as Steam writes it, with the parts that are no concern of ours.
const std::string kManifest =
    "\"AppState\"\n"
    "{\n"
    "\t\"appid\"\t\t\"1234\"\n"
    "\t\"Universe\"\t\t\"1\"\n"
    "\t\"name\"\t\t\"Saga: Enhanced Edition\"\n"
    "\t\"StateFlags\"\t\t\"4\"\n"
    "\t\"installdir\"\t\t\"Saga Enhanced Edition\"\n"
    "\t\"InstalledDepots\"\n"
    "\t{\n"
    "\t\t\"1235\"\n"
    "\t\t{\n"
    "\t\t\t\"manifest\"\t\t\"7613356809904826842\"\n"
    "\t\t\t\"size\"\t\t\"19194\"\n"
    "\t\t}\n"
    "\t}\n"
    "\t\"UserConfig\"\n"
    "\t{\n"
    "\t\t\"language\"\t\t\"english\"\n"
    "\t}\n"
    "}";

// A manifest of the two fields only, `body` inside its AppState block.
std::string app_state(const std::string& body) { return "\"AppState\" { " + body + " }"; }

// `n` blocks, one inside the other, inside AppState.
std::string nested(int n) {
  // The blocks follow both fields, so only the depth can make the text fail. AppState is itself
  // one level: nested(2) has three blocks open at its innermost point, and nested(63) has 64,
  // which is kManifestMaxDepth.
  std::string s;
  for (int i = 0; i < n; ++i) s += "\"k\" { ";
  for (int i = 0; i < n; ++i) s += "} ";
  return app_state("\"appid\" \"7\" \"installdir\" \"Saga\" " + s);
}

// Runs a table of texts through parse_app_manifest(): those up to "as deep as may be" must give
// the two fields, the rest nothing. Most refused texts differ in one point from an accepted one,
// so a failing label names the rule that broke.
TEST(AppManifest, ParsesKeyValuesAndRefusesAnythingElse) {
  struct Case {
    const char* label;
    std::string text;
    // nullopt means that the whole text must be refused, not that one field is absent.
    std::optional<std::pair<std::string, std::string>> manifest;  // appid, installdir
  };
  const std::pair<std::string, std::string> saga = {"7", "Saga"};
  // Only the fields, without braces, so that a case can put more keys after them inside the block
  // or more text after the block.
  const std::string both = "\"appid\" \"7\" \"installdir\" \"Saga\"";
  // A backslash escapes a quote or another backslash and is otherwise kept: a\tb stays four
  // characters. In a\tb\" the last quote is therefore part of the value, the string runs on over
  // the closing brace, and the text is refused. An appid may have 20 digits but not 21. A repeated
  // field is refused even when it has the same value, and in another case too, as InstallDir
  // beside installdir.
  const Case cases[] = {
      {"as Steam writes it", kManifest, std::pair{"1234", "Saga Enhanced Edition"}},
      {"CR LF line ends and a line feed at the end", app_state(both) + "\r\n", saga},
      {"keys in another case", "\"APPSTATE\" { \"AppID\" \"7\" \"InstallDir\" \"Saga\" }", saga},
      {"comments", "// made by Steam\n\"AppState\" // the app\n{ " + both + " } // end", saga},
      {"another top-level block beside it", "\"Other\" { \"appid\" \"9\" } " + app_state(both),
       saga},
      {"no blanks at all", "\"AppState\"{\"appid\"\"7\"\"installdir\"\"Saga\"}", saga},
      {"escaped quote and backslash",
       app_state("\"appid\" \"7\" \"installdir\" \"Saga \\\"GOTY\\\" C:\\\\x\""),
       std::pair{"7", "Saga \"GOTY\" C:\\x"}},
      {"an escaped quote that leaves the string open",
       app_state("\"appid\" \"7\" \"installdir\" \"a\\tb\\\""), std::nullopt},
      {"any other backslash stays, closed",
       app_state("\"appid\" \"7\" \"installdir\" \"a\\tb\\n\""), std::pair{"7", "a\\tb\\n"}},
      {"a line feed inside quotes", app_state("\"appid\" \"7\" \"installdir\" \"a\nb\""),
       std::pair{"7", "a\nb"}},
      {"bytes above 0x7F", app_state("\"appid\" \"7\" \"installdir\" \"Sa\xC3\xA9ga\""),
       std::pair{"7", "Sa\xC3\xA9ga"}},
      {"fields deeper down do not count",
       app_state(both + " \"UserConfig\" { \"installdir\" \"Other\" \"appid\" \"8\" }"), saga},
      {"the longest app id", app_state("\"appid\" \"12345678901234567890\" \"installdir\" \"S\""),
       std::pair{"12345678901234567890", "S"}},
      {"as deep as may be", nested(kManifestMaxDepth - 1), saga},
      // Refused.
      {"empty", "", std::nullopt},
      {"blanks and a comment", " \n// nothing\n", std::nullopt},
      {"nested one too deep", nested(kManifestMaxDepth), std::nullopt},
      {"nested very deep", nested(100000), std::nullopt},
      {"NUL in a value", app_state(both + " \"name\" \"a" + std::string(1, '\0') + "b\""),
       std::nullopt},
      {"NUL after the end", app_state(both) + std::string(1, '\0'), std::nullopt},
      {"unquoted tokens", "AppState { appid 7 installdir Saga }", std::nullopt},
      {"JSON", "{\"AppState\": {\"appid\": \"7\", \"installdir\": \"Saga\"}}", std::nullopt},
      {"a lone slash", "/ " + app_state(both), std::nullopt},
      {"a slash at the end", app_state(both) + " /", std::nullopt},
      {"a stray closing brace", app_state(both) + " }", std::nullopt},
      {"a key without a value", app_state(both) + " \"x\"", std::nullopt},
      {"a block with no key", "{ " + both + " }", std::nullopt},
      {"AppState a string", "\"AppState\" \"x\"", std::nullopt},
      {"AppState twice", app_state(both) + app_state(both), std::nullopt},
      {"appid twice", app_state(both + " \"appid\" \"7\""), std::nullopt},
      {"installdir twice", app_state(both + " \"InstallDir\" \"Saga\""), std::nullopt},
      {"installdir a block", app_state("\"appid\" \"7\" \"installdir\" { }"), std::nullopt},
      {"no appid", app_state("\"installdir\" \"Saga\""), std::nullopt},
      {"no installdir", app_state("\"appid\" \"7\""), std::nullopt},
      {"appid empty", app_state("\"appid\" \"\" \"installdir\" \"Saga\""), std::nullopt},
      {"appid not a number", app_state("\"appid\" \"../7\" \"installdir\" \"Saga\""), std::nullopt},
      {"appid signed", app_state("\"appid\" \"-7\" \"installdir\" \"Saga\""), std::nullopt},
      {"appid of 21 digits", app_state("\"appid\" \"123456789012345678901\" \"installdir\" \"S\""),
       std::nullopt},
  };
  for (const Case& c : cases) {
    // Adds the label to the message of a check that fails in this round, as the checks themselves
    // don't name the case.
    SCOPED_TRACE(c.label);
    std::optional<AppManifest> m = parse_app_manifest(c.text);
    // Must stay a fatal check: past it both sides have a value or neither has, so c.manifest can
    // be dereferenced once m is known to hold one.
    ASSERT_EQ(m.has_value(), c.manifest.has_value());
    if (m) {
      EXPECT_EQ(m->appid, c.manifest->first);
      EXPECT_EQ(m->installdir, c.manifest->second);
    }
  }
}

// Cuts kManifest at each length from 0 to one byte less than the whole. This relies on kManifest
// ending in its closing brace: with a line feed after it, the longest cut would still be a
// complete manifest and the test would fail.
TEST(AppManifest, EveryCutShortManifestIsRefused) {
  // Without this, a parser that refuses everything would pass the loop below.
  ASSERT_TRUE(parse_app_manifest(kManifest));
  for (std::size_t n = 0; n < kManifest.size(); ++n)
    EXPECT_FALSE(parse_app_manifest(kManifest.substr(0, n))) << n << " bytes";
}

// A scratch directory that stands for LIBRARY/steamapps.
class ManifestFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, since mkdtemp() puts the name it chose in place of the Xs.
    char name[] = "/tmp/modprep-steamapps-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    dir_ = name;
    // read_app_manifest() takes a directory descriptor and a name in it, so the directory stays
    // open for the whole test.
    fd_ = open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd_, 0);
  }
  // Also runs when SetUp() stopped at a failed check; fd_ may then still be -1, for which close()
  // only returns an error.
  void TearDown() override {
    close(fd_);
    std::filesystem::remove_all(dir_);
  }
  // Creates or replaces a file in the scratch directory. The stream is a temporary, so the file is
  // flushed and closed when the statement ends and can be read at once.
  void write(const std::string& name, const std::string& bytes) const {
    std::ofstream(dir_ + "/" + name, std::ios::binary) << bytes;
  }

  std::string dir_;
  int fd_ = -1;
};

// Each file but the first is the same good manifest spoilt in size or kind, or is no regular file
// at all, so a refusal comes from the file and not from its text.
TEST_F(ManifestFile, OnlyARegularFileWithinTheCapIsRead) {
  const std::string small = app_state("\"appid\" \"7\" \"installdir\" \"Saga\"");
  write("appmanifest_1.acf", small);
  // The cap exactly, and one byte past it, padded with blanks.
  write("appmanifest_2.acf", small + std::string(kManifestMaxBytes - small.size(), ' '));
  // Blanks after the closing brace are allowed, so the text stays valid and size alone decides:
  // 1048576 bytes are read, 1048577 are not.
  write("appmanifest_3.acf", small + std::string(kManifestMaxBytes + 1 - small.size(), ' '));
  // 64 MiB, taking no room on the disk.
  write("appmanifest_4.acf", small);
  // Grows the file to 67108864 bytes; the added part is a hole that reads as NUL bytes.
  ASSERT_EQ(truncate((dir_ + "/appmanifest_4.acf").c_str(), 64 << 20), 0);
  // The target is relative to the link's own directory and is a manifest that is accepted by its
  // own name, so only being a link can get this one refused.
  ASSERT_EQ(symlink("appmanifest_1.acf", (dir_ + "/appmanifest_5.acf").c_str()), 0);
  // Opening a FIFO that nobody writes must not wait.
  ASSERT_EQ(mkfifo((dir_ + "/appmanifest_6.acf").c_str(), 0644), 0);
  ASSERT_EQ(mkdir((dir_ + "/appmanifest_7.acf").c_str(), 0755), 0);
  // appmanifest_8.acf is never created and stands for a file that is missing.
  const struct {
    const char* name;
    bool read;
  } cases[] = {
      {"appmanifest_1.acf", true},  {"appmanifest_2.acf", true},  {"appmanifest_3.acf", false},
      {"appmanifest_4.acf", false}, {"appmanifest_5.acf", false}, {"appmanifest_6.acf", false},
      {"appmanifest_7.acf", false}, {"appmanifest_8.acf", false},
  };
  for (const auto& c : cases) {
    std::optional<AppManifest> m = read_app_manifest(fd_, c.name);
    // Not fatal, so one wrong file doesn't hide the results of those after it.
    EXPECT_EQ(m.has_value(), c.read) << c.name;
    if (m) {
      EXPECT_EQ(m->appid, "7") << c.name;
    }
  }
}

// The prefix that the Steam records give `dir`, as the conversion chooses
// among them.
std::optional<std::string> steam_prefix(const std::string& dir) {
  // Passes a null home to steam_records(). A Sys_error isn't caught here, so that the tests can
  // compare its text.
  return choose_prefix(steam_records(dir, DirChain(dir, nullptr), nullptr));
}

// A library in a scratch directory: apps with manifests, some of them with a
// prefix, and the game directories they name.
class Library : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/modprep-library-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    root_ = name;
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  // The manifest of `appid` in `library`, naming `installdir`, and, with
  // `prefix`, its prefix's drive directory.
  void app(const std::string& library, const std::string& appid, const std::string& installdir,
           bool prefix) const {
    // Comes first because the stream below creates no directories. A directory that exists already
    // is no error, which lets several apps share one installdir.
    std::filesystem::create_directories(library + "/steamapps/common/" + installdir);
    std::ofstream(library + "/steamapps/appmanifest_" + appid + ".acf")
        << app_state("\"appid\" \"" + appid + "\" \"installdir\" \"" + installdir + "\"");
    // Without `prefix` nothing is made below compatdata, as for a game that has a manifest but was
    // not yet run under Proton.
    if (prefix)
      std::filesystem::create_directories(library + "/steamapps/compatdata/" + appid +
                                          "/pfx/dosdevices");
  }
  // Only builds the path expected; it doesn't look whether the prefix exists.
  std::string pfx(const std::string& library, const std::string& appid) const {
    return library + "/steamapps/compatdata/" + appid + "/pfx";
  }

  std::string root_;
};

// Sets up three libraries, one of them inside a game's directory of another, and asks for the
// prefix of directories in, below and beside their games.
TEST_F(Library, ThePrefixOfTheAppInstalledInTheDirectory) {
  const std::string lib = root_ + "/Steam", other = root_ + "/mnt/SteamLibrary";
  // One name begins with the other, so a comparison of leading characters alone would mix up apps
  // 10 and 20.
  app(lib, "10", "Saga", true);
  app(lib, "20", "Saga II", true);
  // Not yet run under Proton, and a game not installed (its manifest and
  // prefix stay), which must not get in the way of the others.
  app(lib, "30", "Native", false);
  app(lib, "40", "Gone", true);
  std::filesystem::remove_all(lib + "/steamapps/common/Gone");
  // An app id that another manifest names too, and a manifest for a
  // directory whose app has no prefix beside one that has.
  app(lib, "50", "Shared", false);
  // App 50 has no prefix and must give way to 51. The file appmanifest_510.acf names 51 again,
  // which must count as the same app and not as several in one directory.
  app(lib, "51", "Shared", true);
  std::ofstream(lib + "/steamapps/appmanifest_510.acf")
      << app_state("\"appid\" \"51\" \"installdir\" \"Shared\"");
  // Files that are no manifests, naming Saga.
  for (const char* name : {"appmanifest_.acf", "appmanifest_60.acf.tmp", "libraryfolders.vdf"})
    std::ofstream(lib + "/steamapps/" + name)
        << app_state("\"appid\" \"60\" \"installdir\" \"Saga\"");
  // App 60 gets a real prefix, so if one of the three files above were taken for a manifest, Saga
  // would have two apps with a prefix and the lookup would no longer give that of 10.
  std::filesystem::create_directories(lib + "/steamapps/compatdata/60/pfx/dosdevices");
  // A library inside a game's directory: the nearer one counts, when it
  // gives a prefix.
  const std::string inner = lib + "/steamapps/common/Saga/mods";
  app(inner, "70", "Tool", true);
  // The same appid and directory name as in `lib`, so only the library on the path can tell the
  // two prefixes apart.
  app(other, "10", "Saga", true);
  struct Case {
    std::string dir;
    std::optional<std::string> prefix;
  };
  // Some of these directories don't exist, such as data/override, and still get the prefix of the
  // game above them. In `inner` no app is installed in Saga, so the search goes on outwards to
  // `lib`, whose Saga contains it, and gives app 10.
  const Case cases[] = {
      {lib + "/steamapps/common/Saga", pfx(lib, "10")},
      {lib + "/steamapps/common/Saga/data/override", pfx(lib, "10")},
      {lib + "/steamapps/common/Saga II", pfx(lib, "20")},
      {lib + "/steamapps/common/Shared", pfx(lib, "51")},
      {other + "/steamapps/common/Saga", pfx(other, "10")},
      {inner + "/steamapps/common/Tool/x", pfx(inner, "70")},
      {inner + "/steamapps/common/Saga", pfx(lib, "10")},
      {lib + "/steamapps/common/saga", std::nullopt},
      {lib + "/steamapps/common", std::nullopt},
      {lib + "/steamapps", std::nullopt},
      {lib + "/SteamApps/common/Saga", std::nullopt},
      {root_ + "/nowhere/steamapps/common/Saga", std::nullopt},
      {"/", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(steam_prefix(c.dir), c.prefix) << c.dir;
  // Not yet run under Proton: Steam has made no prefix, so the game has none.
  try {
    // Must throw; the line after it is reached only when a prefix or nullopt came back instead.
    steam_prefix(lib + "/steamapps/common/Native");
    ADD_FAILURE() << "no failure";
  } catch (const Sys_error& e) {
    EXPECT_EQ(format_failure(e), "Sys_error(\"" + lib + "/steamapps/appmanifest_30.acf: names "
                                 "this directory, but no library of its Steam has "
                                 "compatdata/30/pfx\")");
  }
}

// Three apps with a prefix share a directory, which must be an error and not a silent choice of
// one.
TEST_F(Library, SeveralAppsWithAPrefixInOneDirectoryAreReported) {
  const std::string lib = root_ + "/Steam";
  app(lib, "9", "Saga", true);
  app(lib, "100", "Saga", true);
  app(lib, "20", "Saga", true);
  // Has no prefix, so it can't be the game's app and must be absent from the message.
  app(lib, "30", "Saga", false);
  try {
    // Asks from a directory below the game's; the message must still name common/Saga.
    steam_prefix(lib + "/steamapps/common/Saga/data");
    FAIL() << "no failure";
  } catch (const Sys_error& e) {
    // The ids are expected in numeric order, 9 20 100. Order of creation would give 9 100 20, and
    // order as text 100 20 9.
    EXPECT_EQ(format_failure(e), "Sys_error(\"" + lib +
                                     "/steamapps: Several apps with a prefix are installed in "
                                     "common/Saga: 9 20 100\")");
  }
}

}  // namespace
}  // namespace modprep
