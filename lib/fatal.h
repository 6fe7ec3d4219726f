// The one path for "print a message and stop the program".
//
// Programs keep the default mode: the message goes to standard error and the
// process exits with status 1. Tests and fuzz targets switch to
// FatalMode::kThrow (or kThrowQuiet), which turns the same call into a
// FatalError exception, so that a library operation can be driven without
// ending the calling process. The message printed is the same in both modes.
#ifndef PAKMORPH_LIB_FATAL_H_
#define PAKMORPH_LIB_FATAL_H_

#include <stdexcept>
#include <string>

namespace pm {

enum class FatalMode {
  kExit,        // print, exit(1)
  kThrow,       // print, throw FatalError
  kThrowQuiet,  // throw FatalError without printing (fuzzers)
};

class FatalError : public std::runtime_error {
 public:
  explicit FatalError(const std::string& message) : std::runtime_error(message), message_(message) {}
  // The whole message, zero bytes included.
  const std::string& message() const { return message_; }

 private:
  std::string message_;
};

void set_fatal_mode(FatalMode mode);
FatalMode fatal_mode();

// Prints the printf-formatted message to standard error exactly as given (the
// caller supplies the trailing newline, if any) and stops.
[[noreturn]] void fatal(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// perror(tag), i.e. "tag: <system error text>\n", then stops.
[[noreturn]] void fatal_perror(const char* tag);

// For a failed write: perror(tag), or "tag: short write" when the write
// took fewer bytes without a system error. Callers clear errno before the
// write, so that an earlier error is not reported for it.
[[noreturn]] void fatal_write_perror(const char* tag);

// Prints without stopping (messages that precede a fatal() of another line).
void errmsg(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Work done ahead on a thread of its own whose failures the program's
// thread reports in their turn: for the object's life, fatal() and
// fatal_perror() on the calling thread print nothing and throw FatalError,
// whatever the mode.
class ScopedFatalCapture {
 public:
  ScopedFatalCapture();
  ~ScopedFatalCapture();
  ScopedFatalCapture(const ScopedFatalCapture&) = delete;
  ScopedFatalCapture& operator=(const ScopedFatalCapture&) = delete;

 private:
  bool saved_;
};

// Prints a captured failure's message as fatal() does and stops (throws it
// again under a capture).
[[noreturn]] void fatal_again(const FatalError& e);

// Scoped switch of the mode, for tests.
class ScopedFatalMode {
 public:
  explicit ScopedFatalMode(FatalMode mode) : saved_(fatal_mode()) { set_fatal_mode(mode); }
  ~ScopedFatalMode() { set_fatal_mode(saved_); }
  ScopedFatalMode(const ScopedFatalMode&) = delete;
  ScopedFatalMode& operator=(const ScopedFatalMode&) = delete;

 private:
  FatalMode saved_;
};

}  // namespace pm

#endif  // PAKMORPH_LIB_FATAL_H_
