// Allocation that never fails, descriptor reads and hex digest parsing.
#include "util.h"

#include <limits.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "fatal.h"

namespace pm {

namespace {

// Whether num * len fits in size_t; the product is stored in *out.
bool checked_product(size_t num, size_t len, size_t* out) {
  *out = num * len;
  // An unsigned product wraps silently, so dividing back shows the loss: with a 64-bit size_t,
  // 2^33 * 2^31 gives 0, and 0 / 2^31 is not 2^33. The len test comes first to avoid dividing by
  // zero.
  return len == 0 || *out / len == num;
}

// Shared by parsemd5 and parsesha256: "" gives zeros and 0, otherwise the
// string must hold exactly 2 * n digits.
int parsedigest(const char* s, unsigned char* out, int n, const char* badmsg) {
  if (!*s) {
    memset(out, 0, size_t(n));
    return 0;
  }
  if (parsehex(s, out, n) != n) fatal("%s", badmsg);
  return n;
}

}  // namespace

std::string hexstr(std::span<const unsigned char> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  s.reserve(2 * bytes.size());
  for (unsigned char c : bytes) {
    s += kDigits[c >> 4];
    s += kDigits[c & 15];
  }
  return s;
}

void fputhex(FILE* f, std::span<const unsigned char> bytes) {
  std::string s = hexstr(bytes);
  fputs(s.c_str(), f);
}

int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void* memalloc(size_t len) {
  void* p = malloc(len ? len : 1);
  if (!p) fatal("Out of memory allocating %zu bytes!\n", len);
  return p;
}

void* memalloc2(size_t num, size_t len) {
  size_t total;
  if (!checked_product(num, len, &total))
    fatal("Out of memory allocating %zu*%zu bytes!\n", num, len);
  return memalloc(total);
}

void* memcalloc(size_t num, size_t len) {
  size_t total;
  void* p = nullptr;
  // calloc(0, x) may return null; ask for one zeroed byte instead.
  if (checked_product(num, len, &total)) p = total ? calloc(num, len) : calloc(1, 1);
  // p is still null after an overflow, so both failures end here.
  if (!p) fatal("Out of memory allocating %zu*%zu bytes!\n", num, len);
  return p;
}

void* memrealloc(void* old, size_t len) {
  if (!old) return memalloc(len);
  // realloc to size 0 may free the block and return null, which would look like a failed
  // allocation.
  void* p = realloc(old, len ? len : 1);
  if (!p) fatal("Out of memory reallocating %zu bytes!\n", len);
  return p;
}

void* memrealloc2(void* old, size_t num, size_t len) {
  size_t total;
  if (!checked_product(num, len, &total))
    fatal("Out of memory allocating %zu*%zu bytes!\n", num, len);
  return memrealloc(old, total);
}

void* memfree(void* p) {
  if (p) free(p);
  return nullptr;
}

ssize_t readall(int fd, void* buf, size_t len) {
  unsigned char* p = static_cast<unsigned char*>(buf);
  size_t got = 0;
  while (got < len) {
    ssize_t r = read(fd, p + got, len - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      // Bytes read before the error are in buf, but their count is not reported.
      return r;
    }
    if (r == 0) break;
    got += size_t(r);
  }
  return ssize_t(got);
}

bool pread_exact(int fd, void* buf, size_t len, uint64_t off) {
  auto* p = static_cast<unsigned char*>(buf);
  while (len > 0) {
    ssize_t r = pread(fd, p, len, off_t(off));
    if (r < 0 && errno == EINTR) continue;
    // End of file counts as failure here, unlike in readall, which returns the short count.
    if (r <= 0) return false;
    p += r;
    len -= size_t(r);
    off += uint64_t(r);
  }
  return true;
}

int parsehex(const char* s, unsigned char* out, int maxlen) {
  unsigned int acc = 0;
  int i;
  for (i = 0; s[i]; i++) {
    // Tested before any write, so out never gets more than maxlen bytes.
    if (i >= 2 * maxlen) fatal("parsehex: string too long\n");
    int d = hexval(s[i]);
    if (d < 0) fatal("parsehex: bad string\n");
    acc = (acc << 4) | unsigned(d);
    // Each second digit completes a byte: for 4f, acc is 4 and then 0x4f, stored in out[0].
    if (i & 1) {
      out[i >> 1] = static_cast<unsigned char>(acc);
      acc = 0;
    }
  }
  if (i & 1) fatal("parsehex: bad string\n");
  return i >> 1;
}

int parsemd5(const char* s, unsigned char* out) {
  return parsedigest(s, out, 16, "parsemd5: bad md5\n");
}

int parsesha256(const char* s, unsigned char* out) {
  return parsedigest(s, out, 32, "parsesha256: bad sha256\n");
}

std::string program_dir() {
  char buf[PATH_MAX];
  // readlink adds no zero byte; the spare place is for the one stored below.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) fatal_perror("/proc/self/exe");
  buf[n] = 0;
  char* slash = strrchr(buf, '/');
  if (!slash) return ".";
  *slash = 0;
  return buf;
}

bool parse_long(const char* s, long min, long max, long& out) {
  const char* digits = s[0] == '-' ? s + 1 : s;
  // strtol itself would skip leading space and take a plus sign; this refuses both, as well as an
  // empty string and a lone minus.
  if (*digits < '0' || *digits > '9') return false;
  // strtol sets errno on overflow but does not clear it on success, so an old error would
  // otherwise refuse a good number.
  errno = 0;
  char* end = nullptr;
  long v = strtol(s, &end, 10);
  if (errno != 0 || *end != 0 || v < min || v > max) return false;
  out = v;
  return true;
}

FILE* open_input(const char* path, bool seekable, UniqueFile& owned) {
  if (path[0] == '-' && path[1] == 0) {
    // Moves nothing: a seek by 0 from the current place only shows whether the stream can seek,
    // and fails on a pipe.
    if (seekable && fseeko(stdin, 0, SEEK_CUR) != 0)
      fatal("standard input is not a seekable file\n");
    return stdin;
  }
  owned.reset(fopen(path, "rb"));
  if (!owned) fatal_perror(path);
  return owned.get();
}

const char* tmpdir() {
  const char* t = getenv("TMPDIR");
  return (t && *t) ? t : "/tmp";
}

namespace {

// Length of the valid UTF-8 sequence starting at text[i] that encodes a
// character other than a C1 control, or 0.
size_t printable_utf8_len(std::string_view text, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char c = b(i);
  size_t len;
  uint32_t cp;
  // Lead bytes 0xc0 and 0xc1 could start only overlong forms, and those above 0xf4 only values
  // past 0x10ffff.
  if (c >= 0xc2 && c <= 0xdf) len = 2, cp = c & 0x1f;
  else if (c >= 0xe0 && c <= 0xef) len = 3, cp = c & 0x0f;
  else if (c >= 0xf0 && c <= 0xf4) len = 4, cp = c & 0x07;
  else return 0;
  if (text.size() - i < len) return 0;
  for (size_t k = 1; k < len; k++) {
    if ((b(i + k) & 0xc0) != 0x80) return 0;
    // For the bytes c3 a9, cp goes from 3 to (3 << 6) | 0x29 = 0xe9.
    cp = (cp << 6) | (b(i + k) & 0x3f);
  }
  const uint32_t least[5] = {0, 0, 0x80, 0x800, 0x10000};
  // Refuses overlong forms, such as e0 80 80, whose value 0 is below the 0x800 where three bytes
  // start, and the UTF-16 surrogates.
  if (cp < least[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  if (cp >= 0x80 && cp <= 0x9f) return 0;
  return len;
}

}  // namespace

std::string escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // Doubled so that text holding a literal \x41 cannot be mistaken for an escaped byte.
    if (c == '\\') {
      out += "\\\\";
      i++;
    } else if (c >= 0x20 && c < 0x7f) {
      out += char(c);
      i++;
    } else if (size_t n = c >= 0x80 ? printable_utf8_len(text, i) : 0) {
      out.append(text.substr(i, n));
      i += n;
    } else {
      static const char kHex[] = "0123456789abcdef";
      // Only one byte is escaped; the next pass looks at the following byte afresh, so a broken
      // sequence costs no valid text after it.
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
      i++;
    }
  }
  return out;
}

void trim_heap() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace pm
