#include "fatal.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>

#include <unistd.h>

#include "outfile.h"

namespace pm {

namespace {
FatalMode g_mode = FatalMode::kExit;
thread_local bool t_capture = false;

[[noreturn]] void stop(const std::string& message) {
  if (g_mode == FatalMode::kExit) {
    // exit() does not unwind: the outputs' destructors never run.
    remove_pending_outputs();
    fflush(stdout);
    exit(1);
  }
  throw FatalError(message);
}

// Prints a message to standard error, after what standard output holds
// when both go to one place, by its length: a %c of a zero byte from a
// damaged file must not cut it short.
void show(const std::string& message) {
  if (g_mode == FatalMode::kThrowQuiet) return;
  fflush(stdout);
  fwrite(message.data(), 1, message.size(), stderr);
  fflush(stderr);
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

// Prints text to standard error after what standard output holds, without
// allocating (the out-of-memory path), removes pending outputs and exits 1.
[[noreturn]] void die_raw(const char* text) {
  remove_pending_outputs();
  fflush(stdout);
  size_t n = strlen(text);
  while (n > 0) {
    ssize_t w = ::write(STDERR_FILENO, text, n);
    if (w <= 0) break;
    text += w;
    n -= size_t(w);
  }
  _exit(1);
}

void set_fatal_mode(FatalMode mode) { g_mode = mode; }
FatalMode fatal_mode() { return g_mode; }

ScopedFatalCapture::ScopedFatalCapture() : saved_(t_capture) { t_capture = true; }
ScopedFatalCapture::~ScopedFatalCapture() { t_capture = saved_; }

void fatal(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string message = vformat(fmt, ap);
  va_end(ap);
  if (t_capture) throw FatalError(message);
  show(message);
  stop(message);
}

void fatal_perror(const char* tag) {
  std::string message = std::string(tag) + ": " + strerror(errno) + "\n";
  if (t_capture) throw FatalError(message);
  show(message);
  stop(message);
}

void fatal_again(const FatalError& e) {
  if (t_capture) throw FatalError(e);
  show(e.message());
  stop(e.message());
}

void fatal_write_perror(const char* tag) {
  if (errno == 0) fatal("%s: short write\n", tag);
  fatal_perror(tag);
}

void errmsg(const char* fmt, ...) {
  if (g_mode == FatalMode::kThrowQuiet) return;
  fflush(stdout);
  va_list ap;
  va_start(ap, fmt);
  vfprintf(stderr, fmt, ap);
  va_end(ap);
}

}  // namespace pm

// Out of memory anywhere ends like every other failure: a message and status
// 1, never an abort. Allocations through new report their size in the form of
// memalloc; an exception that nothing caught (bad_alloc from a sanitizer's
// allocator included) is reported by the terminate handler.
namespace {

[[noreturn]] void on_terminate() {
  const char* text = "internal error: unexpected exception\n";
  if (std::exception_ptr e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::bad_alloc&) {
      text = "Out of memory!\n";
    } catch (...) {
    }
  }
  pm::die_raw(text);
}

[[maybe_unused]] const bool g_terminate_installed = (std::set_terminate(on_terminate), true);

}  // namespace

// A sanitizer brings its own allocator, which must keep its operator new.
#if defined(__SANITIZE_ADDRESS__)
#define PM_OWN_ALLOCATOR 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer)
#define PM_OWN_ALLOCATOR 0
#endif
#endif
#ifndef PM_OWN_ALLOCATOR
#define PM_OWN_ALLOCATOR 1
#endif

#if PM_OWN_ALLOCATOR
namespace {

void* allocate(size_t n) {
  void* p = malloc(n ? n : 1);
  if (p) return p;
  if (pm::fatal_mode() != pm::FatalMode::kExit) throw std::bad_alloc();
  char text[80];
  snprintf(text, sizeof text, "Out of memory allocating %zu bytes!\n", n);
  pm::die_raw(text);
}

}  // namespace

void* operator new(size_t n) { return allocate(n); }
void* operator new[](size_t n) { return allocate(n); }
void operator delete(void* p) noexcept { free(p); }
void operator delete[](void* p) noexcept { free(p); }
void operator delete(void* p, size_t) noexcept { free(p); }
void operator delete[](void* p, size_t) noexcept { free(p); }
#endif
