// Names resolved inside a root directory with openat2(2).
#include "rootdir.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace pm {

namespace {

// A rename or mount during the resolution makes openat2 give EAGAIN rather
// than risk a wrong answer; it is tried again this many times.
constexpr int kRaceRetries = 16;

int openat2_once(int dirfd, const char* name, int flags, uint64_t resolve) {
  open_how how{};
  how.flags = uint64_t(flags);
  how.resolve = resolve;
  return int(syscall(SYS_openat2, dirfd, name, &how, sizeof how));
}

int openat2_retrying(int dirfd, const char* name, int flags, uint64_t resolve) {
  int fd = -1;
  for (int i = 0; i < kRaceRetries; i++) {
    fd = openat2_once(dirfd, name, flags, resolve);
    if (fd >= 0 || errno != EAGAIN) break;
  }
  return fd;
}

}  // namespace

bool rootdir::open(const char* dir, std::string* why) {
  UniqueFd fd(::open(dir, O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd) {
    *why = strerror(errno);
    return false;
  }
  UniqueFd probe(openat2_once(fd.get(), ".", O_PATH | O_CLOEXEC, RESOLVE_IN_ROOT));
  if (!probe) {
    *why = errno == ENOSYS ? "this kernel cannot resolve names inside a root directory (openat2)"
                           : strerror(errno);
    return false;
  }
  fd_ = std::move(fd);
  prefix_ = dir;
  while (!prefix_.empty() && prefix_.back() == '/') prefix_.pop_back();
  return true;
}

UniqueFd rootdir::open_file(const char* name, int flags) const {
  if (!fd_) return UniqueFd(::open(name, flags));
  // Relative to the root either way; without the slashes the second look
  // below can tell a name that leaves the root from one that starts there.
  while (*name == '/') name++;
  const uint64_t inside = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
  UniqueFd fd(openat2_retrying(fd_.get(), name, flags | O_CLOEXEC, inside));
  if (fd || (errno != ENOENT && errno != ENOTDIR)) return fd;
  // Missing. A link on the way that points out of the root (absolute, or
  // with ".." past it) is worth naming: the same walk confined beneath the
  // root refuses it with EXDEV.
  const int missing = errno;
  UniqueFd beneath(openat2_retrying(fd_.get(), name, O_PATH | (flags & O_NOFOLLOW) | O_CLOEXEC,
                                    RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS));
  errno = !beneath && errno == EXDEV ? EXDEV : missing;
  return UniqueFd();
}

std::string rootdir::reason(int err) {
  if (err == EXDEV) return "not found inside the root (a symbolic link on its path points out of it)";
  return strerror(err);
}

std::string fd_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

UniqueFd open_dbdir_in_root(const char* root, const std::string& dbpath, std::string* why) {
  rootdir r;
  if (!r.open(root, why)) {
    *why = escaped(root) + ": " + *why + "\n";
    return UniqueFd();
  }
  UniqueFd fd = r.open_file(dbpath.c_str(), O_PATH | O_DIRECTORY);
  if (!fd) *why = escaped(r.shown(dbpath)) + ": " + rootdir::reason(errno) + "\n";
  return fd;
}

}  // namespace pm
