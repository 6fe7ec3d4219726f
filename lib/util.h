// Support helpers: allocation that never fails, descriptor reads, hex digest
// parsing, the MD5 and SHA-256 digests, big-endian helpers and small RAII
// owners for descriptors and stdio streams.
#ifndef PAKMORPH_LIB_UTIL_H_
#define PAKMORPH_LIB_UTIL_H_

#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace pm {

// ---- allocation (all stop the program with "Out of memory ..." on failure) ----
void* memalloc(size_t len);                     // 0 allocates 1 byte
void* memalloc2(size_t num, size_t len);        // overflow-checked num * len
void* memcalloc(size_t num, size_t len);        // zero-filled
void* memrealloc(void* old, size_t len);        // null old = fresh; 0 taken as 1
void* memrealloc2(void* old, size_t num, size_t len);
void* memfree(void* p);                         // frees non-null, returns null

// Reads until len bytes have arrived, retrying EINTR. Returns len, the smaller
// count at end of file, or the negative result of a failing read.
ssize_t readall(int fd, void* buf, size_t len);

// Reads exactly len bytes at offset off (pread, retrying EINTR and partial
// reads); false on an error or when the file ends first.
bool pread_exact(int fd, void* buf, size_t len, uint64_t off);

// ---- hex digest strings (stop the program on malformed input) ----
// The value 0-15 of one hexadecimal digit (either case), or -1 for any other
// character.
int hexval(char c);
int parsehex(const char* s, unsigned char* out, int maxlen);
int parsemd5(const char* s, unsigned char* out);     // 16 bytes; "" -> zeros, 0
int parsesha256(const char* s, unsigned char* out);  // 32 bytes; "" -> zeros, 0
// The bytes as lowercase hexadecimal, two digits each.
std::string hexstr(std::span<const unsigned char> bytes);
// Prints hexstr(bytes) to f.
void fputhex(FILE* f, std::span<const unsigned char> bytes);

// ---- MD5 (RFC 1321) ----
struct md5_ctx {
  uint32_t buf[4];
  uint32_t bits[2];  // message length in bits, low half first
  unsigned char in[64];
  int doByteReverse;
};
void md5_init(md5_ctx* ctx);
void md5_update(md5_ctx* ctx, const void* data, size_t len);
void md5_update32(md5_ctx* ctx, uint32_t v);  // four bytes, most significant first
void md5_final(unsigned char digest[16], md5_ctx* ctx);
// The cfile progress-callback form of md5_update (data = md5_ctx*).
void md5_progress(void* ctx, const void* data, size_t len);

// ---- SHA-256 (FIPS 180-2) ----
struct sha256_ctx {
  uint32_t state[8];
  uint32_t bits[2];  // message length in bits, low half first
  unsigned char block[64];
  unsigned int blocklen;
};
void sha256_init(sha256_ctx* ctx);
void sha256_update(sha256_ctx* ctx, const void* data, size_t len);
void sha256_final(sha256_ctx* ctx, unsigned char digest[32]);

// ---- big-endian numbers ----
inline uint32_t get_be16(const unsigned char* p) { return (uint32_t(p[0]) << 8) | p[1]; }
inline uint32_t get_be32(const unsigned char* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
inline uint64_t get_be64(const unsigned char* p) {
  return (uint64_t(get_be32(p)) << 32) | get_be32(p + 4);
}
inline void put_be32(unsigned char* p, uint32_t v) {
  p[0] = v >> 24; p[1] = v >> 16; p[2] = v >> 8; p[3] = v;
}
inline void put_be64(unsigned char* p, uint64_t v) {
  put_be32(p, uint32_t(v >> 32)); put_be32(p + 4, uint32_t(v));
}
inline uint32_t get_le32(const unsigned char* p) {
  return (uint32_t(p[3]) << 24) | (uint32_t(p[2]) << 16) | (uint32_t(p[1]) << 8) | p[0];
}
inline void put_le32(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

// ---- RAII owners ----
// Owns a file descriptor; closes it on destruction unless released.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// Owns a stdio stream; fcloses it on destruction unless released.
class UniqueFile {
 public:
  UniqueFile() = default;
  explicit UniqueFile(FILE* f) : f_(f) {}
  ~UniqueFile() { reset(); }
  UniqueFile(UniqueFile&& o) noexcept : f_(o.release()) {}
  UniqueFile& operator=(UniqueFile&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  UniqueFile(const UniqueFile&) = delete;
  UniqueFile& operator=(const UniqueFile&) = delete;
  FILE* get() const { return f_; }
  explicit operator bool() const { return f_ != nullptr; }
  FILE* release() { return std::exchange(f_, nullptr); }
  void reset(FILE* f = nullptr) {
    if (f_) fclose(f_);
    f_ = f;
  }

 private:
  FILE* f_ = nullptr;
};

// Owns a malloc'd byte block (memalloc, growing-buffer writers); frees it.
struct FreeDeleter {
  void operator()(unsigned char* p) const { free(p); }
};
using malloc_bytes = std::unique_ptr<unsigned char, FreeDeleter>;

// Text taken from an input (a name, a NEVR, a key), made safe for a terminal:
// control characters (C0, DEL and the C1 range as UTF-8), bytes that are not
// valid UTF-8 and the backslash come out as \xNN (backslash: "\\"); printable
// ASCII and valid UTF-8 pass unchanged.
std::string escaped(std::string_view text);

// Directory of the running program, where the suite's other programs live
// (from /proc/self/exe); stops the program when it cannot be read.
std::string program_dir();

// Parses the whole of s as a decimal number from min to max: no sign other
// than a leading '-', no space, nothing after the digits. False otherwise.
bool parse_long(const char* s, long min, long max, long& out);

// Opens a file operand for reading. "-" is standard input, which is not
// owned (owned stays empty) and must be a seekable file when seekable is
// asked for ("standard input is not a seekable file" otherwise). A failing
// open stops the program with perror(path).
FILE* open_input(const char* path, bool seekable, UniqueFile& owned);

// Hands freed heap memory back to the system where the C library keeps it
// otherwise (glibc); for programs that free much before allocating much.
void trim_heap();

// The system's temporary directory: $TMPDIR when set and not empty, else /tmp.
const char* tmpdir();

}  // namespace pm

#endif  // PAKMORPH_LIB_UTIL_H_
