// Out of memory ends like every other failure: one line and status 1, never
// an abort; in the throwing mode of tests and fuzzers it stays std::bad_alloc.
#include <gtest/gtest.h>

#include <cstdint>
#include <new>
#include <vector>

#include "fatal.h"

namespace {

#if defined(__SANITIZE_ADDRESS__)
#define PM_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PM_SANITIZED 1
#endif
#endif

// Escapes a noexcept function, which ends in std::terminate.
void throw_bad_alloc() { throw std::bad_alloc(); }
void escape_bad_alloc() noexcept { throw_bad_alloc(); }

TEST(OutOfMemory, NewEndsTheProgramWithItsSize) {
#ifdef PM_SANITIZED
  GTEST_SKIP() << "the sanitizer's allocator keeps its own operator new";
#else
  auto huge_new = [] { return ::operator new(SIZE_MAX / 2); };
  EXPECT_EXIT(huge_new(), ::testing::ExitedWithCode(1),
              "^Out of memory allocating 9223372036854775807 bytes!\n$");
  pm::ScopedFatalMode mode(pm::FatalMode::kThrowQuiet);
  EXPECT_THROW(huge_new(), std::bad_alloc);
#endif
}

// A bad_alloc that nothing catches (from any allocator) is reported by the
// terminate handler instead of aborting.
TEST(OutOfMemory, UncaughtBadAllocEndsWithStatusOne) {
  EXPECT_EXIT(escape_bad_alloc(), ::testing::ExitedWithCode(1), "^Out of memory!\n$");
}

}  // namespace
