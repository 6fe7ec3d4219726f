// The bounded reader.
#include "reader.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "fatal.h"
#include "util.h"

namespace pm {

namespace {

// Blocks grow in pieces that double with what has arrived.
constexpr size_t kFirstPiece = 64 * 1024;
constexpr size_t kMaxPiece = 16 * 1024 * 1024;
constexpr size_t kSkipChunk = 4096;
constexpr size_t kMaxCall = size_t(1) << 30;

int read_cfile(void* source, void* buf, int len) {
  cfile* f = static_cast<cfile*>(source);
  return f->read(f, buf, len);
}

int read_fd(void* source, void* buf, int len) {
  int fd = int(reinterpret_cast<intptr_t>(source));
  for (;;) {
    ssize_t r = ::read(fd, buf, size_t(len));
    if (r < 0 && errno == EINTR) continue;
    return int(r);
  }
}

int read_stdio(void* source, void* buf, int len) {
  FILE* fp = static_cast<FILE*>(source);
  size_t r = fread(buf, 1, size_t(len), fp);
  if (r == 0 && ferror(fp)) return -1;
  return int(r);
}

}  // namespace

Reader::Reader(cfile* f) : source_(f), fn_(read_cfile) {}

Reader Reader::over_fd(int fd) { return Reader(reinterpret_cast<void*>(intptr_t(fd)), read_fd); }

Reader Reader::over_stdio(FILE* fp) { return Reader(fp, read_stdio); }

ReadStatus Reader::fail(ReadStatus s, int err) {
  last_ = s;
  error_ = err;
  return s;
}

ReadStatus Reader::exact(void* buf, size_t n) {
  auto* p = static_cast<unsigned char*>(buf);
  got_ = 0;
  asked_ = n;
  while (got_ < n) {
    int want = int(std::min(n - size_t(got_), kMaxCall));
    // A source that fails without a system error must not report a stale one.
    errno = 0;
    int r = fn_(source_, p + got_, want);
    if (r < 0) return fail(ReadStatus::kError, errno);
    if (r == 0) return fail(ReadStatus::kEnd, 0);
    got_ += uint64_t(r);
  }
  last_ = ReadStatus::kOk;
  error_ = 0;
  return ReadStatus::kOk;
}

// A big-endian number of width N decoded by get once its bytes arrived.
template <size_t N, typename T, typename Get>
ReadStatus Reader::number(T& v, Get get) {
  unsigned char b[N];
  ReadStatus s = exact(b, N);
  if (s == ReadStatus::kOk) v = get(b);
  return s;
}

ReadStatus Reader::u8(uint32_t& v) {
  return number<1>(v, [](const unsigned char* p) { return uint32_t(p[0]); });
}
ReadStatus Reader::be16(uint32_t& v) { return number<2>(v, get_be16); }
ReadStatus Reader::be32(uint32_t& v) { return number<4>(v, get_be32); }
ReadStatus Reader::be64(uint64_t& v) { return number<8>(v, get_be64); }

ReadStatus Reader::block(uint64_t n, uint64_t cap, std::vector<unsigned char>& out) {
  out.clear();
  got_ = 0;
  if (n > cap) {
    asked_ = n;
    cap_ = cap;
    return fail(ReadStatus::kTooLong, 0);
  }
  uint64_t total = 0;
  size_t piece = kFirstPiece;
  while (total < n) {
    size_t want = size_t(std::min<uint64_t>(n - total, piece));
    out.resize(size_t(total) + want);
    ReadStatus s = exact(out.data() + total, want);
    total += got_;
    if (s != ReadStatus::kOk) {
      out.resize(size_t(total));
      got_ = total;
      asked_ = n;
      return s;
    }
    piece = std::min(piece * 2, kMaxPiece);
  }
  got_ = total;
  return ReadStatus::kOk;
}

ReadStatus Reader::be32_array(uint64_t n, uint64_t cap, std::vector<uint32_t>& out) {
  out.clear();
  std::vector<unsigned char> raw;
  // The cap counts numbers; a product above 64 bits cannot pass it.
  ReadStatus s = n > cap ? block(n, cap, raw) : block(4 * n, 4 * n, raw);
  if (s == ReadStatus::kTooLong) cap_ = cap;
  if (s != ReadStatus::kOk) return s;
  out.resize(size_t(n));
  for (size_t i = 0; i < out.size(); i++) out[i] = get_be32(raw.data() + 4 * i);
  return s;
}

ReadStatus Reader::skip(uint64_t n) {
  unsigned char buf[kSkipChunk];
  uint64_t done = 0;
  while (done < n) {
    size_t want = size_t(std::min<uint64_t>(n - done, sizeof buf));
    ReadStatus s = exact(buf, want);
    done += got_;
    if (s != ReadStatus::kOk) {
      got_ = done;
      return s;
    }
  }
  got_ = done;
  return ReadStatus::kOk;
}

std::string Reader::reason() const {
  switch (last_) {
    case ReadStatus::kOk:
      return "no error";
    case ReadStatus::kEnd:
      return "unexpected end of file";
    case ReadStatus::kError:
      return error_ ? strerror(error_) : "corrupt or truncated data";
    case ReadStatus::kTooLong:
      return "length " + std::to_string(asked_) + " exceeds the limit " + std::to_string(cap_);
  }
  return "read error";
}

void Reader::stop(const char* tag) const { fatal("%s: %s\n", tag, reason().c_str()); }

}  // namespace pm
