// Formats failures of every kind, with arguments of every shape, and checks
// the report text: never longer than 255 bytes, and always the start of the
// full text (name, then the arguments in parentheses, strings quoted raw).
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/failure.h"
#include "run/exit.h"

namespace {

using modprep::Failure;
using modprep::FailureArg;

std::string model_text(const Failure& f) {
  std::string s = f.name();
  const auto& args = f.args();
  for (std::size_t i = 0; i < args.size(); ++i) {
    s += i == 0 ? "(" : ", ";
    if (const long* n = std::get_if<long>(&args[i]))
      s += std::to_string(*n);
    else if (const std::string* str = std::get_if<std::string>(&args[i]))
      s += "\"" + *str + "\"";
    else
      s += "_";
  }
  if (!args.empty()) s += ")";
  return s;
}

void check(const Failure& f) {
  std::string text = modprep::format_failure(f);
  std::string full = model_text(f);
  if (text.size() > 255) {
    std::fprintf(stderr, "report text of %zu bytes\n", text.size());
    std::abort();
  }
  if (text != full.substr(0, 255)) {
    std::fprintf(stderr, "report text differs from the full text's start\n");
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  switch (in.ConsumeIntegralInRange(0, 7)) {
    case 0: check(modprep::Not_found()); break;
    case 1: check(modprep::End_of_file()); break;
    case 2: check(modprep::Sys_blocked_io()); break;
    case 3: check(modprep::Sys_error(in.ConsumeRemainingBytesAsString())); break;
    case 4: check(modprep::Invalid_argument(in.ConsumeRemainingBytesAsString())); break;
    case 5: {
      int err = in.ConsumeIntegral<int>();
      std::string op = in.ConsumeRandomLengthString(64);
      check(modprep::unix_error(err, op, in.ConsumeRemainingBytesAsString()));
      break;
    }
    case 6: {
      // A system error of any number, with or without a path.
      int err = in.ConsumeIntegralInRange(0, 200);
      std::string path = in.ConsumeRemainingBytesAsString();
      try {
        std::rethrow_exception(modprep::make_sys_error(err, path.empty() ? nullptr : &path));
      } catch (const Failure& f) {
        check(f);
      }
      break;
    }
    default: {
      // Any name with any list of arguments.
      std::string name = in.ConsumeRandomLengthString(300);
      std::vector<FailureArg> args;
      while (in.remaining_bytes() > 0) {
        switch (in.ConsumeIntegralInRange(0, 2)) {
          case 0: args.emplace_back(in.ConsumeIntegral<long>()); break;
          case 1: args.emplace_back(in.ConsumeRandomLengthString(400)); break;
          default: args.emplace_back(modprep::UnknownErrno{in.ConsumeIntegral<int>()}); break;
        }
      }
      check(Failure(std::move(name), std::move(args)));
      break;
    }
  }
  return 0;
}
