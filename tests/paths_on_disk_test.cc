// Whole-program tests: linux.ini names the game's folders as the disk has
// them, also those the same run has just lowercased, and says which paths
// of baldur.ini lead nowhere.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "dialogue_texts.h"
#include "run_program.h"

namespace modprep_test {
namespace {

// A Wine prefix "pfx" whose drive_c holds the game in Games/Saga, the
// installation directory, with a CD2 folder, and a home without ~/.wine.
class PathsOnDisk : public ::testing::Test {
 protected:
  PathsOnDisk() {
    make_dirs(game() + "/CD2/Movies");
    make_dirs(game() + "/Data");
    write_file(game() + "/CD2/Movies/INTRO.MVE", "intro");
    make_dirs(root_.at("pfx/dosdevices"));
    make_dirs(root_.at("home"));
    EXPECT_EQ(symlink("../drive_c", root_.at("pfx/dosdevices/c:").c_str()), 0);
  }

  std::string game() const { return root_.at("pfx/drive_c/Games/Saga"); }
  // What c: stands for.
  std::string drive_c() const { return root_.at("pfx/dosdevices/../drive_c"); }

  RunResult run(const std::string& answers, const std::string& baldur_ini) const {
    write_file(game() + "/baldur.ini", baldur_ini);
    return run_modprep({.stdin_bytes = answers, .cwd = game(), .home = root_.at("home")});
  }

  ScratchDir root_;
};

// The folders the walk lowers are named as it left them; the ones above the
// installation directory, which it does not touch, as they are.
TEST_F(PathsOnDisk, AYesToBothNamesTheFoldersTheWalkLowered) {
  RunResult r = run("y\ny\n",
                    "[Alias]\r\n"
                    "HD0:=C:\\Games\\Saga\\\r\n"
                    "CD1:=C:\\Games\\Saga\\Data\\;C:\\GAMES\\SAGA\\CD2\\\r\n"
                    "CD2:=c:\\games\\saga\\Cd2\\Movies\\Intro.mve\r\n");
  EXPECT_EQ(r.out, kQ1 + kPrompt + kQ2 + kPrompt);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(read_file(game() + "/linux.ini"),
            "CD1:=" + drive_c() + "/Games/Saga/\n" +
            "CD1:=" + drive_c() + "/Games/Saga/data/\n" +
            "CD1:=" + drive_c() + "/Games/Saga/cd2/\n" +
            "CD1:=" + drive_c() + "/Games/Saga/cd2/movies/intro.mve\n");
}

// With no walk, the folders keep their capitals, and linux.ini has them.
TEST_F(PathsOnDisk, WithoutTheWalkTheCapitalsStay) {
  RunResult r = run("n\ny\n", "CD1:=C:\\games\\saga\\cd2\\movies\\\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(read_file(game() + "/linux.ini"), "CD1:=" + drive_c() + "/Games/Saga/CD2/Movies/\n");
}

// A path that exists in no case is written as far as the disk has it, and
// the rest as baldur.ini gives it, with a warning that names its line.
TEST_F(PathsOnDisk, APathThatLeadsNowhereIsWarnedOf) {
  RunResult r = run("y\ny\n",
                    "[Alias]\n"
                    "HD0:=C:\\GAMES\\SAGA\\\n"
                    "CD1:=C:\\Games\\Saga\\CD2\\;C:\\GAMES\\SAGA\\CD3\\Movies\\\n"
                    "CD2:=C:\\Games\\Saga\\DATA\\AREA01.DAT\n");
  EXPECT_EQ(r.out, kQ1 + kPrompt + kQ2 + kPrompt);
  EXPECT_EQ(r.err, "modprep: line 3 of baldur.ini: " + drive_c() +
                       "/Games/Saga/CD3/Movies/ does not exist, so the game will not find it; "
                       "check that line\n"
                       "modprep: line 4 of baldur.ini: " + drive_c() +
                       "/Games/Saga/data/AREA01.DAT does not exist, so the game will not find "
                       "it; check that line\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(read_file(game() + "/linux.ini"),
            "CD1:=" + drive_c() + "/Games/Saga/\n" +
            "CD1:=" + drive_c() + "/Games/Saga/cd2/\n" +
            "CD1:=" + drive_c() + "/Games/Saga/CD3/Movies/\n" +
            "CD1:=" + drive_c() + "/Games/Saga/data/AREA01.DAT\n");
}

// A folder that cannot be read is said once, with the system's words; the
// paths below it keep the case of baldur.ini.
TEST_F(PathsOnDisk, AFolderThatCannotBeReadIsSaidOnce) {
  make_dirs(game() + "/Locked/Inner");
  ASSERT_EQ(chmod((game() + "/Locked").c_str(), 0311), 0);
  ASSERT_EQ(chmod(game().c_str(), 0777), 0);  // for linux.ini, whoever runs
  write_file(game() + "/baldur.ini",
             "HD0:=C:\\GAMES\\SAGA\\LOCKED\\INNER;c:\\games\\saga\\locked\\other\n");
  RunResult r = run_modprep({.stdin_bytes = "n\ny\n",
                             .cwd = game(),
                             .home = root_.at("home"),
                             .unprivileged = true});
  EXPECT_EQ(r.err, "modprep: cannot read " + drive_c() +
                       "/Games/Saga/Locked: Permission denied; the names below it keep the case "
                       "that baldur.ini gives them\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(read_file(game() + "/linux.ini"),
            "CD1:=" + drive_c() + "/Games/Saga/Locked/INNER\n" +
            "CD1:=" + drive_c() + "/Games/Saga/Locked/other\n");
  ASSERT_EQ(chmod((game() + "/Locked").c_str(), 0755), 0);
}

}  // namespace
}  // namespace modprep_test
