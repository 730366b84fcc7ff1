// A stream that keeps whole flushes never leaves a partly written flush behind: a
// file size limit plays the full disk that takes part of a write.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "common/failure.h"
#include "common/stream.h"

namespace modprep {
namespace {

// Lowers the file size limit for the test's lifetime; writes past it fail
// with EFBIG instead of raising SIGXFSZ.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &saved_);
    old_handler_ = signal(SIGXFSZ, SIG_IGN);
    rlimit limit = saved_;
    limit.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &saved_);
    signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit saved_;
  sighandler_t old_handler_;
};

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

struct Case {
  const char* what;
  std::size_t limit;       // file size limit
  std::size_t first_line;  // bytes of the line that fits
  std::size_t second_line; // bytes of the line that does not
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.what; }

class WholeFlush : public ::testing::TestWithParam<Case> {};

TEST_P(WholeFlush, AFailedFlushLeavesTheFileAtTheLastOne) {
  const Case& c = GetParam();
  char dir[] = "/tmp/modprep-flush-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string path = std::string(dir) + "/linux.ini";
  // Gone however the test ends.
  struct Cleanup {
    const std::string& path;
    const char* dir;
    ~Cleanup() {
      unlink(path.c_str());
      rmdir(dir);
    }
  } cleanup{path, dir};
  std::string first(c.first_line - 1, 'a');
  first += '\n';
  std::string second(c.second_line - 1, 'b');
  second += '\n';
  std::string error;
  {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    auto out = std::make_unique<OutChannel>(fd, true);
    FileSizeLimit limit(c.limit);
    out->write(first);
    out->flush();
    try {
      out->write(second);
      out->flush();
    } catch (const Sys_error& e) {
      error = std::get<std::string>(e.args()[0]);
    }
    // Nothing is left to come out later, when every stream is flushed at exit.
    out->flush();
    out->close();
  }
  EXPECT_EQ(error, std::strerror(EFBIG));
  EXPECT_EQ(slurp(path), first);
}

INSTANTIATE_TEST_SUITE_P(
    Streams, WholeFlush,
    ::testing::Values(
        // The second line's one write is cut short.
        Case{"short_write", 150, 100, 100},
        // The second line fills the buffer, whose first write-out fits; the
        // flush of its rest fails.
        Case{"line_longer_than_the_buffer", 100 + kStreamBufferSize + 10, 100,
             2 * kStreamBufferSize},
        // Nothing of the second line fits.
        Case{"no_room_at_all", 100, 100, 10}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace modprep
