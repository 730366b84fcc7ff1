#include "walk/start_dir_guard.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace modprep {
namespace {

// The identity of a directory with inode `ino` on the device `dev`.
EntryId dir_of(std::uint64_t dev, std::uint64_t ino) {
  return {.dev = dev, .ino = ino, .kind = S_IFDIR, .born = {}, .modified = {}};
}

// Identities made up for the decision alone: nothing here looks at a real
// directory, so the root case is tested without standing in "/".
const EntryId kRoot = dir_of(1, 2);
const EntryId kHomeParent = dir_of(1, 40);  // /home
const EntryId kHome = dir_of(7, 2);         // /home/ana, a file system of its own
const EntryId kGame = dir_of(7, 99);        // /home/ana/.wine/drive_c/Games/Saga
const EntryId kOtherRoot = dir_of(7, 1);    // inode 2 of another device: not "/"

TEST(StartDirGuard, ClassifiesByIdentity) {
  const std::vector<EntryId> chain = {kHome, kHomeParent, kRoot};
  const struct {
    EntryId start;
    std::optional<EntryId> root;
    std::vector<EntryId> home_and_up;
    StartDir expected;
    const char* what;
  } cases[] = {
      {kRoot, kRoot, chain, StartDir::kRoot, "/"},
      {kRoot, kRoot, {}, StartDir::kRoot, "/ with HOME unset"},
      {kRoot, kRoot, {kRoot}, StartDir::kRoot, "/ that is HOME too"},
      {kRoot, std::nullopt, chain, StartDir::kHoldsHome, "/ unqueried, reached from HOME"},
      {kHome, kRoot, chain, StartDir::kHome, "HOME"},
      {kHomeParent, kRoot, chain, StartDir::kHoldsHome, "HOME's parent"},
      {kGame, kRoot, chain, StartDir::kWalkable, "below HOME"},
      {kHome, kRoot, {}, StartDir::kWalkable, "HOME unset"},
      {dir_of(kRoot.dev, 3), kRoot, chain, StartDir::kWalkable, "same device, other inode"},
      {kOtherRoot, kRoot, chain, StartDir::kWalkable, "same inode, other device"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(classify_start_dir(c.start, c.root, c.home_and_up), c.expected) << c.what;
}

EntryId id_of(const std::string& path) {
  struct stat st;
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return entry_id(st);
}

// Whether `a` and `b` name the same directories in the same order; their
// times may differ, as other programs change the directories above.
bool same_dirs(const std::vector<EntryId>& a, const std::vector<EntryId>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (!same_entry(a[i], b[i])) return false;
  return true;
}

// Sets HOME for one test and puts the old value back.
class HomeSetting {
 public:
  explicit HomeSetting(const char* value) {
    if (const char* old = getenv("HOME")) old_ = old;
    if (value)
      setenv("HOME", value, 1);
    else
      unsetenv("HOME");
  }
  ~HomeSetting() {
    if (old_)
      setenv("HOME", old_->c_str(), 1);
    else
      unsetenv("HOME");
  }

 private:
  std::optional<std::string> old_;
};

TEST(StartDirGuard, HomeAndUpFollowsLinksAndDotDot) {
  char tmpl[] = "/tmp/modprep-guard-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string top = tmpl;
  ASSERT_EQ(mkdir((top + "/users").c_str(), 0700), 0);
  ASSERT_EQ(mkdir((top + "/users/ana").c_str(), 0700), 0);
  ASSERT_EQ(symlink("users/ana", (top + "/link").c_str()), 0);
  ASSERT_EQ(close(creat((top + "/file").c_str(), 0600)), 0);

  // Every directory from top up to "/", as the test sees them.
  std::vector<EntryId> above_top;
  for (std::string p = top; !p.empty(); p = p.substr(0, p.rfind('/')))
    above_top.push_back(id_of(p));
  above_top.erase(above_top.begin());
  above_top.push_back(id_of("/"));

  std::vector<EntryId> expected = {id_of(top + "/users/ana"), id_of(top + "/users"), id_of(top)};
  expected.insert(expected.end(), above_top.begin(), above_top.end());
  for (const std::string& home : {top + "/users/ana", top + "/link", top + "/users/ana/",
                                  top + "/users/../users/ana"}) {
    HomeSetting setting(home.c_str());
    EXPECT_TRUE(same_dirs(home_and_up(), expected)) << home;
  }
  for (const char* home : {static_cast<const char*>(nullptr), "", "/nonexistent/modprep-home"}) {
    HomeSetting setting(home);
    EXPECT_TRUE(home_and_up().empty()) << (home ? home : "(unset)");
  }
  {
    std::string file = top + "/file";
    HomeSetting setting(file.c_str());
    EXPECT_TRUE(home_and_up().empty()) << "HOME a file";
  }
  unlink((top + "/file").c_str());
  unlink((top + "/link").c_str());
  rmdir((top + "/users/ana").c_str());
  rmdir((top + "/users").c_str());
  rmdir(top.c_str());
}

}  // namespace
}  // namespace modprep
