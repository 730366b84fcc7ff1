// Whole-program test: the journal a walk keeps, and modprep --undo.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "dialogue_texts.h"
#include "mount_namespace.h"
#include "ntfs_volume.h"
#include "run_program.h"

namespace modprep_test {
namespace {

const std::string kNothing =
    "modprep: nothing to undo: modprep changed no name in this directory that is not given back yet\n";

// A game directory, which holds baldur.ini, and a journal store of its own
// beside it.
struct Game {
  ScratchDir scratch;
  std::string dir = scratch.at("Game");
  std::string state = scratch.at("state");

  Game() {
    make_dirs(dir + "/Data/Maps");
    make_dirs(state);
    write_file(dir + "/Data/AREA01.DAT", "area");
    write_file(dir + "/Data/Maps/WORLD.MAP", "world");
    write_file(dir + "/README.TXT", "readme");
    write_file(dir + "/baldur.ini", "");
  }
  RunResult walk(const std::string& where = "", const std::string& answers = "y\nn\n") {
    return run_modprep({.stdin_bytes = answers,
                        .cwd = where.empty() ? dir : where,
                        .env = {"XDG_STATE_HOME=" + state, "TZ=UTC"}});
  }
  RunResult undo(const std::string& answers = "y\n", const std::string& where = "") {
    return run_modprep({.stdin_bytes = answers,
                        .cwd = where.empty() ? dir : where,
                        .args = {"--undo"},
                        .env = {"XDG_STATE_HOME=" + state, "TZ=UTC"}});
  }
  // The journals in the store.
  std::vector<std::string> journals() { return list_names(state + "/modprep"); }
  // The undo's last warning when it leaves the newest journal not undone.
  std::string not_marked() { return kNotMarked; }
};

const std::vector<std::string> kBuilt = {
    "Data/", "Data/AREA01.DAT", "Data/Maps/", "Data/Maps/WORLD.MAP", "README.TXT", "baldur.ini"};

// The tree of a Game walked once: every name lowered.
const std::vector<std::string> kWalked = {
    "baldur.ini", "data/", "data/area01.dat", "data/maps/", "data/maps/world.map", "readme.txt"};

// The question of an undo, as asked on a pipe: the date is the journal's.
std::string question(const Game& g, int names, const std::string& date) {
  return "Do you want to undo the lowercasing of " + std::to_string(names) + " names in " + g.dir +
         "?\n(the walk of " + date + ")\n" + kPrompt;
}

// The date of the journal's start record, in UTC.
std::string journal_date(const std::string& journal) {
  std::size_t at = journal.find("\nstart ") + 7;
  time_t seconds = std::stol(journal.substr(at, journal.find('\n', at) - at));
  struct tm tm;
  gmtime_r(&seconds, &tm);
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// `path` in lower case: the tests' names are ASCII.
std::string lower(std::string path) {
  for (char& c : path)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return path;
}

TEST(Undo, GivesBackEveryNameAfterOneQuestionAndMarksTheJournal) {
  Game g;
  struct stat before;
  ASSERT_EQ(stat((g.dir + "/Data/Maps/WORLD.MAP").c_str(), &before), 0);
  RunResult w = g.walk();
  EXPECT_EQ(w.err, "");
  EXPECT_EQ(w.status, 0);
  ASSERT_EQ(g.journals().size(), 1u);
  std::string path = g.state + "/modprep/" + g.journals()[0];
  std::string journal = read_file(path);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((g.state + "/modprep").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(journal.substr(0, 18), "modprep journal 3\n");
  // The file's record: its device, inode and kind, then its two times.
  std::string record = "\nmove " + std::to_string(before.st_dev) + " " +
                       std::to_string(before.st_ino) + " f ";
  std::size_t at = journal.find(record);
  ASSERT_NE(at, std::string::npos) << journal;
  std::string line = journal.substr(at + 1, journal.find('\n', at + 1) - at - 1);
  EXPECT_TRUE(line.ends_with(" WORLD.MAP world.map")) << line;
  EXPECT_EQ(journal.substr(journal.rfind('\n', journal.size() - 2) + 1, 4), "end ");

  // A no first: nothing changes.
  RunResult no = g.undo("n\n");
  EXPECT_EQ(no.out, question(g, 5, journal_date(journal)));
  EXPECT_EQ(no.err, "");
  EXPECT_EQ(no.status, 0);
  EXPECT_EQ(list_tree(g.dir), kWalked);

  // On a terminal, the same bytes.
  RunResult on_terminal = run_modprep({.stdin_bytes = "n\n",
                                       .cwd = g.dir,
                                       .args = {"--undo"},
                                       .env = {"XDG_STATE_HOME=" + g.state, "TZ=UTC"},
                                       .stderr_to = ErrorSink::kTerminal,
                                       .stdout_on_terminal = true});
  EXPECT_EQ(on_terminal.terminal, question(g, 5, journal_date(journal)));
  EXPECT_EQ(on_terminal.status, 0);

  RunResult yes = g.undo();
  EXPECT_EQ(yes.out, question(g, 5, journal_date(journal)));
  EXPECT_EQ(yes.err, "");
  EXPECT_EQ(yes.status, 0);
  EXPECT_EQ(list_tree(g.dir), kBuilt);
  ASSERT_EQ(stat((g.dir + "/Data/Maps/WORLD.MAP").c_str(), &st), 0);
  EXPECT_EQ(st.st_ino, before.st_ino);
  // The undo's records follow the walk's: its start, what it was about to
  // give back in each directory (the deepest first), its mark.
  std::string undone = read_file(path);
  EXPECT_EQ(undone.substr(0, journal.size()), journal);
  std::vector<std::string> kinds;
  for (std::size_t at = journal.size(); at < undone.size(); at = undone.find('\n', at) + 1)
    kinds.push_back(undone.substr(at, undone.find(' ', at) - at));
  EXPECT_EQ(kinds, (std::vector<std::string>{"undo", "dir", "move", "dir", "move", "move", "dir",
                                             "move", "move", "undone"}))
      << undone.substr(journal.size());

  // Undone once: nothing more to undo.
  RunResult again = g.undo();
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(again.err, kNothing);
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(list_tree(g.dir), kBuilt);
}

TEST(Undo, WithNoJournalSaysSoAndAsksNothing) {
  Game g;
  RunResult r = g.undo();
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, kNothing);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.stdin_offset, 0);
  EXPECT_EQ(list_tree(g.dir), kBuilt);
  // A walk that renamed nothing keeps no journal: a re-run over the tree
  // in lower case leaves only the first walk's.
  ASSERT_EQ(g.walk().status, 0);
  ASSERT_EQ(g.walk().status, 0);
  EXPECT_EQ(g.journals().size(), 1u);
}

// A walk that moved nothing, stopped at an entry whose lower-case name is
// taken, keeps no journal: eleven of them leave the one walk that renamed.
TEST(Undo, AWalkBlockedAtItsOnlyMoveKeepsNoJournal) {
  Game g;
  ASSERT_EQ(g.walk().status, 0);
  std::vector<std::string> kept = g.journals();
  ASSERT_EQ(kept.size(), 1u);
  std::filesystem::remove_all(g.dir + "/data");
  std::filesystem::remove(g.dir + "/readme.txt");
  write_file(g.dir + "/SAVE.DAT", "upper");
  make_dirs(g.dir + "/save.dat");
  for (int i = 0; i < 11; ++i) {
    RunResult r = g.walk();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "modprep: SAVE.DAT: not renamed: save.dat already exists; both keep "
              "their names\n");
  }
  EXPECT_EQ(g.journals(), kept);
  EXPECT_EQ(read_file(g.dir + "/SAVE.DAT"), "upper");
}

// A walk killed in a directory whose way is the flag made no placeholder:
// an empty file of the user's own (umask 077) under the temporary name
// afterwards is not taken for one, and stays as it is.
TEST(Undo, AUsersEmptyFileIsNoPlaceholderOfAWalkWhoseWayIsTheFlag) {
  const std::string strace = "/usr/bin/strace";
  ASSERT_EQ(access(strace.c_str(), X_OK), 0) << "strace is needed";
  Game g;
  // The seventh rename with the flag is the first of ./data, after the
  // working directory's three entries have taken it twice each.
  RunResult killed = run_modprep(
      {.stdin_bytes = "y\nn\n",
       .cwd = g.dir,
       .env = {"XDG_STATE_HOME=" + g.state, "TZ=UTC"},
       .wrapper = {strace, "-f", "-o", "/dev/null", "-e",
                   "inject=renameat2:signal=SIGKILL:when=7"}});
  ASSERT_EQ(killed.status, 128 + SIGKILL) << killed.err;
  std::vector<std::string> journals = g.journals();
  ASSERT_EQ(journals.size(), 1u);
  std::string journal = read_file(g.state + "/modprep/" + journals[0]);
  ASSERT_NE(journal.find(" f ./data\n"), std::string::npos) << journal;
  const std::string tmp = g.dir + "/TMP_THIS_IS_A_VERY_TMP_NAME";
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  close(fd);
  RunResult r = g.walk();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "modprep: readme.txt: not renamed: the temporary name TMP_THIS_IS_A_VERY_TMP_NAME "
            "is taken in this directory by an empty file: modprep has no record of it (see "
            "LEFTOVERS in modprep(1)); the other names in this directory were left as they are\n");
  struct stat st;
  ASSERT_EQ(lstat(tmp.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_size, 0);
}

// A walk killed in its first directory, between the two renames of its
// first move, had not found its way there when it wrote that directory's
// records: an empty file that the user makes afterwards at the entry's
// lower-case name is the user's, not a placeholder of that walk, and stays.
// A walk that finds the flag refused writes the way it then takes before
// it moves anything that way.
TEST(Undo, AUsersEmptyFileIsNoPlaceholderOfAWalkKilledInItsFirstDirectory) {
  const std::string strace = find_strace();
  ASSERT_FALSE(strace.empty()) << "strace is needed";
  ScratchDir scratch;
  const std::string dir = scratch.at("Game"), state = scratch.at("state");
  make_dirs(dir);
  make_dirs(state);
  // No baldur.ini: the first walk, which has a name to change, is asked
  // again, and SAVE.DAT is the one entry it moves.
  write_file(dir + "/SAVE.DAT", "save");
  const std::vector<std::string> env = {"XDG_STATE_HOME=" + state, "TZ=UTC"};
  std::vector<std::string> killing = env;
  killing.push_back(asan_options("detect_leaks=0"));
  RunResult killed =
      run_modprep({.stdin_bytes = "y\ny\nn\n",
                   .cwd = dir,
                   .env = killing,
                   .wrapper = {strace, "-f", "-o", "/dev/null", "-e",
                               "inject=renameat2:signal=SIGKILL:when=2"}});
  ASSERT_EQ(killed.status, 128 + SIGKILL) << killed.err;
  std::vector<std::string> journals = list_names(state + "/modprep");
  ASSERT_EQ(journals.size(), 1u);
  std::string journal = read_file(state + "/modprep/" + journals[0]);
  EXPECT_NE(journal.find(" ? .\n"), std::string::npos) << journal;
  int fd = open((dir + "/save.dat").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  close(fd);
  struct stat users;
  ASSERT_EQ(stat((dir + "/save.dat").c_str(), &users), 0);
  RunResult next = run_modprep({.stdin_bytes = "y\nn\n", .cwd = dir, .env = env});
  EXPECT_EQ(next.status, 1) << next.err;
  EXPECT_EQ(next.err.find("placeholder"), std::string::npos) << next.err;
  EXPECT_NE(next.err.find("TMP_THIS_IS_A_VERY_TMP_NAME: put back as SAVE.DAT, where the "),
            std::string::npos)
      << next.err;
  // Of the pair, one takes the name and the other is set aside: the put
  // back changed SAVE.DAT's change time, so which one is not told here.
  // Both are there, the user's file empty, under one name or the other.
  std::vector<std::string> tree = list_tree(dir);
  ASSERT_EQ(tree.size(), 3u) << ::testing::PrintToString(tree);
  std::string users_now = dir + "/save.dat", save_now = dir + "/" + tree[1];
  struct stat now;
  ASSERT_EQ(stat(users_now.c_str(), &now), 0);
  if (now.st_ino != users.st_ino) std::swap(users_now, save_now);
  ASSERT_EQ(stat(users_now.c_str(), &now), 0);
  EXPECT_EQ(now.st_ino, users.st_ino);
  EXPECT_EQ(now.st_size, 0);
  EXPECT_EQ(read_file(save_now), "save");
  // Where the flag is refused (here with hard links too), the way taken is
  // written down before the first move without it.
  write_file(dir + "/OTHER.DAT", "other");
  std::vector<std::string> refusing = hostile_system("renameat2-einval,no-links");
  refusing.insert(refusing.end(), env.begin(), env.end());
  RunResult placeholders =
      run_modprep({.stdin_bytes = "y\ny\nn\n", .cwd = dir, .env = refusing});
  journals = list_names(state + "/modprep");
  std::sort(journals.begin(), journals.end());
  journal = read_file(state + "/modprep/" + journals.back());
  std::size_t unknown = journal.find(" ? .\n"), links = journal.find(" l .\n");
  EXPECT_TRUE(unknown != std::string::npos && links != std::string::npos && unknown < links)
      << journal;
  std::vector<std::string> after = list_tree(dir);
  EXPECT_NE(std::find(after.begin(), after.end(), "other.dat"), after.end()) << placeholders.err;
  EXPECT_EQ(std::find(after.begin(), after.end(), "OTHER.DAT"), after.end());
}

// Where no undo was cut short, an empty file that the player makes, after
// a walk set a file aside, under the name that file goes back to is the
// player's, not an undo's placeholder: it stays, and the file stays set
// aside until the name is free again.
TEST(Undo, AUsersEmptyFileUnderASetAsideFilesNameStays) {
  ScratchDir dir, state;
  write_file(dir.at("CHITIN.KEY"), "key");
  write_file(dir.at("chitin.key"), "newer key");
  write_file(dir.at("baldur.ini"), "");
  change_later(dir.at("chitin.key"), {dir.at("CHITIN.KEY")});
  std::vector<std::string> env = hostile_system("renameat2-einval,no-links");
  env.push_back("XDG_STATE_HOME=" + state.path());
  RunResult r = run_modprep({.stdin_bytes = "y\nn\n", .cwd = dir.path(), .env = env});
  ASSERT_EQ(r.status, 0) << r.err;
  int fd = open(dir.at("CHITIN.KEY").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  close(fd);
  r = run_modprep({.stdin_bytes = "y\n", .cwd = dir.path(), .args = {"--undo"}, .env = env});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(without_stamps(r.err),
            "modprep: .modprep-set-aside-STAMP/CHITIN.KEY: not put back: CHITIN.KEY already "
            "exists\nmodprep: not every name was given back; run modprep --undo again to give "
            "back the rest\n");
  EXPECT_EQ(read_file(dir.at("CHITIN.KEY")), "");
  ASSERT_EQ(unlink(dir.at("CHITIN.KEY").c_str()), 0);
  r = run_modprep({.stdin_bytes = "y\n", .cwd = dir.path(), .args = {"--undo"}, .env = env});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(list_tree(dir.path()),
            (std::vector<std::string>{"CHITIN.KEY", "baldur.ini", "chitin.key"}));
  EXPECT_EQ(read_file(dir.at("CHITIN.KEY")), "key");
}

// Of the journals of one directory, the newest 10 stay.
TEST(Undo, TheNewestTenJournalsOfADirectoryStay) {
  Game g;
  std::vector<std::string> all;
  for (int i = 0; i < 12; ++i) {
    write_file(g.dir + "/NEW" + std::to_string(i) + ".TXT", "");
    ASSERT_EQ(g.walk().status, 0);
    for (const std::string& name : g.journals())
      if (std::find(all.begin(), all.end(), name) == all.end()) all.push_back(name);
  }
  ASSERT_EQ(all.size(), 12u);
  std::vector<std::string> kept = g.journals();
  std::sort(kept.begin(), kept.end());
  std::vector<std::string> newest(all.begin() + 2, all.end());
  std::sort(newest.begin(), newest.end());
  EXPECT_EQ(kept, newest);
}

TEST(Undo, EndOfInputAtTheQuestionIsReportedAsAtTheWalks) {
  Game g;
  ASSERT_EQ(g.walk().status, 0);
  RunResult r = g.undo("");
  EXPECT_EQ(r.err, kNoAnswer + report("End_of_file"));
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(list_tree(g.dir), kWalked);
}

TEST(Undo, TwoWalksThenTwoUndosTakeTheNewestFirst) {
  Game g;
  ASSERT_EQ(g.walk().status, 0);
  write_file(g.dir + "/data/NEW.TXT", "new");
  make_dirs(g.dir + "/MODS");
  ASSERT_EQ(g.walk().status, 0);
  EXPECT_EQ(g.journals().size(), 2u);
  RunResult first = g.undo();
  EXPECT_EQ(first.err, "");
  EXPECT_EQ(list_tree(g.dir), (std::vector<std::string>{
                                  "MODS/", "baldur.ini", "data/", "data/NEW.TXT", "data/area01.dat",
                                  "data/maps/", "data/maps/world.map", "readme.txt"}));
  RunResult second = g.undo();
  EXPECT_EQ(second.err, "");
  EXPECT_EQ(second.status, 0);
  EXPECT_EQ(list_tree(g.dir), (std::vector<std::string>{"Data/", "Data/AREA01.DAT", "Data/Maps/",
                                                        "Data/Maps/WORLD.MAP", "Data/NEW.TXT",
                                                        "MODS/", "README.TXT", "baldur.ini"}));
}

// Names in UTF-8 stay UTF-8, each name folded on its own: capitals of ISO
// 8859-1 lowered in their UTF-8 form, names already in lower case and other
// scripts kept byte for byte, a name that is no UTF-8 folded byte by byte
// over ISO 8859-1; and the undo gives every one of them back.
TEST(Undo, NamesInUtf8StayUtf8AndComeBack) {
  Game g;
  const struct {
    std::string name, lower;
  } cases[] = {
      {"Language/", "language/"},
      {"Language/Fran\xC3\xA7" "ais/", "language/fran\xC3\xA7" "ais/"},
      {"Language/Fran\xC3\xA7" "ais/\xC3\x9C" "bersetzung.TRA",
       "language/fran\xC3\xA7" "ais/\xC3\xBC" "bersetzung.tra"},
      {"Language/FRAN\xC3\x87" "AIS.TXT", "language/fran\xC3\xA7" "ais.txt"},
      {"Language/\xD0\xA0\xD1\x83\xD1\x81\xD1\x81\xD0\xBA\xD0\xB8\xD0\xB9.TXT",
       "language/\xD0\xA0\xD1\x83\xD1\x81\xD1\x81\xD0\xBA\xD0\xB8\xD0\xB9.txt"},
      {"Language/\xCE\x95\xCE\xBB\xCE\xBB\xCE\xB7\xCE\xBD\xCE\xB9\xCE\xBA\xCE\xAC",
       "language/\xCE\x95\xCE\xBB\xCE\xBB\xCE\xB7\xCE\xBD\xCE\xB9\xCE\xBA\xCE\xAC"},
      {"Language/Stra\xC3\x9F" "e \xC3\x97 2", "language/stra\xC3\x9F" "e \xC3\x97 2"},
      {"Language/\xC3\x89T\xC3\x89\xFF", "language/\xE3\x89t\xE3\x89\xFF"},
      {"Language/\xC9T\xC9.TXT", "language/\xE9t\xE9.txt"},
  };
  std::vector<std::string> before = kBuilt, after = kWalked;
  for (const auto& c : cases) {
    if (c.name.ends_with("/"))
      make_dirs(g.dir + "/" + c.name);
    else
      write_file(g.dir + "/" + c.name, c.name);
    before.push_back(c.name);
    after.push_back(c.lower);
  }
  std::sort(before.begin(), before.end());
  std::sort(after.begin(), after.end());
  ASSERT_EQ(list_tree(g.dir), before);
  RunResult w = g.walk();
  EXPECT_EQ(w.err, "");
  EXPECT_EQ(w.status, 0);
  EXPECT_EQ(list_tree(g.dir), after);
  for (const auto& c : cases) {
    if (!c.name.ends_with("/")) {
      EXPECT_EQ(read_file(g.dir + "/" + c.lower), c.name);
    }
  }
  // In lower case already: a second walk keeps every byte.
  ASSERT_EQ(g.walk().status, 0);
  EXPECT_EQ(list_tree(g.dir), after);
  RunResult u = g.undo();
  EXPECT_EQ(u.err, "");
  EXPECT_EQ(u.status, 0);
  EXPECT_EQ(list_tree(g.dir), before);
}

TEST(Undo, AWalkOfASubdirectoryAndOneOfItsParentAreEachTheirOwn) {
  Game g;
  // Data holds no baldur.ini: the yes is asked again.
  ASSERT_EQ(g.walk(g.dir + "/Data", "y\ny\nn\n").status, 0);
  ASSERT_EQ(g.walk().status, 0);
  // In the subdirectory, now data/, its own walk is found by its identity.
  RunResult sub = g.undo("y\n", g.dir + "/data");
  EXPECT_EQ(sub.err, "");
  EXPECT_EQ(list_tree(g.dir),
            (std::vector<std::string>{"baldur.ini", "data/", "data/AREA01.DAT", "data/Maps/",
                                      "data/Maps/WORLD.MAP", "readme.txt"}));
  RunResult parent = g.undo();
  EXPECT_EQ(parent.err, "");
  EXPECT_EQ(parent.status, 0);
  EXPECT_EQ(list_tree(g.dir), kBuilt);
}

// Entries added, removed and renamed since the walk, and an old name taken:
// nothing is replaced, nothing the journal did not move is touched, and
// each entry that keeps its name is warned of.
TEST(Undo, AfterTheTreeChangedReplacesNothingAndWarnsOfEachEntryLeft) {
  Game g;
  write_file(g.dir + "/Data/GONE.DAT", "gone");
  write_file(g.dir + "/Data/MOVED.DAT", "moved");
  ASSERT_EQ(g.walk().status, 0);
  ASSERT_EQ(unlink((g.dir + "/data/gone.dat").c_str()), 0);
  ASSERT_EQ(rename((g.dir + "/data/moved.dat").c_str(), (g.dir + "/data/elsewhere.dat").c_str()),
            0);
  write_file(g.dir + "/data/ADDED.DAT", "added");
  write_file(g.dir + "/README.TXT", "taken");  // the old name of readme.txt
  RunResult r = g.undo();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "modprep: data/GONE.DAT: not given back its name: data/gone.dat is gone: No such "
            "file or directory\n"
            "modprep: data/MOVED.DAT: not given back its name: data/moved.dat is gone: No "
            "such file or directory\n"
            "modprep: readme.txt: keeps its name: README.TXT is taken\n" +
                g.not_marked());
  EXPECT_EQ(list_tree(g.dir),
            (std::vector<std::string>{"Data/", "Data/ADDED.DAT", "Data/AREA01.DAT", "Data/Maps/",
                                      "Data/Maps/WORLD.MAP", "Data/elsewhere.dat", "README.TXT",
                                      "baldur.ini", "readme.txt"}));
  EXPECT_EQ(read_file(g.dir + "/README.TXT"), "taken");
  EXPECT_EQ(read_file(g.dir + "/readme.txt"), "readme");

  // Once the old name is free, a retry gives the last name back; the entries
  // gone for good no longer keep the journal from being marked.
  ASSERT_EQ(rename((g.dir + "/README.TXT").c_str(), (g.dir + "/Data/TAKEN.TXT").c_str()), 0);
  RunResult retry = g.undo();
  EXPECT_EQ(retry.out, "Do you want to undo the lowercasing of 1 name in " + g.dir +
                           "?\n(the walk of " +
                           journal_date(read_file(g.state + "/modprep/" + g.journals()[0])) +
                           ")\n" + kPrompt);
  EXPECT_EQ(retry.err,
            "modprep: data/GONE.DAT: not given back its name: data/gone.dat is gone: No such "
            "file or directory\n"
            "modprep: data/MOVED.DAT: not given back its name: data/moved.dat is gone: No "
            "such file or directory\n");
  EXPECT_EQ(retry.status, 1);
  EXPECT_EQ(read_file(g.dir + "/README.TXT"), "readme");
  EXPECT_EQ(g.undo().err, kNothing);
}

// The temporary name taken in the working directory: every move goes
// through it, so the undo stops at its first refusal with one warning,
// leaves the journal to be undone again, and a retry once the name is free
// gives every name back.
TEST(Undo, ATakenTemporaryNameStopsTheUndoWithOneWarning) {
  Game g;
  for (int i = 0; i < 20; ++i) write_file(g.dir + "/Data/F" + std::to_string(i) + ".DAT", "f");
  ASSERT_EQ(g.walk().status, 0);
  const std::string tmp = g.dir + "/TMP_THIS_IS_A_VERY_TMP_NAME";
  write_file(tmp, "");
  RunResult r = g.undo();
  EXPECT_EQ(r.err,
            "modprep: data/maps/world.map: keeps its name: the temporary name "
            "TMP_THIS_IS_A_VERY_TMP_NAME is taken in this directory (see LEFTOVERS in "
            "modprep(1)); no more names were given back\n" +
                g.not_marked());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(list_tree(g.dir)[0], "TMP_THIS_IS_A_VERY_TMP_NAME");
  EXPECT_EQ(list_tree(g.dir)[2], "data/");
  ASSERT_EQ(unlink(tmp.c_str()), 0);
  RunResult retry = g.undo();
  EXPECT_EQ(retry.err, "");
  EXPECT_EQ(retry.status, 0);
  EXPECT_EQ(list_tree(g.dir).size(), kBuilt.size() + 20);
  EXPECT_EQ(list_tree(g.dir)[0], "Data/");
  EXPECT_EQ(g.undo().err, kNothing);
}

// Two undos asked at once: the first is answered only after the second has
// given the names back and marked the journal, so it finds the mark under
// the journal's lock and renames nothing.
TEST(Undo, TwoUndosAskedAtOnceUndoOnce) {
  Game g;
  ASSERT_EQ(g.walk().status, 0);
  const std::string fifo = g.scratch.at("answers"), out = g.scratch.at("out");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  write_file(out, "");
  std::string journal = g.state + "/modprep/" + g.journals()[0];
  std::string asked = question(g, 5, journal_date(read_file(journal)));
  RunResult second;
  RunResult first = run_modprep(
      {.cwd = g.dir,
       .stdout_path = out,
       .stdin_path = fifo,
       .args = {"--undo"},
       .env = {"XDG_STATE_HOME=" + g.state, "TZ=UTC"},
       .while_running = [&](pid_t pid) {
         int answers = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
         ASSERT_GE(answers, 0);
         // Until the first has asked (only then is it past its look at the
         // mark), or has ended without asking.
         siginfo_t info = {};
         while (read_file(out) != asked &&
                waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0)
           usleep(1000);
         second = g.undo();
         EXPECT_EQ(write(answers, "y\n", 2), 2);
         close(answers);
       }});
  EXPECT_EQ(second.out, asked);
  EXPECT_EQ(second.err, "");
  EXPECT_EQ(second.status, 0);
  EXPECT_EQ(read_file(out), asked);
  EXPECT_EQ(first.err, "modprep: another modprep --undo gave these names back meanwhile\n");
  EXPECT_EQ(first.status, 1);
  EXPECT_EQ(list_tree(g.dir), kBuilt);
  std::string text = read_file(journal);
  EXPECT_EQ(text.find("\nundone "), text.rfind("\nundone "));
}

// The notice of a run that waits for another at work in `dir`.
std::string waits(const std::string& dir) {
  return "modprep: another modprep is at work in " + dir +
         "; waiting for it to end (Ctrl-C to give up)\n";
}

// An undo holds its directory alone while it renames (here stopped at its
// first move, with an entry under the temporary name), and its journal: a
// walk or another undo of the directory started meanwhile says that it
// waits, and waits for the undo's end; then the walk walks the tree it gave
// back, and the other undo finds nothing more to undo.
TEST(Undo, AWalkOrAnotherUndoOfItsDirectoryWaitsForIt) {
  const struct Case {
    const char* label;
    bool undo;  // the run started meanwhile is an undo; else a walk
  } cases[] = {{"a walk", false}, {"another undo", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Game g;
    ASSERT_EQ(g.walk().status, 0);
    std::string journal = g.state + "/modprep/" + g.journals()[0];
    std::vector<std::string> env = hostile_system("");
    env.push_back("MODPREP_SHIM_AT=taken:1:kill -STOP $PPID");
    env.push_back("XDG_STATE_HOME=" + g.state);
    RunResult meanwhile;
    RunResult first = run_modprep(
        {.stdin_bytes = "y\n", .cwd = g.dir, .args = {"--undo"}, .env = env,
         .while_running = [&](pid_t pid) {
           until_stopped(pid);
           int held = open(journal.c_str(), O_RDONLY | O_CLOEXEC);
           EXPECT_NE(flock(held, LOCK_EX | LOCK_NB), 0);
           close(held);
           meanwhile = run_modprep(
               {.stdin_bytes = c.undo ? "y\n" : "y\nn\n",
                .cwd = g.dir,
                .args = c.undo ? std::vector<std::string>{"--undo"} : std::vector<std::string>{},
                .env = {"XDG_STATE_HOME=" + g.state, "TZ=UTC"},
                .while_running = [&](pid_t other) {
                  until_in_flock(other);
                  kill(pid, SIGCONT);
                }});
           kill(pid, SIGCONT);
         }});
    EXPECT_EQ(first.err, "");
    EXPECT_EQ(first.status, 0);
    EXPECT_EQ(meanwhile.err, waits(g.dir) + (c.undo ? kNothing : ""));
    EXPECT_EQ(meanwhile.status, c.undo ? 1 : 0);
    EXPECT_EQ(list_tree(g.dir), c.undo ? kBuilt : kWalked);
  }
}

// While a walk of its directory is at work, an undo says that it waits, and
// waits for it, whether the walk keeps no journal (its lock is held here,
// as that walk holds it) and began before the undo was asked, or began
// after the question, before the answer; then it gives the names back.
TEST(Undo, WaitsForAWalkOfItsDirectoryAtWork) {
  const struct Case {
    const char* label;
    bool after_the_question;
  } cases[] = {{"begun before", false}, {"begun after the question", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Game g;
    ASSERT_EQ(g.walk().status, 0);
    std::string journal = g.state + "/modprep/" + g.journals()[0];
    std::string asked = question(g, 5, journal_date(read_file(journal)));
    const std::string fifo = g.scratch.at("answers"), out = g.scratch.at("out");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    write_file(out, "");
    int walk = open(g.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(walk, 0);
    if (!c.after_the_question) {
      ASSERT_EQ(flock(walk, LOCK_SH), 0);
    }
    RunResult undo = run_modprep(
        {.stdin_bytes = "y\n",
         .cwd = g.dir,
         .stdout_path = out,
         .stdin_path = c.after_the_question ? fifo : "",
         .args = {"--undo"},
         .env = {"XDG_STATE_HOME=" + g.state, "TZ=UTC"},
         .while_running = [&](pid_t pid) {
           if (c.after_the_question) {
             int answers = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
             ASSERT_GE(answers, 0);
             while (read_file(out) != asked && !ended(pid)) usleep(1000);
             EXPECT_EQ(flock(walk, LOCK_SH), 0);
             EXPECT_EQ(write(answers, "y\n", 2), 2);
             close(answers);
           }
           until_in_flock(pid);
           EXPECT_EQ(flock(walk, LOCK_UN), 0);
         }});
    close(walk);
    EXPECT_EQ(read_file(out), asked);
    EXPECT_EQ(undo.err, waits(g.dir));
    EXPECT_EQ(undo.status, 0);
    EXPECT_EQ(list_tree(g.dir), kBuilt);
  }
}

// A walk that finds its directory held by another run (an undo, or a run
// stopped with Ctrl-Z while it puts a leftover right: its lock is held here)
// says once that it waits, and waits: Ctrl-C then ends it with nothing
// changed; once the other run is done it walks, and the notice is no warning.
TEST(Undo, AWalkSaysOnceThatItWaitsForAnotherRunAtWork) {
  const struct Case {
    const char* label;
    bool interrupted;
  } cases[] = {{"Ctrl-C", true}, {"the other run ends", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Game g;
    int held = open(g.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    RunResult r = run_modprep({.stdin_bytes = "y\nn\n",
                               .cwd = g.dir,
                               .env = {"XDG_STATE_HOME=" + g.state, "TZ=UTC"},
                               .while_running = [&](pid_t pid) {
                                 until_in_flock(pid);
                                 if (c.interrupted)
                                   kill(pid, SIGINT);
                                 else
                                   close(held);
                               }});
    if (c.interrupted) close(held);
    EXPECT_EQ(r.err, waits(g.dir));
    EXPECT_EQ(r.status, c.interrupted ? 128 + SIGINT : 0);
    EXPECT_EQ(list_tree(g.dir), c.interrupted ? kBuilt : kWalked);
    EXPECT_EQ(list_names(g.state).size(), c.interrupted ? 0u : 1u);
  }
}

// The working directory renamed since the walk: it is still found, and the
// question names it as it is now.
TEST(Undo, TheQuestionNamesTheWorkingDirectoryAsItIsNow) {
  Game g;
  ASSERT_EQ(g.walk().status, 0);
  std::string journal = read_file(g.state + "/modprep/" + g.journals()[0]);
  const std::string saga = g.scratch.at("Saga");
  ASSERT_EQ(rename(g.dir.c_str(), saga.c_str()), 0);
  RunResult r = g.undo("y\n", saga);
  EXPECT_EQ(r.out, "Do you want to undo the lowercasing of 5 names in " + saga + "?\n(the walk of " +
                       journal_date(journal) + ")\n" + kPrompt);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(list_tree(saga), kBuilt);
}

// A journal made to lead out of the tree: its directory swapped for a link
// to a directory outside, whose entries match the journal's names and
// inodes. Nothing outside is renamed.
TEST(Undo, NeverFollowsALinkOutOfTheTree) {
  Game g;
  ScratchDir outside;
  make_dirs(outside.at("maps"));
  write_file(outside.at("maps/world.map"), "outside");
  ASSERT_EQ(g.walk().status, 0);
  ASSERT_EQ(rename((g.dir + "/data/maps").c_str(), (g.dir + "/data/aside").c_str()), 0);
  ASSERT_EQ(symlink(outside.at("maps").c_str(), (g.dir + "/data/maps").c_str()), 0);
  RunResult r = g.undo();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "modprep: data/maps: cannot be entered without following a symbolic link: Not a directory; "
            "no name in it was given back\n"
            "modprep: data/maps: keeps its name: not the one modprep renamed from "
            "data/Maps (renamed or replaced since)\n" +
                g.not_marked());
  EXPECT_EQ(list_tree(outside.path()), (std::vector<std::string>{"maps/", "maps/world.map"}));
}

// A directory deleted since the walk is found under neither of its names:
// the undo says so once, gives back everything else, and marks the journal, as
// nothing can give back what was in it.
TEST(Undo, ADirectoryGoneSinceIsSaidToBeGoneAndTheRestGivenBack) {
  Game g;
  ASSERT_EQ(g.walk().status, 0);
  ASSERT_EQ(unlink((g.dir + "/data/maps/world.map").c_str()), 0);
  ASSERT_EQ(rmdir((g.dir + "/data/maps").c_str()), 0);
  RunResult r = g.undo();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "modprep: data/maps: not found under its old or its lower-case name (moved or "
            "deleted since); no name in it was given back\n"
            "modprep: data/Maps: not given back its name: data/maps is gone: No such file or "
            "directory\n");
  EXPECT_EQ(list_tree(g.dir),
            (std::vector<std::string>{"Data/", "Data/AREA01.DAT", "README.TXT", "baldur.ini"}));
  EXPECT_EQ(g.undo().err, kNothing);
}

// Two walks, one in a directory below the other's: whichever walked first
// and whichever is undone first, the two undos give every name back.
TEST(Undo, NestedWalksGiveEveryNameBackInEitherOrder) {
  for (bool inner_first : {true, false}) {
    for (bool undo_inner_first : {true, false}) {
      std::string what = std::string(inner_first ? "inner walk first" : "outer walk first") +
                         (undo_inner_first ? ", inner undone first" : ", outer undone first");
      ScratchDir scratch;
      std::string top = scratch.at("Top"), state = scratch.at("state");
      make_dirs(top + "/Game/Data");
      make_dirs(state);
      write_file(top + "/Game/Data/X.DAT", "x");
      write_file(top + "/Game/baldur.ini", "");
      write_file(top + "/OTHER.TXT", "other");
      write_file(top + "/baldur.ini", "");
      std::vector<std::string> env = {"XDG_STATE_HOME=" + state};
      auto run = [&](const std::string& cwd, const std::string& answers, bool undo) {
        std::vector<std::string> args;
        if (undo) args.push_back("--undo");
        return run_modprep({.stdin_bytes = answers, .cwd = cwd, .args = args, .env = env});
      };
      // The inner walk finds the game directory under its name of the moment.
      auto game = [&] {
        return access((top + "/Game").c_str(), F_OK) == 0 ? top + "/Game" : top + "/game";
      };
      if (inner_first) {
        EXPECT_EQ(run(game(), "y\nn\n", false).status, 0) << what;
        EXPECT_EQ(run(top, "y\nn\n", false).status, 0) << what;
      } else {
        EXPECT_EQ(run(top, "y\nn\n", false).status, 0) << what;
        write_file(top + "/game/NEW.DAT", "new");
        EXPECT_EQ(run(game(), "y\nn\n", false).status, 0) << what;
      }
      for (bool inner : {undo_inner_first, !undo_inner_first}) {
        RunResult r = run(inner ? game() : top, "y\n", true);
        EXPECT_EQ(r.err, "") << what;
        EXPECT_EQ(r.status, 0) << what;
      }
      std::vector<std::string> expected = {"Game/",           "Game/Data/", "Game/Data/X.DAT",
                                           "Game/baldur.ini", "OTHER.TXT",  "baldur.ini"};
      if (!inner_first) expected.insert(expected.begin() + 3, "Game/NEW.DAT");
      EXPECT_EQ(list_tree(top), expected) << what;
    }
  }
}

// Thirteen walks of one directory, each killed at its first rename (before
// anything is under the temporary name) or its second (an entry left there),
// and each followed by a walk that puts right what it left and goes to its
// end: every killed walk's journal is settled, and pruned as one that ended,
// so that the directory keeps its ten.
TEST(Undo, KilledWalksOnceSettledArePrunedAsEndedOnes) {
  std::string strace = find_strace();
  ASSERT_FALSE(strace.empty()) << "strace is needed";
  Game g;
  int put_back = 0;
  for (int i = 0; i < 13; ++i) {
    SCOPED_TRACE("round " + std::to_string(i));
    for (const char* file : {"A.DAT", "B.DAT"})
      write_file(g.dir + "/ROUND" + std::to_string(i) + file, "");
    // The leak check of a sanitized build cannot run under strace.
    RunResult killed = run_modprep(
        {.stdin_bytes = "y\nn\n",
         .cwd = g.dir,
         .env = {"XDG_STATE_HOME=" + g.state, "TZ=UTC", asan_options("detect_leaks=0")},
         .wrapper = {strace, "-f", "-o", "/dev/null", "-e",
                     "inject=renameat2:signal=SIGKILL:when=" + std::to_string(1 + i % 2)}});
    EXPECT_EQ(killed.status, 128 + SIGKILL) << killed.err;
    RunResult next = g.walk();
    put_back += next.err.find("TMP_THIS_IS_A_VERY_TMP_NAME: put back as ") != std::string::npos;
    EXPECT_EQ(next.status, next.err.empty() ? 0 : 1) << next.err;
    std::vector<std::string> tree = list_tree(g.dir);
    EXPECT_EQ(std::count_if(tree.begin(), tree.end(),
                            [](const std::string& p) { return p != lower(p); }),
              0);
  }
  EXPECT_EQ(put_back, 6);
  std::vector<std::string> journals = g.journals();
  EXPECT_EQ(journals.size(), 10u);
  for (const std::string& name : journals) {
    std::string text = read_file(g.state + "/modprep/" + name);
    std::string last = text.substr(text.rfind('\n', text.size() - 2) + 1);
    EXPECT_TRUE(last.rfind("end ", 0) == 0 || last.rfind("settled ", 0) == 0)
        << name << ": " << last;
  }
}

// A journal block that cannot be written, none of it (here the third write
// of the walk's journal fails): the walk goes on unrecorded and says so,
// and still writes its end, so that its undo gives back what was recorded
// and does not call the walk stopped.
TEST(Undo, AWalkWhoseJournalStoppedRecordingStillEnds) {
  if (access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "needs /usr/bin/strace";
  Game g;
  // The leak check of a sanitized build cannot run under strace.
  RunResult w = run_modprep({.stdin_bytes = "y\nn\n",
                             .cwd = g.dir,
                             .env = {"XDG_STATE_HOME=" + g.state, "TZ=UTC",
                                     asan_options("detect_leaks=0")},
                             .wrapper = {"/usr/bin/strace", "-f", "-o", "/dev/null", "-e",
                                         "inject=write:error=ENOSPC:when=4"}});
  ASSERT_EQ(g.journals().size(), 1u);
  std::string path = g.state + "/modprep/" + g.journals()[0];
  EXPECT_EQ(w.status, 1);
  EXPECT_EQ(w.err, "modprep: modprep --undo will not give back the names changed from here on: " + path +
                       " cannot be written: No space left on device\n");
  std::string journal = read_file(path);
  EXPECT_EQ(journal.substr(journal.rfind('\n', journal.size() - 2) + 1, 4), "end ") << journal;
  RunResult u = g.undo();
  EXPECT_EQ(u.out, question(g, 2, journal_date(journal)));
  EXPECT_EQ(u.err, "");
  EXPECT_EQ(list_tree(g.dir),
            (std::vector<std::string>{"Data/", "Data/area01.dat", "Data/maps/",
                                      "Data/maps/world.map", "README.TXT", "baldur.ini"}));
}

TEST(Undo, AJournalOfAnotherShapeIsLeftAsItIs) {
  Game g;
  ASSERT_EQ(g.walk().status, 0);
  std::string path = g.state + "/modprep/" + g.journals()[0];
  std::string journal = read_file(path);
  // The records a walk could have written before its end, and after it.
  std::size_t end = journal.rfind("\nend ") + 1;
  ASSERT_TRUE(end != 0 && journal.find('\n', end) == journal.size() - 1) << journal;
  std::string walked = journal.substr(0, end);
  struct Case {
    std::string label, bytes, err;
  } cases[] = {
      {"damaged", walked + "rm -rf /\n", "damaged, line 13: an unknown record"},
      {"absolute", walked + "dir 1 1 - f /etc\n", "damaged, line 13: a bad dir record"},
      {"dot-dot", walked + "dir 1 1 - f ./..\n", "damaged, line 13: a bad dir record"},
      {"slash", walked + "dir 1 1 - f .\nmove 1 1 f - - A\\x2fB a\\x2fb\n",
       "damaged, line 14: a bad move record"},
      {"the temporary name", walked + "dir 1 1 - f .\nmove 1 1 f - - TMP_THIS_IS_A_VERY_TMP_NAME " +
           "tmp_this_is_a_very_tmp_name\n", "damaged, line 14: a bad move record"},
      {"after the end", journal + "dir 1 1 - f .\n", "damaged, line 14: a record after the end"},
      // Whatever the rest holds, it is not read.
      {"an older version", "modprep journal 2" + journal.substr(journal.find('\n')),
       "written by another version of modprep: this version cannot give back its names"},
      {"a newer version", "modprep journal 4" + journal.substr(journal.find('\n')),
       "written by another version of modprep: this version cannot give back its names"},
  };
  for (const Case& c : cases) {
    write_file(path, c.bytes);
    RunResult r = g.undo();
    EXPECT_EQ(r.err, "modprep: " + path + ": " + c.err + "; left as it is\n" + kNothing) << c.label;
    EXPECT_EQ(r.status, 1) << c.label;
    EXPECT_EQ(read_file(path), c.bytes) << c.label;
    EXPECT_EQ(list_tree(g.dir), kWalked) << c.label;
  }
}

// Where no journal can be kept, the walk says once that it cannot be undone,
// walks, and ends with status 1.
TEST(Undo, AWalkThatCannotKeepAJournalWarnsAndWalks) {
  struct Case {
    std::string label;
    std::vector<std::string> env;
    std::string prepare;  // a store to make of the scratch's "state"
    std::string why;
  } cases[] = {
      {"HOME unset", {"XDG_STATE_HOME="}, "", "neither XDG_STATE_HOME nor HOME names a directory"},
      {"store a link",
       {},
       "link",
       "/modprep: Not a directory (a symbolic link or not a directory)"},
      {"store a file",
       {},
       "file",
       "/modprep: Not a directory (a symbolic link or not a directory)"},
      {"store others may write", {}, "0777", "/modprep: others may write it"},
      {"store its group may write", {}, "0770", "/modprep: others may write it"},
  };
  for (const Case& c : cases) {
    Game g;
    ScratchDir target;
    std::vector<std::string> env = c.env;
    if (env.empty()) env.push_back("XDG_STATE_HOME=" + g.state);
    if (c.prepare == "link") {
      ASSERT_EQ(symlink(target.path().c_str(), (g.state + "/modprep").c_str()), 0);
    }
    if (c.prepare == "file") write_file(g.state + "/modprep", "");
    if (c.prepare[0] == '0') {
      ASSERT_EQ(mkdir((g.state + "/modprep").c_str(), 0700), 0);
      ASSERT_EQ(chmod((g.state + "/modprep").c_str(), std::stoul(c.prepare, nullptr, 8)), 0);
    }
    RunResult r = run_modprep({.stdin_bytes = "y\nn\n", .cwd = g.dir, .env = env});
    std::string head = "modprep: modprep --undo will not give back the names changed now: ";
    EXPECT_EQ(r.err.substr(0, head.size()), head) << c.label;
    EXPECT_EQ(r.err, head + (c.why[0] == '/' ? g.state : "") + c.why + "\n") << c.label;
    EXPECT_EQ(r.status, 1) << c.label;
    EXPECT_EQ(r.out, kQ1 + kPrompt + kQ2 + kPrompt) << c.label;
    EXPECT_EQ(list_tree(g.dir), kWalked) << c.label;
    EXPECT_EQ(list_tree(target.path()), std::vector<std::string>{}) << c.label;
    if (c.prepare[0] == '0') {
      EXPECT_EQ(list_names(g.state + "/modprep"), std::vector<std::string>{}) << c.label;
    }
  }
}

// A store the user may not write: the walk warns and goes on.
TEST(Undo, AStoreTheUserMayNotWriteLeavesTheWalkWithoutAJournal) {
  Game g;
  if (tests_run_as_root()) {
    for (const auto& e : std::filesystem::recursive_directory_iterator(g.dir))
      ASSERT_EQ(lchown(e.path().c_str(), kNobody, kNobody), 0) << e.path();
    ASSERT_EQ(lchown(g.dir.c_str(), kNobody, kNobody), 0);
    // The user's own state directory, which the user may not write.
    ASSERT_EQ(lchown(g.state.c_str(), kNobody, kNobody), 0);
  }
  ASSERT_EQ(chmod(g.state.c_str(), 0555), 0);
  RunResult r = run_modprep({.stdin_bytes = "y\nn\n",
                             .cwd = g.dir,
                             .unprivileged = true,
                             .env = {"XDG_STATE_HOME=" + g.state}});
  EXPECT_EQ(r.err, "modprep: modprep --undo will not give back the names changed now: " +
                       g.state + "/modprep: Permission denied\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(list_tree(g.dir), kWalked);
  EXPECT_EQ(list_names(g.state), std::vector<std::string>{});
}

// Runs `body` with the game's store on a tmpfs of 64 KiB of its own, full
// but for `room` bytes (whole pages), in a mount namespace of its own; what
// `body` returns, or "" with `refused` set when the machine refuses it.
std::string with_full_store(const Game& g, off_t room, const std::function<std::string()>& body,
                            std::string& refused) {
  return in_private_mount_namespace(
      [&] {
        if (mount("tmpfs", g.state.c_str(), "tmpfs", 0, "size=64k") != 0)
          throw MountRefused("mounting a tmpfs at " + g.state + ": " + std::strerror(errno));
        std::string filler = g.state + "/filler";
        int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        const std::string page(4096, 'x');
        off_t size = 0;
        for (ssize_t n; (n = write(fd, page.data(), page.size())) > 0;) size += n;
        if (fd < 0 || errno != ENOSPC || ftruncate(fd, size - room) != 0 || close(fd) != 0)
          throw std::runtime_error("filling the tmpfs at " + g.state);
        return body();
      },
      refused);
}

std::string mount_needed(const std::string& refused) {
  return "needs a small full file system (a tmpfs of 64 KiB) as the journal store, mounted in "
         "a mount namespace of its own, which takes root (CAP_SYS_ADMIN); refused here: " +
         refused;
}

// What a run says, and the tree after it: one text to carry out of the
// mount namespace.
std::string summary(const RunResult& r, const Game& g) {
  std::string text = "status " + std::to_string(r.status) + "\nerr " + r.err + "tree";
  for (const std::string& path : list_tree(g.dir)) text += " " + path;
  return text + "\n";
}

// A journal that cannot even be begun: the walk says so once, walks, and
// ends with status 1; there is nothing to undo.
TEST(Undo, AStoreFullFromTheStartLeavesTheWalkWithoutAJournal) {
  Game g;
  std::string refused;
  std::string got = with_full_store(
      g, 0,
      [&] {
        std::string text = summary(g.walk(), g);
        text += summary(g.undo(), g);
        for (const std::string& name : list_names(g.state + "/modprep")) text += "left " + name;
        return text;
      },
      refused);
  if (!refused.empty()) GTEST_SKIP() << mount_needed(refused);
  const std::string head =
      "status 1\nerr modprep: modprep --undo will not give back the names changed now: " +
      g.state + "/modprep/";
  const std::string tail =
      ".journal: No space left on device\n"
      "tree baldur.ini data/ data/area01.dat data/maps/ data/maps/world.map readme.txt\n"
      "status 1\nerr " +
      kNothing +
      "tree baldur.ini data/ data/area01.dat data/maps/ data/maps/world.map readme.txt\n";
  ASSERT_GT(got.size(), head.size() + tail.size()) << got;
  EXPECT_EQ(got.substr(0, head.size()), head);
  EXPECT_EQ(got.substr(got.size() - tail.size()), tail);
  // The journal's name, and nothing else, between them.
  std::string name = got.substr(head.size(), got.size() - head.size() - tail.size());
  EXPECT_EQ(name.find_first_of("/ \n"), std::string::npos) << name;
}

// The tree `before` as an undo of the walk of `journal` leaves it: each
// entry whose record is whole gets its old name back, each other keeps its
// lower-case name.
std::vector<std::string> undone_from_whole_records(const std::string& journal,
                                                   const std::vector<std::string>& before) {
  // Each whole record's own directory's journal path, and its name.
  std::set<std::pair<std::string, std::string>> recorded;
  std::string dir;
  for (std::size_t pos = 0, feed; (feed = journal.find('\n', pos)) != std::string::npos;
       pos = feed + 1) {
    std::string line = journal.substr(pos, feed - pos);
    if (line.rfind("dir ", 0) == 0) dir = line.substr(line.rfind(' ') + 1);
    // The old name is the last field but one.
    std::size_t last = line.rfind(' '), before_last = line.rfind(' ', last - 1);
    if (line.rfind("move ", 0) == 0)
      recorded.insert({dir, line.substr(before_last + 1, last - before_last - 1)});
  }
  std::vector<std::string> undone;
  for (const std::string& path : before) {
    std::string journal_dir = ".", out;
    for (std::size_t pos = 0; pos < path.size();) {
      std::size_t slash = path.find('/', pos);
      std::string part = path.substr(pos, (slash == std::string::npos ? path.size() : slash) - pos);
      out += recorded.count({journal_dir, part}) ? part : lower(part);
      journal_dir += "/" + lower(part);
      if (slash == std::string::npos) break;
      out += "/";
      pos = slash + 1;
    }
    undone.push_back(out);
  }
  std::sort(undone.begin(), undone.end());
  return undone;
}

// Checks what AStoreThatFillsDuringTheWalkUndoesWhatWasWritten's runs
// came to, `got`, for the game `g` whose tree was `before`.
void check_undone_what_was_written(const Game& g, const std::string& got,
                                   const std::vector<std::string>& before) {
  std::size_t at = got.find("\x01journal ");
  ASSERT_NE(at, std::string::npos) << got;
  std::string name = got.substr(at + 9, got.find('\n', at) - at - 9);
  std::size_t bytes_at = got.find('\n', at) + 1, end = got.find('\x01', bytes_at);
  ASSERT_NE(end, std::string::npos) << got;
  std::string journal = got.substr(bytes_at, end - bytes_at);
  std::vector<std::string> lowered;
  for (const std::string& path : before) lowered.push_back(lower(path));
  std::sort(lowered.begin(), lowered.end());
  std::string path = g.state + "/modprep/" + name;
  std::string walked =
      "status 1\nerr modprep: modprep --undo will not give back the names changed from here on: " +
      path + " cannot be written: No space left on device\ntree";
  for (const std::string& p : lowered) walked += " " + p;
  EXPECT_EQ(got.substr(0, at), walked + "\n");
  // The walk's records reached the one page left, the last cut short.
  EXPECT_EQ(journal.size(), 4096u);
  ASSERT_NE(journal.back(), '\n');
  std::vector<std::string> undone = undone_from_whole_records(journal, before);
  EXPECT_NE(undone, before);
  EXPECT_NE(undone, lowered);
  std::vector<std::string> parts;
  for (std::size_t from = end + 1, to; (to = got.find('\x01', from)) != std::string::npos;
       from = to + 1)
    parts.push_back(got.substr(from, to - from));
  ASSERT_EQ(parts.size(), 3u) << got;
  std::string refused_undo =
      "status 1\nerr modprep: no name was given back: modprep's record of the renames, " + path +
      ", cannot be written: No space left on device; run modprep --undo again once it can be\ntree";
  for (const std::string& p : lowered) refused_undo += " " + p;
  EXPECT_EQ(parts[0], refused_undo + "\n");
  std::string taken =
      "status 1\nerr modprep: readme.txt: keeps its name: README.TXT is taken\n" + kNotMarked + "tree";
  std::vector<std::string> with_taken = undone;
  std::replace(with_taken.begin(), with_taken.end(), std::string("README.TXT"),
               std::string("readme.txt"));
  with_taken.push_back("README.TXT");
  std::sort(with_taken.begin(), with_taken.end());
  for (const std::string& p : with_taken) taken += " " + p;
  EXPECT_EQ(parts[1], taken + "\n");
  std::string expected = "status 0\nerr tree";
  for (const std::string& p : undone) expected += " " + p;
  EXPECT_EQ(parts[2], expected + "\n");
  // The cut line has its line feed, and the undo's records follow a cut record.
  std::string after = got.substr(got.rfind('\x01') + 1);
  EXPECT_EQ(after.substr(0, journal.size()), journal);
  EXPECT_EQ(after.substr(journal.size(), 10), "\ncut\nundo ") << after.substr(journal.size());
}

// The store fills in the middle of the walk (a tmpfs of its own, under root;
// for anyone, a file that takes no more bytes past its 4,096th, as a full
// disk): the walk says that the rest of it cannot be undone, walks on and
// ends with status 1; an undo with the store still full renames nothing, as
// it cannot write down what it is about to do; once there is room, it gives
// back exactly the names whose records were written whole, its records on a
// line of their own after the one cut short, and a retry of it the rest.
TEST(Undo, AStoreThatFillsDuringTheWalkUndoesWhatWasWritten) {
  for (bool on_tmpfs : {true, false}) {
    SCOPED_TRACE(on_tmpfs ? "tmpfs" : "a full disk's writes");
    Game g;
    // Records of about 60 bytes, far more than the one page left.
    make_dirs(g.dir + "/Sounds");
    for (const char* dir : {"Data", "Data/Maps", "Sounds"})
      for (int i = 0; i < 30; ++i)
        write_file(g.dir + "/" + dir + "/A_FILE_WITH_A_LONG_NAME_" + std::to_string(i) + ".DAT",
                   "");
    std::vector<std::string> before = list_tree(g.dir);
    std::vector<std::string> full_env;
    if (!on_tmpfs) {
      full_env = hostile_system("");
      full_env.push_back("MODPREP_SHIM_FULL_AT=4096");
    }
    auto run = [&](bool full, bool undo) {
      std::vector<std::string> env = {"XDG_STATE_HOME=" + g.state, "TZ=UTC"};
      if (full) env.insert(env.end(), full_env.begin(), full_env.end());
      return run_modprep({.stdin_bytes = undo ? "y\n" : "y\nn\n",
                          .cwd = g.dir,
                          .args = undo ? std::vector<std::string>{"--undo"}
                                       : std::vector<std::string>{},
                          .env = env});
    };
    auto body = [&] {
      std::string text = summary(run(true, false), g);
      std::vector<std::string> names = list_names(g.state + "/modprep");
      if (names.size() != 1) return text + "journals " + std::to_string(names.size());
      text += "\x01journal " + names[0] + "\n";
      text += read_file(g.state + "/modprep/" + names[0]) + "\x01";
      // With the store still full, the undo cannot write what it is
      // about to do, and does nothing; once there is room, it does, but
      // for a name taken meanwhile, which a retry gives back.
      text += summary(run(true, true), g) + "\x01";
      if (on_tmpfs && unlink((g.state + "/filler").c_str()) != 0) return text + "unlink";
      write_file(g.dir + "/README.TXT", "taken");
      text += summary(run(false, true), g) + "\x01";
      if (unlink((g.dir + "/README.TXT").c_str()) != 0) return text + "unlink";
      text += summary(run(false, true), g) + "\x01";
      return text + read_file(g.state + "/modprep/" + names[0]);
    };
    std::string refused;
    std::string got = on_tmpfs ? with_full_store(g, 4096, body, refused) : body();
    if (!refused.empty()) {
      // Not for an ordinary user: the other way of filling the store is for anyone.
      EXPECT_NE(getuid(), 0u) << mount_needed(refused);
      continue;
    }
    check_undone_what_was_written(g, got, before);
  }
}

// Another program swaps the entry under the temporary name for another
// between the undo's moves (here at the plain rename of a file system
// without the flag): the entry that took its place is not given the old
// name, and goes back under the temporary name. The walk, in a directory
// without baldur.ini, is asked again.
TEST(Undo, AnEntrySwappedInBetweenItsMovesDoesNotTakeTheName) {
  ScratchDir scratch;
  std::string dir = scratch.at("Game"), state = scratch.at("state");
  const std::string tmp = dir + "/TMP_THIS_IS_A_VERY_TMP_NAME";
  make_dirs(dir + "/DATA");
  make_dirs(state);
  std::vector<std::string> env = {"XDG_STATE_HOME=" + state};
  ASSERT_EQ(run_modprep({.stdin_bytes = "y\ny\nn\n", .cwd = dir, .env = env}).status, 0);
  struct stat checked;
  ASSERT_EQ(lstat((dir + "/data").c_str(), &checked), 0);
  env = hostile_system("renameat2-einval");
  env.push_back("XDG_STATE_HOME=" + state);
  env.push_back("MODPREP_SHIM_AT=look:1:mv '" + tmp + "' '" + dir + "/Moved' && mkdir '" + tmp +
                "'");
  RunResult undo = run_modprep({.stdin_bytes = "y\n", .cwd = dir, .args = {"--undo"}, .env = env});
  EXPECT_EQ(undo.err,
            "modprep: data: not renamed back to DATA: another program put something else in its "
            "place during the move; that is back under the temporary name\n" +
                kNotMarked);
  EXPECT_EQ(undo.status, 1);
  EXPECT_EQ(list_tree(dir), (std::vector<std::string>{"Moved/", "TMP_THIS_IS_A_VERY_TMP_NAME/"}));
  struct stat moved, now;
  ASSERT_EQ(lstat((dir + "/Moved").c_str(), &moved), 0);
  EXPECT_EQ(moved.st_ino, checked.st_ino);
  ASSERT_EQ(lstat(tmp.c_str(), &now), 0);
  EXPECT_NE(now.st_ino, checked.st_ino);
}

// Files replaced by another program after the listing was read, before
// their moves: each is journaled with the inode its status tells, so the
// undo gives back the names of the files the walk moved. One of the two is
// the first of its directory to move; the other gets a record of its own.
// The directory holds nothing else, no baldur.ini: the yes is asked again.
TEST(Undo, FilesReplacedAfterTheListingGetTheirNamesBack) {
  ScratchDir scratch;
  std::string dir = scratch.at("Game"), state = scratch.at("state");
  make_dirs(dir);
  make_dirs(state);
  write_file(dir + "/A.DAT", "old a");
  write_file(dir + "/B.DAT", "old b");
  std::vector<std::string> env = hostile_system("");
  env.push_back("XDG_STATE_HOME=" + state);
  // Made before the old ones go: new inodes, whatever numbers come free.
  env.push_back(
      "MODPREP_SHIM_AT_FIRST_END=echo new a >new.a && mv new.a A.DAT && echo new b >new.b && "
      "mv new.b B.DAT");
  RunResult w = run_modprep({.stdin_bytes = "y\ny\nn\n", .cwd = dir, .env = env});
  EXPECT_EQ(w.err, "");
  EXPECT_EQ(w.status, 0);
  EXPECT_EQ(list_tree(dir), (std::vector<std::string>{"a.dat", "b.dat"}));
  RunResult u = run_modprep({.stdin_bytes = "y\n",
                             .cwd = dir,
                             .args = {"--undo"},
                             .env = {"XDG_STATE_HOME=" + state}});
  EXPECT_EQ(u.err, "");
  EXPECT_EQ(u.status, 0);
  EXPECT_EQ(list_tree(dir), (std::vector<std::string>{"A.DAT", "B.DAT"}));
  EXPECT_EQ(read_file(dir + "/A.DAT"), "new a\n");
  EXPECT_EQ(read_file(dir + "/B.DAT"), "new b\n");
}

// Files replaced and files written by another program after their
// directory's journal block was written, while the first entry of it is
// under the temporary name (whichever that is, it is left alone): each
// goes back under its own name when the move meets it changed, gets a
// record of its own and is lowered, so the undo gives every name back. On
// NTFS, which keeps no birth times, only a record with the modification
// time a file had when it moved lets its undo take it for the walk's.
// Returns what went wrong, or "".
std::string changed_after_their_block(const std::string& dir, const std::string& state) {
  make_dirs(dir);
  make_dirs(state);
  write_file(dir + "/baldur.ini", "");
  for (const char* f : {"A.DAT", "B.DAT", "C.DAT", "D.DAT"}) write_file(dir + "/" + f, f);
  std::vector<std::string> env = hostile_system("");
  env.push_back("XDG_STATE_HOME=" + state);
  env.push_back(
      "MODPREP_SHIM_AT=taken:1:for f in A B; do [ -e $f.DAT ] && echo new >new && mv new $f.DAT; "
      "done; for f in C D; do [ -e $f.DAT ] && touch -m -d 2001-02-03 $f.DAT; done; true");
  std::string wrong;
  RunResult w = run_modprep({.stdin_bytes = "y\nn\n", .cwd = dir, .env = env});
  if (w.status != 0 || !w.err.empty())
    wrong += "walk: status " + std::to_string(w.status) + ", " + w.err;
  std::vector<std::string> lowered = {"a.dat", "b.dat", "baldur.ini", "c.dat", "d.dat"};
  if (list_tree(dir) != lowered) wrong += "not all lowered\n";
  RunResult u = run_modprep({.stdin_bytes = "y\n",
                             .cwd = dir,
                             .args = {"--undo"},
                             .env = {"XDG_STATE_HOME=" + state}});
  if (u.status != 0 || !u.err.empty())
    wrong += "undo: status " + std::to_string(u.status) + ", " + u.err;
  std::vector<std::string> given_back = {"A.DAT", "B.DAT", "C.DAT", "D.DAT", "baldur.ini"};
  if (list_tree(dir) != given_back) wrong += "not all given back\n";
  return wrong;
}

TEST(Undo, FilesChangedAfterTheirBlockGetTheirNamesBack) {
  ScratchDir scratch;
  EXPECT_EQ(changed_after_their_block(scratch.at("Game"), scratch.at("state")), "");
}

TEST(Undo, FilesChangedAfterTheirBlockGetTheirNamesBackOnNtfs) {
  ScratchDir store;  // on the local disk: a store on the volume would be open to all
  std::string refused;
  std::string got = on_ntfs(
      [&](const std::string& mnt) {
        return changed_after_their_block(mnt + "/Game", store.at("state"));
      },
      refused);
  if (!refused.empty()) GTEST_SKIP() << refused;
  EXPECT_EQ(got, "");
}

// A directory of more entries than one journal block records: a walk
// killed in a block after its first, then a walk that puts right what it left,
// then the undos give every name back, and nothing stays under the
// temporary name.
TEST(Undo, ADirectoryOfSeveralBlocksKilledInOneIsPutRightAndUndone) {
  ScratchDir scratch;
  std::string dir = scratch.at("Game"), state = scratch.at("state");
  make_dirs(dir);
  make_dirs(state);
  write_file(dir + "/baldur.ini", "");
  std::vector<std::string> original = {"baldur.ini"};
  for (int i = 0; i < 700; ++i) {
    std::string name = "FILE" + std::to_string(1000 + i) + ".DAT";
    write_file(dir + "/" + name, name);
    original.push_back(name);
  }
  std::sort(original.begin(), original.end());
  std::vector<std::string> env = hostile_system("");
  env.push_back("XDG_STATE_HOME=" + state);
  env.push_back("MODPREP_SHIM_AT=taken:600:kill -KILL $PPID");
  EXPECT_EQ(run_modprep({.stdin_bytes = "y\nn\n", .cwd = dir, .env = env}).status,
            128 + SIGKILL);
  RunResult again =
      run_modprep({.stdin_bytes = "y\nn\n", .cwd = dir, .env = {"XDG_STATE_HOME=" + state}});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err.rfind("modprep: TMP_THIS_IS_A_VERY_TMP_NAME: put back as FILE", 0), 0)
      << again.err;
  EXPECT_EQ(access((dir + "/TMP_THIS_IS_A_VERY_TMP_NAME").c_str(), F_OK), -1);
  for (int undo = 0; undo < 2; ++undo) {
    RunResult u = run_modprep({.stdin_bytes = "y\n",
                               .cwd = dir,
                               .args = {"--undo"},
                               .env = {"XDG_STATE_HOME=" + state}});
    EXPECT_EQ(u.status, 0) << u.err;
  }
  EXPECT_EQ(list_tree(dir), original);
}

}  // namespace
}  // namespace modprep_test
