// Reading exactly what a file format says: a bounded reader over a stream.
//
// Every format reader takes its bytes through a Reader: exactly n bytes,
// big-endian numbers, and counted blocks whose length is checked against the
// format's cap before anything is read. The buffer of a block grows only as
// its bytes arrive, so a damaged length that no cap catches ends at the end
// of the stream instead of in a huge allocation.
//
// Each call returns a status; after a failure reason() says what happened in
// words and error() gives the errno of a failing system call (0 when the
// source simply ended or a codec refused its data, where errno would be a
// stale value).
#ifndef PAKMORPH_LIB_READER_H_
#define PAKMORPH_LIB_READER_H_

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "cfile.h"

namespace pm {

enum class ReadStatus {
  kOk,
  kEnd,      // the source ended before the bytes asked for
  kError,    // the source failed (a system error, or data its codec refused)
  kTooLong,  // a counted length above the caller's cap; nothing was read
};

class Reader {
 public:
  // One read of at most len bytes: the count, 0 at the end, -1 on failure.
  using ReadFn = int (*)(void* source, void* buf, int len);

  // Reads from the stream f (not owned; it must outlive the reader).
  explicit Reader(cfile* f);
  // Reads from a custom source.
  Reader(void* source, ReadFn fn) : source_(source), fn_(fn) {}
  // Reads from a descriptor or a stdio stream (neither owned).
  static Reader over_fd(int fd);
  static Reader over_stdio(FILE* fp);

  // Exactly n bytes into buf.
  ReadStatus exact(void* buf, size_t n);
  ReadStatus u8(uint32_t& v);
  ReadStatus be16(uint32_t& v);
  ReadStatus be32(uint32_t& v);
  ReadStatus be64(uint64_t& v);
  // A block of n bytes (n <= cap, else kTooLong) into out, replacing its
  // contents; on a short read out holds what arrived.
  ReadStatus block(uint64_t n, uint64_t cap, std::vector<unsigned char>& out);
  // n big-endian 32-bit numbers (n <= cap) into out.
  ReadStatus be32_array(uint64_t n, uint64_t cap, std::vector<uint32_t>& out);
  // Reads and drops n bytes.
  ReadStatus skip(uint64_t n);

  // The bytes that the last call delivered (all of them when it succeeded).
  uint64_t got() const { return got_; }
  ReadStatus status() const { return last_; }
  // errno of the last failure; 0 at the end of the source or on refused data.
  int error() const { return error_; }
  // What the last failure was, in words: "unexpected end of file", the
  // system's error text, "corrupt or truncated data", or "length N exceeds
  // the limit M".
  std::string reason() const;
  // Stops the program with "tag: " and the reason of the last failure.
  [[noreturn]] void stop(const char* tag) const;

 private:
  ReadStatus fail(ReadStatus s, int err);
  template <size_t N, typename T, typename Get>
  ReadStatus number(T& v, Get get);

  void* source_;
  ReadFn fn_;
  uint64_t got_ = 0;
  ReadStatus last_ = ReadStatus::kOk;
  int error_ = 0;
  uint64_t asked_ = 0;
  uint64_t cap_ = 0;
};

}  // namespace pm

#endif  // PAKMORPH_LIB_READER_H_
