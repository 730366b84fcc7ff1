// Whole-program tests: the conversion of "baldur.ini" into "linux.ini".
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "dialogue_texts.h"
#include "launcher_layouts.h"
#include "paths_not_on_disk.h"
#include "run_program.h"

namespace modprep_test {
namespace {

const std::string kBothAsked = kQ1 + kPrompt + kQ2 + kPrompt;

// What a "linux.ini" left by an earlier run holds.
const std::string kOldLinuxIni = "CD1:=/old/path\n";

// Checks how a run in which both questions were asked ended: normally when
// `err` is empty; with status 1 after warnings; with status 2 after a
// failure (`err` holds its report). The paths of most of these tests are on
// no disk here: their warnings are left out.
void expect_ended(const RunResult& run, const std::string& err = "",
                  const std::string& out = kBothAsked) {
  RunResult r = ignoring_paths_not_on_disk(run);
  EXPECT_EQ(r.out, out);
  EXPECT_EQ(r.err, err);
  int status = err.empty() ? 0 : err.find("Fatal error: exception ") == std::string::npos ? 1 : 2;
  EXPECT_EQ(r.status, status);
}

// Standard error after a failure with the plain words `plain` and the report text `text`.
std::string failed(const std::string& plain, const std::string& text) {
  return says(plain) + report(text);
}

// The plain words for each failure of the conversion.
std::string no_prefix(const std::string& drives) {
  return "no Wine prefix found: there is no " + drives +
         "; set WINEPREFIX to the game's Wine prefix, or run the game once under Wine";
}
std::string unread_drives(const std::string& drives, const std::string& why) {
  return "the Wine drives in " + drives + " cannot be read: " + why +
         "; make that folder readable for you, or set WINEPREFIX to the game's Wine prefix";
}
std::string no_drive(const std::string& drives, const std::string& name) {
  return drives + "/" + name + " is no drive: only links belong there; move it out of " + drives +
         " and run modprep again";
}
std::string unread_drive(const std::string& drives, const std::string& name,
                         const std::string& why) {
  return "the Wine drive " + drives + "/" + name + " cannot be read: " + why +
         "; mend it, or move it out of " + drives + ", and run modprep again";
}
const std::string kNoHome =
    "no Wine prefix found: neither HOME nor WINEPREFIX is set, and this folder lies in no "
    "prefix; set WINEPREFIX to the game's Wine prefix";
std::string unread_baldur_ini(const std::string& why) {
  return "baldur.ini cannot be read: " + why +
         "; it must be the game's settings file, a file you may read";
}
std::string unopened_linux_ini(const std::string& why) {
  return "linux.ini cannot be written: " + why +
         "; make it writable for you, or move away what stands in its place, and run modprep "
         "again";
}
std::string unwritten_linux_ini(const std::string& why) {
  return "linux.ini cannot be written: " + why +
         "; it holds the paths written until then; make room for it and run modprep again";
}
std::string no_regular_file(const std::string& name, const std::string& kind) {
  return name + " is no regular file (" + kind + "); " +
         (name == "baldur.ini" ? "put the game's settings file in its place" : "remove it") +
         " and run modprep again";
}
std::string unmapped_drive(int line, const std::string& drive) {
  return "line " + std::to_string(line) + " of baldur.ini names the drive " + drive +
         ", which the Wine prefix does not have; add that drive with winecfg, or mend the line, "
         "and run modprep again";
}
std::string short_path(int line) {
  return "line " + std::to_string(line) +
         " of baldur.ini has an empty path, or one of one letter (two ; or = in a row, most "
         "often); mend that line and run modprep again";
}

// The warning for a linux.ini that was left with no line.
const std::string kNoLine =
    "modprep: linux.ini is empty: baldur.ini has no line that names the game's folders (HD0:=, "
    "CD1:=...); check that this is the game's own baldur.ini\n";

// A scratch root holding the installation directory "game" and the home
// directory "home", whose Wine drive directory links c: to ../drive_c and
// d: to /mnt/cdrom.
class Conversion : public ::testing::Test {
 protected:
  Conversion() {
    make_dirs(game());
    make_dirs(drives());
    link("../drive_c", "c:");
    link("/mnt/cdrom", "d:");
  }

  std::string game() const { return root_.at("game"); }
  std::string home() const { return root_.at("home"); }
  std::string drives() const { return home() + "/.wine/dosdevices"; }
  std::string linux_ini() const { return game() + "/linux.ini"; }
  // What c: stands for.
  std::string drive_c() const { return drives() + "/../drive_c"; }

  void link(const std::string& target, const std::string& name) const {
    ASSERT_EQ(symlink(target.c_str(), (drives() + "/" + name).c_str()), 0) << name;
  }
  void baldur_ini(const std::string& bytes) const { write_file(game() + "/baldur.ini", bytes); }

  // Runs with the answers n and y, HOME set to the home directory.
  RunResult convert() const {
    return run_modprep({.stdin_bytes = "n\ny\n", .cwd = game(), .home = home()});
  }

