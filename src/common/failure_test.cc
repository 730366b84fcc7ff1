/*
 * Pins down how errno values become failures: the codes that error_table's order gives, the
 * arguments of a Unix_error, and the text or kind that make_sys_error picks. Expected system texts
 * come from strerror, so the tests don't depend on its wording.
 */
#include "common/failure.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace modprep {
namespace {

TEST(ErrorTable, PositionsAreTheCodes) {
  // Samples from the first entry to the last, so an entry inserted or dropped between them shifts
  // a later code. EWOULDBLOCK shares code 2 with EAGAIN because the search stops at the first
  // match.
  const struct {
    int err;
    long code;
  } cases[] = {
      {E2BIG, 0},   {EACCES, 1}, {EAGAIN, 2}, {EWOULDBLOCK, 2}, {EEXIST, 8},     {EINVAL, 12},
      {ENOENT, 20}, {EPERM, 30}, {EXDEV, 36}, {ELOOP, 66},      {EOVERFLOW, 67},
  };
  for (const auto& c : cases) {
    FailureArg code = error_code(c.err);
    // Must stop the test here, since std::get would throw on the other alternative.
    ASSERT_TRUE(std::holds_alternative<long>(code)) << c.err;
    EXPECT_EQ(std::get<long>(code), c.code) << c.err;
  }
}

TEST(ErrorTable, NumbersOutsideItKeepTheirValue) {
  // Zero, which means no error, is not in the table either and comes back as UnknownErrno{0}.
  for (int err : {ESTALE, ETXTBSY, EDQUOT, EILSEQ, 0}) {
    FailureArg code = error_code(err);
    ASSERT_TRUE(std::holds_alternative<UnknownErrno>(code)) << err;
    EXPECT_EQ(std::get<UnknownErrno>(code).number, err);
  }
}

TEST(UnixError, CarriesCodeOperationAndPath) {
  Unix::Unix_error e = unix_error(ENOENT, "lstat", "./data/x");
  ASSERT_EQ(e.args().size(), 3u);
  EXPECT_EQ(std::get<long>(e.args()[0]), 20);
  EXPECT_EQ(std::get<std::string>(e.args()[1]), "lstat");
  EXPECT_EQ(std::get<std::string>(e.args()[2]), "./data/x");
  // An omitted path still fills the third argument, as an empty string.
  EXPECT_EQ(std::get<std::string>(unix_error(ENOENT, "rename").args()[2]), "");
}

// The text a Sys_error built by make_sys_error carries.
std::string sys_error_text(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const Sys_error& e) {
    return std::get<std::string>(e.args().at(0));
  }
}

TEST(MakeSysError, PathThenSystemText) {
  std::string path = "baldur.ini";
  EXPECT_EQ(sys_error_text(make_sys_error(ENOENT, &path)),
            std::string("baldur.ini: ") + std::strerror(ENOENT));
  // Quote and line feed must come through unchanged: make_sys_error copies the path byte for byte.
  std::string odd = "dir/a\"b\n";
  EXPECT_EQ(sys_error_text(make_sys_error(EISDIR, &odd)),
            "dir/a\"b\n: " + std::string(std::strerror(EISDIR)));
}

TEST(MakeSysError, SystemTextAloneWithoutPath) {
  EXPECT_EQ(sys_error_text(make_sys_error(EBADF)), std::strerror(EBADF));
  EXPECT_EQ(sys_error_text(make_sys_error(ENOSPC)), std::strerror(ENOSPC));
}

TEST(MakeSysError, EagainIsBlockedIo) {
  std::string path = "linux.ini";
  const std::string* paths[] = {nullptr, &path};
  for (const std::string* p : paths) {
    try {
      std::rethrow_exception(make_sys_error(EAGAIN, p));
    } catch (const Sys_blocked_io& e) {
      EXPECT_TRUE(e.args().empty());
      // Skips the ADD_FAILURE below, which any other exception reaches through the empty handler.
      continue;
    } catch (...) {
    }
    ADD_FAILURE() << "not Sys_blocked_io, path " << (p ? *p : "none");
  }
}

}  // namespace
}  // namespace modprep
