// Whole-program tests: the progress line of a long walk, on a terminal and
// elsewhere. The preloaded library makes every rename slow, so that the
// walk of a few hundred entries lasts over a second.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "dialogue_texts.h"
#include "run_program.h"

namespace modprep_test {
namespace {

const std::string kErase = "\r\033[K";
constexpr unsigned short kColumns = 40;
// Long enough to be cut at kColumns.
const std::string kDeep = "A_Folder_With_A_Name_Too_Long_For_The_Line";

std::string lower_ascii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 0x20);
  return s;
}

// A tree whose walk lasts over a second with slow renames: kFiles files in
// one directory, whose own loop comes before anything below it, beside a
// baldur.ini.
constexpr int kFiles = 250;
void make_long_walk(const ScratchDir& dir, int files = kFiles) {
  write_file(dir.at("baldur.ini"), "");
  make_dirs(dir.at(kDeep));
  for (int i = 0; i < files; ++i) write_file(dir.at(kDeep + "/FILE" + std::to_string(i)), "");
}

// The bytes of a terminal taken apart: the progress line's redraws
// ("\r", text, "\033[K") and erases ("\r\033[K"), and everything else.
struct Screen {
  std::string rest;                 // all but the progress line's bytes
  std::vector<std::string> lines;   // the texts drawn, in order
  std::vector<std::string> faults;  // what was written while a line stood
};

Screen take_apart(const std::string& bytes) {
  Screen s;
  bool shown = false;
  for (std::size_t i = 0; i < bytes.size();) {
    if (bytes[i] == '\r') {
      std::size_t end = bytes.find("\033[K", i);
      std::string text = bytes.substr(i + 1, end == std::string::npos ? end : end - i - 1);
      if (end == std::string::npos || text.find_first_of("\r\n") != std::string::npos) {
        s.faults.push_back("a carriage return outside the line at " + std::to_string(i));
        s.rest += bytes[i++];
        continue;
      }
      shown = !text.empty();
      if (shown) s.lines.push_back(text);
      i = end + 3;
      continue;
    }
    if (shown) s.faults.push_back("written over the line: " + bytes.substr(i, 40));
    shown = false;  // one fault per place
    s.rest += bytes[i++];
  }
  if (shown) s.faults.push_back("the line is left on the terminal");
  return s;
}

// The directories below `root` that the walk opened, as the line names them
// ("this directory", "a/b"), in the order opened: from the preloaded
// library's record of its calls in `log`.
std::vector<std::string> opened_dirs(const std::string& log, const std::string& root) {
  std::vector<std::string> dirs;
  std::string top = std::filesystem::canonical(root).string();
  std::istringstream lines(read_file(log));
  const std::string head = "opendir ";
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(head, 0) != 0) continue;
    std::string path = line.substr(head.size());
    if (path == top) dirs.push_back("this directory");
    if (path.rfind(top + "/", 0) == 0) dirs.push_back(path.substr(top.size() + 1));
  }
  return dirs;
}

// Every line drawn is cut to the width and tells the count, which grows,
// and a directory that the walk was in then: one of `dirs`, those it
// opened in that order, and none opened before the previous line's, since
// the walk renames in one directory at a time.
void expect_lines(const std::vector<std::string>& lines, const std::vector<std::string>& dirs) {
  ASSERT_FALSE(lines.empty()) << "the walk lasted over a second: the line must show";
  unsigned long last = 0;
  std::size_t at = 0;  // where in `dirs` the previous line's directory is
  for (const std::string& line : lines) {
    EXPECT_LE(line.size(), kColumns - 1u) << line;
    const std::string head = "modprep: ";
    ASSERT_EQ(line.rfind(head, 0), 0u) << line;
    std::size_t after;
    unsigned long count = std::stoul(line.substr(head.size()), &after);
    EXPECT_GT(count, last) << line;
    last = count;
    const std::string in = count == 1 ? " name changed, in " : " names changed, in ";
    std::string tail = line.substr(head.size() + after);
    ASSERT_EQ(tail.rfind(in, 0), 0u) << line;
    std::string shown = tail.substr(in.size());
    // A directory too long for the width shows its end, after "...", in
    // the whole width.
    const std::string cut = "...";
    bool is_cut = shown.rfind(cut, 0) == 0 && line.size() == kColumns - 1u;
    std::string end = is_cut ? shown.substr(cut.size()) : shown;
    auto shows = [&](const std::string& dir) {
      if (!is_cut) return dir == shown;
      return dir.size() > end.size() && dir.compare(dir.size() - end.size(), end.size(), end) == 0;
    };
    std::size_t i = at;
    while (i < dirs.size() && !shows(dirs[i])) ++i;
    EXPECT_LT(i, dirs.size()) << line << ": the walk was in no such directory after the last "
                              << "line's; it opened " << ::testing::PrintToString(dirs);
    if (i < dirs.size()) at = i;
  }
  EXPECT_LE(last, static_cast<unsigned long>(kFiles + 5));
}

