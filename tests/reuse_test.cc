// Whole-program tests of journals whose inode numbers a file system has
// given out again: a tree deleted and made anew, entries replaced after their
// walk, a user's file under the temporary name where a killed walk left one.
// The journals must know their entries by more than those numbers. Each case
// runs on an ext4 image, on a tmpfs (which counts its numbers up and gives
// none back) and on an NTFS volume; each keeps one journal store.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "dialogue_texts.h"
#include "mount_namespace.h"
#include "ntfs_volume.h"
#include "own_device.h"
#include "run_program.h"

namespace modprep_test {
namespace {

const std::string kTmp = "TMP_THIS_IS_A_VERY_TMP_NAME";

// How often a case makes an entry again for its old number before it goes on
// without it.
constexpr int kTries = 300;

// What separates a case's failures from its notes on the numbers.
const std::string kNotes = "-- notes\n";

using Body = std::function<std::string(const std::string&)>;

// Runs `body` with the mount point of a fresh file system of `type` ("ext4",
// "tmpfs" or "ntfs") and returns what it returns; sets `refused` where the
// machine does not let the test mount one.
std::string on_file_system(const std::string& type, const Body& body, std::string& refused) {
  if (type == "ntfs") return on_ntfs(body, refused);
  ScratchDir scratch;
  return on_fresh_file_system(type, scratch.path(), body, refused);
}

ino_t number_of(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) throw std::runtime_error("lstat " + path);
  return st.st_ino;
}

std::string lower_ascii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 0x20);
  return s;
}

// Every entry below `root` as list_tree() gives it, each file followed by
// its bytes: the tree's exact state.
std::string snapshot(const std::string& root) {
  std::string text;
  for (const std::string& path : list_tree(root)) {
    text += path + "\n";
    if (path.back() != '/' && path.find(" -> ") == std::string::npos)
      text += "  " + read_file(root + "/" + path) + "\n";
  }
  return text;
}

// `root` and every entry below it, each with its number.
std::vector<std::pair<std::string, ino_t>> numbers(const std::string& root) {
  std::vector<std::pair<std::string, ino_t>> out = {{".", number_of(root)}};
  for (std::string path : list_tree(root)) {
    if (path.back() == '/') path.pop_back();
    out.emplace_back(path, number_of(root + "/" + path));
  }
  return out;
}

// Makes the entry `path` with `make` until it has the number `wanted`,
// removing it between two tries with `remove`; what the note says of it.
std::string remake_for(const std::string& path, ino_t wanted, const std::function<void()>& make,
                       const std::function<void()>& remove) {
  for (int i = 1; i <= kTries; ++i) {
    make();
    if (number_of(path) == wanted) return "its number back at try " + std::to_string(i);
    if (i < kTries) remove();
  }
  return "never its number back in " + std::to_string(kTries) + " tries";
}

// Yes to the walk, twice, and no to the conversion: the directories walked
// here hold no baldur.ini, and names to change.
const std::string kYesTwice = "y\ny\nn\n";

RunResult walk(const std::string& cwd, const std::string& state) {
  return run_modprep({.stdin_bytes = kYesTwice, .cwd = cwd, .env = {"XDG_STATE_HOME=" + state}});
}

RunResult undo(const std::string& cwd, const std::string& state) {
  return run_modprep(
      {.stdin_bytes = "y\n", .cwd = cwd, .args = {"--undo"}, .env = {"XDG_STATE_HOME=" + state}});
}

// Whether a line of `err` begins with "modprep: " and `head`.
bool has_line(const std::string& err, const std::string& head) {
  std::istringstream lines(err);
  std::string line;
  while (std::getline(lines, line))
    if (line.rfind("modprep: " + head, 0) == 0) return true;
  return false;
}

// A game directory's entries in the order they are made; a trailing "/"
// makes a directory.
const char* const kGame[] = {"Data/", "Data/Sub/", "Data/Sub/INNER.BIN", "Data/ONE.DAT",
                             "README.TXT"};

// Makes kGame in `game`, with its lower-case names when `lower`; each file
// holds its name as made.
void make_game(const std::string& game, bool lower) {
  for (std::string path : kGame) {
    if (lower) path = lower_ascii(path);
    if (path.back() == '/')
      make_dirs(game + "/" + path);
    else
      write_file(game + "/" + path, path);
  }
}

