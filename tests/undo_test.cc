// Whole-program test: the journal a walk keeps, and modprep --undo.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "dialogue_texts.h"
#include "run_program.h"

namespace modprep_test {
namespace {

const std::string kNothing =
    "modprep: nothing to undo: no journal of a walk of this directory that is not undone yet\n";

// A game directory and a journal store of its own beside it.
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
  }
  RunResult walk(const std::string& where = "") {
    return run_modprep({.stdin_bytes = "y\nn\n",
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
};

const std::vector<std::string> kBuilt = {"Data/", "Data/AREA01.DAT", "Data/Maps/",
                                         "Data/Maps/WORLD.MAP", "README.TXT"};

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
  EXPECT_EQ(journal.substr(0, 18), "modprep journal 1\n");
  EXPECT_NE(journal.find("\nmove " + std::to_string(before.st_ino) + " WORLD.MAP world.map\n"),
            std::string::npos)
      << journal;
  EXPECT_EQ(journal.substr(journal.size() - 4), "end\n");

  // A no first: nothing changes.
  RunResult no = g.undo("n\n");
  EXPECT_EQ(no.out, question(g, 5, journal_date(journal)));
  EXPECT_EQ(no.err, "");
  EXPECT_EQ(no.status, 0);
  EXPECT_EQ(list_tree(g.dir).size(), 5u);
  EXPECT_EQ(list_tree(g.dir)[0], "data/");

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
  EXPECT_EQ(read_file(path).substr(0, journal.size()), journal);
  EXPECT_EQ(read_file(path).substr(journal.size(), 7), "undone ");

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
  EXPECT_EQ(r.err, report("End_of_file"));
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(list_tree(g.dir)[0], "data/");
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
  EXPECT_EQ(list_tree(g.dir),
            (std::vector<std::string>{"MODS/", "data/", "data/NEW.TXT", "data/area01.dat",
                                      "data/maps/", "data/maps/world.map", "readme.txt"}));
  RunResult second = g.undo();
  EXPECT_EQ(second.err, "");
  EXPECT_EQ(second.status, 0);
  EXPECT_EQ(list_tree(g.dir), (std::vector<std::string>{"Data/", "Data/AREA01.DAT", "Data/Maps/",
                                                        "Data/Maps/WORLD.MAP", "Data/NEW.TXT",
                                                        "MODS/", "README.TXT"}));
}

TEST(Undo, AWalkOfASubdirectoryAndOneOfItsParentAreEachTheirOwn) {
  Game g;
  ASSERT_EQ(g.walk(g.dir + "/Data").status, 0);
  ASSERT_EQ(g.walk().status, 0);
  // In the subdirectory, now data/, its own walk is found by its identity.
  RunResult sub = g.undo("y\n", g.dir + "/data");
  EXPECT_EQ(sub.err, "");
  EXPECT_EQ(list_tree(g.dir), (std::vector<std::string>{"data/", "data/AREA01.DAT", "data/Maps/",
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
            "modprep: ./data/GONE.DAT: not given back its name: ./data/gone.dat is gone: No such "
            "file or directory\n"
            "modprep: ./data/MOVED.DAT: not given back its name: ./data/moved.dat is gone: No "
            "such file or directory\n"
            "modprep: ./readme.txt: keeps its name: ./README.TXT is taken\n");
  EXPECT_EQ(list_tree(g.dir),
            (std::vector<std::string>{"Data/", "Data/ADDED.DAT", "Data/AREA01.DAT", "Data/Maps/",
                                      "Data/Maps/WORLD.MAP", "Data/elsewhere.dat", "README.TXT",
                                      "readme.txt"}));
  EXPECT_EQ(read_file(g.dir + "/README.TXT"), "taken");
  EXPECT_EQ(read_file(g.dir + "/readme.txt"), "readme");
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
            "modprep: ./data/maps: cannot be entered without following a link: Not a directory; "
            "nothing in it gets its old name back\n"
            "modprep: ./data/maps: keeps its name: not the entry that the walk renamed from "
            "./data/Maps (renamed or replaced since)\n");
  EXPECT_EQ(list_tree(outside.path()), (std::vector<std::string>{"maps/", "maps/world.map"}));
}

TEST(Undo, AJournalOfAnotherShapeIsLeftAsItIs) {
  Game g;
  ASSERT_EQ(g.walk().status, 0);
  std::string path = g.state + "/modprep/" + g.journals()[0];
  std::string journal = read_file(path);
  struct Case {
    std::string label, bytes, err;
  } cases[] = {
      {"damaged", journal + "rm -rf /\n", "damaged, line 13: an unknown record"},
      {"absolute", journal + "dir 1 f /etc\n", "damaged, line 13: a bad dir record"},
      {"dot-dot", journal + "dir 1 f ./..\n", "damaged, line 13: a bad dir record"},
      {"slash", journal + "dir 1 f .\nmove 1 A\\x2fB a\\x2fb\n",
       "damaged, line 14: a bad move record"},
  };
  for (const Case& c : cases) {
    write_file(path, c.bytes);
    RunResult r = g.undo();
    EXPECT_EQ(r.err, "modprep: " + path + ": " + c.err + "; left as it is\n" + kNothing) << c.label;
    EXPECT_EQ(r.status, 1) << c.label;
    EXPECT_EQ(read_file(path), c.bytes) << c.label;
    EXPECT_EQ(list_tree(g.dir)[0], "data/") << c.label;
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
    RunResult r = run_modprep({.stdin_bytes = "y\nn\n", .cwd = g.dir, .env = env});
    std::string head = "modprep: this walk cannot be undone: no journal of its moves can be kept: ";
    EXPECT_EQ(r.err.substr(0, head.size()), head) << c.label;
    EXPECT_EQ(r.err, head + (c.why[0] == '/' ? g.state : "") + c.why + "\n") << c.label;
    EXPECT_EQ(r.status, 1) << c.label;
    EXPECT_EQ(r.out, kQ1 + kPrompt + kQ2 + kPrompt) << c.label;
    EXPECT_EQ(list_tree(g.dir)[0], "data/") << c.label;
    EXPECT_EQ(list_tree(target.path()), std::vector<std::string>{}) << c.label;
  }
}

// A store the user may not write: the walk warns and goes on.
TEST(Undo, AStoreTheUserMayNotWriteLeavesTheWalkWithoutAJournal) {
  Game g;
  if (tests_run_as_root()) {
    for (const auto& e : std::filesystem::recursive_directory_iterator(g.dir))
      ASSERT_EQ(lchown(e.path().c_str(), kNobody, kNobody), 0) << e.path();
    ASSERT_EQ(lchown(g.dir.c_str(), kNobody, kNobody), 0);
  }
  ASSERT_EQ(chmod(g.state.c_str(), 0555), 0);
  RunResult r = run_modprep({.stdin_bytes = "y\nn\n",
                             .cwd = g.dir,
                             .unprivileged = true,
                             .env = {"XDG_STATE_HOME=" + g.state}});
  EXPECT_EQ(r.err, "modprep: this walk cannot be undone: no journal of its moves can be kept: " +
                       g.state + "/modprep: Permission denied\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(list_tree(g.dir)[0], "data/");
  EXPECT_EQ(list_names(g.state), std::vector<std::string>{});
}

}  // namespace
}  // namespace modprep_test
