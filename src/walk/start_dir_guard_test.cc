#include "walk/start_dir_guard.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>

namespace modprep {
namespace {

// Identities made up for the decision alone: nothing here looks at a real
// directory, so the root case is tested without standing in "/".
constexpr DirId kRoot{1, 2};
constexpr DirId kHomeParent{1, 40};   // /home
constexpr DirId kHome{7, 2};          // /home/ana, a file system of its own
constexpr DirId kGame{7, 99};         // /home/ana/.wine/drive_c/Games/Saga
constexpr DirId kOtherRoot{7, 1};     // inode 2 of another device: not "/"

TEST(StartDirGuard, ClassifiesByIdentity) {
  const std::vector<DirId> chain = {kHome, kHomeParent, kRoot};
  const struct {
    DirId start;
    std::optional<DirId> root;
    std::vector<DirId> home_and_up;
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
      {DirId{kRoot.dev, 3}, kRoot, chain, StartDir::kWalkable, "same device, other inode"},
      {kOtherRoot, kRoot, chain, StartDir::kWalkable, "same inode, other device"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(classify_start_dir(c.start, c.root, c.home_and_up), c.expected) << c.what;
}

DirId id_of(const std::string& path) {
  struct stat st;
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return {st.st_dev, st.st_ino};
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
  std::vector<DirId> above_top;
  for (std::string p = top; !p.empty(); p = p.substr(0, p.rfind('/')))
    above_top.push_back(id_of(p));
  above_top.erase(above_top.begin());
  above_top.push_back(id_of("/"));

  std::vector<DirId> expected = {id_of(top + "/users/ana"), id_of(top + "/users"), id_of(top)};
  expected.insert(expected.end(), above_top.begin(), above_top.end());
  for (const std::string& home : {top + "/users/ana", top + "/link", top + "/users/ana/",
                                  top + "/users/../users/ana"}) {
    HomeSetting setting(home.c_str());
    EXPECT_EQ(home_and_up(), expected) << home;
  }
  for (const char* home : {static_cast<const char*>(nullptr), "", "/nonexistent/modprep-home"}) {
    HomeSetting setting(home);
    EXPECT_EQ(home_and_up(), std::vector<DirId>{}) << (home ? home : "(unset)");
  }
  {
    std::string file = top + "/file";
    HomeSetting setting(file.c_str());
    EXPECT_EQ(home_and_up(), std::vector<DirId>{}) << "HOME a file";
  }
  unlink((top + "/file").c_str());
  unlink((top + "/link").c_str());
  rmdir((top + "/users/ana").c_str());
  rmdir((top + "/users").c_str());
  rmdir(top.c_str());
}

}  // namespace
}  // namespace modprep