// The line a walk ends with on a terminal, for `changed` names.
std::string done_line(unsigned long changed) {
  return changed == 0 ? says("done: no name changed")
                      : says("done: " + std::to_string(changed) +
                             (changed == 1 ? " name" : " names") +
                             " changed; modprep --undo gives them back");
}

// Hands everything below `root` to the user an unprivileged run executes
// as, so that it may rename it. An ordinary user owns it already.
void give_to_runner(const std::string& root) {
  if (!tests_run_as_root()) return;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root))
    ASSERT_EQ(lchown(e.path().c_str(), kNobody, kNobody), 0) << e.path();
}

// A walk past a second shows the line on a terminal and erases it before
// the warning, the report and the second question; the rest of what
// reaches the terminal is the dialogue without it, byte for byte.
TEST(ProgressLine, ShownOnATerminalAndErasedBeforeAnythingElse) {
  const std::string deep = "./" + lower_ascii(kDeep);
  enum Below { kNothing, kCollision, kLocked };  // below the long loop
  const struct {
    const char* label;
    Below below;
    std::string next;  // what the erase must come right before
    int status;
  } cases[] = {
      // The long directory and its files.
      {"the line of the end", kNothing, done_line(kFiles + 1), 0},
      {"a warning", kCollision,
       "modprep: " + shown(deep) + "/sub/Data: not renamed: " + shown(deep) +
           "/sub/data already exists; both keep their names\n",
       1},
      {"the report", kLocked,
       says(deep + "/locked cannot be opened: Permission denied, so the lowercasing stopped "
                   "there; make the folder readable for you and run modprep again") +
           report("Unix.Unix_error(1, \"opendir\", \"" + deep + "/locked\")"),
       2},
  };
  for (const auto& c : cases) {
    ScratchDir dir;
    make_long_walk(dir);
    if (c.below == kCollision) {
      make_dirs(dir.at(kDeep + "/Sub/Data"));
      write_file(dir.at(kDeep + "/Sub/Data/x"), "x");
      make_dirs(dir.at(kDeep + "/Sub"));
      write_file(dir.at(kDeep + "/Sub/data"), "y");
    } else if (c.below == kLocked) {
      make_dirs(dir.at(kDeep + "/Locked"));
      give_to_runner(dir.path());
      ASSERT_EQ(chmod(dir.at(kDeep + "/Locked").c_str(), 0300), 0);
    }
    // The unprivileged run may not reach the library in the build tree;
    // it writes its record of the walk's calls beside it.
    ScratchDir library;
    std::vector<std::string> env = hostile_system_in("slow-rename", library.path());
    env.push_back("MODPREP_SHIM_LOG=" + library.at("log"));
    RunResult r = run_modprep({.stdin_bytes = "y\nn\n",
                               .cwd = dir.path(),
                               .unprivileged = c.below == kLocked,
                               .env = env,
                               .stderr_to = ErrorSink::kTerminal,
                               .stdout_on_terminal = true,
                               .terminal_columns = kColumns});
    EXPECT_EQ(r.status, c.status) << c.label;
    Screen screen = take_apart(r.terminal);
    EXPECT_EQ(screen.faults, std::vector<std::string>()) << c.label;
    // The report ends the run before the second question. The long
    // directory, its files and Sub have their lower-case names.
    EXPECT_EQ(screen.rest, kQ1 + kPrompt + c.next +
                               (c.below == kCollision ? done_line(kFiles + 2) : "") +
                               (c.status == 2 ? "" : kQ2 + kPrompt))
        << c.label;
    expect_lines(screen.lines, opened_dirs(library.at("log"), dir.path()));
    // Drawn up to that moment, then erased, and then nothing but it.
    EXPECT_NE(r.terminal.find("\033[K" + kErase + c.next), std::string::npos) << c.label;
  }
}

// Off a terminal the slow walk writes exactly what a quick one writes.
TEST(ProgressLine, OffATerminalTheOutputIsUnchanged) {
  for (ErrorSink sink : {ErrorSink::kPipe, ErrorSink::kFile}) {
    ScratchDir slow, quick;
    for (const ScratchDir* dir : {&slow, &quick}) {
      make_long_walk(*dir);
      make_dirs(dir->at("Sub/Data"));
      write_file(dir->at("Sub/Data/x"), "x");
      write_file(dir->at("Sub/data"), "y");
    }
    RunResult s = run_modprep({.stdin_bytes = "y\nn\n",
                               .cwd = slow.path(),
                               .env = hostile_system("slow-rename"),
                               .stderr_to = sink});
    RunResult q = run_modprep({.stdin_bytes = "y\nn\n", .cwd = quick.path(), .stderr_to = sink});
    EXPECT_EQ(s.out, q.out);
    EXPECT_EQ(s.err, q.err);
    EXPECT_EQ(s.err, "modprep: sub/Data: not renamed: sub/data already exists; both keep "
                     "their names\n");
    EXPECT_EQ(s.status, 1);
    EXPECT_EQ(s.status, q.status);
    EXPECT_EQ(list_tree(slow.path()), list_tree(quick.path()));
  }
}

