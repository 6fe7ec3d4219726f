// The bounded reader: exact reads, numbers, capped blocks, and a reason for
// every failure that never repeats a stale errno.
#include "reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "cfile.h"
#include "test_util.h"

namespace {

using pm::Reader;
using pm::ReadStatus;
using pmtest::Bytes;

// A reader over bytes in memory, through the stream layer.
struct MemSource {
  explicit MemSource(Bytes b, int comp = pm::CFILE_Z_NONE) : bytes(std::move(b)) {
    // An empty vector may have no data(); the stream still needs an address.
    static unsigned char none;
    void* p = bytes.empty() ? &none : bytes.data();
    f.reset(pm::cfile_open('r', pm::CFILE_SRC_MEMORY, p, comp, uint32_t(bytes.size()), nullptr,
                           nullptr));
  }
  Bytes bytes;
  pm::cfile_ptr f;
};

TEST(Reader, NumbersAndExactReads) {
  MemSource src({0x12, 0x34, 0x56, 0x78, 1, 2, 3, 4, 5, 6, 7, 8, 0xab, 0xcd, 9, 'x', 'y'});
  ASSERT_TRUE(src.f);
  Reader r(src.f.get());
  uint32_t v32 = 0, v16 = 0, v8 = 0;
  uint64_t v64 = 0;
  EXPECT_EQ(r.be32(v32), ReadStatus::kOk);
  EXPECT_EQ(v32, 0x12345678u);
  EXPECT_EQ(r.be64(v64), ReadStatus::kOk);
  EXPECT_EQ(v64, 0x0102030405060708u);
  EXPECT_EQ(r.be16(v16), ReadStatus::kOk);
  EXPECT_EQ(v16, 0xabcdu);
  EXPECT_EQ(r.u8(v8), ReadStatus::kOk);
  EXPECT_EQ(v8, 9u);
  // Two bytes left: a number is not made of what there is.
  v32 = 7;
  EXPECT_EQ(r.be32(v32), ReadStatus::kEnd);
  EXPECT_EQ(v32, 7u);
  EXPECT_EQ(r.got(), 2u);
}

// Each failure kind with its reason; errno is stale (set by an earlier,
// unrelated call) before every read.
TEST(Reader, FailuresSayWhatHappened) {
  Bytes gz = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 3, 0xff, 0xff, 0xff, 0xff};  // damaged deflate data
  struct Case {
    const char* name;
    Bytes bytes;
    int comp;
    uint64_t n, cap;
    ReadStatus want;
    std::string reason;
    uint64_t got;
  } cases[] = {
      {"short", {1, 2, 3}, pm::CFILE_Z_NONE, 8, 8, ReadStatus::kEnd, "unexpected end of file", 3},
      {"empty", {}, pm::CFILE_Z_NONE, 1, 1, ReadStatus::kEnd, "unexpected end of file", 0},
      {"over the cap", {1, 2, 3}, pm::CFILE_Z_NONE, 3, 2, ReadStatus::kTooLong,
       "length 3 exceeds the limit 2", 0},
      // A 4 GiB length in a 3-byte stream ends at the stream's end, holding
      // only what arrived.
      {"huge length", {1, 2, 3}, pm::CFILE_Z_NONE, uint64_t(1) << 32, UINT64_MAX,
       ReadStatus::kEnd, "unexpected end of file", 3},
      {"codec refuses", gz, pm::CFILE_Z_DETECT, 10, 10, ReadStatus::kError,
       "corrupt or truncated data", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemSource src(c.bytes, c.comp);
    ASSERT_TRUE(src.f);
    Reader r(src.f.get());
    std::vector<unsigned char> out;
    errno = ENOENT;
    EXPECT_EQ(r.block(c.n, c.cap, out), c.want);
    EXPECT_EQ(r.reason(), c.reason);
    EXPECT_EQ(r.error(), 0);
    EXPECT_EQ(r.got(), c.got);
    EXPECT_EQ(out.size(), c.got);
  }

  // A system error keeps its errno and text.
  pmtest::ScopedTempDir dir;
  int fd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  Reader r = Reader::over_fd(fd);
  uint32_t v;
  EXPECT_EQ(r.be32(v), ReadStatus::kError);
  EXPECT_EQ(r.error(), EISDIR);
  EXPECT_EQ(r.reason(), "Is a directory");
  close(fd);
}

TEST(Reader, ArraysAndSkips) {
  Bytes b = {0, 0, 0, 1, 0x80, 0, 0, 2, 0xff, 0xff, 0xff, 0xff, 9};
  MemSource src(b);
  Reader r(src.f.get());
  std::vector<uint32_t> v;
  EXPECT_EQ(r.be32_array(4, 3, v), ReadStatus::kTooLong);
  EXPECT_EQ(r.reason(), "length 4 exceeds the limit 3");
  EXPECT_EQ(r.be32_array(3, 3, v), ReadStatus::kOk);
  EXPECT_EQ(v, (std::vector<uint32_t>{1, 0x80000002u, 0xffffffffu}));
  EXPECT_EQ(r.skip(1), ReadStatus::kOk);
  EXPECT_EQ(r.skip(1), ReadStatus::kEnd);

  FILE* fp = fmemopen(b.data(), b.size(), "r");
  ASSERT_TRUE(fp);
  Reader s = Reader::over_stdio(fp);
  EXPECT_EQ(s.skip(12), ReadStatus::kOk);
  uint32_t last;
  EXPECT_EQ(s.u8(last), ReadStatus::kOk);
  EXPECT_EQ(last, 9u);
  EXPECT_EQ(s.u8(last), ReadStatus::kEnd);
  fclose(fp);
}

}  // namespace
