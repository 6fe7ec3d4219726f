#include "fatal.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "outfile.h"

namespace pm {

namespace {
FatalMode g_mode = FatalMode::kExit;

[[noreturn]] void stop(const std::string& message) {
  if (g_mode == FatalMode::kExit) {
    // exit() does not unwind: the outputs' destructors never run.
    remove_pending_outputs();
    fflush(stdout);
    exit(1);
  }
  throw FatalError(message);
}

std::string vformat(const char* fmt, va_list ap) {
  va_list copy;
  va_copy(copy, ap);
  int n = vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  if (n < 0) return fmt;
  std::string s(static_cast<size_t>(n), '\0');
  vsnprintf(s.data(), s.size() + 1, fmt, ap);
  return s;
}
}  // namespace

void set_fatal_mode(FatalMode mode) { g_mode = mode; }
FatalMode fatal_mode() { return g_mode; }

void fatal(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string message = vformat(fmt, ap);
  va_end(ap);
  if (g_mode != FatalMode::kThrowQuiet) {
    // Written by length: a %c of a zero byte from a damaged file must not
    // cut the message short.
    fwrite(message.data(), 1, message.size(), stderr);
    fflush(stderr);
  }
  stop(message);
}

void fatal_perror(const char* tag) {
  std::string message = std::string(tag) + ": " + strerror(errno) + "\n";
  if (g_mode != FatalMode::kThrowQuiet) {
    fputs(message.c_str(), stderr);
    fflush(stderr);
  }
  stop(message);
}

void errmsg(const char* fmt, ...) {
  if (g_mode == FatalMode::kThrowQuiet) return;
  va_list ap;
  va_start(ap, fmt);
  vfprintf(stderr, fmt, ap);
  va_end(ap);
}

}  // namespace pm
