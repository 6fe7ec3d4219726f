/*
 * Compares the deflate output of pm::pdeflate byte for byte with what zlib gives for the same data
 * and level. One helper runs zlib, another drives the engine through put, take and finish, and
 * both return the whole stream. Several inputs are sized around a small chunk and margin, so that
 * the data end just before, at and after a boundary. The last test reaches the engine through the
 * gzip writer, whose shared settings it changes and puts back.
 */
#include "pdeflate.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

#include "cfile.h"
#include "test_util.h"

namespace {

using pmtest::Bytes;

// zlib's raw deflate of data, given to it in pieces of `piece` bytes.
Bytes zlib_deflate(const Bytes& data, int level, size_t piece) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // Room for the whole stream up front lets each deflate call take all its input, so the loop
  // never has to drain output.
  Bytes out(deflateBound(&z, uLong(data.size())) + 64);
  z.next_out = out.data();
  z.avail_out = uInt(out.size());
  size_t at = 0;
  int r;
  // The body runs once even for empty data, which still needs a Z_FINISH call to give a valid
  // stream. With 10000 bytes and pieces of 4096 the calls get 4096, 4096 and 1808 bytes, and only
  // the last one finishes.
  do {
    size_t n = std::min(piece, data.size() - at);
    z.next_in = const_cast<Bytef*>(data.data() + at);
    z.avail_in = uInt(n);
    at += n;
    r = deflate(&z, at == data.size() ? Z_FINISH : Z_NO_FLUSH);
  } while (at < data.size());
  EXPECT_EQ(r, Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Drains what is ready after each put; a take of 0 there means only that nothing more is ready
// yet. The stream is complete once finish has been called and the rest taken. Empty data goes
// straight to finish.
Bytes engine_deflate(const Bytes& data, int level, const pm::pdeflate_options& o, size_t piece,
                     uint64_t* reruns = nullptr) {
  pm::pdeflate e(level, o);
  Bytes out;
  uint8_t buf[3000];
  for (size_t at = 0; at < data.size(); at += piece) {
    e.put(data.data() + at, std::min(piece, data.size() - at));
    while (size_t n = e.take(buf, sizeof buf)) out.insert(out.end(), buf, buf + n);
  }
  e.finish();
  while (size_t n = e.take(buf, sizeof buf)) out.insert(out.end(), buf, buf + n);
  EXPECT_TRUE(e.done());
  if (reruns) *reruns = e.reruns();
  return out;
}

Bytes text(size_t n, unsigned seed) {
  static const char* words[] = {"the ",  "package ", "delta ", "of ",    "a ",     "file\n", "compress ",
                                "with ", "zlib ",    "block ", "match ", "window ", "tree ",  "0123 "};
  Bytes r = pmtest::random_bytes(n, seed), out;
  for (size_t i = 0; out.size() < n; i++) {
    const char* w = words[r[i % n] % 14];
    out.insert(out.end(), w, w + strlen(w));
  }
  out.resize(n);
  return out;
}

Bytes cpio_payload() {
  std::string rpm = pmtest::fixture_rpm("-n pdeflatepkg -v 1.0 -k 700");
  std::string out;
  EXPECT_EQ(pmtest::run("rpm2cpio " + rpm, &out), 0);
  return Bytes(out.begin(), out.end());
}

struct Case {
  const char* name;
  Bytes data;
};

std::vector<Case> inputs() {
  Bytes runs(700000, 'a');
  runs.insert(runs.end(), 5000, 'b');
  runs.resize(runs.size() + 300000, 0);
  Bytes mixed = pmtest::concat({text(90000, 3), pmtest::random_bytes(120000, 4), Bytes(70000, 'x'),
                                text(50000, 5), pmtest::random_bytes(40000, 6)});
  return {
      {"cpio payload of a package", cpio_payload()},
      {"text", text(600000, 1)},
      {"random", pmtest::random_bytes(400000, 2)},
      {"long runs of one byte", runs},
      {"text, random and runs", mixed},
      // A chunk is handed out once its margin is there too.
      {"one chunk and its margin, less a byte", text(32768 + 8192 - 1, 7)},
      {"one chunk and its margin", text(32768 + 8192, 8)},
      {"one chunk and its margin and a byte", text(32768 + 8192 + 1, 9)},
      {"three chunks and a margin", text(3 * 32768 + 8192, 10)},
      {"empty", {}},
      {"one byte", {'q'}},
  };
}

// Small chunks so that these inputs cross many chunk boundaries.
pm::pdeflate_options small_chunks(int threads, bool rerun = false) {
  pm::pdeflate_options o;
  o.chunk = 32768;
  o.margin = 8192;
  o.threads = threads;
  o.force_rerun = rerun;
  return o;
}

TEST(Pdeflate, SameBytesAsZlib) {
  for (const Case& c : inputs()) {
    for (int level : {9, 6}) {
      Bytes want = zlib_deflate(c.data, level, 1 << 30);
      // zlib must give the same stream however its input is cut, or there would be no single
      // result to hold the engine to.
      EXPECT_EQ(zlib_deflate(c.data, level, 4096), want) << c.name;
      EXPECT_EQ(engine_deflate(c.data, level, small_chunks(4), 65536), want) << c.name << " level " << level;
      EXPECT_EQ(engine_deflate(c.data, level, small_chunks(1), 777), want) << c.name << " one thread";
    }
  }
}

TEST(Pdeflate, FallbackParsesAgainFromTheLastTrueMatch) {
  for (const Case& c : inputs()) {
    uint64_t reruns = 0;
    Bytes got = engine_deflate(c.data, 9, small_chunks(3, true), 100000, &reruns);
    EXPECT_EQ(got, zlib_deflate(c.data, 9, 1 << 30)) << c.name;
    // Only inputs over 73728 bytes must show a rerun: three chunks and a margin make 106496, while
    // the one-chunk cases stay near 40960. The output has to match zlib's either way.
    if (c.data.size() > 2 * 32768 + 8192) {
      EXPECT_GT(reruns, 0u) << c.name;
    }
  }
}

// The gzip writer: a stream from its threshold on goes through the
// engine, a shorter one to zlib in the pieces it came in; the deflate data
// are zlib's either way.
TEST(Pdeflate, GzipWriterOnBothSidesOfItsThreshold) {
  if (!pm::pdeflate_usable(9)) GTEST_SKIP() << "no zlib 1.2.13 or one processor";
  // Puts the shared settings back on every way out of the test, including the early return of a
  // failed ASSERT.
  struct Restore {
    pm::pdeflate_writer_settings saved = pm::pdeflate_writer();
    ~Restore() { pm::pdeflate_writer() = saved; }
  } restore;
  pm::pdeflate_writer().threshold = 100000;
  pm::pdeflate_writer().engine = small_chunks(0);
  const size_t piece = 7777;
  Bytes data = text(250000, 11);
  for (size_t n : {99999, 100000, 250000}) {
    for (int level : {9, 5}) {
      Bytes part(data.begin(), data.begin() + ptrdiff_t(n));
      uint64_t before = pm::pdeflate_writer_streams();
      unsigned char* block = nullptr;
      pm::cfile* f = pm::cfile_open('w', pm::CFILE_SRC_GROWBUF, &block, pm::cfile_withlevel(pm::CFILE_Z_GZIP, level),
                                    pm::CFILE_NOLIMIT, nullptr, nullptr);
      ASSERT_NE(f, nullptr);
      for (size_t at = 0; at < n; at += piece) {
        int k = int(std::min(piece, n - at));
        ASSERT_EQ(f->write(f, part.data() + at, k), k);
      }
      int len = f->close(f);
      ASSERT_GT(len, 18);
      Bytes gz(block, block + len);
      free(block);
      // Leaves off the 10-byte gzip header and the 8-byte trailer, which is why the length had to
      // exceed 18.
      EXPECT_EQ(Bytes(gz.begin() + 10, gz.end() - 8), zlib_deflate(part, level, piece)) << n << " level " << level;
      EXPECT_EQ(pmtest::decompress(gz), part);
      // The count of engine streams must rise by one for 100000 and 250000 bytes and stay the same
      // for 99999, so a stream of exactly the threshold goes to the engine.
      EXPECT_EQ(pm::pdeflate_writer_streams() - before, n >= 100000 ? 1u : 0u) << n;
    }
  }
}

}  // namespace