// Empties `game`, or deletes it and makes it again when `remake_game`.
void clear_game(const std::string& game, bool remake_game) {
  if (remake_game) {
    std::filesystem::remove_all(game);
    make_dirs(game);
    return;
  }
  for (const std::string& name : list_names(game)) std::filesystem::remove_all(game + "/" + name);
}

struct RemadeCase {
  const char* label;
  bool remake_game;  // the game directory deleted and made again too
};

const RemadeCase kRemadeCases[] = {
    {"the game directory remade", true},
    {"the game directory kept", false},
};

// How often a case walks and remakes a tree for its numbers before it goes
// on without them.
constexpr int kWalks = 30;

// Walks kGame in `game`, deletes it and makes it again with the lower-case
// names in the same order (a few times), and walks it again, until every
// entry has the number the walked one had; then the undo must find nothing
// to undo, ask nothing and change nothing. Returns what went wrong; adds the
// walks it took to `notes`.
std::string remade_failure(const RemadeCase& c, const std::string& game, const std::string& state,
                           std::string& notes) {
  bool back = false;
  int walks = 0;
  make_dirs(game);
  while (!back && walks < kWalks) {
    ++walks;
    clear_game(game, c.remake_game);
    make_game(game, false);
    RunResult w = walk(game, state);
    if (w.status != 0 || !w.err.empty())
      return "walk " + std::to_string(w.status) + ": " + w.err;
    std::vector<std::pair<std::string, ino_t>> walked = numbers(game);
    // A file system that hands out its free numbers from a moving place
    // gives a tree's numbers back every other time it is made.
    for (int remakes = 0; !back && remakes < 3; ++remakes) {
      clear_game(game, c.remake_game);
      make_game(game, true);
      back = numbers(game) == walked;
    }
  }
  std::string remade = snapshot(game), failures;
  RunResult u = undo(game, state);
  if (snapshot(game) != remade) failures += "the undo changed the tree to:\n" + snapshot(game);
  if (u.status != 0 && u.status != 1) failures += "undo status " + std::to_string(u.status) + "\n";
  if (!u.out.empty()) failures += "the undo asked: " + u.out;
  if (!has_line(u.err, "nothing to undo: ")) failures += "the undo's standard error: " + u.err;
  notes += std::string(c.label) + ": " +
           (back ? "every number back after " : "the numbers never back in ") +
           std::to_string(walks) + " walks\n";
  return failures;
}

// The files of a walked directory, and what becomes of each after the walk:
// removed and made again as another kind, or as a new file, or left.
struct Replaced {
  const char* name;  // as walked
  std::function<void(const std::string&)> make;  // none when left as it is
};

const Replaced kReplaced[] = {
    {"A.TXT", [](const std::string& p) {
       if (symlink("d.txt", p.c_str()) != 0) throw std::runtime_error("symlink " + p);
     }},
    {"B.TXT", [](const std::string& p) { make_dirs(p); }},
    {"C.TXT", [](const std::string& p) { write_file(p, "anew"); }},
    {"D.TXT", nullptr},
};

// Walks the files of kReplaced, replaces them each on its old number where
// the file system gives it back, and undoes the walk: only the file left
// gets its name back, each replaced one keeps its own with a warning that
// names it, and the undo ends with 1. Returns what went wrong; adds which
// numbers came back to `notes`.
std::string replaced_failure(const std::string& dir, const std::string& state,
                             std::string& notes) {
  make_dirs(dir);
  for (const Replaced& r : kReplaced) write_file(dir + "/" + r.name, r.name);
  RunResult w = walk(dir, state);
  if (w.status != 0 || !w.err.empty())
    return "walk " + std::to_string(w.status) + ": " + w.err;
  for (const Replaced& r : kReplaced) {
    if (!r.make) continue;
    const std::string path = dir + "/" + lower_ascii(r.name);
    ino_t was = number_of(path);
    std::filesystem::remove_all(path);
    notes += lower_ascii(r.name) + ": " +
             remake_for(path, was, [&] { r.make(path); },
                        [&] { std::filesystem::remove_all(path); }) + "\n";
  }
  RunResult u = undo(dir, state);
  std::string failures;
  const std::string after = "D.TXT\n  D.TXT\na.txt -> d.txt\nb.txt/\nc.txt\n  anew\n";
  if (snapshot(dir) != after) failures += "the tree after the undo:\n" + snapshot(dir);
  if (u.status != 1) failures += "undo status " + std::to_string(u.status) + "\n";
  for (const char* name : {"a.txt", "b.txt", "c.txt"})
    if (!has_line(u.err, std::string(name) + ": "))
      failures += std::string("no warning names ./") + name + "\n";
  if (!failures.empty()) failures += "the undo's standard error: " + u.err;
  return failures;
}