// The calls of one traced run, counted by name; a write to standard error
// and the question of its width are counted apart, by their own names
// below. Every write to standard error must be the line's. The waits of
// the thread library (futex) are left out: how many the walk's thread
// makes depends on where the read-ahead's threads are when it ends them.
std::map<std::string, int> traced_calls(const std::string& shim, ErrorSink sink,
                                        int files = kFiles) {
  ScratchDir dir, trace;
  make_long_walk(dir, files);
  const std::string log = trace.at("log");
  // The library goes into modprep alone, not into strace.
  std::vector<std::string> env = hostile_system(shim);
  std::string preload = env.front();
  if (preload.rfind("LD_PRELOAD=", 0) != 0) {
    ADD_FAILURE() << "the library's variables begin with " << preload;
    return {};
  }
  env.erase(env.begin());
  // The leak checker cannot work under a tracer.
  env.push_back(asan_options("verify_asan_link_order=0:detect_leaks=0"));
  RunResult r = run_modprep({.stdin_bytes = "y\nn\n",
                             .cwd = dir.path(),
                             .env = env,
                             .wrapper = {"strace", "-qq", "-s", "2", "-o", log, "-E", preload,
                                         // The library's sleeps are not the program's.
                                         "-e", "trace=!clock_nanosleep,nanosleep"},
                             .stderr_to = sink,
                             .terminal_columns = kColumns});
  EXPECT_NE(r.status, 124) << "strace could not be started: it comes with the package strace";
  EXPECT_EQ(r.status, 0) << r.err;
  std::map<std::string, int> calls;
  std::istringstream lines(read_file(log));
  std::string line;
  while (std::getline(lines, line)) {
    std::string name = line.substr(0, line.find('('));
    if (name == "futex") continue;
    if (line.rfind("write(2, ", 0) == 0) {
      // The line of the end comes on a terminal alone.
      if (line.rfind("write(2, \"mo\"", 0) == 0) {
        name = "the line of the end";
      } else {
        name = "write to standard error";
        EXPECT_EQ(line.rfind("write(2, \"\\r", 0), 0u) << line;
      }
    } else if (line.rfind("ioctl(2, TIOCGWINSZ", 0) == 0) {
      name = "its width asked";
    } else if (line.rfind("ioctl(2, TCGETS", 0) == 0) {
      name = "whether it is a terminal asked";
    } else if (line.find("(2, ") == name.size()) {
      name = "another call on standard error";
    }
    ++calls[name];
  }
  return calls;
}

// A walk that lasts over a second adds one call, which asks standard error
// for its width (and so whether it is a terminal); on a terminal it adds
// the line's writes too, and nothing else. A quick walk makes one call on
// standard error, at its end, which asks whether it is a terminal; on a
// terminal it writes the line of the end.
TEST(ProgressLine, SystemCallsAddedAreTheQuestionAndTheWrites) {
  // A few entries, and a clock for the line that stands still: no second
  // passes, however slow the machine.
  std::map<std::string, int> few = traced_calls("clock-still", ErrorSink::kPipe, 3);
  ASSERT_FALSE(few.empty());
  EXPECT_EQ(few.count("its width asked"), 0u);
  EXPECT_EQ(few.count("write to standard error"), 0u);
  EXPECT_EQ(few.count("another call on standard error"), 0u);
  EXPECT_EQ(few["whether it is a terminal asked"], 1);
  EXPECT_EQ(few.count("the line of the end"), 0u);
  // The same tree as the slow walks, to count their calls against.
  std::map<std::string, int> quick = traced_calls("", ErrorSink::kFile);
  EXPECT_EQ(quick.count("write to standard error"), 0u);
  EXPECT_EQ(quick.count("another call on standard error"), 0u);
  for (ErrorSink sink : {ErrorSink::kPipe, ErrorSink::kTerminal}) {
    std::map<std::string, int> slow = traced_calls("slow-rename", sink);
    std::map<std::string, int> expected = quick;
    expected["its width asked"] = 1;
    if (sink == ErrorSink::kTerminal) {
      expected["the line of the end"] = 1;
      // At least one redraw and its erase.
      EXPECT_GE(slow["write to standard error"], 2);
      expected["write to standard error"] = slow["write to standard error"];
    }
    EXPECT_EQ(slow, expected) << (sink == ErrorSink::kPipe ? "on a pipe" : "on a terminal");
  }
}

