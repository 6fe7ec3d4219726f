// Helpers shared by the fuzz targets: the quiet throwing stop path, inputs
// handed to readers that want a file name, a bounds-checked cursor over the
// fuzzer's bytes, and the fixed inputs in fuzz/data.
#ifndef PAKMORPH_FUZZ_FUZZ_UTIL_H_
#define PAKMORPH_FUZZ_FUZZ_UTIL_H_

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

namespace pm {
struct pakmorph;
}

namespace pm::fuzz {

// Once per process: the stop path throws FatalError without printing, and
// standard output (progress lines, reports) goes to /dev/null.
void init_quiet();

// Aborts with the message: the target's own check of a result failed.
[[noreturn]] void fail(const char* what);
inline void check(bool ok, const char* what) {
  if (!ok) fail(what);
}

// An anonymous in-memory file holding the given bytes. path() names it as
// /proc/self/fd/N, so that readers that open a file by name see it; every
// open of that path gets a descriptor of its own. The file is closed with
// the object.
class MemFile {
 public:
  explicit MemFile(std::span<const uint8_t> bytes = {});
  ~MemFile();
  MemFile(const MemFile&) = delete;
  MemFile& operator=(const MemFile&) = delete;

  // Replaces the contents (the file shrinks or grows to exactly these bytes).
  void set(std::span<const uint8_t> bytes);
  // The current contents.
  std::vector<uint8_t> contents() const;
  int fd() const { return fd_; }
  const char* path() const { return path_.c_str(); }

 private:
  int fd_;
  std::string path_;
};

// A stdio stream reading the bytes from memory (fmemopen). An empty input is
// served from a one-byte buffer limited to zero bytes.
FILE* open_memory(std::span<const uint8_t> bytes);

// Takes numbers and byte runs from the front of the input; every take past
// the end yields zeros or an empty run, so targets never fail on short input.
class Input {
 public:
  explicit Input(std::span<const uint8_t> data) : data_(data) {}
  uint8_t u8();
  uint32_t u32();
  std::span<const uint8_t> take(size_t n);
  std::span<const uint8_t> rest();
  size_t remaining() const { return data_.size() - pos_; }

 private:
  std::span<const uint8_t> data_;
  size_t pos_ = 0;
};

// Absolute path of a file in fuzz/data.
std::string data_path(const char* name);
// The whole file; aborts when it cannot be read.
std::vector<uint8_t> read_file(const std::string& path);

// The descriptor number that the next open would get. Targets compare it
// before and after a run to notice descriptors left open by a stopped reader.
int next_fd();
// Closes every descriptor from fd up; returns how many were open.
int close_fds_from(int fd);

// Runs a program's main function in-process; a stop (FatalError) is status 1.
int run_main(int (*main_fn)(int, char**), std::vector<std::string> args);

// Whether the MD5 of the bytes is the given digest.
bool md5_is(std::span<const uint8_t> bytes, const unsigned char digest[16]);

// Reads a delta as pmrestore reads it (stopping before the indata, which may
// be longer than the records use) and closes the stream and its descriptor.
// Throws FatalError as the reader does.
void read_delta_head(const char* path, pakmorph& pm);

}  // namespace pm::fuzz

#endif  // PAKMORPH_FUZZ_FUZZ_UTIL_H_