const std::string kUserBytes = "the user's own bytes";

// Kills a walk started in Game/Sub right after it took the temporary name
// for ONE.DAT, deletes Sub and makes it again, on its old number where the
// file system gives it back, with a user's file under the temporary name
// on the stranded entry's number; a walk of Game must leave that file as it
// is, warn of it, and never take it for ONE.DAT. `killing` is the
// environment that kills the first walk. Returns what went wrong; adds which
// numbers came back to `notes`.
std::string stranded_failure(const std::string& game, const std::string& state,
                             std::vector<std::string> killing, std::string& notes) {
  const std::string sub = game + "/Sub", left = sub + "/" + kTmp;
  make_dirs(sub);
  write_file(sub + "/ONE.DAT", "one");
  killing.push_back("XDG_STATE_HOME=" + state);
  killing.push_back("MODPREP_SHIM_AT=taken:1:kill -KILL $PPID");
  RunResult killed = run_modprep({.stdin_bytes = kYesTwice, .cwd = sub, .env = killing});
  if (killed.status != 128 + SIGKILL)
    return "the walk of Sub was not killed: " + std::to_string(killed.status) + "\n";
  ino_t sub_was = number_of(sub), left_was = number_of(left);
  std::filesystem::remove_all(sub);
  auto remove_entry = [](const std::string& path) {
    if (std::remove(path.c_str()) != 0) throw std::runtime_error("cannot remove " + path);
  };
  notes += "Sub: " +
           remake_for(sub, sub_was, [&] { make_dirs(sub); }, [&] { remove_entry(sub); }) + "\n";
  notes += kTmp + ": " +
           remake_for(left, left_was, [&] { write_file(left, kUserBytes); },
                      [&] { remove_entry(left); }) + "\n";
  RunResult r = walk(game, state);
  std::string failures;
  if (snapshot(game) != "sub/\nsub/" + kTmp + "\n  " + kUserBytes + "\n")
    failures += "the tree after the walk:\n" + snapshot(game);
  if (r.status != 1) failures += "walk status " + std::to_string(r.status) + "\n";
  if (!has_line(r.err, "sub/" + kTmp + ": ")) failures += "no warning names ./sub/" + kTmp + "\n";
  if (lower_ascii(r.err).find("one.dat") != std::string::npos) failures += "ONE.DAT named\n";
  if (!failures.empty()) failures += "the walk's standard error: " + r.err;
  return failures;
}

// A case on a file system's mount point: returns what went wrong, and adds
// what it notes of the numbers to its second argument.
using Case = std::function<std::string(const std::string&, std::string&)>;

// Each case on the file system its parameter names, with one journal store
// kept across all its trials.
class Reuse : public ::testing::TestWithParam<const char*> {
 protected:
  ScratchDir store_;

  // Runs `c` on the file system: its failures are the test's, its notes go
  // to standard output.
  void expect_well(const Case& c) {
    std::string refused;
    std::string got = on_file_system(
        GetParam(),
        [&](const std::string& mnt) {
          std::string notes;
          std::string failures = c(mnt, notes);
          return failures + kNotes + notes;
        },
        refused);
    if (!refused.empty()) GTEST_SKIP() << refused;
    std::size_t at = got.find(kNotes);
    EXPECT_EQ(got.substr(0, at), "");
    std::istringstream notes(at == std::string::npos ? "" : got.substr(at + kNotes.size()));
    for (std::string line; std::getline(notes, line);)
      std::cout << GetParam() << ": " << line << "\n";
  }
};

TEST_P(Reuse, ATreeRemadeInTheSameOrderIsNothingToUndo) {
  expect_well([&](const std::string& mnt, std::string& notes) {
    std::string failures;
    int i = 0;
    for (const RemadeCase& c : kRemadeCases) {
      std::string f = remade_failure(c, mnt + "/Game" + std::to_string(i++), store_.path(), notes);
      if (!f.empty()) failures += std::string(c.label) + ":\n" + f;
    }
    return failures;
  });
}

TEST_P(Reuse, EntriesReplacedAfterTheWalkKeepTheirNames) {
  expect_well([&](const std::string& mnt, std::string& notes) {
    return replaced_failure(mnt + "/Game", store_.path(), notes);
  });
}