// The walk ends, on a terminal only, with one line that counts the names it
// changed, not the entries it moved: a tree already in lower case changes
// none. Off a terminal nothing is added.
TEST(ProgressLine, TheEndIsToldOnATerminalWithTheNamesChanged) {
  const struct {
    const char* label;
    std::vector<std::string> files;
    unsigned long changed;
  } trees[] = {
      {"all in lower case", {"data/a.txt", "data/sub/b", "c"}, 0},
      {"one capital", {"data/a.txt", "Data2/b"}, 1},
      {"mixed", {"Data/A.TXT", "Data/sub/b", "Override/Spell.SPL", "c"}, 4},
  };
  for (const auto& t : trees) {
    for (ErrorSink sink : {ErrorSink::kTerminal, ErrorSink::kPipe, ErrorSink::kFile}) {
      ScratchDir dir;
      write_file(dir.at("baldur.ini"), "");
      for (const std::string& f : t.files) {
        make_dirs(dir.at(f.substr(0, f.rfind('/') == std::string::npos ? 0 : f.rfind('/'))));
        write_file(dir.at(f), "");
      }
      RunResult r = run_modprep({.stdin_bytes = "y\nn\n", .cwd = dir.path(), .stderr_to = sink});
      EXPECT_EQ(r.status, 0) << t.label;
      EXPECT_EQ(r.out, kQ1 + kPrompt + kQ2 + kPrompt) << t.label;
      std::string err = sink == ErrorSink::kTerminal ? r.terminal : r.err;
      EXPECT_EQ(err, sink == ErrorSink::kTerminal ? done_line(t.changed) : "") << t.label;
    }
  }
}

// Over a slow walk of a tree in lower case every line drawn counts none.
TEST(ProgressLine, EntriesMovedUnderTheSameNameCountNone) {
  ScratchDir dir;
  write_file(dir.at("baldur.ini"), "");
  make_dirs(dir.at("deep"));
  for (int i = 0; i < kFiles; ++i) write_file(dir.at("deep/file" + std::to_string(i)), "");
  RunResult r = run_modprep({.stdin_bytes = "y\nn\n",
                             .cwd = dir.path(),
                             .env = hostile_system("slow-rename"),
                             .stderr_to = ErrorSink::kTerminal});
  EXPECT_EQ(r.status, 0);
  Screen screen = take_apart(r.terminal);
  EXPECT_EQ(screen.faults, std::vector<std::string>());
  ASSERT_FALSE(screen.lines.empty()) << "the walk lasted over a second: the line must show";
  for (const std::string& line : screen.lines)
    EXPECT_EQ(line.rfind("modprep: 0 names changed, in ", 0), 0u) << line;
  EXPECT_EQ(screen.rest, done_line(0));
}

// A Ctrl-C (SIGINT) stops the walk between two entries with one line, in
// the progress line's place, that counts the names changed, as the tree
// shows them, and says what to do next; the signal still ends the run. It
// is sent once the long directory has its lower-case name, which is the
// walk's first move.
TEST(ProgressLine, ACtrlCIsToldWhatWasDoneAndWhatToDoNext) {
  for (ErrorSink sink : {ErrorSink::kTerminal, ErrorSink::kFile}) {
    ScratchDir dir;
    make_long_walk(dir);
    const std::string deep = lower_ascii(kDeep);
    RunResult r = run_modprep({
        .stdin_bytes = "y\nn\n",
        .cwd = dir.path(),
        .env = hostile_system("slow-rename"),
        .while_running =
            [&](pid_t pid) {
              struct stat st;
              while (stat(dir.at(deep).c_str(), &st) != 0) {
                siginfo_t info{};
                waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
                if (info.si_pid == pid) return;  // ended early; the checks below tell
              }
              kill(pid, SIGINT);
            },
        .stderr_to = sink,
    });
    EXPECT_EQ(r.status, 128 + SIGINT);
    unsigned long changed = 0;
    for (const std::string& path : list_tree(dir.path()))
      if (path != "baldur.ini" && path == lower_ascii(path)) ++changed;
    ASSERT_GE(changed, 1u);
    std::string line = changed == 1 ? "1 name changed" : std::to_string(changed) + " names changed";
    const std::string stopped =
        says("stopped: " + line +
             "; run modprep again to go on, or modprep --undo to give them back");
    if (sink == ErrorSink::kFile) {
      EXPECT_EQ(r.err, stopped);
      continue;
    }
    Screen screen = take_apart(r.terminal);
    EXPECT_EQ(screen.faults, std::vector<std::string>());
    EXPECT_EQ(screen.rest, stopped);
  }
}

}  // namespace
}  // namespace modprep_test
