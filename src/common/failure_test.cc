/*
 * Checks the error table, the builders of system errors and the plain words attached to failures.
 * Builders that return an exception_ptr are tested by rethrowing it and catching the expected
 * type, since the kind that handlers see matters as much as the arguments.
 */
#include "common/failure.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace modprep {
namespace {

// These codes are written out as numbers so that an entry inserted, dropped or moved in the table
// shows up here. EOVERFLOW at 67 is the last of the 68 positions.
TEST(ErrorTable, PositionsAreTheCodes) {
  const struct {
    int err;
    long code;
  } cases[] = {
      {E2BIG, 0},   {EACCES, 1}, {EAGAIN, 2}, {EWOULDBLOCK, 2}, {EEXIST, 8},     {EINVAL, 12},
      {ENOENT, 20}, {EPERM, 30}, {EXDEV, 36}, {ELOOP, 66},      {EOVERFLOW, 67},
  };
  for (const auto& c : cases) {
    FailureArg code = error_code(c.err);
    // Must be an ASSERT: std::get on the wrong alternative throws std::bad_variant_access.
    ASSERT_TRUE(std::holds_alternative<long>(code)) << c.err;
    EXPECT_EQ(std::get<long>(code), c.code) << c.err;
  }
}

// 0 is among them: it is no entry of the table, so it comes back as UnknownErrno{0} and not as
// position 0, which is E2BIG.
TEST(ErrorTable, NumbersOutsideItKeepTheirValue) {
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
  // A path left out is still an argument, the empty string, so the failure has three arguments
  // either way.
  EXPECT_EQ(std::get<std::string>(unix_error(ENOENT, "rename").args()[2]), "");
}

// The text a Sys_error built by make_sys_error carries.
std::string sys_error_text(std::exception_ptr failure) {
  // Any kind but Sys_error passes through this helper and fails the calling test as an uncaught
  // exception.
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
  // The quote and the line feed must come out unchanged, since make_sys_error does no escaping.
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
  // With and without a path, because the EAGAIN branch comes before the path is looked at.
  const std::string* paths[] = {nullptr, &path};
  for (const std::string* p : paths) {
    try {
      std::rethrow_exception(make_sys_error(EAGAIN, p));
    } catch (const Sys_blocked_io& e) {
      EXPECT_TRUE(e.args().empty());
      // Skips the ADD_FAILURE below, which is reached only when the catch-all has swallowed
      // another kind.
      continue;
    } catch (...) {
    }
    ADD_FAILURE() << "not Sys_blocked_io, path " << (p ? *p : "none");
  }
}

// The error number is what the plain words of a failure are chosen by.
TEST(ErrorNumber, EveryBuilderOfASystemErrorCarriesIt) {
  std::string path = "linux.ini";
  // EAGAIN takes the Sys_blocked_io branch, and ESTALE has no code in error_table; the number must
  // survive both, so the handler below catches the base Failure.
  for (int err : {ENOENT, EACCES, EAGAIN, ESTALE}) {
    try {
      std::rethrow_exception(make_sys_error(err, &path));
    } catch (const Failure& f) {
      EXPECT_EQ(f.error_number(), err);
    }
    EXPECT_EQ(unix_error(err, "opendir", ".").error_number(), err);
  }
  EXPECT_EQ(Not_found().error_number(), 0);
  EXPECT_EQ(Sys_error("linux.ini: Is a FIFO").error_number(), 0);
}

// The template returns the type it was given, so e can be declared a Sys_error and nothing is
// sliced off; the words stay out of args().
TEST(PlainWords, WithPlainKeepsTheKindAndTheReport) {
  Sys_error e = with_plain(Sys_error("baldur.ini: No such file or directory"), "no baldur.ini");
  EXPECT_EQ(e.plain(), "no baldur.ini");
  EXPECT_EQ(e.name(), "Sys_error");
  EXPECT_EQ(std::get<std::string>(e.args().at(0)), "baldur.ini: No such file or directory");
  EXPECT_EQ(Not_found().plain(), "");
}

// What leaves `step` under explained(), with "outer" as the words it gives.
std::string explained_words(void (*step)()) {
  // Not_found is caught ahead of its base Failure, so the "Not_found: " prefix proves that
  // explained() rethrew the original object with its type intact.
  try {
    explained(step, [](const Failure& f) { return "outer for " + f.name(); });
  } catch (const Not_found& f) {
    return "Not_found: " + f.plain();
  } catch (const Failure& f) {
    return f.name() + ": " + f.plain();
  } catch (const std::exception& e) {
    return std::string("other: ") + e.what();
  }
  // Reached only when `step` returns without throwing.
  return "nothing";
}

TEST(PlainWords, ExplainedGivesWordsOnlyToAFailureWithoutThem) {
  EXPECT_EQ(explained_words([] {}), "nothing");
  // The same kind leaves it, so that its handlers still catch it.
  EXPECT_EQ(explained_words([] { throw Not_found(); }), "Not_found: outer for Not_found");
  // Words given nearer the failure are kept.
  EXPECT_EQ(explained_words([] { throw with_plain(Not_found(), "inner"); }), "Not_found: inner");
  // Anything but a failure passes untouched.
  EXPECT_EQ(explained_words([] { throw std::runtime_error("x"); }), "other: x");
  // On success the value of the step is handed through and the words function is not called.
  EXPECT_EQ(explained([] { return 7; }, [](const Failure&) { return std::string(); }), 7);
}

}  // namespace
}  // namespace modprep
