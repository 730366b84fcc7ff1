// Whole-program tests of the launchers' prefixes: layouts made from each
// launcher's own files below a scratch home, each game's prefix with a d:
// of its own and a decoy ~/.wine beside them, so that linux.ini shows which
// prefix was read. Each layout runs under every setting of WINEPREFIX and
// STEAM_COMPAT_DATA_PATH, with and without ~/.wine.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "dialogue_texts.h"
#include "paths_not_on_disk.h"
#include "run_program.h"

namespace modprep_test {

/// Standard error when the launcher's record `record` gives the game the prefix `prefix`, which
/// is missing.
inline std::string missing_prefix(const std::string& record, const std::string& prefix) {
  return says("the Wine prefix that a launcher gives this game, " + prefix +
              ", is missing; start the game once from its launcher, or set WINEPREFIX to the "
              "game's Wine prefix") +
         report("Sys_error(\"" + record + ": names this directory, but the Wine prefix it gives, " +
                prefix + ", has no dosdevices\")");
}

/// Standard error when Steam's record `record` names the game but Steam has made no prefix for
/// its `appid`.
inline std::string no_proton_prefix(const std::string& record, const std::string& appid) {
  return says("this Steam game has no Proton prefix yet; start it once from Steam with Proton, "
              "then run modprep again") +
         report("Sys_error(\"" + record + ": names this directory, but no library of its Steam "
                "has compatdata/" + appid + "/pfx\")");
}

/// One installation and what its conversion must read.
struct LauncherLayout {
  const char* label;
  std::string cwd;     // the installation directory, made with a baldur.ini
  std::string prefix;  // the prefix whose drive directory is read; empty: ~/.wine
  std::string tag;     // that prefix's tag
  std::string report;  // not empty: the run ends with this standard error whatever is beside it
};

class LauncherLayouts : public ::testing::Test {
 protected:
  LauncherLayouts() {
    char* real = realpath(root_.path().c_str(), nullptr);
    if (real) real_root_ = real;
    free(real);
    make_prefix(home() + "/.wine", "default");
    make_prefix(root_.at("explicit"), "explicit");
    // A compatibility directory, as Steam and Heroic hand one to Proton.
    make_prefix(root_.at("compat/pfx"), "compat");
  }

  std::string home() const { return root_.at("home"); }
  std::string at(const std::string& rel) const { return root_.at(rel); }
  // A path below the scratch root as getcwd gives it, links resolved.
  std::string real(const std::string& rel) const { return real_root_ + "/" + rel; }

  // A prefix at `dir` with c: -> ../drive_c and d: -> /media/`tag`.
  static void make_prefix(const std::string& dir, const std::string& tag) {
    make_dirs(dir + "/dosdevices");
    make_dirs(dir + "/drive_c");
    ASSERT_EQ(symlink("../drive_c", (dir + "/dosdevices/c:").c_str()), 0) << dir;
    ASSERT_EQ(symlink(("/media/" + tag).c_str(), (dir + "/dosdevices/d:").c_str()), 0) << dir;
  }
  static void make_game(const std::string& dir) {
    make_dirs(dir);
    write_file(dir + "/baldur.ini", "HD0:=C:\\Saga;D:\\cd\n");
  }
  // What linux.ini holds when the prefix `prefix` tagged `tag` was read.
  static std::string converted(const std::string& prefix, const std::string& tag) {
    return "CD1:=" + prefix + "/dosdevices/../drive_c/Saga\nCD1:=/media/" + tag + "/cd\n";
  }
  // Every entry below the directories `dirs`, with each file's bytes; the
  // games' directories of a Steam library (common/) are left out.
  static std::vector<std::string> snapshot(const std::vector<std::string>& dirs) {
    std::vector<std::string> files;
    for (const std::string& dir : dirs)
      for (const std::string& entry : list_tree(dir)) {
        if (entry.rfind("common/", 0) == 0 || entry.find("/common/") != std::string::npos)
          continue;
        files.push_back(dir + ": " + entry);
        if (entry.back() != '/' && entry.find(" -> ") == std::string::npos)
          files.back() += ": " + read_file(dir + "/" + entry);
      }
    return files;
  }

  // Runs every layout under every setting, and checks that nothing below
  // `launcher_dirs` changed.
  void run_layouts(const std::vector<LauncherLayout>& layouts,
                   const std::vector<std::string>& launcher_dirs) {
    for (const LauncherLayout& l : layouts) make_game(l.cwd);
    const std::vector<std::string> before = snapshot(launcher_dirs);
    const std::string wine = home() + "/.wine", put_away = at("wine.off");
    for (bool with_default : {true, false}) {
      if (!with_default) {
        ASSERT_EQ(rename(wine.c_str(), put_away.c_str()), 0);
      }
      for (const LauncherLayout& l : layouts)
        for (const Setting& s : settings()) run_one(l, s, with_default);
      if (!with_default) {
        ASSERT_EQ(rename(put_away.c_str(), wine.c_str()), 0);
      }
    }
    EXPECT_EQ(snapshot(launcher_dirs), before);
  }