TEST_P(Reuse, AUsersFileUnderTheTemporaryNameStaysAsItIs) {
  std::vector<std::string> killing = hostile_system("");
  expect_well([&](const std::string& mnt, std::string& notes) {
    return stranded_failure(mnt + "/Game", store_.path(), killing, notes);
  });
}

INSTANTIATE_TEST_SUITE_P(OnEachFileSystem, Reuse, ::testing::Values("ext4", "tmpfs", "ntfs"),
                         [](const auto& info) { return std::string(info.param); });

// A capital-named directory of a walked directory on a device of its own:
// how it is made as `dir`, on a fresh file system of `type`, and where its
// directory lists it.
struct OwnDeviceCase {
  const char* name;  // of the test
  const char* type;
  std::function<void(const std::string&)> make;
  std::function<void(const std::string&)> mount;  // once the tree is made; or none
  bool listed_first;
  const char* walked;  // what the walk says, and its tree; then the undo's question
};

const OwnDeviceCase kOwnDeviceCases[] = {
    {"btrfs_subvolume", "btrfs",
     [](const std::string& dir) {
       if (std::system(("btrfs subvolume create '" + dir + "' >/dev/null").c_str()) != 0)
         throw std::runtime_error("btrfs subvolume create");
     },
     nullptr, true,
     "walk 1\nmodprep: sub/INNER.DAT: cannot be moved to TMP_THIS_IS_A_VERY_TMP_NAME: Invalid "
     "cross-device link; the other names in sub were left as they are\n"
     "data/\ndata/area.dat\nfile.dat\nsub/\nsub/INNER.DAT\n"
     "undo 0\nDo you want to undo the lowercasing of 4 names in "},
    {"tmpfs_mount_point", "tmpfs", [](const std::string& dir) { make_dirs(dir); },
     [](const std::string& dir) {
       if (mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=1m") != 0)
         throw MountRefused(std::string("mounting a tmpfs: ") + std::strerror(errno));
     },
     false,
     "walk 1\nmodprep: Sub: cannot be moved to TMP_THIS_IS_A_VERY_TMP_NAME: Device or resource "
     "busy; the other names in this directory were left as they are\n"
     "Sub/\nSub/INNER.DAT\ndata/\ndata/area.dat\nfile.dat\n"
     "undo 0\nDo you want to undo the lowercasing of 3 names in "},
};

void PrintTo(const OwnDeviceCase& c, std::ostream* out) { *out << c.name; }

class ReuseOwnDevice : public ::testing::TestWithParam<OwnDeviceCase> {};

// A case of kOwnDeviceCases as Game/Sub beside a file and a directory: a
// walk and its undo give every name back, the directory's among them where
// the walk could move it, and the undo counts only what it gives back.
TEST_P(ReuseOwnDevice, ACapitalNamedDirectoryGetsItsNameBack) {
  const OwnDeviceCase& c = GetParam();
  ScratchDir scratch;
  std::string refused;
  const std::string game = scratch.path() + "/mnt/Game", sub = game + "/Sub";
  std::string got = on_fresh_file_system(
      c.type, scratch.path(),
      [&](const std::string& mnt) {
        make_dirs(mnt + "/state");
        make_dirs(game);
        c.make(sub);
        write_file(game + "/FILE.DAT", "file");
        make_dirs(game + "/Data");
        write_file(game + "/Data/AREA.DAT", "area");
        // A tmpfs lists a name made again at the other end.
        if ((listing_order(game)[0] == "Sub") != c.listed_first) {
          if (rmdir(sub.c_str()) != 0) throw std::runtime_error("rmdir " + sub);
          c.make(sub);
        }
        if ((listing_order(game)[0] == "Sub") != c.listed_first)
          return std::string("the listing order stays");
        if (c.mount) c.mount(sub);
        write_file(sub + "/INNER.DAT", "inner");
        return walk_and_undo(game, mnt + "/state");
      },
      refused);
  if (!refused.empty()) GTEST_SKIP() << refused;
  EXPECT_EQ(got, c.walked + game + "?\n(the walk of DATE)\n" + kPrompt +
                     "Data/\nData/AREA.DAT\nFILE.DAT\nSub/\nSub/INNER.DAT\n");
}

INSTANTIATE_TEST_SUITE_P(OnItsOwnDevice, ReuseOwnDevice, ::testing::ValuesIn(kOwnDeviceCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace modprep_test