  ScratchDir root_;
};

TEST_F(Conversion, TypicalRun) {
  baldur_ini(
      "[Alias]\n"
      "HD0:=C:\\Games\\Install\n"
      "CD1:=C:\\Games\\Install\\CD1;D:\\data\n"
      "[Program Options]\n"
      "Full Screen=1\n");
  RunResult r = convert();
  expect_ended(r);
  EXPECT_EQ(read_file(linux_ini()), "CD1:=" + drive_c() + "/Games/Install\n" +
                                        "CD1:=" + drive_c() + "/Games/Install/CD1\n" +
                                        "CD1:=/mnt/cdrom/data\n");
  EXPECT_EQ(list_tree(game()), (std::vector<std::string>{"baldur.ini", "linux.ini"}));
}

TEST_F(Conversion, EveryKeyIsWrittenAsCd1InFileOrder) {
  // Links that no two-byte key reaches, and one that points nowhere.
  link("/dev/ttyS0", "com1");
  link("/x", "d::");
  link("/no/such/dir", "e:");
  baldur_ini(
      "CD3:=D:\\three\n"
      "hd0:=C:\\lower-case key\n"
      "HD0:=C:\\zero\n"
      "HD0 :=C:\\blank before :=\n"
      "xCD1:=C:\\byte before the key\n"
      " \tCD1:=C:\\one;e:\\gone\n"
      "HD0:=\n"
      "HDX:=d:x\n"
      "CDa:=C:\n"
      "HD::=D:\\colon\n"
      "CD2:=D:\\last line");
  RunResult r = convert();
  expect_ended(r);
  EXPECT_EQ(read_file(linux_ini()), "CD1:=/mnt/cdrom/three\n"
                                    "CD1:=" + drive_c() + "/zero\n" +
                                    "CD1:=" + drive_c() + "/one\n" +
                                    "CD1:=/no/such/dir/gone\n"
                                    "CD1:=/mnt/cdromx\n"
                                    "CD1:=" + drive_c() + "\n" +
                                    "CD1:=/mnt/cdrom/colon\n"
                                    "CD1:=/mnt/cdrom/last line\n");
}

// Only a target that does not begin with "/" is joined to the drive
// directory, whatever the bytes after a leading slash.
TEST_F(Conversion, ATargetThatBeginsWithASlashIsAbsolute) {
  link("/d/games", "g:");
  link("/x", "h:");
  link("../drive_c", "i:");
  link("//srv/share", "j:");
  baldur_ini("HD0:=G:\\saga;h:\\a\\b;I:\\c;J:\\d\n");
  RunResult r = convert();
  expect_ended(r);
  EXPECT_EQ(read_file(linux_ini()), "CD1:=/d/games/saga\n"
                                    "CD1:=/x/a/b\n"
                                    "CD1:=" + drive_c() + "/c\n" +
                                    "CD1:=//srv/share/d\n");
}

TEST_F(Conversion, OneCarriageReturnEndingALineIsDropped) {
  baldur_ini(
      "HD0:=C:\\a\r\n"
      "CD1:=C:\\b;D:\\c;\r\n"
      "[Alias]\r\n"
      "CD2:=D:\\two returns\r\r\n"
      "CD3:=D:\\d\r");
  // A carriage return after an answer still makes it no answer.
  RunResult r = run_modprep({.stdin_bytes = "n\ny\r\ny\n", .cwd = game(), .home = home()});
  expect_ended(r, "", kBothAsked + kPrompt);
  EXPECT_EQ(read_file(linux_ini()), "CD1:=" + drive_c() + "/a\n" +
                                    "CD1:=" + drive_c() + "/b\n" +
                                    "CD1:=/mnt/cdrom/c\n"
                                    "CD1:=/mnt/cdrom/two returns\r\n"
                                    "CD1:=/mnt/cdrom/d\n");
}

// A linux.ini left with no line is no use to the game: the run says so.
TEST_F(Conversion, ALinuxIniLeftWithNoLineIsWarnedOf) {
  for (const char* ini : {"", "[Alias]\r\nFull Screen=1\r\n", "HD0:=\nCD1:=\n"}) {
    SCOPED_TRACE(ini);
    baldur_ini(ini);
    write_file(linux_ini(), kOldLinuxIni);
    RunResult r = convert();
    expect_ended(r, kNoLine);
    EXPECT_EQ(read_file(linux_ini()), "");
  }
}

TEST_F(Conversion, LinesLongerThanTheBuffers) {
  std::string dir(10000, 'x');
  baldur_ini("HD0:=D:\\" + dir + "\\a\\b;C:\\" + dir + "\n");
  RunResult r = convert();
  // Both are longer than any path a file can have.
  auto too_long = [](std::size_t bytes) {
    return "modprep: line 1 of baldur.ini names a path of " + std::to_string(bytes) +
           " bytes, too long for any file; check that line\n";
  };
  expect_ended(r, too_long(10015) + too_long(drive_c().size() + 1 + dir.size()));
  EXPECT_EQ(read_file(linux_ini()),
            "CD1:=/mnt/cdrom/" + dir + "/a/b\nCD1:=" + drive_c() + "/" + dir + "\n");
}

TEST_F(Conversion, HomeEndingInASlashDoublesItInRelativeTargets) {
  baldur_ini("HD0:=C:\\a;D:\\b\n");
  RunResult r = run_modprep({.stdin_bytes = "n\ny\n", .cwd = game(), .home = home() + "/"});
  expect_ended(r);
  EXPECT_EQ(read_file(linux_ini()),
            "CD1:=" + home() + "//.wine/dosdevices/../drive_c/a\nCD1:=/mnt/cdrom/b\n");
}

// A failure while the drive map is built comes before "baldur.ini" is opened:
// a "linux.ini" left by an earlier run stays as it was.
TEST_F(Conversion, DriveMapFailuresLeaveLinuxIniUntouched) {
  struct Case {
    const char* label;
    std::optional<std::string> home;  // unset when empty
    std::function<void()> setup;
    std::string err;
    bool unprivileged = false;
  };
  // A home of its own for the cases that need another drive directory.
  const std::string nohome = root_.at("nohome");
  const std::string other_drives = nohome + "/.wine/dosdevices";
  auto one_link_with_mode = [&](mode_t mode) {
    return [&, mode] {
      make_dirs(other_drives);
      ASSERT_EQ(symlink("../drive_c", (other_drives + "/c:").c_str()), 0);
      ASSERT_EQ(chmod(other_drives.c_str(), mode), 0);
    };
  };
  // The modes deny the unprivileged run whether it owns the directory (an
  // ordinary user) or not (kNobody under root): 0300 lets neither read it,
  // 0644 lets both read it and neither search it.
  const Case cases[] = {
      {"HOME unset", std::nullopt, [] {}, failed(kNoHome, "Not_found")},
      {"no drive directory", nohome, [] {},
       failed(no_prefix(other_drives),
              "Sys_error(\"" + other_drives + ": No such file or directory\")")},
      {"no drive directory, HOME ending in /", nohome + "/", [] {},
       failed(no_prefix(nohome + "//.wine/dosdevices"),
              "Sys_error(\"" + nohome + "//.wine/dosdevices: No such file or directory\")")},
      {"drive directory a file", nohome,
       [&] {
         make_dirs(nohome + "/.wine");
         write_file(other_drives, "");
       },
       failed(no_prefix(other_drives), "Sys_error(\"" + other_drives + ": Not a directory\")")},
      {"drive directory not readable", nohome, one_link_with_mode(0300),
       failed(unread_drives(other_drives, "Permission denied"),
              "Sys_error(\"" + other_drives + ": Permission denied\")"),
       true},
      {"drive directory readable but not searchable", nohome, one_link_with_mode(0644),
       failed(unread_drive(other_drives, "c:", "Permission denied"),
              "Unix.Unix_error(1, \"readlink\", \"" + other_drives + "/c:\")"),
       true},
      {"regular file among the links", home(),
       [&] { write_file(drives() + "/notes", "x"); },
       failed(no_drive(drives(), "notes"),
              "Unix.Unix_error(12, \"readlink\", \"" + drives() + "/notes\")")},
      {"hidden directory among the links", home(),
       [&] { make_dirs(drives() + "/.cache"); },
       failed(no_drive(drives(), ".cache"),
              "Unix.Unix_error(12, \"readlink\", \"" + drives() + "/.cache\")")},
      {"regular file, HOME ending in /", home() + "/",
       [&] { write_file(drives() + "/notes", "x"); },
       failed(no_drive(home() + "//.wine/dosdevices", "notes"),
              "Unix.Unix_error(12, \"readlink\", \"" + home() + "//.wine/dosdevices/notes\")")},
  };
  baldur_ini("HD0:=C:\\a\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    write_file(linux_ini(), kOldLinuxIni);
    c.setup();
    RunResult r = run_modprep({.stdin_bytes = "n\ny\n", .cwd = game(), .home = c.home,
                               .unprivileged = c.unprivileged});
    expect_ended(r, c.err);
    EXPECT_EQ(read_file(linux_ini()), kOldLinuxIni);
    // Searchable again, so that an owner without privileges can empty it.
    if (c.unprivileged) {
      ASSERT_EQ(chmod(other_drives.c_str(), 0700), 0);
    }
    std::filesystem::remove_all(nohome);
    unlink((drives() + "/notes").c_str());
    rmdir((drives() + "/.cache").c_str());
  }
}

// A working directory removed before the run has no path, so the prefix it
// lies in cannot be told: the run says so before baldur.ini is looked for.
TEST_F(Conversion, AWorkingDirectoryWithoutAPathEndsTheRun) {
  make_dirs(game() + "/gone");
  RunResult r = run_modprep({.stdin_bytes = "n\ny\n",
                             .cwd = game() + "/gone",
                             .home = home(),
                             .wrapper = {"sh", "-c", "rmdir \"$PWD\" && exec \"$0\""}});
  expect_ended(r, failed("the path of this folder cannot be found: No such file or directory; cd "
                         "to the game's folder again, or set WINEPREFIX to the game's Wine "
                         "prefix",
                         "Sys_error(\".: No such file or directory\")"));
  EXPECT_EQ(list_names(game()), std::vector<std::string>{});
}

TEST_F(Conversion, BaldurIniMissingOrUnreadableLeavesLinuxIniUntouched) {
  write_file(linux_ini(), kOldLinuxIni);
  RunResult r = convert();
  expect_ended(r, kNoBaldurIni + report("Sys_error(\"baldur.ini: No such file or directory\")"));
  EXPECT_EQ(read_file(linux_ini()), kOldLinuxIni);

  baldur_ini("HD0:=C:\\a\n");
  ASSERT_EQ(chmod((game() + "/baldur.ini").c_str(), 0), 0);
  r = run_modprep(
      {.stdin_bytes = "n\ny\n", .cwd = game(), .home = home(), .unprivileged = true});
  expect_ended(r, failed(unread_baldur_ini("Permission denied"),
                         "Sys_error(\"baldur.ini: Permission denied\")"));
  EXPECT_EQ(read_file(linux_ini()), kOldLinuxIni);
}

TEST_F(Conversion, BaldurIniADirectoryFailsAfterLinuxIniIsEmptied) {
  make_dirs(game() + "/baldur.ini");
  write_file(linux_ini(), kOldLinuxIni);
  RunResult r = convert();
  expect_ended(r, failed(unread_baldur_ini("Is a directory"), "Sys_error(\"Is a directory\")"));
  EXPECT_EQ(read_file(linux_ini()), "");
}

TEST_F(Conversion, LinuxIniADirectory) {
  baldur_ini("HD0:=C:\\a\n");
  make_dirs(linux_ini());
  RunResult r = convert();
  expect_ended(r, failed(unopened_linux_ini("Is a directory"),
                         "Sys_error(\"linux.ini: Is a directory\")"));
  EXPECT_EQ(list_tree(game()), (std::vector<std::string>{"baldur.ini", "linux.ini/"}));
}

// A "linux.ini" that is "baldur.ini" under another name would be emptied
// before it is read: the run ends before anything is truncated.
TEST_F(Conversion, LinuxIniThatIsBaldurIniEndsTheRunAndKeepsIt) {
  struct Case {
    const char* label;
    std::function<void()> setup;  // makes linux.ini (and what it goes through)
    std::vector<std::string> tree;
  };
  auto sym = [&](const std::string& target, const std::string& name) {
    ASSERT_EQ(symlink(target.c_str(), (game() + "/" + name).c_str()), 0) << name;
  };
  auto hard = [&](const std::string& name) {
    ASSERT_EQ(::link((game() + "/baldur.ini").c_str(), (game() + "/" + name).c_str()), 0)
        << name;
  };
  const Case cases[] = {
      {"symbolic link", [&] { sym("baldur.ini", "linux.ini"); },
       {"baldur.ini", "linux.ini -> baldur.ini"}},
      {"symbolic link by an absolute path", [&] { sym(game() + "/baldur.ini", "linux.ini"); },
       {"baldur.ini", "linux.ini -> " + game() + "/baldur.ini"}},
      {"hard link", [&] { hard("linux.ini"); }, {"baldur.ini", "linux.ini"}},
      {"link to a link",
       [&] {
         sym("baldur.ini", "settings");
         sym("settings", "linux.ini");
       },
       {"baldur.ini", "linux.ini -> settings", "settings -> baldur.ini"}},
      {"symbolic link to a hard link",
       [&] {
         hard("copy.ini");
         sym("copy.ini", "linux.ini");
       },
       {"baldur.ini", "copy.ini", "linux.ini -> copy.ini"}},
  };
  const std::string ini = "[Alias]\nHD0:=C:\\a\nCD1:=D:\\b\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::filesystem::remove_all(game());
    make_dirs(game());
    baldur_ini(ini);
    c.setup();
    RunResult r = convert();
    expect_ended(r, failed("linux.ini is another name of baldur.ini, which writing it would "
                           "erase; remove linux.ini (baldur.ini stays) and run modprep again",
                           "Sys_error(\"linux.ini: Same file as baldur.ini\")"));
    EXPECT_EQ(read_file(game() + "/baldur.ini"), ini);
    EXPECT_EQ(list_tree(game()), c.tree);
  }
}

// A "linux.ini" that links to any other file writes that file.
TEST_F(Conversion, LinuxIniThatLinksElsewhereIsFollowed) {
  baldur_ini("HD0:=C:\\a\n");
  make_dirs(root_.at("configs"));
  const std::string other = root_.at("configs/saga.ini");
  write_file(other, kOldLinuxIni + kOldLinuxIni);
  ASSERT_EQ(symlink("../configs/saga.ini", linux_ini().c_str()), 0);
  RunResult r = convert();
  expect_ended(r);
  EXPECT_EQ(read_file(other), "CD1:=" + drive_c() + "/a\n");
  EXPECT_EQ(list_tree(game()),
            (std::vector<std::string>{"baldur.ini", "linux.ini -> ../configs/saga.ini"}));
}

TEST_F(Conversion, LinuxIniThatTakesNoBytes) {
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full here";
  baldur_ini("HD0:=C:\\a\n");
  ASSERT_EQ(symlink("/dev/full", linux_ini().c_str()), 0);
  RunResult r = convert();
  expect_ended(r, failed(unwritten_linux_ini("No space left on device"),
                         "Sys_error(\"No space left on device\")"));
}

// A file size limit (ulimit -f) makes the write that crosses it fail like a
// full disk: linux.ini is cut back to its whole lines, and the run ends with
// a report rather than SIGXFSZ.
TEST_F(Conversion, FileSizeLimitKeepsWholeLines) {
  // 200 paths, each of which gives a line of 32 bytes.
  constexpr std::size_t kLine = 32;
  std::string ini = "[Alias]\n", all;
  for (int i = 0; i < 200; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "path%03d-xxxxxxx", i);
    ini += (i % 2 ? "CD1:=D:\\" : "HD0:=d:\\") + std::string(name) + "\r\n";
    all += "CD1:=/mnt/cdrom/" + std::string(name) + "\n";
  }
  ASSERT_EQ(all.size(), 200 * kLine);
  baldur_ini(ini);
  // The limit holds for standard output too, which takes a few hundred bytes;
  // the last one lies past the first 4096-byte buffer of linux.ini.
  for (long limit : {1000L, 1024L, 300L, 4096L + 100}) {
    SCOPED_TRACE(limit);
    // An earlier linux.ini above the limit is still emptied.
    write_file(linux_ini(), std::string(6000, 'x'));
    // Standard error goes to a pipe, which takes the warnings for these
    // paths, on no disk here, whatever the limit.
    RunResult r = run_modprep({.stdin_bytes = "n\ny\n",
                               .cwd = game(),
                               .home = home(),
                               .file_size_limit = limit,
                               .stderr_to = ErrorSink::kPipe});
    expect_ended(r, failed(unwritten_linux_ini("File too large"), "Sys_error(\"File too large\")"));
    EXPECT_EQ(read_file(linux_ini()), all.substr(0, limit / kLine * kLine));
  }
}

