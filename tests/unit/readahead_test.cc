// The read-ahead stream: the reader's bytes, end and failure reach the
// caller in order whatever the pieces, also when the reader is far behind
// or far ahead.
#include "readahead.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "test_util.h"

namespace {

using pmtest::Bytes;

// A read_ahead over the compressed block of `data`, in small chunks that
// fill its queue long before the end.
std::unique_ptr<pm::read_ahead> over(Bytes& block, int comp) {
  auto* p = block.data();
  auto n = uint32_t(block.size());
  return std::make_unique<pm::read_ahead>(
      [p, n, comp] { return pm::cfile_open('r', pm::CFILE_SRC_MEMORY, p, comp, n, nullptr, nullptr); },
      16 << 10, 256 << 10);
}

// Reads in pieces of changing sizes until a read returns less than asked;
// `last` gets that read's result.
Bytes read_all(pm::read_ahead& ra, int& last) {
  static const int kSizes[] = {1, 4095, 70000, 3, 16384};
  Bytes got;
  for (size_t i = 0;; i++) {
    int want = kSizes[i % std::size(kSizes)];
    Bytes piece(static_cast<size_t>(want));
    last = ra.read(piece.data(), want);
    if (last > 0) got.insert(got.end(), piece.begin(), piece.begin() + last);
    if (last != want) return got;
  }
}

TEST(ReadAhead, BytesEndAndFailureInOrder) {
  Bytes data = pmtest::random_bytes(3 << 20, 7);
  for (size_t i = 0; i < data.size(); i += 3) data[i] = 0;  // compressible
  Bytes xz = pmtest::compress_block(data, pm::CFILE_Z_XZ);
  auto ra = over(xz, pm::CFILE_Z_XZ);
  ASSERT_TRUE(ra->opened());
  int last;
  EXPECT_EQ(read_all(*ra, last), data);
  EXPECT_GE(last, 0);
  EXPECT_EQ(ra->read(data.data(), 10), 0);

  // Damaged in its last block: the blocks before it still arrive (what
  // bzip2 makes of the damaged one before its check is its own), then the
  // failure, and it stays.
  Bytes bz = pmtest::compress_block(data, pm::CFILE_Z_BZIP2);
  bz[bz.size() - 2000] ^= 0x55;
  ra = over(bz, pm::CFILE_Z_BZIP2);
  ASSERT_TRUE(ra->opened());
  Bytes got = read_all(*ra, last);
  EXPECT_EQ(last, -1);
  ASSERT_GT(got.size(), 1800000u);
  EXPECT_TRUE(std::equal(got.begin(), got.begin() + 1800000, data.begin()));
  EXPECT_EQ(ra->read(data.data(), 10), -1);

  // The plain stream over it keeps push-back working.
  ra = over(xz, pm::CFILE_Z_XZ);
  pm::cfile* s = ra->stream();
  unsigned char b[4];
  ASSERT_EQ(s->read(s, b, 4), 4);
  ASSERT_EQ(s->unread(s, b, 4), 0);
  ASSERT_EQ(s->read(s, b, 4), 4);
  EXPECT_TRUE(std::equal(b, b + 4, data.begin()));
  // Dropped while the reader waits for room: the object still goes.
  ra.reset();

  ra = std::make_unique<pm::read_ahead>([] { return nullptr; }, 1024, 4096);
  EXPECT_FALSE(ra->opened());
  EXPECT_EQ(ra->read(b, 4), -1);
}

}  // namespace
