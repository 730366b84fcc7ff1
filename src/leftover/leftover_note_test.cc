#include "leftover/leftover_note.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "common/escape.h"
#include "common/warning.h"

namespace modprep {
namespace {

// Runs `script` with bash -c in `dir`; returns its exit status and, in
// `out`, what it wrote to standard output.
int run_bash(const std::string& dir, const std::string& script, std::string* out = nullptr) {
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0 || dup2(pipe_fds[1], 1) < 0) _exit(120);
    execl("/bin/bash", "bash", "-c", script.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(pipe_fds[1]);
  std::string bytes;
  char buf[4096];
  for (ssize_t n; (n = read(pipe_fds[0], buf, sizeof buf)) > 0;) bytes.append(buf, n);
  close(pipe_fds[0]);
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  if (out) *out = bytes;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

class ScratchDir {
 public:
  ScratchDir() {
    char name[] = "/tmp/modprep-leftover-XXXXXX";
    if (mkdtemp(name)) path_ = name;
  }
  ~ScratchDir() { run_bash("/", "rm -rf -- '" + path_ + "'"); }
  const std::string& path() const { return path_; }
  std::string at(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

// The names to quote: every byte a name may hold, alone and beside a byte
// that an escape could swallow (a digit, a hex letter), and mixes.
std::vector<std::string> hostile_names() {
  std::vector<std::string> names = {"./plain/Name_1.TXT",
                                    "-starts-with-a-dash",
                                    "./it's",
                                    "./back\\slash",
                                    "./a'b\\c\n\td\x1b[31m\x7f\xc3\xa9\xff\x80",
                                    "./~tilde $HOME `x` *?[a] !1 {a,b} #",
                                    "./line\nFatal error: exception End_of_file",
                                    "./\x1b"
                                    "1f\x7f"
                                    "7"};
  for (int b = 1; b < 256; ++b)
    if (b != '/') names.push_back("./x" + std::string(1, static_cast<char>(b)) + "fa7");
  return names;
}

// Every word reads back in bash as the very bytes of its name, "./" added
// before a leading '-'; it holds only printable ASCII, so the warning's own
// escaping leaves it as it is, and it stays one line.
TEST(ShellWord, BashReadsBackEveryByte) {
  std::string script, expected;
  for (const std::string& name : hostile_names()) {
    std::string word = shell_word(name);
    for (char c : word) {
      auto byte = static_cast<unsigned char>(c);
      EXPECT_TRUE(byte >= 0x20 && byte < 0x7F) << word;
    }
    EXPECT_EQ(escape_controls(word), word);
    script += "printf '%s\\0' " + word + "\n";
    expected += (name[0] == '-' ? "./" : "") + name + std::string(1, '\0');
  }
  std::string out;
  ScratchDir dir;
  ASSERT_EQ(run_bash(dir.path(), script, &out), 0);
  EXPECT_EQ(out, expected);
  // Words that need no quoting stay as they are.
  EXPECT_EQ(shell_word("./plain/Name_1.TXT"), "./plain/Name_1.TXT");
  EXPECT_EQ(shell_word("./it's"), "'./it'\\''s'");
  EXPECT_EQ(shell_word("./a\n\x1b\xc3'"), "$'./a\\n\\x1b\\xc3\\''");
}

void make_file(const std::string& path, const std::string& bytes) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  close(fd);
}

// Every name in `dir`, sorted, with a directory's own names after a '/'
// and a file's link count and content after a '='.
std::string tree(const std::string& dir) {
  std::string out;
  run_bash(dir,
           "LC_ALL=C; for f in * */*; do [ -e \"$f\" ] || [ -L \"$f\" ] || continue; "
           "if [ -L \"$f\" ]; then printf '%s@ ' \"$f\"; elif [ -d \"$f\" ]; then "
           "printf '%s/ ' \"$f\"; else printf '%s=%s:%s ' \"$f\" \"$(stat -c %h -- \"$f\")\" "
           "\"$(cat -- \"$f\")\"; fi; done",
           &out);
  return out;
}

const std::string kTmp = kTmpName;
// A name with every kind of byte in it, and its path.
const std::string kName = "-a'b\\c\n\td\x1b\x7f\xc3\xa9\xff";
const std::string kPath = "./" + kName;

// What a move left behind is named as it is, with a command that, pasted
// into bash, removes it only while it is still what the note says; a
// placeholder that another program filled gets no command.
TEST(StrayNote, EachCommandRemovesOnlyWhatItNames) {
  enum Setup { kSecondName, kOtherFile, kLinkToIt, kEmptyDir, kFullDir, kEmptyFile, kFullFile };
  const struct {
    const char* label;
    MoveResult move;
    bool is_dir;
    std::string note;   // "" for the note's exact bytes past "; "
    Setup setup;        // what lies there when the command is pasted
    std::string after;  // the tree after the command ran
  } cases[] = {
      {"a second name",
       {EINVAL, EPERM, true},
       false,
       kTmp + " stays in this directory as a spare name of " + kName +
           ": Operation not permitted (remove that name with: [ " + kTmp + " -ef " +
           shell_word(kPath) + " ] && [ ! -L " + kTmp + " ] && rm " + kTmp + ")",
       kSecondName,
       kName + "=1:mine "},
      {"a second name, since replaced by another file",
       {EINVAL, EPERM, true},
       false,
       "",
       kOtherFile,
       kName + "=1:mine " + kTmp + "=1:other "},
      {"a second name, since replaced by a link to it",
       {EINVAL, EPERM, true},
       false,
       "",
       kLinkToIt,
       kName + "=1:mine " + kTmp + "@ "},
      {"an empty directory",
       {EINVAL, EPERM},
       true,
       kTmp +
           " stays in this directory as an empty directory modprep made: Operation not permitted "
           "(remove it with: rmdir " +
           kTmp + ")",
       kEmptyDir,
       kName + "=1:mine "},
      {"a directory, since filled",
       {EINVAL, EPERM},
       true,
       "",
       kFullDir,
       kName + "=1:mine " + kTmp + "/ " + kTmp + "/inside=1:other "},
      {"a directory that another program filled",
       {ENOTEMPTY, ENOTEMPTY},
       true,
       kTmp + " stays in this directory as a directory modprep made, which another program "
              "has filled: Directory not empty (see LEFTOVERS in modprep(1))",
       kFullDir,
       kName + "=1:mine " + kTmp + "/ " + kTmp + "/inside=1:other "},
      {"the same, the rename refused otherwise",
       {EXDEV, EEXIST},
       true,
       kTmp + " stays in this directory as a directory modprep made, which another program "
              "has filled: File exists (see LEFTOVERS in modprep(1))",
       kFullDir,
       kName + "=1:mine " + kTmp + "/ " + kTmp + "/inside=1:other "},
      {"an empty file",
       {EINVAL, EIO},
       false,
       kTmp +
           " stays in this directory as an empty file modprep made: Input/output error "
           "(remove it with: find " +
           kTmp + " -maxdepth 0 -type f -empty -delete)",
       kEmptyFile,
       kName + "=1:mine "},
      {"a file, since filled",
       {EINVAL, EIO},
       false,
       "",
       kFullFile,
       kName + "=1:mine " + kTmp + "=1:other "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::string note = stray_note(c.move, kPath, c.is_dir);
    ASSERT_EQ(note.rfind("; ", 0), 0u) << note;
    if (!c.note.empty()) {
      EXPECT_EQ(note, "; " + c.note);
    }
    ScratchDir dir;
    make_file(dir.at(kPath), "mine");
    switch (c.setup) {
      case kSecondName:
        ASSERT_EQ(link(dir.at(kPath).c_str(), dir.at(kTmp).c_str()), 0);
        break;
      case kOtherFile:
        make_file(dir.at(kTmp), "other");
        break;
      case kLinkToIt:
        ASSERT_EQ(symlink(kPath.c_str(), dir.at(kTmp).c_str()), 0);
        break;
      case kEmptyDir:
      case kFullDir:
        ASSERT_EQ(mkdir(dir.at(kTmp).c_str(), 0755), 0);
        if (c.setup == kFullDir) make_file(dir.at(kTmp + "/inside"), "other");
        break;
      case kEmptyFile:
      case kFullFile:
        make_file(dir.at(kTmp), c.setup == kFullFile ? "other" : "");
        break;
    }
    std::size_t with = note.find("with: ");
    if (with != std::string::npos) {
      std::string command = note.substr(with + 6, note.size() - with - 7);
      run_bash(dir.path(), command);
    } else {
      EXPECT_EQ(note.find(" rm"), std::string::npos) << note;
    }
    EXPECT_EQ(tree(dir.path()), c.after);
  }
}

// A placeholder left under the name the entry was to take: its command
// removes it while it is empty, and nothing that has been written since.
TEST(StrayNote, PlaceholderUnderTheNewName) {
  MoveResult move{EPERM, 0, false, EIO};
  EXPECT_EQ(stray_note(move, "./Old", false, kPath),
            "; an empty file modprep made stays as " + kName +
                ": Input/output error (remove it with: find " + shell_word(kPath) +
                " -maxdepth 0 -type f -empty -delete)");
  for (std::string bytes : {"", "written since"}) {
    ScratchDir dir;
    make_file(dir.at(kPath), bytes);
    std::string note = stray_note(move, "./Old", false, kPath);
    std::size_t with = note.find("with: ");
    ASSERT_NE(with, std::string::npos);
    run_bash(dir.path(), note.substr(with + 6, note.size() - with - 7));
    EXPECT_EQ(tree(dir.path()), bytes.empty() ? "" : kName + "=1:" + bytes + " ");
  }
}

// The stranded entry's command puts it back under its own name, and never
// into a directory that has taken that name since.
TEST(StrandedWarning, PutsTheEntryBackUnderItsOwnName) {
  std::string text = stranded_warning(kPath, {EPERM}, false);
  EXPECT_EQ(text, kName + ": left in this directory as " + kTmp +
                      " (the move back failed: Operation not permitted); put it back with: mv "
                      "-n -T " +
                      kTmp + " " + shell_word(kPath));
  std::string command = text.substr(text.find("mv -n"));
  for (bool taken : {true, false}) {
    SCOPED_TRACE(taken ? "its name taken by a directory" : "its name free");
    ScratchDir dir;
    make_file(dir.at(kTmp), "mine");
    if (taken) {
      ASSERT_EQ(mkdir(dir.at(kPath).c_str(), 0755), 0);
    }
    run_bash(dir.path(), command);
    EXPECT_EQ(tree(dir.path()), taken ? kName + "/ " + kTmp + "=1:mine " : kName + "=1:mine ");
  }
}

// What the warning for an entry that stays under a temporary name says, for
// each thing its journal tells, of a walk at work or ended: exact bytes.
TEST(LeftoverNote, NamesWhatTheJournalTellsAndWhyItStays) {
  setenv("TZ", "UTC", 1);
  tzset();
  struct stat file {};
  file.st_mode = S_IFREG | 0644;
  file.st_nlink = 2;
  file.st_size = 4;
  const std::string stays = " is under the temporary name, and stays as it is: ";
  const std::string at_work =
      "another modprep is at work in /home/u/Game; run modprep again once it has ended";
  const struct {
    LeftoverKind kind;
    bool at_work;
    std::string placeholder;
    std::string note;
  } cases[] = {
      {LeftoverKind::kUnknown, false, "",
       "a file with more than one name" + stays +
           "modprep has no record of it (see LEFTOVERS in modprep(1))"},
      {LeftoverKind::kMoved, true, "",
       "data/Save.DAT (on its way to data/save.dat)" + stays + at_work},
      {LeftoverKind::kMoved, true, "save.dat",
       "data/Save.DAT (on its way to data/save.dat, which is now an empty file modprep made)" +
           stays + at_work},
      {LeftoverKind::kMoved, true, "Save.DAT",
       "data/Save.DAT (on its way to data/save.dat; data/Save.DAT is now an empty file modprep "
       "made)" +
           stays + at_work},
      {LeftoverKind::kSecondName, true, "", "a spare name of data/save.dat" + stays + at_work},
      {LeftoverKind::kPlaceholder, true, "",
       "an empty file modprep made" + stays + at_work},
      {LeftoverKind::kMoved, false, "",
       "data/Save.DAT (on its way to data/save.dat)" + stays +
           "the lowercasing of 2025-12-25 02:33:20, which left it there, has ended (see "
           "LEFTOVERS in modprep(1))"},
  };
  for (const auto& c : cases) {
    Leftover left;
    left.kind = c.kind;
    left.at_work = c.at_work;
    left.start = 1766630000;
    left.cwd = "/home/u/Game";
    left.dir = "./data";
    left.old_name = "Save.DAT";
    left.lower_name = "save.dat";
    left.other = "./data/save.dat";
    left.placeholder = c.placeholder;
    EXPECT_EQ(leftover_note(left, file), c.note);
  }
  unsetenv("TZ");
  tzset();
}

}  // namespace
}  // namespace modprep