// The lines written before a failing piece stay, each complete; nothing of
// the failing line after it, nor of later lines, is written.
TEST_F(Conversion, FailureAfterSomeLinesKeepsThem) {
  struct Case {
    std::string baldur_ini;
    std::string linux_ini;
    std::string err;
  };
  const std::string sub = "Invalid_argument(\"String.sub\")";
  const Case cases[] = {
      {"HD0:=C:\\a\nCD1:=D:\\b;X:\\c;D:\\d\nCD2:=C:\\e\n",
       "CD1:=" + drive_c() + "/a\nCD1:=/mnt/cdrom/b\n",
       failed(unmapped_drive(2, "X:"), "Not_found")},
      // The line counts every line of baldur.ini, and the drive is shown
      // upper-cased, a control in it escaped.
      {"[Alias]\n\nHD0:=C:\\a;x\x1b\\b\n", "CD1:=" + drive_c() + "/a\n",
       failed(unmapped_drive(3, "X\\033"), "Not_found")},
      {"HD0:=C:\\a\nCD1:=D:\\b;;D:\\d\nCD2:=C:\\e\n",
       "CD1:=" + drive_c() + "/a\nCD1:=/mnt/cdrom/b\n", failed(short_path(2), sub)},
      {"HD0:=C:\\a\nCD1:=D:\\b;D:\\c;;\n", "CD1:=" + drive_c() + "/a\nCD1:=/mnt/cdrom/b\n" +
       "CD1:=/mnt/cdrom/c\n", failed(short_path(2), sub)},
      {"HD0:=C:\\a;D\n", "CD1:=" + drive_c() + "/a\n", failed(short_path(1), sub)},
      // Failing at the first piece leaves the truncated file empty.
      {"HD;:=C:\\a\n", "", failed(short_path(1), sub)},
      {"HD0:= C:\\a\n", "", failed(unmapped_drive(1, " C"), "Not_found")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.baldur_ini);
    baldur_ini(c.baldur_ini);
    write_file(linux_ini(), kOldLinuxIni);
    RunResult r = convert();
    expect_ended(r, c.err);
    EXPECT_EQ(read_file(linux_ini()), c.linux_ini);
  }
}

