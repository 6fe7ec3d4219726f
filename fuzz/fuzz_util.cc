/*
 * Gives the fuzz targets their process setup, memory-backed files and streams, a cursor over input
 * bytes, and descriptor and digest checks. A broken check ends in abort, which the fuzzer reports
 * as a crash, whereas a FatalError is a normal refusal: run_main turns it into status 1 and
 * read_delta_head lets it through. That depends on init_quiet having selected the throwing mode
 * first.
 */
#include "fuzz_util.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "fatal.h"
#include "pakmorph.h"
#include "util.h"

#ifndef PM_FUZZ_DATA
#error "PM_FUZZ_DATA must name the fuzz/data directory"
#endif

namespace pm::fuzz {

void init_quiet() {
  static bool done = false;
  if (done) return;
  done = true;
  set_fatal_mode(FatalMode::kThrowQuiet);
  // Flushed before the switch, so that text already buffered still reaches the original output
  // instead of following the descriptor to /dev/null.
  fflush(stdout);
  int null = open("/dev/null", O_WRONLY);
  if (null >= 0) {
    dup2(null, STDOUT_FILENO);
    close(null);
  }
}

void fail(const char* what) {
  fprintf(stderr, "fuzz check failed: %s\n", what);
  abort();
}

MemFile::MemFile(std::span<const uint8_t> bytes) {
  fd_ = memfd_create("pmfuzz", MFD_CLOEXEC);
  if (fd_ < 0) fail("memfd_create");
  path_ = "/proc/self/fd/" + std::to_string(fd_);
  set(bytes);
}

MemFile::~MemFile() { close(fd_); }

void MemFile::set(std::span<const uint8_t> bytes) {
  // Truncating first keeps a shorter replacement from leaving an old tail. pwrite does not move
  // the descriptor's offset, so a reader given fd() of a fresh file starts at byte 0.
  if (ftruncate(fd_, 0) != 0) fail("ftruncate");
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = pwrite(fd_, bytes.data() + done, bytes.size() - done, off_t(done));
    if (n <= 0) fail("memfd write");
    done += size_t(n);
  }
}

std::vector<uint8_t> MemFile::contents() const {
  // Leaves the descriptor's offset at the end of the file; pread below takes explicit positions
  // and is unaffected.
  off_t len = lseek(fd_, 0, SEEK_END);
  if (len < 0) fail("memfd seek");
  std::vector<uint8_t> out(static_cast<size_t>(len));
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = pread(fd_, out.data() + done, out.size() - done, off_t(done));
    if (n <= 0) fail("memfd read");
    done += size_t(n);
  }
  return out;
}

FILE* open_memory(std::span<const uint8_t> bytes) {
  static unsigned char empty[1];
  // fmemopen wants a non-empty buffer; "r" streams end at the given size.
  void* buf = bytes.empty() ? empty : const_cast<uint8_t*>(bytes.data());
  FILE* fp = bytes.empty() ? fmemopen(buf, 1, "r") : fmemopen(buf, bytes.size(), "r");
  if (!fp) fail("fmemopen");
  if (bytes.empty()) fgetc(fp);  // consume the placeholder byte: the stream is at its end
  return fp;
}

uint8_t Input::u8() {
  if (remaining() < 1) return 0;
  return data_[pos_++];
}

uint32_t Input::u32() {
  uint32_t v = 0;
  // Big-endian, with zeros for missing bytes: if only 01 02 remain, the result is 0x01020000.
  for (int i = 0; i < 4; i++) v = (v << 8) | u8();
  return v;
}

std::span<const uint8_t> Input::take(size_t n) {
  if (n > remaining()) n = remaining();
  std::span<const uint8_t> s = data_.subspan(pos_, n);
  pos_ += n;
  return s;
}

std::span<const uint8_t> Input::rest() { return take(remaining()); }

std::string data_path(const char* name) { return std::string(PM_FUZZ_DATA) + "/" + name; }

std::vector<uint8_t> read_file(const std::string& path) {
  FILE* fp = fopen(path.c_str(), "rb");
  if (!fp) {
    fprintf(stderr, "cannot open %s\n", path.c_str());
    abort();
  }
  std::vector<uint8_t> out;
  unsigned char buf[8192];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, fp)) > 0) out.insert(out.end(), buf, buf + n);
  fclose(fp);
  return out;
}

int next_fd() {
  // dup picks the lowest free number, so with 0 to 4 open it returns 5; closing it at once frees
  // that number again.
  int fd = dup(STDERR_FILENO);
  if (fd >= 0) close(fd);
  return fd;
}

int close_fds_from(int fd) {
  int closed = 0;
  for (int i = fd; i < fd + 64; i++)
    if (close(i) == 0) closed++;
  return closed;
}

int run_main(int (*main_fn)(int, char**), std::vector<std::string> args) {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  try {
    return main_fn(int(args.size()), argv.data());
  } catch (const FatalError&) {
    return 1;
  }
}

bool md5_is(std::span<const uint8_t> bytes, const unsigned char digest[16]) {
  md5_ctx md5;
  md5_init(&md5);
  md5_update(&md5, bytes.data(), bytes.size());
  unsigned char got[16];
  md5_final(got, &md5);
  return memcmp(got, digest, 16) == 0;
}

void read_delta_head(const char* path, pakmorph& pm) {
  cfile* stream = nullptr;
  pakmorph_read(path, pm, &stream);
  // Copied out first, because the stream is closed before the descriptor it read from.
  int fd = stream->src;
  stream->close(stream);
  close(fd);
}

}  // namespace pm::fuzz
