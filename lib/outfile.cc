// Output files committed by rename, and the registry of pending temporary
// files that the fatal path and the signal handlers clean up.
#include "outfile.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>

#include "fatal.h"

namespace pm {

namespace {

// A program has at most a few outputs open at a time.
constexpr int kSlots = 16;
// The buffer of a file's stream.
constexpr size_t kStreamBuffer = 64u << 10;
constexpr const char kTempMark[] = ".pmtmp-XXXXXX";
// The part of the target's file name kept in the temporary file's name, so
// that the name stays within NAME_MAX.
constexpr size_t kMaxBaseKept = 200;
constexpr int kMaxLinks = 40;

// Written only outside signal handlers; a slot's path is complete before the
// slot is marked used, and the handler only reads used slots.
struct Slot {
  char path[PATH_MAX];
  volatile sig_atomic_t used;
};
Slot g_slots[kSlots];
bool g_handlers_installed = false;
// Taken by register_temp, so that runs in threads of their own never share a
// slot; the signal handler does not take it.
std::mutex g_slots_mutex;

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

extern "C" void on_signal(int sig) {
  remove_pending_outputs();
  signal(sig, SIG_DFL);
  raise(sig);
}

// Installs the handlers for the signals whose default action ends the
// process; a signal that the caller ignores stays ignored.
void install_handlers() {
  if (g_handlers_installed) return;
  g_handlers_installed = true;
  for (int sig : kSignals) {
    struct sigaction old;
    if (sigaction(sig, nullptr, &old) != 0 || old.sa_handler != SIG_DFL) continue;
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, nullptr);
  }
}

int register_temp(const std::string& path) {
  if (path.size() >= PATH_MAX) return -1;
  std::lock_guard<std::mutex> lock(g_slots_mutex);
  install_handlers();
  for (int i = 0; i < kSlots; i++) {
    if (g_slots[i].used) continue;
    memcpy(g_slots[i].path, path.c_str(), path.size() + 1);
    g_slots[i].used = 1;
    return i;
  }
  return -1;
}

void unregister_temp(int slot) {
  if (slot >= 0) g_slots[slot].used = 0;
}

mode_t new_file_mode() {
  mode_t mask = umask(0);
  umask(mask);
  return 0666 & ~mask;
}

std::string dir_of(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string base_of(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The file that a chain of symbolic links at path ends in (path itself when
// it is no link). The end need not exist. Empty with errno set on a loop or
// an unreadable link.
std::string follow_links(std::string path) {
  for (int i = 0; i < kMaxLinks; i++) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    char buf[PATH_MAX];
    ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
    if (n < 0) return std::string();
    std::string link(buf, size_t(n));
    path = link[0] == '/' ? link : dir_of(path) + "/" + link;
  }
  errno = ELOOP;
  return std::string();
}

// The descriptor that "-" writes to: 1, or its copy after detach_stdout().
int g_stdout_fd = STDOUT_FILENO;

// The file that a name stands for; false when there is none or it is not a
// regular file (devices and pipes are never the same as an output).
bool regular_file(const char* name, bool is_output, struct stat& st) {
  bool std_stream = name[0] == '-' && name[1] == 0;
  int r = std_stream ? fstat(is_output ? g_stdout_fd : STDIN_FILENO, &st) : stat(name, &st);
  return r == 0 && S_ISREG(st.st_mode);
}

}  // namespace

void refuse_output_as_input(const char* out, const std::vector<const char*>& inputs) {
  struct stat ost;
  if (!out || !regular_file(out, true, ost)) return;
  for (const char* in : inputs) {
    struct stat ist;
    if (in && regular_file(in, false, ist) && ist.st_dev == ost.st_dev && ist.st_ino == ost.st_ino)
      fatal("output %s is the same file as input %s\n", strcmp(out, "-") ? out : "(standard output)",
            strcmp(in, "-") ? in : "(standard input)");
  }
}

void detach_stdout() {
  if (g_stdout_fd != STDOUT_FILENO) return;
  fflush(stdout);
  int fd = dup(STDOUT_FILENO);
  if (fd < 0 || dup2(STDERR_FILENO, STDOUT_FILENO) < 0) fatal_perror("standard output");
  g_stdout_fd = fd;
}

void remove_pending_outputs() {
  for (Slot& s : g_slots) {
    if (!s.used) continue;
    unlink(s.path);
    s.used = 0;
  }
}

OutputFile::OutputFile(const char* path) : path_(path) {
  if (path_ == "-") {
    is_stdout_ = true;
    fd_ = g_stdout_fd;
    return;
  }
  struct stat st;
  const bool exists = stat(path, &st) == 0;
  bool direct = false;
  if (exists && S_ISDIR(st.st_mode)) {
    errno = EISDIR;
    fatal_perror(path);
  }
  if (exists && !direct) {
    // Replaced where it really lives. A name that resolves to no path of the
    // same file (a descriptor link under /proc, a device) is written directly.
    std::unique_ptr<char, decltype(&free)> real(realpath(path, nullptr), &free);
    struct stat rst;
    direct = !S_ISREG(st.st_mode) || !real || stat(real.get(), &rst) != 0 ||
             rst.st_dev != st.st_dev || rst.st_ino != st.st_ino;
    if (!direct) target_ = real.get();
  }
  if (direct) {
    fd_ = ::open(path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (fd_ < 0) fatal_perror(path);
    return;
  }
  if (!exists) {
    // Created where a dangling symbolic link points, as open() would.
    target_ = follow_links(path_);
    if (target_.empty()) fatal_perror(path);
  }
  // Replacing a file needs the right to write it, as truncating it would.
  if (exists && faccessat(AT_FDCWD, target_.c_str(), W_OK, AT_EACCESS) != 0) fatal_perror(path);

  std::string base = base_of(target_).substr(0, kMaxBaseKept);
  std::string templ = dir_of(target_) + "/" + base + kTempMark;
  std::string name = templ;
  fd_ = mkstemp(name.data());
  if (fd_ < 0) fatal_perror(path);
  temp_ = name;
  slot_ = register_temp(temp_);
  if (slot_ < 0) {
    discard();
    fatal("%s: too many open outputs\n", path);
  }
  if (fchmod(fd_, new_file_mode()) != 0) {
    int saved = errno;
    discard();
    errno = saved;
    fatal_perror(path);
  }
}

OutputFile::~OutputFile() { discard(); }

OutputFile::OutputFile(OutputFile&& o) noexcept
    : path_(std::move(o.path_)),
      target_(std::move(o.target_)),
      temp_(std::move(o.temp_)),
      fd_(std::exchange(o.fd_, -1)),
      buf_(std::move(o.buf_)),
      fp_(std::exchange(o.fp_, nullptr)),
      slot_(std::exchange(o.slot_, -1)),
      is_stdout_(o.is_stdout_) {
  o.temp_.clear();
}

OutputFile& OutputFile::operator=(OutputFile&& o) noexcept {
  if (this != &o) {
    discard();
    path_ = std::move(o.path_);
    target_ = std::move(o.target_);
    temp_ = std::move(o.temp_);
    o.temp_.clear();
    fd_ = std::exchange(o.fd_, -1);
    buf_ = std::move(o.buf_);
    fp_ = std::exchange(o.fp_, nullptr);
    slot_ = std::exchange(o.slot_, -1);
    is_stdout_ = o.is_stdout_;
  }
  return *this;
}

FILE* OutputFile::stream() {
  if (fp_) return fp_;
  if (is_stdout_ && fd_ == STDOUT_FILENO) return fp_ = stdout;
  fp_ = fdopen(fd_, "wb");
  if (!fp_) fatal_perror(path_.c_str());
  // Writes of a block's size (the stream layer's) would each be a system
  // call. (A copy of standard output is left as it is: discard() lets it
  // go without closing it.)
  if (!is_stdout_) {
    buf_.resize(kStreamBuffer);
    setvbuf(fp_, buf_.data(), _IOFBF, buf_.size());
  }
  return fp_;
}

bool OutputFile::rewritable() const {
  if (fd_ < 0 || lseek(fd_, 0, SEEK_CUR) < 0) return false;
  int flags = fcntl(fd_, F_GETFL);
  return flags >= 0 && !(flags & O_APPEND);
}

bool OutputFile::commit() {
  if (fd_ < 0) return false;
  if (is_stdout_) {
    // Standard output stays open; a detached copy is closed here.
    bool ok = !fp_ || fflush(fp_) == 0;
    if (fd_ != STDOUT_FILENO) ok = (fp_ ? fclose(fp_) : ::close(fd_)) == 0 && ok;
    fd_ = -1;
    fp_ = nullptr;
    return ok;
  }
  bool ok = true;
  if (fp_) ok = fflush(fp_) == 0 && !ferror(fp_);
  if (ok && !temp_.empty()) ok = fsync(fd_) == 0;
  int saved = errno;
  int closed = fp_ ? fclose(fp_) : ::close(fd_);
  fp_ = nullptr;
  fd_ = -1;
  if (ok && closed != 0) {
    ok = false;
    saved = errno;
  }
  if (ok && !temp_.empty() && rename(temp_.c_str(), target_.c_str()) != 0) {
    ok = false;
    saved = errno;
  }
  if (ok) {
    unregister_temp(slot_);
    slot_ = -1;
    temp_.clear();
    return true;
  }
  discard();
  errno = saved;
  return false;
}

void OutputFile::discard() {
  if (is_stdout_) {
    fd_ = -1;
    fp_ = nullptr;
    return;
  }
  if (fp_) fclose(fp_);
  else if (fd_ >= 0) ::close(fd_);
  fp_ = nullptr;
  fd_ = -1;
  if (!temp_.empty()) {
    unlink(temp_.c_str());
    temp_.clear();
  }
  unregister_temp(slot_);
  slot_ = -1;
}

}  // namespace pm