// Makes a socket file at `path`, as a program that listens there would.
void make_socket(const std::string& path) {
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof addr.sun_path) << path;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0) << path;
  close(fd);
}

// A FIFO or a socket in place of either file ends the run with a report
// instead of an open or a read that waits for ever; baldur.ini is never
// written, and a linux.ini left by an earlier run stays when the other one
// is the special file. A device still works as a file.
TEST_F(Conversion, AFifoOrSocketEndsTheRunAndADeviceWorks) {
  const std::string ini = "HD0:=C:\\a\n";
  const std::string baldur = game() + "/baldur.ini";
  const std::string fifo_elsewhere = root_.at("fifo");
  ASSERT_EQ(mkfifo(fifo_elsewhere.c_str(), 0666), 0);
  struct Case {
    const char* label;
    std::function<void()> setup;  // makes the special file
    std::string err;              // empty: a normal end
    bool baldur_special;          // baldur.ini is the special file
    bool reader = false;          // linux.ini's FIFO has a reader
  };
  const Case cases[] = {
      {"baldur.ini a FIFO", [&] { ASSERT_EQ(mkfifo(baldur.c_str(), 0666), 0); },
       failed(no_regular_file("baldur.ini", "Is a FIFO"), "Sys_error(\"baldur.ini: Is a FIFO\")"),
       true},
      {"baldur.ini a link to a FIFO",
       [&] { ASSERT_EQ(symlink(fifo_elsewhere.c_str(), baldur.c_str()), 0); },
       failed(no_regular_file("baldur.ini", "Is a FIFO"), "Sys_error(\"baldur.ini: Is a FIFO\")"),
       true},
      {"baldur.ini a socket", [&] { make_socket(baldur); },
       failed(no_regular_file("baldur.ini", "Is a socket"),
              "Sys_error(\"baldur.ini: Is a socket\")"),
       true},
      {"linux.ini a FIFO that nobody reads",
       [&] { ASSERT_EQ(mkfifo(linux_ini().c_str(), 0666), 0); },
       failed(no_regular_file("linux.ini", "Is a FIFO"), "Sys_error(\"linux.ini: Is a FIFO\")"),
       false},
      {"linux.ini a FIFO with a reader", [&] { ASSERT_EQ(mkfifo(linux_ini().c_str(), 0666), 0); },
       failed(no_regular_file("linux.ini", "Is a FIFO"), "Sys_error(\"linux.ini: Is a FIFO\")"),
       false, true},
      {"linux.ini a socket", [&] { make_socket(linux_ini()); },
       failed(no_regular_file("linux.ini", "Is a socket"),
              "Sys_error(\"linux.ini: Is a socket\")"),
       false},
      {"baldur.ini /dev/null", [&] { ASSERT_EQ(symlink("/dev/null", baldur.c_str()), 0); }, "",
       true},
      {"linux.ini /dev/null", [&] { ASSERT_EQ(symlink("/dev/null", linux_ini().c_str()), 0); }, "",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    unlink(baldur.c_str());
    unlink(linux_ini().c_str());
    if (c.baldur_special)
      write_file(linux_ini(), kOldLinuxIni);
    else
      baldur_ini(ini);
    c.setup();
    int reader = -1;
    if (c.reader) {
      reader = open(linux_ini().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      ASSERT_GE(reader, 0);
    }
    RunResult r = convert();
    // An empty baldur.ini, /dev/null, leaves linux.ini with no line.
    bool no_line = c.baldur_special && c.err.empty();
    expect_ended(r, no_line ? kNoLine : c.err);
    if (c.baldur_special) {
      EXPECT_EQ(read_file(linux_ini()), c.err.empty() ? "" : kOldLinuxIni);
    } else {
      EXPECT_EQ(read_file(baldur), ini);
    }
    if (reader >= 0) {
      char byte;
      EXPECT_EQ(read(reader, &byte, 1), 0) << "written into the FIFO";
      close(reader);
    }
  }
}

// Wine maps UNC paths through the directory dosdevices/unc/SERVER/SHARE,
// which names no drive; a directory of any other name still ends the run.
TEST_F(Conversion, TheUncDirectoryIsPassedOver) {
  make_dirs(drives() + "/unc/server/share");
  baldur_ini("HD0:=C:\\a;D:\\b\n");
  RunResult r = convert();
  expect_ended(r);
  EXPECT_EQ(read_file(linux_ini()), "CD1:=" + drive_c() + "/a\nCD1:=/mnt/cdrom/b\n");
  // Alone in the drive directory: no drive at all.
  unlink((drives() + "/c:").c_str());
  unlink((drives() + "/d:").c_str());
  baldur_ini("[Alias]\n");
  r = convert();
  expect_ended(r, kNoLine);
  EXPECT_EQ(read_file(linux_ini()), "");
  baldur_ini("HD0:=C:\\a\n");
  r = convert();
  expect_ended(r, failed(unmapped_drive(1, "C:"), "Not_found"));
  EXPECT_EQ(read_file(linux_ini()), "");
  make_dirs(drives() + "/UNC");
  write_file(linux_ini(), kOldLinuxIni);
  r = convert();
  expect_ended(r, failed(no_drive(drives(), "UNC"),
                         "Unix.Unix_error(12, \"readlink\", \"" + drives() + "/UNC\")"));
  EXPECT_EQ(read_file(linux_ini()), kOldLinuxIni);
}

TEST_F(Conversion, LinuxIniModeFollowsTheUmask) {
  baldur_ini("HD0:=C:\\a\n");
  for (auto [umask_bits, mode] : {std::pair{022, 0644}, {000, 0666}, {077, 0600}}) {
    SCOPED_TRACE(umask_bits);
    unlink(linux_ini().c_str());
    RunResult r = run_modprep(
        {.stdin_bytes = "n\ny\n", .cwd = game(), .home = home(), .umask_bits = umask_bits});
    expect_ended(r);
    struct stat st;
    ASSERT_EQ(stat(linux_ini().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, static_cast<mode_t>(mode));
  }
}

TEST_F(Conversion, BothYesInOneBlockWalksThenConverts) {
  baldur_ini("HD0:=C:\\Data\\Sub\n");
  make_dirs(game() + "/Data/Sub");
  write_file(game() + "/Data/Sub/FILE.TXT", "x");
  RunResult r = run_modprep({.stdin_bytes = "y\ny\n", .cwd = game(), .home = home()});
  expect_ended(r);
  EXPECT_EQ(list_tree(game()), (std::vector<std::string>{"baldur.ini", "data/", "data/sub/",
                                                         "data/sub/file.txt", "linux.ini"}));
  EXPECT_EQ(read_file(linux_ini()), "CD1:=" + drive_c() + "/Data/Sub\n");
}

// Wine prefixes laid out as the usual game managers lay them out, below a
// scratch home: the drive directory read is the one WINEPREFIX names, else
// the one of the prefix the working directory lies in, else ~/.wine's. Each
// prefix's d: points at a place of its own, so linux.ini shows which was read.
class WinePrefix : public ::testing::Test {
 protected:
  WinePrefix() {
    char* real = realpath(root_.path().c_str(), nullptr);
    if (real) real_root_ = real;
    free(real);
    make_prefix(home() + "/.wine", "default");
    make_prefix(root_.at("explicit"), "explicit");
  }

  std::string home() const { return root_.at("home"); }
  // A path below the scratch root as getcwd gives it, links resolved.
  std::string real(const std::string& rel) const { return real_root_ + "/" + rel; }

  // A prefix at `dir` with c: -> ../drive_c and d: -> /media/`tag`.
  static void make_prefix(const std::string& dir, const std::string& tag) {
    make_dirs(dir + "/dosdevices");
    make_dirs(dir + "/drive_c");
    ASSERT_EQ(symlink("../drive_c", (dir + "/dosdevices/c:").c_str()), 0) << dir;
    ASSERT_EQ(symlink(("/media/" + tag).c_str(), (dir + "/dosdevices/d:").c_str()), 0) << dir;
  }
  // An installation directory at `dir`, holding baldur.ini.
  static void make_game(const std::string& dir) {
    make_dirs(dir);
    write_file(dir + "/baldur.ini", "HD0:=C:\\Saga;D:\\cd\n");
  }
  // What linux.ini holds when the drive directory `drives` of the prefix
  // tagged `tag` was read.
  static std::string converted(const std::string& drives, const std::string& tag) {
    return "CD1:=" + drives + "/../drive_c/Saga\nCD1:=/media/" + tag + "/cd\n";
  }

  ScratchDir root_;
  std::string real_root_;
};

TEST_F(WinePrefix, TheDriveDirectoryComesFromWinePrefixTheInstallationOrHome) {
  struct Layout {
    const char* label;
    std::string cwd;                    // the installation directory
    std::optional<std::string> prefix;  // its own prefix, as getcwd names it
    std::string tag;                    // the tag of that prefix
  };
  const std::string lutris = "home/Games/saga";
  const std::string bottles = "home/.local/share/bottles/bottles/Saga";
  const std::string proton = "home/.steam/steam/steamapps/compatdata/1234/pfx";
  make_prefix(root_.at(lutris), "lutris");
  make_prefix(root_.at(bottles), "bottles");
  make_prefix(root_.at(proton), "proton");
  // A prefix kept elsewhere and reached through a link in ~/Games.
  make_prefix(root_.at("store/saga"), "store");
  ASSERT_EQ(symlink("../../store/saga", root_.at("home/Games/linked").c_str()), 0);
  const Layout layouts[] = {
      {"Lutris-like", root_.at(lutris + "/drive_c/Games/Saga"), real(lutris), "lutris"},
      {"Bottles-like", root_.at(bottles + "/drive_c/Program Files/Saga"), real(bottles),
       "bottles"},
      {"Proton-like", root_.at(proton + "/drive_c/Games/Saga"), real(proton), "proton"},
      {"reached through a link", root_.at("home/Games/linked/drive_c/Saga"), real("store/saga"),
       "store"},
      {"below a mod's own drive_c folder", root_.at(lutris + "/drive_c/Games/Saga/mods/drive_c"),
       real(lutris), "lutris"},
      {"outside any drive_c", root_.at("home/.steam/steam/steamapps/common/Saga"), std::nullopt,
       ""},
      {"in a drive_c without dosdevices beside it", root_.at("home/Old/drive_c/Saga"),
       std::nullopt, ""},
  };
  struct WinePrefixVariable {
    const char* label;
    std::vector<std::string> env;
    bool names_a_prefix;
  };
  const WinePrefixVariable variables[] = {
      {"set", {"WINEPREFIX=" + root_.at("explicit")}, true},
      {"unset", {}, false},
      {"empty", {"WINEPREFIX="}, false},
  };
  const std::string default_wine = home() + "/.wine";
  const std::string put_away = root_.at("wine.off");
  for (const Layout& l : layouts) {
    make_game(l.cwd);
    for (bool with_default : {true, false}) {
      if (!with_default) {
        ASSERT_EQ(rename(default_wine.c_str(), put_away.c_str()), 0);
      }
      for (const WinePrefixVariable& v : variables) {
        SCOPED_TRACE(std::string(l.label) + (with_default ? ", with" : ", without") +
                     " ~/.wine, WINEPREFIX " + v.label);
        unlink((l.cwd + "/linux.ini").c_str());
        RunResult r = run_modprep(
            {.stdin_bytes = "n\ny\n", .cwd = l.cwd, .home = home(), .env = v.env});
        if (v.names_a_prefix) {
          // No game lies in that prefix.
          expect_ended(r, elsewhere(root_.at("explicit")));
          EXPECT_EQ(read_file(l.cwd + "/linux.ini"),
                    converted(root_.at("explicit/dosdevices"), "explicit"));
        } else if (l.prefix) {
          expect_ended(r);
          EXPECT_EQ(read_file(l.cwd + "/linux.ini"), converted(*l.prefix + "/dosdevices", l.tag));
        } else if (with_default) {
          expect_ended(r);
          EXPECT_EQ(read_file(l.cwd + "/linux.ini"),
                    converted(default_wine + "/dosdevices", "default"));
        } else {
          expect_ended(r, failed(no_prefix(default_wine + "/dosdevices"),
                                 "Sys_error(\"" + default_wine +
                                     "/dosdevices: No such file or directory\")"));
          EXPECT_EQ(list_names(l.cwd), std::vector<std::string>{"baldur.ini"});
        }
      }
      if (!with_default) {
        ASSERT_EQ(rename(put_away.c_str(), default_wine.c_str()), 0);
      }
    }
  }
}

// WINEPREFIX is joined byte for byte, a report names the drive directory
// that was tried, and HOME is needed only when it comes to ~/.wine.
TEST_F(WinePrefix, WinePrefixAndHomeAtTheirEdges) {
  const std::string lutris = "home/Games/saga";
  make_prefix(root_.at(lutris), "lutris");
  const std::string in_prefix = root_.at(lutris + "/drive_c/Saga");
  const std::string outside = root_.at("games/Saga");
  struct Case {
    const char* label;
    std::string cwd;
    std::optional<std::string> home;
    std::vector<std::string> env;
    std::string err;        // empty: a normal end without a warning
    std::string linux_ini;  // empty: the run failed
  };
  const std::string missing = root_.at("missing") + "/dosdevices";
  const Case cases[] = {
      // The game lies outside the prefix named, which is warned of.
      {"WINEPREFIX ending in /", outside, home(), {"WINEPREFIX=" + root_.at("explicit/")},
       elsewhere(root_.at("explicit/")), converted(root_.at("explicit//dosdevices"), "explicit")},
      {"WINEPREFIX relative to the working directory", outside, home(),
       {"WINEPREFIX=../../explicit"}, elsewhere("../../explicit"),
       converted("../../explicit/dosdevices", "explicit")},
      {"WINEPREFIX naming no prefix, inside another", in_prefix, home(),
       {"WINEPREFIX=" + root_.at("missing")},
       failed(no_prefix(missing), "Sys_error(\"" + missing + ": No such file or directory\")"),
       ""},
      {"HOME unset, inside a prefix", in_prefix, std::nullopt, {}, "",
       converted(real(lutris) + "/dosdevices", "lutris")},
      {"HOME unset, WINEPREFIX set", outside, std::nullopt,
       {"WINEPREFIX=" + root_.at("explicit")}, elsewhere(root_.at("explicit")),
       converted(root_.at("explicit/dosdevices"), "explicit")},
      {"HOME unset, WINEPREFIX empty, outside any prefix", outside, std::nullopt,
       {"WINEPREFIX="}, failed(kNoHome, "Not_found"), ""},
  };
  make_game(in_prefix);
  make_game(outside);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    write_file(c.cwd + "/linux.ini", kOldLinuxIni);
    RunResult r =
        run_modprep({.stdin_bytes = "n\ny\n", .cwd = c.cwd, .home = c.home, .env = c.env});
    expect_ended(r, c.err);
    EXPECT_EQ(read_file(c.cwd + "/linux.ini"), c.linux_ini.empty() ? kOldLinuxIni : c.linux_ini);
  }
}

// A prefix named by WINEPREFIX is read as named, but one whose drives do
// not lead to the working directory is most likely another game's, and a
// warning says so. "/" and the home directory, which hold every game, do not
// count as leading to it.
TEST_F(WinePrefix, ANamedPrefixWhoseDrivesDoNotLeadHereIsWarnedOf) {
  const std::string own = "home/Games/saga";
  make_prefix(root_.at(own), "own");
  const std::string in_own = root_.at(own + "/drive_c/Games/Saga");
  const std::string outside = root_.at("games/Saga");
  make_game(in_own);
  make_game(outside);
  // A prefix with a drive for the folder that holds the game outside.
  make_prefix(root_.at("games-drive"), "games-drive");
  ASSERT_EQ(symlink(root_.at("games").c_str(), root_.at("games-drive/dosdevices/g:").c_str()), 0);
  // Prefixes whose only other drive is the root, or the home directory.
  make_prefix(root_.at("root-drive"), "root-drive");
  ASSERT_EQ(symlink("/", root_.at("root-drive/dosdevices/z:").c_str()), 0);
  make_prefix(root_.at("home-drive"), "home-drive");
  ASSERT_EQ(symlink(home().c_str(), root_.at("home-drive/dosdevices/h:").c_str()), 0);
  // The game's own prefix, through a link and as a compatibility directory.
  ASSERT_EQ(symlink(root_.at(own).c_str(), root_.at("own-link").c_str()), 0);
  make_prefix(root_.at("compat/pfx"), "compat");
  const std::string in_compat = root_.at("compat/pfx/drive_c/Saga");
  make_game(in_compat);
  struct Case {
    const char* label;
    std::string cwd;
    std::string named;  // WINEPREFIX
    std::string drives;  // what is read
    std::string tag;
    bool warned;
  };
  const Case cases[] = {
      {"the game's own prefix", in_own, root_.at(own), root_.at(own + "/dosdevices"), "own",
       false},
      {"the game's own prefix through a link", in_own, root_.at("own-link"),
       root_.at("own-link/dosdevices"), "own", false},
      {"the game's own prefix, relative", in_own, "../../..", "../../../dosdevices", "own", false},
      {"a compatibility directory holding the game", in_compat, root_.at("compat"),
       root_.at("compat/pfx/dosdevices"), "compat", false},
      {"another game's prefix", in_own, root_.at("explicit"), root_.at("explicit/dosdevices"),
       "explicit", true},
      {"a drive for the folder above the game", outside, root_.at("games-drive"),
       root_.at("games-drive/dosdevices"), "games-drive", false},
      {"a prefix whose drives lead elsewhere", outside, root_.at("explicit"),
       root_.at("explicit/dosdevices"), "explicit", true},
      {"only the root leads here", outside, root_.at("root-drive"),
       root_.at("root-drive/dosdevices"), "root-drive", true},
      {"only the home directory leads here", in_own, root_.at("home-drive"),
       root_.at("home-drive/dosdevices"), "home-drive", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    unlink((c.cwd + "/linux.ini").c_str());
    RunResult r = run_modprep(
        {.stdin_bytes = "n\ny\n", .cwd = c.cwd, .home = home(), .env = {"WINEPREFIX=" + c.named}});
    expect_ended(r, c.warned ? elsewhere(c.named) : "");
    EXPECT_EQ(read_file(c.cwd + "/linux.ini"), converted(c.drives, c.tag));
  }
}

// Steam libraries as Steam lays them out below a scratch home: a game in
// LIBRARY/steamapps/common/DIR, its manifest LIBRARY/steamapps/
// appmanifest_APPID.acf, its prefix LIBRARY/steamapps/compatdata/APPID/pfx.
class SteamLibrary : public WinePrefix {
 protected:
  // The manifest of `appid` in the library `lib` (below the scratch root),
  // naming `installdir`, which is made and given a baldur.ini; with a `tag`,
  // the app's prefix, made with that tag.
  void app(const std::string& lib, const std::string& appid, const std::string& installdir,
           const std::string& tag = "") const {
    make_game(root_.at(lib + "/steamapps/common/" + installdir));
    write_file(root_.at(lib + "/steamapps/appmanifest_" + appid + ".acf"),
               manifest(appid, installdir));
    if (!tag.empty()) make_prefix(root_.at(pfx(lib, appid)), tag);
  }
  static std::string pfx(const std::string& lib, const std::string& appid) {
    return lib + "/steamapps/compatdata/" + appid + "/pfx";
  }
  // A manifest as Steam writes it.
  static std::string manifest(const std::string& appid, const std::string& installdir) {
    return "\"AppState\"\n{\n\t\"appid\"\t\t\"" + appid +
           "\"\n\t\"Universe\"\t\t\"1\"\n\t\"name\"\t\t\"" + installdir +
           "\"\n\t\"StateFlags\"\t\t\"4\"\n\t\"installdir\"\t\t\"" + installdir +
           "\"\n\t\"InstalledDepots\"\n\t{\n\t\t\"" + appid +
           "1\"\n\t\t{\n\t\t\t\"manifest\"\t\t\"7613356809904826842\"\n\t\t}\n\t}\n}\n";
  }
};

TEST_F(SteamLibrary, TheManifestOfTheGameInstalledHereGivesThePrefix) {
  // The default library, which Steam also reaches as ~/.steam/steam.
  const std::string lib = "home/.local/share/Steam";
  app(lib, "1000", "Saga", "saga");
  app(lib, "2000", "Other Game", "other");
  app(lib, "3000", "Native", "");  // never run under Proton: no compatdata
  app(lib, "4000", "Not Installed", "gone");
  std::filesystem::remove_all(root_.at(lib + "/steamapps/common/Not Installed"));
  make_game(root_.at(lib + "/steamapps/common/Unlisted"));
  make_dirs(root_.at("home/.steam"));
  ASSERT_EQ(symlink("../.local/share/Steam", root_.at("home/.steam/steam").c_str()), 0);
  // A second library on another disk, and one reached through a link.
  const std::string second = "mnt/games/SteamLibrary";
  app(second, "5000", "Saga Enhanced Edition", "enhanced");
  app(second, "1000", "Saga", "second-saga");
  const std::string stored = "store/SteamLibrary";
  app(stored, "6000", "Saga", "stored");
  make_dirs(root_.at("home/Games"));
  ASSERT_EQ(symlink("../../store/SteamLibrary", root_.at("home/Games/SteamLibrary").c_str()), 0);
  // Where STEAM_COMPAT_DATA_PATH points.
  make_prefix(root_.at("compat/pfx"), "compat");
  write_file(root_.at("compat.file"), "");

  struct Layout {
    const char* label;
    std::string cwd;
    std::optional<std::string> prefix;  // as getcwd names it
    std::string tag;
    std::string report;  // not empty: how the run ends when no variable names a prefix
  };
  const Layout layouts[] = {
      {"~/.local/share/Steam", root_.at(lib + "/steamapps/common/Saga"), real(pfx(lib, "1000")),
       "saga"},
      {"~/.steam/steam", root_.at("home/.steam/steam/steamapps/common/Saga"),
       real(pfx(lib, "1000")), "saga"},
      {"deep inside the game", root_.at(lib + "/steamapps/common/Saga/Data/Override/Sub"),
       real(pfx(lib, "1000")), "saga"},
      {"another game of the library", root_.at(lib + "/steamapps/common/Other Game"),
       real(pfx(lib, "2000")), "other"},
      {"a second library, spaces and capitals",
       root_.at(second + "/steamapps/common/Saga Enhanced Edition"), real(pfx(second, "5000")),
       "enhanced"},
      {"the same app in a second library", root_.at(second + "/steamapps/common/Saga"),
       real(pfx(second, "1000")), "second-saga"},
      {"a library through a link", root_.at("home/Games/SteamLibrary/steamapps/common/Saga"),
       real(pfx(stored, "6000")), "stored"},
      {"no compatdata", root_.at(lib + "/steamapps/common/Native"), std::nullopt, "",
       no_proton_prefix(real(lib) + "/steamapps/appmanifest_3000.acf", "3000")},
      {"no manifest names it", root_.at(lib + "/steamapps/common/Unlisted"), std::nullopt, ""},
  };
  enum class Read { kLayout, kExplicit, kCompat };
  struct Variables {
    const char* label;
    std::vector<std::string> env;
    Read read;
  };
  const Variables variables[] = {
      {"none", {}, Read::kLayout},
      {"WINEPREFIX", {"WINEPREFIX=" + root_.at("explicit")}, Read::kExplicit},
      {"STEAM_COMPAT_DATA_PATH", {"STEAM_COMPAT_DATA_PATH=" + root_.at("compat")}, Read::kCompat},
      {"both",
       {"WINEPREFIX=" + root_.at("explicit"), "STEAM_COMPAT_DATA_PATH=" + root_.at("compat")},
       Read::kExplicit},
      {"WINEPREFIX empty, STEAM_COMPAT_DATA_PATH",
       {"WINEPREFIX=", "STEAM_COMPAT_DATA_PATH=" + root_.at("compat")},
       Read::kCompat},
      {"STEAM_COMPAT_DATA_PATH naming no directory",
       {"STEAM_COMPAT_DATA_PATH=" + root_.at("missing")},
       Read::kLayout},
      {"STEAM_COMPAT_DATA_PATH naming a file",
       {"STEAM_COMPAT_DATA_PATH=" + root_.at("compat.file")},
       Read::kLayout},
      {"STEAM_COMPAT_DATA_PATH empty", {"STEAM_COMPAT_DATA_PATH="}, Read::kLayout},
  };
  // Every entry of the libraries outside the games' directories, with the
  // content of each file.
  auto steam_files = [&] {
    std::vector<std::string> files;
    for (const std::string& dir : {lib, second, stored})
      for (const std::string& entry : list_tree(root_.at(dir + "/steamapps"))) {
        if (entry.rfind("common/", 0) == 0) continue;
        files.push_back(dir + ": " + entry);
        if (entry.back() != '/' && entry.find(" -> ") == std::string::npos)
          files.back() += ": " + read_file(root_.at(dir + "/steamapps/" + entry));
      }
    return files;
  };
  const std::vector<std::string> steam_before = steam_files();
  const std::string default_wine = home() + "/.wine";
  const std::string put_away = root_.at("wine.off");
  for (const Layout& l : layouts) {
    make_game(l.cwd);
    for (bool with_default : {true, false}) {
      if (!with_default) {
        ASSERT_EQ(rename(default_wine.c_str(), put_away.c_str()), 0);
      }
      for (const Variables& v : variables) {
        SCOPED_TRACE(std::string(l.label) + (with_default ? ", with" : ", without") +
                     " ~/.wine, variables: " + v.label);
        write_file(l.cwd + "/linux.ini", kOldLinuxIni);
        RunResult r =
            run_modprep({.stdin_bytes = "n\ny\n", .cwd = l.cwd, .home = home(), .env = v.env});
        std::string want;
        if (v.read == Read::kExplicit)
          want = converted(root_.at("explicit/dosdevices"), "explicit");
        else if (v.read == Read::kCompat)
          want = converted(root_.at("compat/pfx/dosdevices"), "compat");
        else if (l.prefix)
          want = converted(*l.prefix + "/dosdevices", l.tag);
        else if (with_default && l.report.empty())
          want = converted(default_wine + "/dosdevices", "default");
        if (want.empty() && !l.report.empty()) {
          expect_ended(r, l.report);
          EXPECT_EQ(read_file(l.cwd + "/linux.ini"), kOldLinuxIni);
        } else if (want.empty()) {
          expect_ended(r, failed(no_prefix(default_wine + "/dosdevices"),
                                 "Sys_error(\"" + default_wine +
                                     "/dosdevices: No such file or directory\")"));
          EXPECT_EQ(read_file(l.cwd + "/linux.ini"), kOldLinuxIni);
        } else {
          // No game lies in the prefix that WINEPREFIX names.
          expect_ended(r, v.read == Read::kExplicit ? elsewhere(root_.at("explicit")) : "");
          EXPECT_EQ(read_file(l.cwd + "/linux.ini"), want);
        }
      }
      if (!with_default) {
        ASSERT_EQ(rename(put_away.c_str(), default_wine.c_str()), 0);
      }
    }
  }
  // Nothing of Steam's was written: only the games' directories changed.
  EXPECT_EQ(steam_files(), steam_before);
}

// Several apps of one library that name the game's directory and have a
// prefix: which one the game uses cannot be told, and the run says so. Of
// several that name it, one with a prefix is the one.
TEST_F(SteamLibrary, SeveralAppsWithAPrefixInTheDirectoryAreReported) {
  const std::string lib = "home/.local/share/Steam";
  app(lib, "1000", "Saga", "saga");
  app(lib, "1500", "Saga", "");
  const std::string cwd = root_.at(lib + "/steamapps/common/Saga/Data");
  make_game(cwd);
  RunResult r = run_modprep({.stdin_bytes = "n\ny\n", .cwd = cwd, .home = home()});
  expect_ended(r);
  EXPECT_EQ(read_file(cwd + "/linux.ini"),
            converted(real(pfx(lib, "1000")) + "/dosdevices", "saga"));

  app(lib, "200", "Saga", "saga-demo");
  write_file(cwd + "/linux.ini", kOldLinuxIni);
  r = run_modprep({.stdin_bytes = "n\ny\n", .cwd = cwd, .home = home()});
  expect_ended(r, failed("several Steam games with a Wine prefix are installed in " + real(lib) +
                             "/steamapps/common/Saga; set STEAM_COMPAT_DATA_PATH to " +
                             real(lib) + "/steamapps/compatdata/APPID, with the game's app id",
                         "Sys_error(\"" + real(lib) +
                             "/steamapps: Several apps with a prefix are installed in "
                             "common/Saga: 200 1000\")"));
  EXPECT_EQ(read_file(cwd + "/linux.ini"), kOldLinuxIni);
  // Either one named by hand settles it.
  r = run_modprep(
      {.stdin_bytes = "n\ny\n",
       .cwd = cwd,
       .home = home(),
       .env = {"STEAM_COMPAT_DATA_PATH=" + root_.at(lib + "/steamapps/compatdata/200")}});
  expect_ended(r);
  EXPECT_EQ(read_file(cwd + "/linux.ini"),
            converted(root_.at(lib + "/steamapps/compatdata/200/pfx/dosdevices"), "saga-demo"));
}

// Manifests that are cut short, not KeyValues, huge, hold NUL bytes, nest
// too deeply, cannot be read, or are no regular file, each naming the game
// and each with a prefix of its own: every one is skipped, so the one good
// manifest gives the prefix, and a huge one costs no memory.
TEST_F(SteamLibrary, ManifestsThatCannotBeTrustedArePassedOver) {
  const std::string lib = "home/.local/share/Steam";
  app(lib, "1000", "Saga", "saga");
  const std::string cwd = root_.at(lib + "/steamapps/common/Saga");
  // An unprivileged run writes linux.ini here.
  ASSERT_EQ(chmod(cwd.c_str(), 0777), 0);
  auto run = [&] {
    unlink((cwd + "/linux.ini").c_str());
    RunResult r =
        run_modprep({.stdin_bytes = "n\ny\n", .cwd = cwd, .home = home(), .unprivileged = true});
    expect_ended(r);
    EXPECT_EQ(read_file(cwd + "/linux.ini"),
              converted(real(pfx(lib, "1000")) + "/dosdevices", "saga"));
    return r;
  };
  const long before = run().peak_rss_kb;
  const std::string good = manifest("ID", "Saga");
  auto as = [&](const std::string& appid) {
    make_prefix(root_.at(pfx(lib, appid)), "untrusted-" + appid);
    std::string m = good;
    for (std::size_t at; (at = m.find("ID")) != std::string::npos;) m.replace(at, 2, appid);
    return m;
  };
  auto path = [&](const std::string& appid) {
    return root_.at(lib + "/steamapps/appmanifest_" + appid + ".acf");
  };
  write_file(path("2001"), as("2001").substr(0, good.size() / 2));
  write_file(path("2002"), "appid=2002\ninstalldir=Saga\n");
  make_prefix(root_.at(pfx(lib, "2002")), "untrusted-2002");
  write_file(path("2003"), as("2003"));
  ASSERT_EQ(truncate(path("2003").c_str(), 64 << 20), 0);  // 64 MiB, NUL bytes after it
  std::string with_nul = as("2004");
  with_nul.insert(with_nul.find("Universe"), 1, '\0');
  write_file(path("2004"), with_nul);
  std::string deep = as("2005");
  deep.insert(deep.rfind('}'), std::string(100000, '{') + std::string(100000, '}'));
  write_file(path("2005"), deep);
  write_file(path("2006"), as("2006"));
  ASSERT_EQ(chmod(path("2006").c_str(), 0), 0);
  as("2007");
  ASSERT_EQ(mkfifo(path("2007").c_str(), 0666), 0);
  write_file(root_.at("elsewhere.acf"), as("2008"));
  ASSERT_EQ(symlink(root_.at("elsewhere.acf").c_str(), path("2008").c_str()), 0);
  const long after = run().peak_rss_kb;
  // The 64 MiB manifest was never read whole.
  EXPECT_LT(after - before, 8 * 1024) << before << " kB, then " << after << " kB";
}

}  // namespace
}  // namespace modprep_test