  ScratchDir root_;
  std::string real_root_;

 private:
  struct Setting {
    const char* label;
    std::vector<std::string> env;
    std::string prefix, tag;  // what it makes read; empty: the layout's own
  };
  std::vector<Setting> settings() const {
    return {
        {"none", {}, "", ""},
        {"WINEPREFIX", {"WINEPREFIX=" + at("explicit")}, at("explicit"), "explicit"},
        {"WINEPREFIX a compatibility directory", {"WINEPREFIX=" + at("compat")},
         at("compat") + "/pfx", "compat"},
        {"WINEPREFIX and STEAM_COMPAT_DATA_PATH a compatibility directory",
         {"WINEPREFIX=" + at("compat"), "STEAM_COMPAT_DATA_PATH=" + at("compat")},
         at("compat") + "/pfx", "compat"},
        {"STEAM_COMPAT_DATA_PATH", {"STEAM_COMPAT_DATA_PATH=" + at("compat")},
         at("compat") + "/pfx", "compat"},
        {"WINEPREFIX empty", {"WINEPREFIX="}, "", ""},
    };
  }
  void run_one(const LauncherLayout& l, const Setting& s, bool with_default) {
    SCOPED_TRACE(std::string(l.label) + (with_default ? ", with" : ", without") +
                 " ~/.wine, variables: " + s.label);
    const std::string old = "CD1:=/old/path\n";
    write_file(l.cwd + "/linux.ini", old);
    RunResult r = ignoring_paths_not_on_disk(
        run_modprep({.stdin_bytes = "n\ny\n", .cwd = l.cwd, .home = home(), .env = s.env}));
    std::string report = l.report, want, warning;
    if (!s.prefix.empty())
      want = converted(s.prefix, s.tag), report.clear();
    else if (!l.prefix.empty())
      want = converted(l.prefix, l.tag);
    else if (with_default)
      want = converted(home() + "/.wine", "default");
    else if (report.empty())
      report = says("no Wine prefix found: there is no " + home() +
                    "/.wine/dosdevices; set WINEPREFIX to the game's Wine prefix, or run the "
                    "game once under Wine") +
               "Fatal error: exception Sys_error(\"" + home() +
               "/.wine/dosdevices: No such file or directory\")\n";
    // No game lies in the prefix that WINEPREFIX names.
    for (const std::string& var : s.env)
      if (var.rfind("WINEPREFIX=", 0) == 0 && var.size() > 11) warning = elsewhere(var.substr(11));
    EXPECT_EQ(r.out, kQ1 + kPrompt + kQ2 + kPrompt);
    EXPECT_EQ(r.err, report.empty() ? warning : report);
    EXPECT_EQ(r.status, !report.empty() ? 2 : !warning.empty() ? 1 : 0);
    EXPECT_EQ(read_file(l.cwd + "/linux.ini"), report.empty() ? want : old);
    dry_run_one(l, s, report.empty() ? want : "");
  }

  // The dry run names the prefix the run read and what chose it, shows the
  // lines it wrote, or the report it ended with, and writes nothing.
  void dry_run_one(const LauncherLayout& l, const Setting& s, const std::string& want) {
    const std::string old = read_file(l.cwd + "/linux.ini");
    RunResult r = run_modprep({.cwd = l.cwd, .home = home(), .args = {"--dry-run"}, .env = s.env});
    EXPECT_EQ(read_file(l.cwd + "/linux.ini"), old);
    if (want.empty()) {
      EXPECT_NE(r.out.find("the run would end with this report:\n"), std::string::npos) << r.out;
      return;
    }
    EXPECT_NE(r.out.find("linux.ini would hold these lines:\n" + want), std::string::npos) << r.out;
    bool named = false;
    for (const std::string& var : s.env)
      named = named || (var.size() > 11 && var.starts_with("WINEPREFIX="));
    std::string prefix = !s.prefix.empty()   ? s.prefix
                         : !l.prefix.empty() ? l.prefix
                                             : home() + "/.wine";
    std::string line = "  Wine prefix: " + prefix + " (";
    std::size_t at = r.out.find(line);
    ASSERT_NE(at, std::string::npos) << r.out;
    std::string source = r.out.substr(at + line.size(), r.out.find('\n', at) - at - line.size());
    if (!s.prefix.empty())
      EXPECT_TRUE(source.starts_with(named ? "WINEPREFIX names" : "STEAM_COMPAT_DATA_PATH names"))
          << source;
    else if (!l.prefix.empty())
      EXPECT_TRUE(source.starts_with("a launcher's record of this game gives it: /") ||
                  source ==
                      "this folder lies in its drive_c, or it lies beside this folder or above it)")
          << source;
    else
      EXPECT_TRUE(source.starts_with("the default, ~/.wine")) << source;
  }
};

}  // namespace modprep_test
