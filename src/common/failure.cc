/*
 * Turns system error numbers into exceptions of two families: Sys_error or Sys_blocked_io, which
 * follow the text of strerror, and Unix_error, which holds a position in error_table.
 * make_sys_error and unix_error take the number and return the failure; raise_sys_error and uerror
 * read errno and throw what those two build. Code that calls the throwing pair must do so before
 * anything else can change errno.
 */
#include "common/failure.h"

#include <cerrno>
#include <cstring>

namespace modprep {

// The order is fixed: a Unix_error code is a position in this table.
const int error_table[kErrorTableSize] = {
    E2BIG,        EACCES,          EAGAIN,          EBADF,         EBUSY,
    ECHILD,       EDEADLK,         EDOM,            EEXIST,        EFAULT,
    EFBIG,        EINTR,           EINVAL,          EIO,           EISDIR,
    EMFILE,       EMLINK,          ENAMETOOLONG,    ENFILE,        ENODEV,
    ENOENT,       ENOEXEC,         ENOLCK,          ENOMEM,        ENOSPC,
    ENOSYS,       ENOTDIR,         ENOTEMPTY,       ENOTTY,        ENXIO,
    EPERM,        EPIPE,           ERANGE,          EROFS,         ESPIPE,
    ESRCH,        EXDEV,           EWOULDBLOCK,     EINPROGRESS,   EALREADY,
    ENOTSOCK,     EDESTADDRREQ,    EMSGSIZE,        EPROTOTYPE,    ENOPROTOOPT,
    EPROTONOSUPPORT, ESOCKTNOSUPPORT, EOPNOTSUPP,   EPFNOSUPPORT,  EAFNOSUPPORT,
    EADDRINUSE,   EADDRNOTAVAIL,   ENETDOWN,        ENETUNREACH,   ENETRESET,
    ECONNABORTED, ECONNRESET,      ENOBUFS,         EISCONN,       ENOTCONN,
    ESHUTDOWN,    ETOOMANYREFS,    ETIMEDOUT,       ECONNREFUSED,  EHOSTDOWN,
    EHOSTUNREACH, ELOOP,           EOVERFLOW,
};

// The first match wins, which matters where two names share a number: on Linux EWOULDBLOCK equals
// EAGAIN, so both give 2 and the later position 37 is never returned.
FailureArg error_code(int err) {
  for (int i = 0; i < kErrorTableSize; ++i)
    if (error_table[i] == err) return static_cast<long>(i);
  return UnknownErrno{err};
}

// An exception_ptr lets one function hand back either kind. For EAGAIN the path is dropped, as
// Sys_blocked_io has no arguments.
std::exception_ptr make_sys_error(int err, const std::string* path) {
  if (err == EAGAIN) {
    // make_exception_ptr stores the declared type of what it is given, so each branch needs a
    // variable of its own kind; a shared Failure would be sliced and miss its handlers.
    Sys_blocked_io blocked;
    blocked.set_error_number(err);
    return std::make_exception_ptr(std::move(blocked));
  }
  std::string text;
  if (path) {
    text = *path;
    text += ": ";
  }
  text += std::strerror(err);
  Sys_error failure(std::move(text));
  failure.set_error_number(err);
  return std::make_exception_ptr(std::move(failure));
}

void raise_sys_error(const std::string* path) {
  std::rethrow_exception(make_sys_error(errno, path));
}

// EAGAIN gets no special kind here: it becomes a Unix_error with code 2.
Unix::Unix_error unix_error(int err, std::string op, std::string path) {
  Unix::Unix_error failure(error_code(err), std::move(op), std::move(path));
  failure.set_error_number(err);
  return failure;
}

// Its arguments come by reference, so that nothing is allocated, and errno
// disturbed, before errno is read.
void uerror(const char* op, const std::string& path) {
  int err = errno;
  throw unix_error(err, op, path);
}

}  // namespace modprep
