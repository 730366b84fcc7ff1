// Whole-program tests on a system that behaves as some real ones do: a
// directory swapped for a link while the walk runs, a kernel without
// renameat2 or openat2, a file that takes no bytes, a standard error that
// takes one byte at a time, no memory left while the report is made. The
// behaviours come from a library preloaded into modprep (shim/).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "dialogue_texts.h"
#include "run_program.h"

namespace modprep_test {
namespace {

// Yes to the walk, twice, and no to the conversion. Where a test's moves
// hang on the first event of its kind in the working directory (the first
// move, the first race), that directory holds no baldur.ini: which entry
// the listing gives first would otherwise be chance, and the yes is asked
// again.
const std::string kYesTwice = "y\ny\nn\n";

// Kills the child if it runs for more than ten seconds: a hang fails the
// test instead of stopping the suite.
void kill_after_ten_seconds(pid_t pid) {
  for (int i = 0; i < 1000; ++i) {
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == pid)
      return;
    usleep(10000);
  }
  kill(pid, SIGKILL);
}

// A directory that something moved away after its rename, before its
// listing is opened: gone, replaced by a file, or replaced by a link, which
// is never followed. One warning names it, the walk goes on and the
// conversion question is asked; nothing outside the working directory
// changes. With openat2 a link is refused as such (ELOOP); without it
// (unknown to the kernel, or refused by a filter of the calls), component
// by component, as no directory (ENOTDIR).
TEST(HostileSystem, DirectoryMovedAwayBeforeItsWalkIsWarnedAbout) {
  const std::string warning =
      "modprep: sub: moved away by another program just after modprep renamed it: ";
  const struct {
    std::string shim;
    std::string at_close;  // a shell command run when the first listing is closed
    int err;
    std::vector<std::string> after;  // beside sub.aside/INNER.TXT
  } cases[] = {
      {"", "", ELOOP, {"sub -> OUTSIDE"}},
      {"openat2-enosys", "", ENOTDIR, {"sub -> OUTSIDE"}},
      {"openat2-eperm", "", ENOTDIR, {"sub -> OUTSIDE"}},
      {"", "mv sub sub.aside", ENOENT, {}},
      {"openat2-enosys", "mv sub sub.aside", ENOENT, {}},
      {"", "mv sub sub.aside && echo file >sub", ENOTDIR, {"sub"}},
      {"openat2-enosys", "mv sub sub.aside && echo file >sub", ENOTDIR, {"sub"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shim + " " + c.at_close);
    ScratchDir dir, outside;
    make_dirs(dir.at("Sub"));
    write_file(dir.at("Sub/INNER.TXT"), "inner");
    write_file(dir.at("TOP.TXT"), "top");
    write_file(dir.at("baldur.ini"), "");
    write_file(outside.at("KEEP.TXT"), "keep");
    std::vector<std::string> env = hostile_system(c.shim);
    if (c.at_close.empty())
      env.push_back("MODPREP_SHIM_SWAP=./sub:" + outside.path());
    else
      env.push_back("MODPREP_SHIM_AT=closed:1:" + c.at_close);
    RunResult r = run_modprep({.stdin_bytes = "y\nn\n", .cwd = dir.path(), .env = env});
    EXPECT_EQ(r.out, kQ1 + kPrompt + kQ2 + kPrompt);
    EXPECT_EQ(r.err, warning + std::strerror(c.err) + "; the names in it were left as they are; run modprep again\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(list_tree(outside.path()), std::vector<std::string>{"KEEP.TXT"});
    std::vector<std::string> after = {"baldur.ini", "sub.aside/", "sub.aside/INNER.TXT", "top.txt"};
    for (const std::string& a : c.after)
      after.push_back(a == "sub -> OUTSIDE" ? "sub -> " + outside.path() : a);
    std::sort(after.begin(), after.end());
    EXPECT_EQ(list_tree(dir.path()), after);
  }
}

// A listing that gives a name twice, as a mount that ignores case does for
// names that differ only in case: that name is neither renamed nor entered,
// one warning says why, and the other entries are walked as usual. A hidden
// one is left alone as ever, without a word.
TEST(HostileSystem, NameGivenTwiceIsNeitherRenamedNorEntered) {
  const std::string why = " times (names that differ only in case, on a disk that ignores case)\n";
  const struct {
    std::string twice;
    std::string err;
    std::vector<std::string> after;
  } cases[] = {
      {"Data",
       "modprep: Data: left as it is, with all it holds: this directory shows this name 2" + why,
       {"Data/", "Data/UPPER.TXT", "file.txt", "other/", "other/inner.txt"}},
      {"FILE.TXT",
       "modprep: FILE.TXT: left as it is, with all it holds: this directory shows this name 2" +
           why,
       {"FILE.TXT", "data/", "data/upper.txt", "other/", "other/inner.txt"}},
      {"INNER.TXT",
       "modprep: other/INNER.TXT: left as it is, with all it holds: other shows this name 2" + why,
       {"data/", "data/upper.txt", "file.txt", "other/", "other/INNER.TXT"}},
      {".Hidden", "", {"data/", "data/upper.txt", "file.txt", "other/", "other/inner.txt"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.twice);
    ScratchDir dir;
    write_file(dir.at("FILE.TXT"), "file");
    make_dirs(dir.at("Data"));
    write_file(dir.at("Data/UPPER.TXT"), "upper");
    make_dirs(dir.at("Other"));
    write_file(dir.at("Other/INNER.TXT"), "inner");
    make_dirs(dir.at(".Hidden/SUB"));
    write_file(dir.at("baldur.ini"), "");
    std::vector<std::string> env = hostile_system("");
    env.push_back("MODPREP_SHIM_TWICE=" + c.twice);
    RunResult r = run_modprep({.stdin_bytes = "y\nn\n", .cwd = dir.path(), .env = env});
    EXPECT_EQ(r.out, kQ1 + kPrompt + kQ2 + kPrompt);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, c.err.empty() ? 0 : 1);
    std::vector<std::string> after = c.after;
    after.insert(after.end(), {".Hidden/", ".Hidden/SUB/", "baldur.ini"});
    std::sort(after.begin(), after.end());
    EXPECT_EQ(list_tree(dir.path()), after);
  }
}

// Where renameat2 or its RENAME_NOREPLACE is refused (an old kernel, FUSE
// and network file systems, a filter of the calls), with or without hard
// links: the same result as with the flag, the older of two files set
// aside, and the undo puts it back.
TEST(HostileSystem, KernelWithoutRenameat2) {
  for (const char* shim :
       {"renameat2-enosys", "renameat2-einval", "renameat2-eperm", "renameat2-einval,no-links"}) {
    SCOPED_TRACE(shim);
    ScratchDir dir, state;
    make_dirs(dir.at("Data/Inner"));
    write_file(dir.at("Data/Inner/FILE.TXT"), "file");
    write_file(dir.at("Data/Inner/file.txt"), "lower");
    write_file(dir.at("TOP.TXT"), "top");
    write_file(dir.at("baldur.ini"), "");
    change_later(dir.at("Data/Inner/FILE.TXT"), {dir.at("Data/Inner/file.txt")});
    std::vector<std::string> env = hostile_system(shim);
    env.push_back("XDG_STATE_HOME=" + state.path());
    RunResult r = run_modprep({.stdin_bytes = "y\nn\n", .cwd = dir.path(), .env = env});
    EXPECT_EQ(without_stamps(r.err),
              "modprep: 1 older file was set aside in .modprep-set-aside-STAMP; modprep --undo "
              "puts it back\n");
    EXPECT_EQ(r.status, 0);
    const std::string aside = ".modprep-set-aside-STAMP/";
    EXPECT_EQ(without_stamps(list_tree(dir.path())),
              (std::vector<std::string>{aside, aside + "data/", aside + "data/inner/",
                                        aside + "data/inner/file.txt", "baldur.ini", "data/",
                                        "data/inner/", "data/inner/file.txt", "top.txt"}));
    EXPECT_EQ(read_file(dir.at("data/inner/file.txt")), "file");
    r = run_modprep({.stdin_bytes = "y\n", .cwd = dir.path(), .args = {"--undo"}, .env = env});
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(list_tree(dir.path()),
              (std::vector<std::string>{"Data/", "Data/Inner/", "Data/Inner/FILE.TXT",
                                        "Data/Inner/file.txt", "TOP.TXT", "baldur.ini"}));
    EXPECT_EQ(read_file(dir.at("Data/Inner/FILE.TXT")), "file");
    EXPECT_EQ(read_file(dir.at("Data/Inner/file.txt")), "lower");
  }
}

// A program that puts an entry under the lower-case name in the moment the
// walk found it free: a file never replaces it, a directory replaces only an
// empty directory, and nothing is lost.
TEST(HostileSystem, RaceIntoTheFreeNameReplacesNothing) {
  const struct {
    const char* entry;  // "FILE.TXT" or "Sub" (holding FILE.TXT)
    const char* race;
    std::string err;
    std::vector<std::string> after;
  } cases[] = {
      {"FILE.TXT",
       "file",
       "modprep: 1 older file was set aside in .modprep-set-aside-STAMP; modprep --undo puts it "
       "back\n",
       {".modprep-set-aside-STAMP/", ".modprep-set-aside-STAMP/FILE.TXT", "file.txt"}},
      {"Sub",
       "file",
       "modprep: Sub: cannot be renamed to sub: Not a directory; the other names in this "
       "directory were left as they are\n",
       {"Sub/", "Sub/FILE.TXT", "sub"}},
      {"Sub",
       "fulldir",
       "modprep: Sub: cannot be renamed to sub: Directory not empty; the other names in this "
       "directory were left as they are\n",
       {"Sub/", "Sub/FILE.TXT", "sub/", "sub/inside"}},
      {"Sub", "dir", "", {"sub/", "sub/file.txt"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.entry) + " against " + c.race);
    ScratchDir dir;
    std::string entry = c.entry;
    if (entry == "Sub") {
      make_dirs(dir.at("Sub"));
      write_file(dir.at("Sub/FILE.TXT"), "mine");
    } else {
      write_file(dir.at(entry), "mine");
      // Older than what the racer makes: that takes the name, and this is set aside.
      write_file(dir.at(".tick"), "");
      change_later(dir.at(".tick"), {dir.at(entry)});
    }
    std::vector<std::string> env = hostile_system("renameat2-einval");
    env.push_back(std::string("MODPREP_SHIM_RACE=") + c.race);
    RunResult r = run_modprep({.stdin_bytes = kYesTwice, .cwd = dir.path(), .env = env});
    EXPECT_EQ(without_stamps(r.err), c.err);
    EXPECT_EQ(r.status, c.err.empty() || entry == "FILE.TXT" ? 0 : 1);
    std::vector<std::string> tree = without_stamps(list_tree(dir.path()));
    tree.erase(std::remove(tree.begin(), tree.end(), ".tick"), tree.end());
    EXPECT_EQ(tree, c.after);
    if (entry == "FILE.TXT") {
      std::vector<std::string> named = list_tree(dir.path());  // the set-aside one second
      EXPECT_EQ(read_file(dir.at(named.size() > 1 ? named[1] : "FILE.TXT")), "mine");
      EXPECT_EQ(read_file(dir.at("file.txt")), "racer");
    } else if (c.err.empty()) {
      EXPECT_EQ(read_file(dir.at("sub/file.txt")), "mine");
    }
  }
}

// The calls that the walk made to move entries, counted as "call result",
// from the preloaded library's record in `log`.
std::map<std::string, int> move_calls(const std::string& log) {
  std::map<std::string, int> calls;
  std::istringstream lines(read_file(log));
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("opendir ", 0) != 0) ++calls[line];
  return calls;
}

// How a file system's moves are found out, seen in the calls made: the
// first refusal of the flag (EINVAL, ENOSYS; EPERM, which may be a refusal
// of that move alone, once the way without it has worked) gives it up for
// the rest of the walk, and a refusal of hard links by the file system
// (EPERM of one's own file, EOPNOTSUPP) gives those up, where too many
// links (EMLINK) are a refusal of that file alone. The tree ends the same
// each way. The fixture holds 3 files and 2 directories: 5 entries, moved
// twice each.
TEST(HostileSystem, WayOfMovingIsFoundOutOnce) {
  const struct {
    const char* shim;
    std::map<std::string, int> calls;
  } cases[] = {
      {"", {{"renameat2 0", 10}}},
      {"renameat2-einval", {{"renameat2 EINVAL", 1}, {"linkat 0", 6}, {"renameat 0", 4}}},
      {"renameat2-enosys", {{"renameat2 ENOSYS", 1}, {"linkat 0", 6}, {"renameat 0", 4}}},
      {"renameat2-eperm", {{"renameat2 EPERM", 1}, {"linkat 0", 6}, {"renameat 0", 4}}},
      {"renameat2-einval,links-eperm",
       {{"renameat2 EINVAL", 1}, {"linkat EPERM", 1}, {"renameat 0", 10}}},
      {"renameat2-eperm,links-eperm",
       {{"renameat2 EPERM", 1}, {"linkat EPERM", 1}, {"renameat 0", 10}}},
      {"renameat2-einval,links-eopnotsupp",
       {{"renameat2 EINVAL", 1}, {"linkat EOPNOTSUPP", 1}, {"renameat 0", 10}}},
      {"renameat2-einval,links-emlink",
       {{"renameat2 EINVAL", 1}, {"linkat EMLINK", 6}, {"renameat 0", 10}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shim);
    ScratchDir dir, trace;
    make_dirs(dir.at("Data/Sub"));
    write_file(dir.at("Data/FILE.TXT"), "file");
    write_file(dir.at("Data/Sub/INNER.TXT"), "inner");
    write_file(dir.at("TOP.TXT"), "top");
    std::vector<std::string> env = hostile_system(c.shim);
    env.push_back("MODPREP_SHIM_LOG=" + trace.at("log"));
    RunResult r = run_modprep({.stdin_bytes = kYesTwice, .cwd = dir.path(), .env = env});
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(list_tree(dir.path()),
              (std::vector<std::string>{"data/", "data/file.txt", "data/sub/", "data/sub/inner.txt",
                                        "top.txt"}));
    EXPECT_EQ(read_file(dir.at("data/file.txt")), "file");
    EXPECT_EQ(read_file(dir.at("data/sub/inner.txt")), "inner");
    EXPECT_EQ(read_file(dir.at("top.txt")), "top");
    struct stat st;
    for (const char* file : {"data/file.txt", "data/sub/inner.txt", "top.txt"})
      EXPECT_TRUE(lstat(dir.at(file).c_str(), &st) == 0 && st.st_nlink == 1) << file;
    EXPECT_EQ(move_calls(trace.at("log")), c.calls);
  }
}

// Names that hold every kind of byte, and each one's path as the shell word
// that the warnings give: its bytes read back the same by bash and zsh,
// one line, and nothing in it that the warning's escaping of controls
// changes.
const struct {
  std::string name, word, lower_word;
} kHostileNames[] = {
    {"It's A FILE", "'It'\\''s A FILE'", "'it'\\''s a file'"},
    {"Line\nFeed", "$'Line\\nFeed'", "$'line\\nfeed'"},
    {"Tab\tX", "$'Tab\\tX'", "$'tab\\tx'"},
    {"Esc\x1b[31mRed", "$'Esc\\x1b[31mRed'", "$'esc\\x1b[31mred'"},
    {"Del\x7f"
     "7",
     "$'Del\\x7f7'", "$'del\\x7f7'"},
    {"Back\\Slash'Q", "'Back\\Slash'\\''Q'", "'back\\slash'\\''q'"},
    {"Esc\x1b\\'Q", "$'Esc\\x1b\\\\\\'Q'", "$'esc\\x1b\\\\\\'q'"},
    {"Caf\xe3\xa9 \xff", "$'Caf\\xe3\\xa9 \\xff'", "$'caf\\xe3\\xa9 \\xff'"},
    {"-Dash", "./-Dash", "./-dash"},
};

// The "..." of `text` from `head` on to the end of its line, or to the
// ")" that ends its line's note.
std::string command_in(const std::string& text, const std::string& head, bool in_note) {
  std::size_t at = text.find(head);
  if (at == std::string::npos) return "";
  at += head.size();
  std::size_t end = text.find(in_note ? "); the other names in " : "\n", at);
  return end == std::string::npos ? "" : text.substr(at, end - at);
}

// Runs `command` with bash -c in `dir`; returns its exit status.
int run_in_bash(const std::string& dir, const std::string& command) {
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(120);
    execl("/bin/bash", "bash", "-c", command.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// An entry that can leave the temporary name neither for its lower-case
// name nor for its own is reported there, and the run ends; the code is
// that of the move back. A warning before the report names the entry and
// the command that puts it back: pasted into bash, it moves the entry back
// under its very name, and never into a directory that has taken the name
// since. Any user can run this; the same with real permissions needs root
// (Walk.EntryStrandedUnderTheTemporaryNameIsReported).
TEST(HostileSystem, EntryStuckUnderTheTemporaryNameIsReported) {
  const std::string tmp = "TMP_THIS_IS_A_VERY_TMP_NAME";
  for (const auto& n : kHostileNames) {
    for (bool is_dir : {false, true}) {
      const char* shim = is_dir ? "tmp-stuck,renameat2-einval" : "tmp-stuck";
      SCOPED_TRACE(n.word + (is_dir ? " (a directory)" : " (a file)"));
      ScratchDir dir;
      if (is_dir) {
        make_dirs(dir.at(n.name));
        write_file(dir.at(n.name + "/inside"), "foo");
      } else {
        write_file(dir.at(n.name), "foo");
      }
      RunResult r =
          run_modprep({.stdin_bytes = kYesTwice, .cwd = dir.path(), .env = hostile_system(shim)});
      EXPECT_EQ(r.out, kQ1 + kPrompt + no_settings_question(dir.path(), "the 1 name") + kPrompt);
      std::string shown;  // the path as the rest of the warning shows it
      for (char c : n.name) {
        const char* escape = c == '\n'     ? "\\n"
                             : c == '\t'   ? "\\011"
                             : c == '\x1b' ? "\\033"
                             : c == '\x7f' ? "\\177"
                                           : nullptr;
        shown += escape ? std::string(escape) : std::string(1, c);
      }
      EXPECT_EQ(r.err, "modprep: " + shown + ": left in this directory as " + tmp +
                           " (the move back failed: Operation not permitted); put it back with: "
                           "mv -n -T " +
                           tmp + " " + n.word + "\n" + stranded_words("is") +
                           report("Unix.Unix_error(30, \"rename\", \"" + tmp + "\")"));
      EXPECT_EQ(r.status, 2);
      std::vector<std::string> stranded = {tmp}, back = {n.name};
      if (is_dir) {
        stranded = {tmp + "/", tmp + "/inside"};
        back = {n.name + "/", n.name + "/inside"};
      }
      EXPECT_EQ(list_tree(dir.path()), stranded);
      std::string command = command_in(r.err, "put it back with: ", false);
      // An empty directory that took the name since is neither replaced nor
      // moved into.
      make_dirs(dir.at(n.name));
      run_in_bash(dir.path(), command);
      std::vector<std::string> taken = stranded;
      taken.push_back(n.name + "/");
      std::sort(taken.begin(), taken.end());
      EXPECT_EQ(list_tree(dir.path()), taken) << command;
      ASSERT_EQ(rmdir(dir.at(n.name).c_str()), 0);
      EXPECT_EQ(run_in_bash(dir.path(), command), 0) << command;
      EXPECT_EQ(list_tree(dir.path()), back) << command;
      EXPECT_EQ(read_file(dir.at(is_dir ? n.name + "/inside" : n.name)), "foo");
    }
  }
}

// A file whose second name under the temporary name cannot be removed: the
// warning's command, pasted into bash, removes that name only while it is
// still a second name of the file, never a file's only name.
TEST(HostileSystem, SecondNameLeftUnderTheTemporaryNameIsRemovedByItsCommand) {
  const std::string tmp = "TMP_THIS_IS_A_VERY_TMP_NAME";
  for (const auto& n : kHostileNames) {
    for (bool replaced : {false, true}) {
      SCOPED_TRACE(n.word + (replaced ? ", the second name since replaced" : ""));
      ScratchDir dir;
      write_file(dir.at(n.name), "mine");
      RunResult r = run_modprep({.stdin_bytes = kYesTwice,
                                 .cwd = dir.path(),
                                 .env = hostile_system("renameat2-einval,tmp-kept")});
      std::string command = command_in(r.err, "(remove that name with: ", true);
      EXPECT_EQ(command,
                "[ " + tmp + " -ef " + n.lower_word + " ] && [ ! -L " + tmp + " ] && rm " + tmp)
          << r.err;
      EXPECT_EQ(r.status, 1);
      std::string lower = n.name;
      for (char& c : lower) c = c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
      std::vector<std::string> after = {tmp, lower};
      std::sort(after.begin(), after.end());
      EXPECT_EQ(list_tree(dir.path()), after);
      if (replaced) {
        ASSERT_EQ(unlink(dir.at(tmp).c_str()), 0);
        write_file(dir.at(tmp), "another's");
      }
      run_in_bash(dir.path(), command);
      if (replaced) {
        EXPECT_EQ(list_tree(dir.path()), after) << command;
        EXPECT_EQ(read_file(dir.at(tmp)), "another's");
      } else {
        EXPECT_EQ(list_tree(dir.path()), std::vector<std::string>{lower}) << command;
      }
      struct stat st;
      ASSERT_EQ(lstat(dir.at(lower).c_str(), &st), 0);
      EXPECT_EQ(st.st_nlink, 1u);
      EXPECT_EQ(read_file(dir.at(lower)), "mine");
    }
  }
}

// A placeholder directory that another program fills before the entry is
// moved onto it is named as such, with no command to remove what it holds.
TEST(HostileSystem, PlaceholderFilledByAnotherProgramIsNamedSo) {
  const std::string tmp = "TMP_THIS_IS_A_VERY_TMP_NAME";
  ScratchDir dir;
  make_dirs(dir.at("Sub"));
  write_file(dir.at("Sub/FILE"), "mine");
  std::vector<std::string> env = hostile_system("renameat2-einval");
  env.push_back("MODPREP_SHIM_AT=made:1:echo another\\'s > " + tmp + "/other");
  RunResult r = run_modprep({.stdin_bytes = kYesTwice, .cwd = dir.path(), .env = env});
  // The rename onto a directory that is not empty is refused with either.
  std::string expected;
  for (const char* why : {"Directory not empty", "File exists"}) {
    std::string line = "modprep: Sub: cannot be moved to " + tmp + ": " + why + "; " + tmp +
                       " stays in this directory as a directory modprep made, which another "
                       "program has filled: " +
                       why +
                       " (see LEFTOVERS in modprep(1)); the other names in this directory were "
                       "left as they are\n";
    if (r.err == line) expected = line;
  }
  EXPECT_EQ(r.err, expected.empty() ? "(a warning that names the filled placeholder)" : expected)
      << r.err;
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(list_tree(dir.path()),
            (std::vector<std::string>{"Sub/", "Sub/FILE", tmp + "/", tmp + "/other"}));
  EXPECT_EQ(read_file(dir.at(tmp + "/other")), "another's\n");
}

// A drive map with C: on /drive_c, below a fresh HOME, and one path to convert.
void make_conversion(const ScratchDir& home, const ScratchDir& dir) {
  make_dirs(home.at(".wine/dosdevices"));
  ASSERT_EQ(symlink("/drive_c", home.at(".wine/dosdevices/c:").c_str()), 0);
  write_file(dir.at("baldur.ini"), "CD1:=C:\\Games\\\n");
}

TEST(HostileSystem, WriteThatTakesNothingIsAFailureNotALoop) {
  ScratchDir home, dir;
  make_conversion(home, dir);
  RunResult r = run_modprep({.stdin_bytes = "n\ny\n",
                             .cwd = dir.path(),
                             .home = home.path(),
                             .env = hostile_system("write-nothing"),
                             .while_running = kill_after_ten_seconds});
  EXPECT_EQ(r.err, says("linux.ini cannot be written: Input/output error; it holds the paths "
                        "written until then; make room for it and run modprep again") +
                       report("Sys_error(\"Input/output error\")"));
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(read_file(dir.at("linux.ini")), "");
}

// The warnings and the report come out whole on a standard error that takes
// one byte a write. With no baldur.ini the yes to the walk is asked again,
// and the conversion then finds none.
TEST(HostileSystem, StandardErrorTakingOneByteAtATimeGetsWholeLines) {
  ScratchDir home, dir;
  make_dirs(home.at(".wine/dosdevices"));
  write_file(dir.at("Foo"), "upper");
  make_dirs(dir.at("foo"));
  RunResult r = run_modprep({.stdin_bytes = "y\ny\ny\n",
                             .cwd = dir.path(),
                             .home = home.path(),
                             .env = hostile_system("stderr-by-byte"),
                             .while_running = kill_after_ten_seconds});
  EXPECT_EQ(r.err,
            "modprep: Foo: not renamed: foo already exists; both keep their names\n" +
                kNoBaldurIni + report("Sys_error(\"baldur.ini: No such file or directory\")"));
  EXPECT_EQ(r.status, 2);
}

TEST(HostileSystem, NoMemoryWhileTheReportIsMade) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "needs the C library's own allocator, which the sanitizers replace";
#endif
  ScratchDir home, dir;
  make_conversion(home, dir);
  RunResult r = run_modprep({.stdin_bytes = "n\ny\n",
                             .cwd = dir.path(),
                             .home = home.path(),
                             .env = hostile_system("no-memory")});
  EXPECT_EQ(r.out, kQ1 + kPrompt + kQ2 + kPrompt);
  EXPECT_EQ(r.err, says("the computer ran out of memory; close some programs and run modprep "
                        "again") +
                       report("Out_of_memory"));
  EXPECT_EQ(r.status, 2);
}

// Another program swaps the entry under the temporary name between the
// walk's two moves: what is there then is not this run's, so nothing is
// moved on; the entry stays where the other program put it, and one
// warning tells what happened. An entry moved away, leaving the name free,
// is one whose whereabouts the run cannot know: the warning and the report
// say where it was. With the flag and with hard links.
TEST(HostileSystem, EntrySwappedUnderTheTemporaryNameIsNotMovedOn) {
  const std::string tmp = "TMP_THIS_IS_A_VERY_TMP_NAME";
  const std::string head = "modprep: DATA.TXT: moved to " + tmp;
  const std::string replaced = head + ", where another program then put ";
  const std::string tail =
      " in its place; modprep leaves both there (see LEFTOVERS in modprep(1)); the other names "
      "in this directory were left as they are\n";
  const struct {
    std::string swap;  // run right after the entry took the temporary name
    std::string warning;
    int status;
    std::vector<std::string> after;
  } cases[] = {
      {"mv " + tmp + " aside && echo theirs >" + tmp, replaced + "a file" + tail, 1, {tmp, "aside"}},
      {"mv " + tmp + " aside && mkdir " + tmp, replaced + "a directory" + tail, 1,
       {tmp + "/", "aside"}},
      {"mv " + tmp + " aside && ln -s aside " + tmp, replaced + "a symbolic link" + tail, 1,
       {tmp + " -> aside", "aside"}},
      {"mv " + tmp + " aside",
       head + " in this directory, which cannot be checked now: No such file or "
              "directory; if it is still there, put it back with: mv -n -T " + tmp +
           " DATA.TXT\n" + stranded_words("may still be") +
           report("Unix.Unix_error(20, \"fstatat\", \"" + tmp + "\")"),
       2,
       {"aside"}},
  };
  for (const char* shim : {"", "renameat2-einval"})
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(shim) + ": " + c.swap);
      ScratchDir dir;
      write_file(dir.at("DATA.TXT"), "mine");
      std::vector<std::string> env = hostile_system(shim);
      env.push_back("MODPREP_SHIM_AT=taken:1:" + c.swap);
      RunResult r = run_modprep({.stdin_bytes = kYesTwice, .cwd = dir.path(), .env = env});
      EXPECT_EQ(r.err, c.warning);
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(list_tree(dir.path()), c.after);
      EXPECT_EQ(read_file(dir.at("aside")), "mine");
    }
}

// The same swap after the move on was refused (the lower-case name is
// taken): what is under the temporary name then is not moved back either.
TEST(HostileSystem, EntrySwappedBeforeItsMoveBackIsNotMovedBack) {
  const std::string tmp = "TMP_THIS_IS_A_VERY_TMP_NAME";
  ScratchDir dir;
  write_file(dir.at("DATA.TXT"), "mine");
  write_file(dir.at("data.txt"), "other");
  std::vector<std::string> env = hostile_system("");
  env.push_back("MODPREP_SHIM_AT=refused:1:mv " + tmp + " aside && mkdir " + tmp);
  // No name would change, so no question more is asked; no conversion.
  RunResult r = run_modprep({.stdin_bytes = "y\nn\n", .cwd = dir.path(), .env = env});
  EXPECT_EQ(r.err, "modprep: DATA.TXT: moved to " + tmp +
                       ", where another program then put a directory in its place; modprep "
                       "leaves both there (see LEFTOVERS in modprep(1)); the other names in this "
                       "directory were left as they are\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(list_tree(dir.path()), (std::vector<std::string>{tmp + "/", "aside", "data.txt"}));
  EXPECT_EQ(read_file(dir.at("aside")), "mine");
  EXPECT_EQ(read_file(dir.at("data.txt")), "other");
}

}  // namespace
}  // namespace modprep_test

namespace modprep_test {
namespace {

// The same swaps between the undo's two moves: the entry that took the
// temporary name's place is not given the old name, and one warning, or
// the warning and the report, tell what happened.
TEST(HostileSystem, EntrySwappedUnderTheTemporaryNameDuringTheUndoIsNotMovedOn) {
  const std::string tmp = "TMP_THIS_IS_A_VERY_TMP_NAME";
  const struct {
    std::string swap;
    std::string warning;
    int status;
    std::vector<std::string> after;
  } cases[] = {
      {"mv " + tmp + " aside && echo theirs >" + tmp,
       "modprep: data.txt: moved to " + tmp +
           ", where another program then put a file in its place; modprep leaves both there "
           "(see LEFTOVERS in modprep(1))\n",
       1,
       {tmp, "aside"}},
      {"mv " + tmp + " aside",
       "modprep: data.txt: moved to " + tmp +
           " in this directory, which cannot be checked now: No such file or directory; "
           "if it is still there, put it back with: mv -n -T " + tmp + " data.txt\n" +
           undo_stranded_words("may still be") +
           report("Unix.Unix_error(20, \"fstatat\", \"" + tmp + "\")"),
       2,
       {"aside"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.swap);
    ScratchDir dir, state;
    write_file(dir.at("DATA.TXT"), "mine");
    std::vector<std::string> env = {"XDG_STATE_HOME=" + state.path()};
    ASSERT_EQ(run_modprep({.stdin_bytes = kYesTwice, .cwd = dir.path(), .env = env}).status, 0);
    env = hostile_system("");
    env.push_back("XDG_STATE_HOME=" + state.path());
    env.push_back("MODPREP_SHIM_AT=taken:1:" + c.swap);
    RunResult r =
        run_modprep({.stdin_bytes = "y\n", .cwd = dir.path(), .args = {"--undo"}, .env = env});
    std::vector<std::string> journals = list_names(state.at("modprep"));
    ASSERT_EQ(journals.size(), 1u);
    // An entry that does not have its old name again leaves the journal to
    // be undone once more.
    EXPECT_EQ(r.err, c.warning + (c.status == 1 ? kNotMarked : ""));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(list_tree(dir.path()), c.after);
    EXPECT_EQ(read_file(dir.at("aside")), "mine");
  }
}

}  // namespace
}  // namespace modprep_test
