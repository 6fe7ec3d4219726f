/*
 * Drives cfile objects, which read or write a byte stream through a codec over a descriptor, a
 * stdio file, memory, a growing buffer, a parent cfile or a discarding source. The usual path
 * builds input with compress() or a system tool, opens it with open_memory() or cfile_open(),
 * pulls it through drain() and compares the decoded bytes, the raw count, what the collect()
 * callback saw and the value close returns. A reader's close gives the unread part of its limit, a
 * writer's the bytes it produced, and -1 stands for failure. Fields such as count and kind must be
 * checked before close, which ends the object. The trickle globals and the package kept by
 * gzip9_package() are the state that outlives a single helper call.
 */
#include "cfile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <lzma.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "test_util.h"

namespace {

using namespace pm;
using pmtest::Bytes;

// Keeps zero bytes inside the string, but a literal passed straight in ends at its first zero.
// Callers that need a terminator therefore append '\0' to a std::string first.
Bytes B(const std::string& s) { return Bytes(s.begin(), s.end()); }
// Takes a by value and returns the extended copy, so the caller's data stays as it was and calls
// can be nested to join several parts.
Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Text-like data that compresses well, with some noise.
Bytes sample(size_t n, unsigned seed = 1) {
  // Every choice comes from the seeded noise, and tests rely on equal n and seed giving equal
  // bytes: CfileOpen compares against a second sample(100). With n of 0 the loop below is not
  // entered, so its i % n never divides by zero.
  Bytes noise = pmtest::random_bytes(n, seed);
  Bytes out;
  const char* words[] = {"alpha ", "beta ", "gamma ", "delta\n", "epsilon ", "zeta "};
  for (size_t i = 0; out.size() < n; i++) {
    // A noise byte below 16, about one in sixteen, puts a raw noise byte in the output; the others
    // choose one of the six words.
    if (noise[i % n] < 16) {
      out.push_back(noise[(i * 7) % n]);
    } else {
      const char* w = words[noise[i % n] % 6];
      out.insert(out.end(), w, w + strlen(w));
    }
  }
  // The last word may run past n, so the result is cut back to the exact length.
  out.resize(n);
  return out;
}

// Progress callback collecting the bytes it sees.
void collect(void* data, const void* p, size_t n) {
  // data is the Bytes whose address was given to cfile_open as the callback argument, so that
  // object has to outlive the cfile.
  auto* b = static_cast<Bytes*>(data);
  auto* c = static_cast<const unsigned char*>(p);
  b->insert(b->end(), c, c + n);
}

// close keeps its 0 when drain() is told to leave the reader open. A test that does so has to
// check the result of its own close call instead.
struct Drained {
  Bytes data;
  bool failed = false;
  int close = 0;
};

// Reads f to its end (or failure) in chunks and closes it.
Drained drain(cfile* f, int chunk = 1000, bool close = true) {
  Drained d;
  Bytes buf(static_cast<size_t>(chunk));
  for (;;) {
    // A negative result is a failure and 0 the end of the data. Bytes read before a failure stay
    // in d.data, so a test can still look at how much came out.
    int n = f->read(f, buf.data(), chunk);
    if (n < 0) {
      d.failed = true;
      break;
    }
    if (n == 0) break;
    d.data.insert(d.data.end(), buf.begin(), buf.begin() + n);
  }
  // The reader is closed after a failed read too, so with close set the caller must not touch f
  // again, whatever the outcome.
  if (close) d.close = f->close(f);
  return d;
}

// The limit is what ends the input, since a bare pointer carries no length; a limit below
// in.size() acts as a truncated file. The reader gets a pointer to the bytes of in, which must
// therefore stay alive and unmoved until the close.
cfile* open_memory(const Bytes& in, int comp, uint32_t limit, Bytes* seen = nullptr) {
  return cfile_open('r', CFILE_SRC_MEMORY, const_cast<unsigned char*>(in.data()), comp, limit,
                    seen ? collect : nullptr, seen);
}

// Compresses data into a growing buffer, written in pieces of varying size.
Bytes compress(const Bytes& data, int comp) {
  // The growing buffer hands its memory over through this pointer. It belongs to the caller after
  // the close and is released with std::free.
  unsigned char* block = nullptr;
  cfile* w = cfile_open('w', CFILE_SRC_GROWBUF, &block, comp, CFILE_NOLIMIT, nullptr, nullptr);
  if (!w) {
    ADD_FAILURE() << "cannot open writer " << comp;
    return {};
  }
  size_t pos = 0;
  // Pieces of 1, 4, 13, 40 and so on up to 9841 bytes, then 29524 % 20000 = 9524, make the encoder
  // see many different write sizes. A piece that came out as 0 would only be an empty write, as
  // the size still changes on the next round.
  for (size_t piece = 1; pos < data.size(); piece = piece * 3 + 1) {
    int n = int(std::min(piece % 20000, data.size() - pos));
    EXPECT_EQ(w->write(w, data.data() + pos, n), n);
    pos += size_t(n);
  }
  // The encoder may hold bytes back until the close, so the length and the block are taken only
  // afterwards. A length of 0 comes with a null block, which is why no range is built from it.
  int len = w->close(w);
  EXPECT_GE(len, 0);
  Bytes out = len > 0 ? Bytes(block, block + len) : Bytes();
  std::free(block);
  return out;
}

// A gzip member built by hand around raw deflate data, with optional fields.
Bytes gzip_member(const Bytes& data, unsigned flags, const Bytes& fields) {
  // These are the ten fixed header bytes, with a zero time. The caller supplies the optional
  // fields already encoded and in the order the format demands: extra, name, comment, header
  // checksum.
  Bytes out = {0x1f, 0x8b, 8, static_cast<unsigned char>(flags), 0, 0, 0, 0, 0, 3};
  out = cat(out, fields);
  z_stream z{};
  // Negative window bits make zlib emit raw deflate data with no header or trailer of its own. The
  // output buffer has the size deflateBound gives, so the single deflate call with Z_FINISH can
  // complete the stream.
  deflateInit2(&z, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  Bytes deflated(deflateBound(&z, uLong(data.size())));
  z.next_in = const_cast<Bytef*>(data.data());
  z.avail_in = uInt(data.size());
  z.next_out = deflated.data();
  z.avail_out = uInt(deflated.size());
  deflate(&z, Z_FINISH);
  deflated.resize(z.total_out);
  deflateEnd(&z);
  out = cat(out, deflated);
  // The trailer holds the CRC and the length of the uncompressed data, each as four bytes with the
  // lowest first. Both are taken from data, not from the deflated bytes.
  uint32_t crc = uint32_t(crc32(0, data.data(), uInt(data.size()))), size = uint32_t(data.size());
  for (int i = 0; i < 4; i++) out.push_back(static_cast<unsigned char>(crc >> (8 * i)));
  for (int i = 0; i < 4; i++) out.push_back(static_cast<unsigned char>(size >> (8 * i)));
  return out;
}

// Offset of the compressed payload in a package file: lead, signature
// header (padded to 8), header.
size_t payload_offset(const Bytes& rpm) {
  // Each byte is widened to uint32_t before it is shifted, because a byte of 0x80 or more promoted
  // to int would not fit after a shift by 24.
  auto be32 = [&](size_t o) {
    return uint32_t(rpm[o]) << 24 | uint32_t(rpm[o + 1]) << 16 | uint32_t(rpm[o + 2]) << 8 | rpm[o + 3];
  };
  size_t off = 96;
  // Each header has 16 bytes of introduction, then 16 bytes per index entry, counted at offset 8,
  // then the data, sized at offset 12. A signature header with 5 entries and 100 data bytes ends
  // at 96 + 16 + 80 + 100 = 292, which is rounded up to 296. The second header gets no padding, so
  // the payload starts right at its end.
  for (int i = 0; i < 2; i++) {
    off += 16 + 16 * size_t(be32(off + 8)) + be32(off + 12);
    if (i == 0) off = (off + 7) & ~size_t(7);
  }
  return off;
}

// The payload runs from offset to the end of the package file. offset is kept so that a test can
// open the package itself and seek to the payload.
struct Package {
  std::string path;
  Bytes payload;  // as stored
  Bytes cpio;     // decompressed, by the system's tools
  size_t offset;
};

// The setting is pasted into the fixture's argument string, so a caller may add further options to
// it, as WritersReproducePackagePayloads does with " -k 64".
Package package(const std::string& payload_setting) {
  Package p;
  p.path = pmtest::fixture_rpm("-c " + payload_setting);
  Bytes file = pmtest::read_file(p.path);
  p.offset = payload_offset(file);
  p.payload.assign(file.begin() + long(p.offset), file.end());
  std::string out;
  // rpm2cpio decodes the payload independently of cfile, so an error shared by cfile's reader and
  // writer cannot hide in the expected data.
  EXPECT_EQ(pmtest::run("rpm2cpio " + p.path, &out), 0);
  p.cpio = B(out);
  return p;
}

// Builds the package on the first call and hands out the same one afterwards. Callers share it,
// hence the const reference.
const Package& gzip9_package() {
  static Package p = package("w9.gzdio");
  return p;
}

// ---- compression codes ----

TEST(CfileNames, CompnameAndWithlevel) {
  // A code has the kind in its low byte and the level in the next one: 0x1307 is kind 7 at level
  // 0x13, or 19. A zero level byte means that no level was given, so a real level 0 needs the
  // separate CFILE_P_LEVEL0 bit: 6 prints as "xz", with the bit as "xz.0". An unknown kind still
  // shows its level.
  struct {
    int comp;
    const char* name;
  } names[] = {{0, "uncomp."},  {1, "gzip"},   {2, "bzip"},    {3, "gzip rsyncable"}, {5, "lzma"},
               {6, "xz"},       {4, "???"},    {255, "???"},   {0x901, "gzip.9"},     {0x903, "gzip rsyncable.9"},
               {0x205, "lzma.2"}, {0x704, "???.7"}, {7, "zstd"}, {0x1307, "zstd.19"},
               {0x1307 | CFILE_P_THREADS, "zstd.19T0"}, {0x1307 | 27 << CFILE_P_LDM_SHIFT, "zstd.19L27"},
               {6 | CFILE_P_LEVEL0, "xz.0"}};
  for (auto& c : names) EXPECT_STREQ(cfile_compname(c.comp), c.name) << c.comp;

  // Level 0 clears the level byte, so 0x605 becomes 5. A level of 9 is left out for kinds 2 and 3,
  // which stay as they are, but kept for xz as 0x906.
  struct {
    int comp, level, want;
  } levels[] = {{0x901, 0, 1}, {2, 9, 2}, {6, 9, 0x906}, {1, 6, 0x601}, {5, 2, 0x205},
                {3, 9, 3},     {0, 0, 0}, {0x605, 0, 5}, {6, 0, 6}};
  for (auto& c : levels) EXPECT_EQ(cfile_withlevel(c.comp, c.level), c.want) << c.comp << "/" << c.level;
}

// ---- opening ----

TEST(CfileOpen, RefusedModesAndCodes) {
  Bytes in = compress(sample(100), CFILE_Z_GZIP);
  unsigned char* block = nullptr;
  // The table covers an unknown mode, detection when writing, unknown kinds, the rsync-friendly
  // kind as a writer and levels above 9 for gzip and xz. The input is a valid gzip stream, so a
  // refused reader fails because of its code and not its data.
  struct {
    int mode, comp;
  } refused[] = {{'x', 0}, {'w', CFILE_Z_DETECT}, {'r', 4}, {'w', 4}, {'r', 8}, {'w', 8}, {'r', 0x1ff},
                 {'w', CFILE_Z_GZIP_RSYNC}, {'w', 10 << 8 | CFILE_Z_GZIP}, {'w', 10 << 8 | CFILE_Z_XZ}};
  for (auto& c : refused) {
    // The growing buffer takes the address of the caller's pointer as its handle, the memory
    // source the data pointer itself.
    void* handle = c.mode == 'w' ? static_cast<void*>(&block) : const_cast<unsigned char*>(in.data());
    int src = c.mode == 'w' ? CFILE_SRC_GROWBUF : CFILE_SRC_MEMORY;
    EXPECT_EQ(cfile_open(c.mode, src, handle, c.comp, uint32_t(in.size()), nullptr, nullptr), nullptr)
        << char(c.mode) << " " << c.comp;
  }
  EXPECT_EQ(block, nullptr);
  // The rsync-friendly kind reads like plain gzip.
  Drained d = drain(open_memory(in, CFILE_Z_GZIP_RSYNC, uint32_t(in.size())));
  EXPECT_FALSE(d.failed);
  EXPECT_EQ(d.data, sample(100));
}

// Most signatures are tried whole and one byte short: "BZ" is bzip2 while "B" is plain data. The
// two gzip bytes are recognised, yet the open fails, because a gzip reader consumes its ten-byte
// header at once. Every signature needs at least two bytes, so with a limit of 0 or 1 the input
// counts as plain and is not even looked at.
TEST(CfileOpen, DetectsKindFromFirstBytes) {
  struct {
    std::string in;
    uint32_t limit;
    int kind;  // -1: open fails
  } cases[] = {
      {"", CFILE_NOLIMIT, CFILE_Z_NONE},          {"B", CFILE_NOLIMIT, CFILE_Z_NONE},
      {"BZ", CFILE_NOLIMIT, CFILE_Z_BZIP2},       {"BZh91AY", 1, CFILE_Z_NONE},
      {"BZh91AY", 0, CFILE_Z_NONE},               {"\x1f\x8b", CFILE_NOLIMIT, -1},
      {"\x1f", CFILE_NOLIMIT, CFILE_Z_NONE},      {std::string("\xffLZ"), CFILE_NOLIMIT, CFILE_Z_LZMA},
      {std::string("\x5d\0\0", 3), CFILE_NOLIMIT, CFILE_Z_LZMA},
      {std::string("\x5d\0", 2), CFILE_NOLIMIT, CFILE_Z_NONE},
      {"\xfd" "7zXZ", CFILE_NOLIMIT, CFILE_Z_XZ}, {"\xfd" "7zX", CFILE_NOLIMIT, CFILE_Z_NONE},
      {"hello", CFILE_NOLIMIT, CFILE_Z_NONE},
      {"\x28\xb5\x2f\xfd", CFILE_NOLIMIT, CFILE_Z_ZSTD}, {"\x28\xb5\x2f", CFILE_NOLIMIT, CFILE_Z_NONE},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in) + " limit " + std::to_string(c.limit));
    // The memory source has no end of its own: a discarding parent ends it.
    cfile* parent = cfile_open('r', CFILE_SRC_DISCARD, nullptr, CFILE_Z_NONE, CFILE_NOLIMIT, nullptr, nullptr);
    ASSERT_NE(parent, nullptr);
    // Pushing the case's bytes back onto an empty source gives a parent that delivers exactly
    // these bytes and then ends.
    ASSERT_EQ(parent->unread(parent, c.in.data(), int(c.in.size())), 0);
    cfile* f = cfile_open('r', CFILE_SRC_STREAM, parent, CFILE_Z_DETECT, c.limit, nullptr, nullptr);
    if (c.kind < 0) {
      EXPECT_EQ(f, nullptr);
    } else {
      ASSERT_NE(f, nullptr);
      EXPECT_EQ(f->kind, c.kind);
      EXPECT_EQ(f->level, 0);
      if (c.limit <= 1) {
        EXPECT_EQ(f->buffill, -1);  // nothing was read
      }
      Drained d = drain(f);
      if (c.kind == CFILE_Z_NONE) {
        EXPECT_FALSE(d.failed);
        // The limit applies to plain data as well: "BZh91AY" with a limit of 1 yields just "B".
        EXPECT_EQ(d.data, B(c.in.substr(0, std::min<size_t>(c.limit, c.in.size()))));
      } else {
        EXPECT_TRUE(d.failed);  // a signature alone is a truncated stream
      }
    }
    parent->close(parent);
  }
}

// The leading "x" keeps the random bytes from starting with a signature by chance, which would
// turn the plain reader into a decoder.
TEST(CfileOpen, DetectedPlainReaderServesDetectionBytesFirst) {
  pmtest::ScopedTempDir dir;
  Bytes data = cat(B("x"), pmtest::random_bytes(10000, 7));
  pmtest::write_file(dir.file("plain"), data);
  int fd = open(dir.file("plain").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  Bytes seen;
  cfile* f = cfile_open('r', fd, nullptr, CFILE_Z_DETECT, CFILE_NOLIMIT, collect, &seen);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->kind, CFILE_Z_NONE);
  // Detection has filled the object's own buffer. For plain data these bytes are served as if they
  // had been pushed back, so no second buffer is needed.
  EXPECT_EQ(f->backbuf, f->buf);
  EXPECT_EQ(f->backlen, 4096);
  Bytes got;
  unsigned char buf[100];
  int n = f->read(f, buf, 100);  // from the detection bytes
  ASSERT_EQ(n, 100);
  got.insert(got.end(), buf, buf + n);
  // Bytes are counted when they are handed out and not when detection fetches them: 4096 were read
  // ahead, but the count is 100.
  EXPECT_EQ(f->count, 100u);
  Drained d = drain(f, 3000);
  EXPECT_EQ(cat(got, d.data), data);
  EXPECT_EQ(seen, data);
  EXPECT_EQ(d.close, 0);
  close(fd);
}

// ---- round trips and the system's tools ----

TEST(CfileCodec, RoundTripThroughMemory) {
  Bytes data = sample(150000);
  int codes[] = {CFILE_Z_NONE, CFILE_Z_GZIP, 1 << 8 | CFILE_Z_GZIP, CFILE_Z_BZIP2, 1 << 8 | CFILE_Z_BZIP2,
                 CFILE_Z_LZMA, CFILE_Z_XZ, 6 << 8 | CFILE_Z_XZ, 0 << 8 | CFILE_Z_LZMA,
                 CFILE_Z_GZIP | CFILE_P_LEVEL0, CFILE_Z_XZ | CFILE_P_LEVEL0, 6 << 8 | CFILE_Z_XZ | CFILE_P_THREADS,
                 CFILE_Z_ZSTD, 19 << 8 | CFILE_Z_ZSTD, 3 << 8 | CFILE_Z_ZSTD | CFILE_P_THREADS,
                 3 << 8 | CFILE_Z_ZSTD | 27 << CFILE_P_LDM_SHIFT};
  for (int comp : codes) {
    SCOPED_TRACE(cfile_compname(comp));
    Bytes z = compress(data, comp);
    // A reader needs only the kind, so level and parameter bits are masked off. The same stream
    // must also open through detection, which has to find that same kind.
    for (int how : {comp & 0xff, CFILE_Z_DETECT}) {
      for (int chunk : {1, 4096, 70000}) {
        if (chunk == 1 && how == CFILE_Z_DETECT) continue;
        Bytes seen;
        cfile* f = open_memory(z, how, uint32_t(z.size()), &seen);
        ASSERT_NE(f, nullptr);
        if (how == CFILE_Z_DETECT) {
          EXPECT_EQ(f->kind, comp & 0xff);
        }
        Drained d = drain(f, chunk, false);
        EXPECT_FALSE(d.failed);
        EXPECT_TRUE(d.data == data);
        EXPECT_EQ(f->count, z.size());
        // The decoded data was compared above and can now serve as scratch space for the extra
        // read. Once the end is reached, further reads must go on returning 0 rather than touch
        // the source again.
        EXPECT_EQ(f->read(f, d.data.data(), 10), 0);  // stays at the end
        EXPECT_EQ(f->close(f), 0);
        EXPECT_TRUE(seen == z);
      }
    }
  }
}

// Decoding with the system's tools catches a writer error that cfile's own reader would share,
// which a round trip cannot show.
TEST(CfileCodec, SystemToolsDecodeWhatWeWrite) {
  pmtest::ScopedTempDir dir;
  Bytes data = sample(200000, 3);
  struct {
    int comp;
    const char* tool;
  } cases[] = {{CFILE_Z_GZIP, "gzip -dc"},         {1 << 8 | CFILE_Z_GZIP, "gzip -dc"},
               {CFILE_Z_BZIP2, "bzip2 -dc"},       {3 << 8 | CFILE_Z_BZIP2, "bzip2 -dc"},
               {CFILE_Z_XZ, "xz --format=xz -dc"}, {CFILE_Z_LZMA, "xz --format=lzma -dc"},
               {9 << 8 | CFILE_Z_LZMA, "xz --format=lzma -dc"},
               {6 << 8 | CFILE_Z_XZ | CFILE_P_THREADS, "xz --format=xz -dc"},
               {19 << 8 | CFILE_Z_ZSTD, "zstd -dc"}, {CFILE_Z_ZSTD | CFILE_P_THREADS, "zstd -dc"}};
  for (auto& c : cases) {
    SCOPED_TRACE(cfile_compname(c.comp));
    std::string path = dir.file("out");
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    Bytes seen;
    cfile* w = cfile_open('w', fd, nullptr, c.comp, CFILE_NOLIMIT, collect, &seen);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->write(w, data.data(), 100), 100);
    EXPECT_EQ(w->write(w, data.data(), 0), 0);
    // An empty write does nothing and a negative length is refused. Neither may disturb the
    // encoder, because the file must still decode to data once the remaining bytes are written.
    EXPECT_EQ(w->write(w, data.data(), -1), -1);
    EXPECT_EQ(w->write(w, data.data() + 100, int(data.size() - 100)), int(data.size() - 100));
    int len = w->close(w);
    // The test closes the descriptor itself, and only after w->close has written what the encoder
    // still held.
    close(fd);
    Bytes file = pmtest::read_file(path);
    EXPECT_EQ(len, int(file.size()));
    EXPECT_TRUE(seen == file);
    std::string out;
    ASSERT_EQ(pmtest::run(std::string(c.tool) + " " + path, &out), 0);
    EXPECT_TRUE(B(out) == data);
  }
  // The xz writer protects its blocks with SHA-256.
  std::string list;
  pmtest::write_file(dir.file("x.xz"), compress(data, CFILE_Z_XZ));
  ASSERT_EQ(pmtest::run("xz --robot --list " + dir.file("x.xz"), &list), 0);
  EXPECT_NE(list.find("SHA-256"), std::string::npos) << list;
}

TEST(CfileCodec, ReadsWhatSystemToolsWrite) {
  pmtest::ScopedTempDir dir;
  Bytes data = sample(120000, 5);
  pmtest::write_file(dir.file("data"), data);
  struct {
    std::string cmd;
    int kind;
    bool decodes = true;
  } cases[] = {
      {"gzip -9 -c", CFILE_Z_GZIP},           {"gzip -1 -c", CFILE_Z_GZIP},
      {"gzip --rsyncable -c", CFILE_Z_GZIP},  {"bzip2 -c", CFILE_Z_BZIP2},
      {"bzip2 -1 -c", CFILE_Z_BZIP2},         {"xz -c", CFILE_Z_XZ},
      {"xz -C crc32 -0 -c", CFILE_Z_XZ},      {"xz -C none -c", CFILE_Z_XZ},
      {"xz --format=lzma -c", CFILE_Z_LZMA},  {"xz --format=lzma -7 -c", CFILE_Z_LZMA},
      // Preset 9 uses a 64 MiB dictionary; packages are built that way.
      {"xz -9 -c", CFILE_Z_XZ},               {"xz --format=lzma -9e -c", CFILE_Z_LZMA},
      {"xz -T4 -c", CFILE_Z_XZ},              {"zstd -q -19 -c", CFILE_Z_ZSTD},
      {"zstd -q -T4 --long=27 -c", CFILE_Z_ZSTD},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.cmd);
    // Naming the file stores its name in a gzip header.
    ASSERT_EQ(pmtest::run(c.cmd + " " + dir.file("data") + " > " + dir.file("z")), 0);
    Bytes z = pmtest::read_file(dir.file("z"));
    int fd = open(dir.file("z").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    Bytes seen;
    cfile* f = cfile_open('r', fd, nullptr, CFILE_Z_DETECT, CFILE_NOLIMIT, collect, &seen);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->kind, c.kind);
    // Where decoding should succeed the reader stays open, because count has to be read before the
    // close.
    Drained d = drain(f, 5000, !c.decodes);
    EXPECT_EQ(d.failed, !c.decodes);
    if (c.decodes) {
      EXPECT_TRUE(d.data == data);
      EXPECT_EQ(f->count, z.size());
      EXPECT_TRUE(seen == z);
      EXPECT_EQ(f->close(f), 0);
    }
    close(fd);
  }
}

TEST(CfileCodec, PackagePayloadsDecode) {
  for (const char* setting : {"w9.gzdio", "w6.gzdio", "w9.bzdio", "w6.xzdio", "w2.xzdio", "w7.lzdio"}) {
    SCOPED_TRACE(setting);
    Package p = package(setting);
    // Guards against an empty reference, with which the comparison below would prove nothing.
    ASSERT_GT(p.cpio.size(), 6u);
    int fd = open(p.path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    // The reader starts at the descriptor's current position, so the seek has to come before the
    // open, which already reads for detection.
    ASSERT_EQ(lseek(fd, off_t(p.offset), SEEK_SET), off_t(p.offset));
    Bytes seen;
    cfile* f = cfile_open('r', fd, nullptr, CFILE_Z_DETECT, uint32_t(p.payload.size()), collect, &seen);
    ASSERT_NE(f, nullptr);
    Drained d = drain(f, 8192);
    EXPECT_FALSE(d.failed);
    EXPECT_EQ(d.close, 0);  // the payload was used up exactly
    EXPECT_TRUE(d.data == p.cpio);
    EXPECT_TRUE(seen == p.payload);
    close(fd);
  }
}

// The multithreaded xz writer makes the bytes of liblzma's own
// multithreaded encoder given everything at once, whatever pieces it gets:
// at preset 0 a block holds 1 MiB, so these cover no block, one, two whole
// ones and a partial one after them, also of data that does not compress.
TEST(CfileCodec, ThreadedXzMatchesLiblzma) {
  // The reference has to use the writer's settings, including the SHA-256 check. mt{} leaves the
  // block size at 0, so liblzma derives it from the preset. The number of threads does not change
  // the bytes.
  auto liblzma = [](const Bytes& data, uint32_t preset) {
    lzma_stream lz = LZMA_STREAM_INIT;
    lzma_mt mt{};
    mt.preset = preset;
    mt.check = LZMA_CHECK_SHA256;
    mt.threads = 2;
    EXPECT_EQ(lzma_stream_encoder_mt(&lz, &mt), LZMA_OK);
    // An eighth more than the input plus 4096 bytes leaves room for data that does not compress
    // and for the framing, so that one lzma_code call can reach LZMA_STREAM_END. Empty input still
    // gets 4096 bytes.
    Bytes out(data.size() + data.size() / 8 + 4096);
    lz.next_in = data.data();
    lz.avail_in = data.size();
    lz.next_out = out.data();
    lz.avail_out = out.size();
    EXPECT_EQ(lzma_code(&lz, LZMA_FINISH), LZMA_STREAM_END);
    out.resize(lz.total_out);
    lzma_end(&lz);
    return out;
  };
  const size_t mib = 1u << 20;
  // 5000 bytes more than a block at preset 0. With text appended, the first block is pure noise
  // and the second starts with noise and goes on with text.
  Bytes noise = pmtest::random_bytes(mib + 5000, 3);
  struct {
    const char* what;
    Bytes data;
    uint32_t preset = 0;
  } cases[] = {
      {"empty", {}},
      {"short", sample(3000)},
      {"two blocks exactly", sample(2 * mib)},
      {"two and a part", sample(2 * mib + 70001, 2)},
      {"noise, then text", cat(noise, sample(mib / 2))},
      {"preset 6, one block", cat(sample(300000, 4), noise), 6},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Preset 0 cannot go into the level byte, where 0 means the kind's default, so it is passed as
    // CFILE_P_LEVEL0.
    int code = CFILE_Z_XZ | CFILE_P_THREADS | (c.preset ? int(c.preset) << 8 : CFILE_P_LEVEL0);
    Bytes want = liblzma(c.data, c.preset);
    EXPECT_TRUE(compress(c.data, code) == want);
    EXPECT_TRUE(pmtest::compress_block(c.data, code) == want);
  }
}

// The writers reproduce the payloads rpmbuild makes, byte for byte, from the
// settings the package's PAYLOADFLAGS record.
TEST(CfileCodec, WritersReproducePackagePayloads) {
  struct {
    const char* setting;
    int kind;
    int kb = 64;
  } cases[] = {
      {"w9.gzdio", CFILE_Z_GZIP},    {"w6.gzdio", CFILE_Z_GZIP},       {"w9.bzdio", CFILE_Z_BZIP2},
      {"w7.lzdio", CFILE_Z_LZMA},    {"w6.xzdio", CFILE_Z_XZ},         {"w0.xzdio", CFILE_Z_XZ},
      {"w6T4.xzdio", CFILE_Z_XZ},    {"w2T0.xzdio", CFILE_Z_XZ},       {"w19.zstdio", CFILE_Z_ZSTD},
      {"w3.zstdio", CFILE_Z_ZSTD},   {"w19T4.zstdio", CFILE_Z_ZSTD},   {"w19L.zstdio", CFILE_Z_ZSTD},
      // Large enough for zstd's workers to cut the frame into several jobs.
      {"w3T4.zstdio", CFILE_Z_ZSTD, 6000},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.setting);
    Package p = package(std::string(c.setting) + " -k " + std::to_string(c.kb));
    std::string s = c.setting;
    // Takes what lies between the leading "w" and the dot: in "w19T4.zstdio" the dot is at 5, so
    // four characters from position 1 give "19T4".
    std::string flags = s.substr(1, s.find('.') - 1);
    int code = cfile_payloadflags(c.kind, flags.c_str());
    ASSERT_GE(code, 0);
    EXPECT_TRUE(compress(p.cpio, code) == p.payload) << cfile_compname(code);
  }
}

TEST(CfileNames, PayloadFlags) {
  constexpr int T = CFILE_P_THREADS, L0 = CFILE_P_LEVEL0;
  auto ldm = [](int wlog) { return wlog << CFILE_P_LDM_SHIFT; };
  // Levels outside zstd's range are adjusted: "25" becomes 22, or 0x16, and "0" becomes 3. After
  // L, a missing number means 27 and 5 is raised to 10. The thread count itself is not kept, so
  // "19T4" and "19T0" give the same code; a bare T sets the thread bit for xz but not for zstd.
  // For gzip and bzip2 a 9 adds no level byte. Leftover characters and overlong numbers give -1.
  struct {
    int kind;
    const char* flags;
    int code;
  } cases[] = {
      {CFILE_Z_GZIP, nullptr, 1},           {CFILE_Z_GZIP, "", 1},
      {CFILE_Z_GZIP, "9", 1},               {CFILE_Z_GZIP, "6", 0x601},
      {CFILE_Z_GZIP, "0", 1 | L0},          {CFILE_Z_GZIP, "9f", -1},
      {CFILE_Z_GZIP_RSYNC, "9", 3},         {CFILE_Z_BZIP2, "9", 2},
      {CFILE_Z_BZIP2, "0", -1},             {CFILE_Z_NONE, "0", 0},
      {CFILE_Z_LZMA, "7T2", 0x705},         {CFILE_Z_XZ, "0", 6 | L0},
      {CFILE_Z_XZ, "6T4", 0x606 | T},       {CFILE_Z_XZ, "2T0", 0x206 | T},
      {CFILE_Z_XZ, "T", 0x606 | T},         {CFILE_Z_XZ, "96", 0x606},
      {CFILE_Z_XZ, "6e", -1},               {CFILE_Z_ZSTD, "19", 0x1307},
      {CFILE_Z_ZSTD, "3", 0x307},           {CFILE_Z_ZSTD, "0", 0x307},
      {CFILE_Z_ZSTD, "19T4", 0x1307 | T},   {CFILE_Z_ZSTD, "19T0", 0x1307 | T},
      {CFILE_Z_ZSTD, "19T", 0x1307},        {CFILE_Z_ZSTD, "19L", 0x1307 | ldm(27)},
      {CFILE_Z_ZSTD, "19L30", 0x1307 | ldm(30)}, {CFILE_Z_ZSTD, "7L5T2", 0x707 | ldm(10) | T},
      {CFILE_Z_ZSTD, "25", 0x1607},         {CFILE_Z_ZSTD, "19x", -1},
      {CFILE_Z_ZSTD, "123", -1},
      {CFILE_Z_ZSTD, "3T12345678901234", -1},            {4, "9", -1},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.kind) + " " + (c.flags ? c.flags : "(none)"));
    int code = cfile_payloadflags(c.kind, c.flags);
    EXPECT_EQ(code, c.code);
    // What a delta stores: kind and level, and the rest as text.
    if (code >= 0) {
      // The mask drops the parameter bits above the level byte, so they can come back only through
      // the text. Where there are none the text is empty, and this must restore the code as well.
      EXPECT_EQ(cfile_withparams(code & 0xffff, cfile_params(code)), code);
    }
  }
  EXPECT_EQ(cfile_params(0x601), "");
  EXPECT_EQ(cfile_withparams(0x1307, "19"), -1);  // a text must carry settings
  EXPECT_EQ(cfile_withparams(0x1307, "18T"), -1);  // and the code's level
  EXPECT_EQ(cfile_withparams(0x1307, "19Q"), -1);
}

// ---- gzip framing ----

TEST(CfileGzip, WriterFraming) {
  // The ninth header byte records the effort: 2 for level 9, 4 for level 1 and 0 for a level
  // between them. A code without a level is written at 9 and so gets 2.
  struct {
    int comp;
    unsigned char xfl;
  } cases[] = {{CFILE_Z_GZIP, 2}, {9 << 8 | CFILE_Z_GZIP, 2}, {1 << 8 | CFILE_Z_GZIP, 4}, {6 << 8 | CFILE_Z_GZIP, 0}};
  for (auto& c : cases) {
    unsigned char* block = nullptr;
    cfile* w = cfile_open('w', CFILE_SRC_GROWBUF, &block, c.comp, CFILE_NOLIMIT, nullptr, nullptr);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->level, c.comp >> 8 ? c.comp >> 8 : 9);
    EXPECT_EQ(w->count, 10u);  // the header is written at once
    // A write of no bytes must not push anything out of the encoder, or the empty member checked
    // below would change.
    EXPECT_EQ(w->write(w, "", 0), 0);
    EXPECT_EQ(w->count, 10u);
    int len = w->close(w);
    // An empty member: header, empty final block, CRC 0 and size 0.
    Bytes want = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, c.xfl, 3, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    // Twenty bytes: ten of header, two for the empty deflate block and eight of trailer.
    ASSERT_EQ(len, int(want.size()));
    EXPECT_EQ(Bytes(block, block + len), want);
    std::free(block);
  }
  pmtest::ScopedTempDir dir;
  pmtest::write_file(dir.file("e.gz"), compress({}, CFILE_Z_GZIP));
  // run must leave what out already holds, so an "x" on its own afterwards means that gzip printed
  // nothing.
  std::string out = "x";
  EXPECT_EQ(pmtest::run("gzip -dc " + dir.file("e.gz"), &out), 0);
  EXPECT_EQ(out, "x");
}

TEST(CfileGzip, HeaderFieldsAreSkipped) {
  Bytes data = sample(20000, 9);
  // The length is stored low byte first: 0x70, 0x17 is 0x1770, or 6000.
  Bytes extra = {0x70, 0x17};  // 6000 bytes: crosses a refill of the input buffer
  extra = cat(extra, Bytes(6000, 'e'));
  Bytes name = cat(B(std::string(5000, 'n')), {0});
  Bytes comment = B(std::string("a comment") + '\0');
  Bytes hcrc = {0xab, 0xcd};
  // Each flag announces its field: 0x02 a header checksum, 0x04 extra data, 0x08 a name, 0x10 a
  // comment; 0x01 adds no field. The "all" case joins the fields in the order the format fixes.
  // The checksum bytes are arbitrary, as the reader passes over them.
  struct {
    const char* what;
    unsigned flags;
    Bytes fields;
  } cases[] = {
      {"none", 0, {}},
      {"text", 0x01, {}},
      {"name", 0x08, B(std::string("data.txt") + '\0')},
      {"long name", 0x08, name},
      {"extra", 0x04, extra},
      {"comment", 0x10, comment},
      {"hcrc", 0x02, hcrc},
      {"all", 0x1f, cat(cat(cat(extra, name), comment), hcrc)},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes z = gzip_member(data, c.flags, c.fields);
    Bytes seen;
    cfile* f = open_memory(z, CFILE_Z_DETECT, uint32_t(z.size()), &seen);
    ASSERT_NE(f, nullptr);
    // The open consumes the whole header including the optional fields, and the count covers just
    // that, even if more input is already buffered.
    EXPECT_EQ(f->count, 10 + c.fields.size());
    Drained d = drain(f);
    EXPECT_FALSE(d.failed);
    EXPECT_TRUE(d.data == data);
    EXPECT_EQ(d.close, 0);
    EXPECT_TRUE(seen == z);
  }
}

TEST(CfileGzip, BadHeadersFailTheOpen) {
  Bytes good = gzip_member(B("payload"), 0, {});
  // Changes a fresh copy of the good member, so each case differs from a working stream in one
  // byte only.
  auto with = [&](std::function<void(Bytes&)> change) {
    Bytes b = good;
    change(b);
    return b;
  };
  // The short cases stop inside a particular field: the extra field claims 0xff = 255 bytes and
  // has three, and a length or checksum of two bytes has only one. No reader comes into being, so
  // there is nothing to close.
  struct {
    const char* what;
    Bytes in;
  } cases[] = {
      {"method", with([](Bytes& b) { b[2] = 7; })},
      {"reserved flag", with([](Bytes& b) { b[3] = 0x20; })},
      {"reserved flag 0x80", with([](Bytes& b) { b[3] = 0x80; })},
      {"nine bytes", Bytes(good.begin(), good.begin() + 9)},
      {"name without end", cat({0x1f, 0x8b, 8, 0x08, 0, 0, 0, 0, 0, 3}, B("name"))},
      {"extra past end", cat({0x1f, 0x8b, 8, 0x04, 0, 0, 0, 0, 0, 3}, {0xff, 0x00, 1, 2, 3})},
      {"extra length cut", {0x1f, 0x8b, 8, 0x04, 0, 0, 0, 0, 0, 3, 0x05}},
      {"hcrc cut", {0x1f, 0x8b, 8, 0x02, 0, 0, 0, 0, 0, 3, 0x01}},
  };
  for (auto& c : cases) {
    for (int comp : {CFILE_Z_GZIP, CFILE_Z_DETECT}) {
      EXPECT_EQ(open_memory(c.in, comp, uint32_t(c.in.size())), nullptr) << c.what << " " << comp;
    }
  }
}

// A parent reader whose reads deliver at most a few bytes, as a pipe may.
int g_trickle = 1;
// The replaced read function is kept in a global because the wrapper is a plain function pointer
// with no place for state of its own. Only one parent can be wrapped at a time.
int (*g_trickle_inner)(cfile*, void*, int) = nullptr;
int trickle_read(cfile* f, void* buf, int len) { return g_trickle_inner(f, buf, std::min(len, g_trickle)); }

TEST(CfileStream, MemberFollowedByOtherData) {
  Bytes data = sample(30000, 11);
  Bytes tail = B("THE REST OF THE FILE");
  for (int comp : {CFILE_Z_GZIP, CFILE_Z_BZIP2, CFILE_Z_XZ, CFILE_Z_LZMA}) {
    SCOPED_TRACE(cfile_compname(comp));
    Bytes z = compress(data, comp);
    Bytes file = cat(z, tail);

    // Memory with a limit: the bytes after the stream are left over.
    cfile* f = open_memory(file, CFILE_Z_DETECT, uint32_t(file.size()));
    ASSERT_NE(f, nullptr);
    Drained d = drain(f, 1000, false);
    EXPECT_FALSE(d.failed);
    EXPECT_TRUE(d.data == data);
    EXPECT_EQ(f->count, z.size());
    if (comp == CFILE_Z_GZIP) {
      EXPECT_EQ(Bytes(f->buf, f->buf + 8), Bytes(z.end() - 8, z.end()));  // the trailer
    }
    // The stream ends before the limit does, so the close reports the 20 bytes of tail as left
    // over. That is not an error.
    EXPECT_EQ(f->close(f), int(tail.size()));

    // A parent source gets the unused bytes back and continues right after
    // the stream, also when its reads are short.
    for (int trickle : {10, 13, 4096}) {
      SCOPED_TRACE(trickle);
      cfile* parent = open_memory(file, CFILE_Z_NONE, uint32_t(file.size()));
      ASSERT_NE(parent, nullptr);
      g_trickle = trickle;
      g_trickle_inner = parent->read;
      // The wrapper has to be in place before the child is opened, since detection already reads
      // from the parent. The saved pointer must be set before that, or the first read would call
      // null.
      parent->read = trickle_read;
      cfile* child = cfile_open('r', CFILE_SRC_STREAM, parent, CFILE_Z_DETECT, CFILE_NOLIMIT, nullptr, nullptr);
      ASSERT_NE(child, nullptr);
      Drained cd = drain(child);
      EXPECT_FALSE(cd.failed);
      EXPECT_TRUE(cd.data == data);
      EXPECT_EQ(cd.close, 0);
      // The parent may be read again only once the child is closed, as the child gives back what
      // it had fetched beyond its stream. drain() above has done that.
      Drained rest = drain(parent, 1000);
      EXPECT_EQ(rest.data, tail);
    }
  }
}

TEST(CfileStream, TruncatedStreamsFail) {
  Bytes data = sample(3000, 13);
  for (int comp : {CFILE_Z_GZIP, CFILE_Z_BZIP2, CFILE_Z_XZ, CFILE_Z_LZMA, CFILE_Z_ZSTD}) {
    SCOPED_TRACE(cfile_compname(comp));
    Bytes z = compress(data, comp);
    ASSERT_GT(z.size(), 100u);
    // Cuts at every length within the first and last 40 bytes, where headers and trailers lie, and
    // at every seventh one in between. The cut is passed as the limit, so z itself stays whole.
    for (size_t cut = 0; cut < z.size(); cut += cut < 40 || cut > z.size() - 40 ? 1 : 7) {
      SCOPED_TRACE(cut);
      cfile* f = open_memory(z, comp, uint32_t(cut));
      // Only gzip reads its header when opened, so only there can a cut below ten bytes fail this
      // early. The others open and fail on a read.
      if (!f) {
        EXPECT_TRUE(comp == CFILE_Z_GZIP && cut < 10);
        continue;
      }
      Drained d = drain(f, 1000);
      EXPECT_TRUE(d.failed);
      // Data decoded before the cut may be delivered first, but never more than the stream held.
      EXPECT_LE(d.data.size(), data.size());
    }
  }
}

TEST(CfileStream, CorruptStreamsFail) {
  Bytes data = sample(50000, 17);
  // In gzip, byte 10 is the first deflate byte, and 0x07 marks a final block of the reserved type
  // 3. The last eight bytes are the CRC and then the length. In zstd, byte 4 describes the frame
  // and byte 5 its window, whose upper five bits are an exponent above 10: 31 - 10 asks for 2^31
  // bytes.
  struct {
    int comp;
    const char* what;
    std::function<void(Bytes&)> corrupt;
  } cases[] = {
      {CFILE_Z_GZIP, "reserved block type", [](Bytes& b) { b[10] = 0x07; }},
      {CFILE_Z_GZIP, "trailer CRC", [](Bytes& b) { b[b.size() - 8] ^= 0x01; }},
      {CFILE_Z_GZIP, "trailer length", [](Bytes& b) { b[b.size() - 1] ^= 0x01; }},
      {CFILE_Z_BZIP2, "block magic", [](Bytes& b) { b[5] ^= 0xff; }},
      {CFILE_Z_BZIP2, "middle", [](Bytes& b) { b[b.size() / 2] ^= 0x55; }},
      {CFILE_Z_XZ, "middle", [](Bytes& b) { b[b.size() / 2] ^= 0x55; }},
      {CFILE_Z_XZ, "stream footer", [](Bytes& b) { b[b.size() - 3] ^= 0x01; }},
      {CFILE_Z_LZMA, "properties", [](Bytes& b) { b[0] = 0xff; }},
      {CFILE_Z_ZSTD, "frame header", [](Bytes& b) { b[4] |= 0x08; }},
      {CFILE_Z_ZSTD, "middle", [](Bytes& b) { b[b.size() / 2] ^= 0x55; }},
      // A 2 GiB window, beyond the decoder's limit of 128 MiB.
      {CFILE_Z_ZSTD, "window size", [](Bytes& b) { b[5] = (31 - 10) << 3; }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes z = compress(data, c.comp);
    c.corrupt(z);
    // The kind is named, not detected, because damage to the first bytes would hide the stream: an
    // lzma stream starting with 0xff would no longer be recognised. The open has to succeed, so
    // the damage must show on a read.
    cfile* f = open_memory(z, c.comp, uint32_t(z.size()));
    ASSERT_NE(f, nullptr);
    EXPECT_TRUE(drain(f).failed);
  }
}

// ---- sources, limits and the growing buffer ----

TEST(CfileSource, UncompressedWritersOnEverySink) {
  pmtest::ScopedTempDir dir;
  Bytes msg = B("hello, world");
  int n = int(msg.size());

  int fd = open(dir.file("fd").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  FILE* fp = fopen(dir.file("stdio").c_str(), "wb");
  unsigned char mem[32] = {};
  unsigned char* grown = reinterpret_cast<unsigned char*>(&mem);  // must be replaced by null
  cfile* parent = cfile_open('w', CFILE_SRC_GROWBUF, &grown, CFILE_Z_NONE, CFILE_NOLIMIT, nullptr, nullptr);
  ASSERT_NE(parent, nullptr);
  EXPECT_EQ(grown, nullptr);
  // A descriptor is passed directly as the source number and needs no handle; the other sinks use
  // a CFILE_SRC constant with a handle of the matching type.
  struct {
    int src;
    void* handle;
  } sinks[] = {{fd, nullptr}, {CFILE_SRC_STDIO, fp}, {CFILE_SRC_MEMORY, mem}, {CFILE_SRC_STREAM, parent},
               {CFILE_SRC_DISCARD, nullptr}};
  for (auto& s : sinks) {
    Bytes seen;
    cfile* w = cfile_open('w', s.src, s.handle, CFILE_Z_NONE, CFILE_NOLIMIT, collect, &seen);
    ASSERT_NE(w, nullptr) << s.src;
    // A writer has null read pointers, and a reader a null write pointer as checked further down,
    // so a caller must know the mode before calling through them.
    EXPECT_EQ(w->read, nullptr);
    EXPECT_EQ(w->unread, nullptr);
    EXPECT_EQ(w->write(w, msg.data(), n), n);
    EXPECT_EQ(w->write(w, msg.data(), 0), 0);
    EXPECT_EQ(w->close(w), n);
    EXPECT_EQ(seen, msg);
  }
  close(fd);
  // The stdio file has to be closed before it is read back, since the last bytes may still be in
  // its buffer.
  fclose(fp);
  // Closing the child left its parent open. The parent's length is n because only the stream sink
  // wrote through it.
  EXPECT_EQ(parent->close(parent), n);
  EXPECT_EQ(pmtest::read_file(dir.file("fd")), msg);
  EXPECT_EQ(pmtest::read_file(dir.file("stdio")), msg);
  EXPECT_EQ(Bytes(mem, mem + n), msg);
  EXPECT_EQ(Bytes(grown, grown + n), msg);
  std::free(grown);

  // Reading: the growing buffer cannot be read, the discard source is empty.
  cfile* g = cfile_open('r', CFILE_SRC_GROWBUF, &grown, CFILE_Z_NONE, CFILE_NOLIMIT, nullptr, nullptr);
  ASSERT_NE(g, nullptr);
  EXPECT_TRUE(drain(g).failed);
  cfile* e = cfile_open('r', CFILE_SRC_DISCARD, nullptr, CFILE_Z_NONE, CFILE_NOLIMIT, nullptr, nullptr);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->write, nullptr);
  Drained d = drain(e);
  EXPECT_FALSE(d.failed);
  EXPECT_TRUE(d.data.empty());
}

TEST(CfileSource, GrowingBuffer) {
  Bytes data = pmtest::random_bytes(50000, 19);
  for (size_t total : {size_t(0), size_t(1), size_t(8192), size_t(8193), size_t(50000)}) {
    unsigned char* block = nullptr;
    cfile* w = cfile_open('w', CFILE_SRC_GROWBUF, &block, CFILE_Z_NONE, CFILE_NOLIMIT, nullptr, nullptr);
    ASSERT_NE(w, nullptr);
    // 8193 bytes arrive as 3000, 3000 and 2193, so the buffer has to keep its earlier content
    // while it grows. With a total of 0 no write happens at all.
    for (size_t pos = 0; pos < total; pos += 3000) {
      int n = int(std::min<size_t>(3000, total - pos));
      ASSERT_EQ(w->write(w, data.data() + pos, n), n);
    }
    EXPECT_EQ(w->close(w), int(total));
    if (total == 0) {
      EXPECT_EQ(block, nullptr);
    } else {
      EXPECT_EQ(Bytes(block, block + total), Bytes(data.begin(), data.begin() + long(total)));
    }
    std::free(block);
  }
}

TEST(CfileSource, Limits) {
  pmtest::ScopedTempDir dir;
  Bytes data = pmtest::random_bytes(100, 23);
  pmtest::write_file(dir.file("f"), data);
  unsigned char buf[4096];

  // A stdio reader with a limit needs the whole of it; without one it ends.
  for (uint32_t limit : {200u, CFILE_NOLIMIT}) {
    FILE* fp = fopen(dir.file("f").c_str(), "rb");
    cfile* f = cfile_open('r', CFILE_SRC_STDIO, fp, CFILE_Z_NONE, limit, nullptr, nullptr);
    ASSERT_NE(f, nullptr);
    Drained d = drain(f);
    EXPECT_EQ(d.failed, limit != CFILE_NOLIMIT);
    fclose(fp);
  }

  // A reader's close reports the unread part of its limit.
  cfile* f = open_memory(data, CFILE_Z_NONE, 60);
  ASSERT_EQ(f->read(f, buf, 25), 25);
  // The limit counts down as bytes are read: 60 - 25 = 35. The next read asks for 4096 and gets
  // these 35, and then the input ends, although the memory goes on for another 40 bytes.
  EXPECT_EQ(f->limit, 35u);
  EXPECT_EQ(f->read(f, buf, 4096), 35);
  EXPECT_EQ(f->read(f, buf, 4096), 0);
  EXPECT_EQ(f->close(f), 0);
  f = open_memory(data, CFILE_Z_NONE, 60);
  ASSERT_EQ(f->read(f, buf, 25), 25);
  EXPECT_EQ(f->close(f), 35);

  // Writing beyond the limit writes nothing; compressed writers fail.
  unsigned char mem[16] = {};
  cfile* w = cfile_open('w', CFILE_SRC_MEMORY, mem, CFILE_Z_NONE, 10, nullptr, nullptr);
  ASSERT_NE(w, nullptr);
  // A write that does not fit is refused whole instead of being cut short: 11 bytes against a
  // limit of 10 leave the count at 0, and the 10 that follow fit exactly.
  EXPECT_EQ(w->write(w, data.data(), 11), 0);
  EXPECT_EQ(w->count, 0u);
  EXPECT_EQ(w->write(w, data.data(), 10), 10);
  EXPECT_EQ(w->write(w, data.data(), 1), 0);
  EXPECT_EQ(w->close(w), 10);
  // Compares one byte more than was written, to show that the refused writes left the eleventh
  // byte at 0.
  EXPECT_EQ(Bytes(mem, mem + 11), cat(Bytes(data.begin(), data.begin() + 10), {0}));
  unsigned char* block = nullptr;
  // A gzip writer puts out its ten-byte header when opened, so a limit of 9 already fails there.
  EXPECT_EQ(cfile_open('w', CFILE_SRC_GROWBUF, &block, CFILE_Z_GZIP, 9, nullptr, nullptr), nullptr);
  Bytes big = pmtest::random_bytes(20000, 29);
  for (int comp : {CFILE_Z_GZIP, CFILE_Z_BZIP2, CFILE_Z_XZ}) {
    w = cfile_open('w', CFILE_SRC_GROWBUF, &block, comp, 100, nullptr, nullptr);
    ASSERT_NE(w, nullptr);
    // Random data does not compress, so the output surely passes 100 bytes. Whether the write or
    // only the close notices depends on when the encoder puts out data, but the close has to
    // return -1 in both cases.
    int r = w->write(w, big.data(), int(big.size()));
    int c = w->close(w);
    EXPECT_TRUE(r == -1 || c == -1) << comp;
    EXPECT_EQ(c, -1);
    // A failed close may leave part of the output behind, and the block is still the caller's to
    // free; free also takes null.
    std::free(block);
    block = nullptr;
  }
}

TEST(CfileSource, FailingSinkFailsTheClose) {
  // Every write to this device fails for lack of space. Gzip meets that in the open, because of
  // its header; the other kinds open well and must report it at the close at the latest.
  int fd = open("/dev/full", O_WRONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(cfile_open('w', fd, nullptr, CFILE_Z_GZIP, CFILE_NOLIMIT, nullptr, nullptr), nullptr);
  for (int comp : {CFILE_Z_BZIP2, CFILE_Z_XZ, CFILE_Z_LZMA}) {
    cfile* w = cfile_open('w', fd, nullptr, comp, CFILE_NOLIMIT, nullptr, nullptr);
    ASSERT_NE(w, nullptr);
    w->write(w, "abc", 3);  // may still be held by the encoder
    EXPECT_EQ(w->close(w), -1) << comp;
  }
  close(fd);
}

// ---- push-back ----

TEST(CfilePushback, StacksInFrontOfTheSource) {
  Bytes data = sample(20000, 31);
  // The plain reader's own buffer is idle and can hold pushed-back bytes. The gzip reader's buffer
  // holds compressed input, so there they need other memory.
  for (int comp : {CFILE_Z_NONE, CFILE_Z_GZIP}) {
    SCOPED_TRACE(comp);
    Bytes z = compress(data, comp);
    Bytes seen;
    cfile* f = open_memory(z, comp, uint32_t(z.size()), &seen);
    ASSERT_NE(f, nullptr);
    unsigned char buf[100];
    ASSERT_EQ(f->read(f, buf, 3), 3);
    uint32_t count = f->count;
    // Later bytes go in front of earlier ones: after both calls the reader delivers "ABCDE" and
    // then the digits.
    EXPECT_EQ(f->unread(f, "0123456789", 10), 0);
    EXPECT_EQ(f->unread(f, "ABCDE", 5), 0);
    // A length of -2 asks how many bytes are waiting, here 10 + 5, and changes nothing, so asking
    // twice gives the same answer.
    EXPECT_EQ(f->unread(f, nullptr, -2), 15);
    EXPECT_EQ(f->unread(f, nullptr, -2), 15);
    EXPECT_EQ(f->unread(f, "x", 0), 0);
    EXPECT_EQ(f->unread(f, "x", -1), -1);
    EXPECT_EQ(f->backbuf == f->buf, comp == CFILE_Z_NONE);  // an idle buffer holds them
    ASSERT_EQ(f->read(f, buf, 4), 4);
    EXPECT_EQ(Bytes(buf, buf + 4), B("ABCD"));
    EXPECT_EQ(f->unread(f, "xy", 2), 0);
    // A read past the waiting bytes continues from the source in the same call.
    ASSERT_EQ(f->read(f, buf, 22), 22);
    EXPECT_EQ(Bytes(buf, buf + 13), B("xyE0123456789"));
    EXPECT_EQ(Bytes(buf + 13, buf + 22), Bytes(data.begin() + 3, data.begin() + 12));
    // With the waiting bytes used up, both fields are null again and reads go straight to the
    // source.
    EXPECT_EQ(f->backbuf, nullptr);
    EXPECT_EQ(f->savedread, nullptr);
    // Pushed-back bytes pass the count and the callback again.
    if (comp == CFILE_Z_NONE) {
      // 4 + 22 = 26 bytes were handed out, 17 of them pushed back and 9 new. The callback saw the
      // 17 right after the first three bytes.
      EXPECT_EQ(f->count - count, 26u);
      EXPECT_EQ(Bytes(seen.begin() + 3, seen.begin() + 20), B("ABCDxyE0123456789"));
    } else {
      // Here the count mixes the 17 pushed-back bytes with compressed input, whose amount depends
      // on the refills, so only a lower bound holds.
      EXPECT_GE(f->count - count, 17u);
    }

    // More than the buffer holds, drained in part, then pushed back onto.
    Bytes big = pmtest::random_bytes(5000, 37);
    ASSERT_EQ(f->unread(f, big.data(), int(big.size())), 0);
    EXPECT_NE(f->backbuf, f->buf);
    // Reading 10 bytes frees as many in front. "abc" takes three of them, and the seven left
    // cannot hold the next 20, so the waiting bytes have to move.
    ASSERT_EQ(f->read(f, buf, 10), 10);
    ASSERT_EQ(f->unread(f, "abc", 3), 0);    // fits in front
    ASSERT_EQ(f->unread(f, big.data(), 20), 0);  // does not
    // The newest bytes come first, then "abc", then big from 10 on, then the source from 12, where
    // the earlier reads had left it.
    Bytes want = cat(cat(Bytes(big.begin(), big.begin() + 20), B("abc")), Bytes(big.begin() + 10, big.end()));
    want = cat(want, Bytes(data.begin() + 12, data.end()));
    Drained d = drain(f, 777);
    EXPECT_FALSE(d.failed);
    EXPECT_TRUE(d.data == want);
    EXPECT_EQ(d.close, 0);
  }
}

// ---- re-opening in place ----

TEST(CfileReuse, WriterSwitchesToCompressionAfterAPrefix) {
  pmtest::ScopedTempDir dir;
  Bytes data = sample(40000, 41);
  for (int comp : {CFILE_Z_GZIP, CFILE_Z_BZIP2, CFILE_Z_XZ}) {
    FILE* fp = fopen(dir.file("p").c_str(), "wb");
    Bytes seen1, seen2;
    cfile* w = cfile_open('w', CFILE_SRC_STDIO, fp, CFILE_Z_NONE, CFILE_NOLIMIT, collect, &seen1);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->write(w, "PREFIX", 6), 6);
    // The same object comes back and keeps its sink, while kind, callback and count start anew:
    // the length returned at the end leaves out the six prefix bytes, and seen1 gets nothing more.
    ASSERT_EQ(cfile_open('w', CFILE_SRC_REUSE, w, comp, CFILE_NOLIMIT, collect, &seen2), w);
    EXPECT_EQ(w->src, CFILE_SRC_STDIO);
    EXPECT_EQ(w->handle, fp);
    // A live codec cannot be re-opened; the object stays usable.
    EXPECT_EQ(cfile_open('w', CFILE_SRC_REUSE, w, CFILE_Z_NONE, CFILE_NOLIMIT, nullptr, nullptr), nullptr);
    EXPECT_EQ(w->kind, comp);
    EXPECT_EQ(w->write(w, data.data(), int(data.size())), int(data.size()));
    int len = w->close(w);
    fclose(fp);
    Bytes file = pmtest::read_file(dir.file("p"));
    ASSERT_EQ(size_t(len) + 6, file.size());
    EXPECT_EQ(seen1, B("PREFIX"));
    EXPECT_TRUE(seen2 == Bytes(file.begin() + 6, file.end()));

    // Read back the same way: a prefix, then the detected rest.
    fp = fopen(dir.file("p").c_str(), "rb");
    cfile* r = cfile_open('r', CFILE_SRC_STDIO, fp, CFILE_Z_NONE, CFILE_NOLIMIT, nullptr, nullptr);
    unsigned char pre[6];
    ASSERT_EQ(r->read(r, pre, 6), 6);
    // This depends on the plain reader having taken exactly six bytes from the file; one that read
    // ahead would have swallowed the start of the compressed part. The limit len lets the close
    // confirm that the stream used up all the rest.
    ASSERT_EQ(cfile_open('r', CFILE_SRC_REUSE, r, CFILE_Z_DETECT, uint32_t(len), nullptr, nullptr), r);
    EXPECT_EQ(r->kind, comp);
    Drained d = drain(r);
    EXPECT_TRUE(d.data == data);
    EXPECT_EQ(d.close, 0);
    fclose(fp);
  }
}

// ---- gzip variant detection ----

TEST(CfileDetectRsync, OtherKindsAreLeftAlone) {
  Bytes data = sample(10000, 43);
  for (int comp : {CFILE_Z_NONE, CFILE_Z_BZIP2, CFILE_Z_XZ, CFILE_Z_LZMA}) {
    Bytes z = compress(data, comp);
    cfile* f = open_memory(z, CFILE_Z_DETECT, uint32_t(z.size()));
    ASSERT_NE(f, nullptr);
    uint32_t limit = f->limit;
    // For a kind other than gzip the call succeeds without reading, so limit, source and data must
    // be just as they were.
    EXPECT_EQ(cfile_detect_rsync(f), 0);
    EXPECT_EQ(f->kind, comp);
    EXPECT_EQ(f->limit, limit);
    EXPECT_EQ(f->src, CFILE_SRC_MEMORY);
    Drained d = drain(f);
    EXPECT_TRUE(d.data == data);
  }
}

// A gzip payload, what it decodes to and the variant it is.
struct GzipPayload {
  // kind is the verdict expected after detection. It depends on the level tried: the same level 6
  // payload counts as rsync-friendly against 9 and as plain against 6.
  const char* what;
  Bytes z;
  Bytes plain;
  int kind;
  int level = 9;  // the recompression level tried
};

Bytes gzip_rsyncable(const Bytes& data) {
  pmtest::ScopedTempDir dir;
  pmtest::write_file(dir.file("data"), data);
  // The data comes through standard input, so gzip stores no file name and the header has just the
  // ten bytes that PayloadReadsAgainFromItsStart expects.
  EXPECT_EQ(pmtest::run("gzip --rsyncable -9 -c < " + dir.file("data") + " > " + dir.file("r.gz")), 0);
  return pmtest::read_file(dir.file("r.gz"));
}

TEST(CfileDetectRsync, ClassifiesByRecompression) {
  Bytes data = sample(200000, 47);
  Bytes level9 = compress(data, CFILE_Z_GZIP);
  Bytes level6 = compress(data, 6 << 8 | CFILE_Z_GZIP);
  // If both levels gave the same deflate data, the level 6 cases would prove nothing. The first
  // ten bytes are left out because the headers differ anyway, in the byte that records the effort.
  ASSERT_NE(Bytes(level6.begin() + 10, level6.end()), Bytes(level9.begin() + 10, level9.end()));
  Bytes corrupt = level9;
  corrupt[10] = 0x07;  // a reserved block type: the inflater stops at once
  GzipPayload cases[] = {
      {"package payload", gzip9_package().payload, gzip9_package().cpio, CFILE_Z_GZIP},
      {"level 9", level9, data, CFILE_Z_GZIP},
      {"level 9, with a level", compress(data, 9 << 8 | CFILE_Z_GZIP), data, CFILE_Z_GZIP},
      {"empty member", compress({}, CFILE_Z_GZIP), {}, CFILE_Z_GZIP},
      {"level 6", level6, data, CFILE_Z_GZIP_RSYNC},
      {"gzip --rsyncable", gzip_rsyncable(data), data, CFILE_Z_GZIP_RSYNC},
      {"corrupt", corrupt, {}, CFILE_Z_GZIP},
      // With the level its header records, a level 6 payload is plain gzip.
      {"level 6 tried at 6", level6, data, CFILE_Z_GZIP, 6},
      {"level 9 tried at 6", level9, data, CFILE_Z_GZIP_RSYNC, 6},
      {"gzip --rsyncable tried at 9", gzip_rsyncable(data), data, CFILE_Z_GZIP_RSYNC, 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    cfile* f = open_memory(c.z, CFILE_Z_DETECT, uint32_t(c.z.size()));
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(f->kind, CFILE_Z_GZIP);
    // Cases at the default of 9 go through cfile_detect_rsync and the others through the variant
    // with a level. A return of 0 means that detection ran, not that it found a particular kind:
    // the corrupt payload also gives 0 and stays plain gzip.
    EXPECT_EQ(c.level == 9 ? cfile_detect_rsync(f) : cfile_detect_rsync_level(f, c.level), 0);
    EXPECT_EQ(f->kind, c.kind);
    Drained d = drain(f);
    if (c.what == std::string("corrupt")) {
      EXPECT_TRUE(d.failed);  // the corruption shows on the real read
    } else {
      EXPECT_FALSE(d.failed);
      EXPECT_TRUE(d.data == c.plain);
      EXPECT_EQ(d.close, 0);
    }
  }
}

// After detection the payload reads again from its first byte, whatever the
// source, with each raw byte seen once and the limit intact.
TEST(CfileDetectRsync, PayloadReadsAgainFromItsStart) {
  pmtest::ScopedTempDir dir;
  Bytes data = sample(100000, 53);
  GzipPayload payloads[] = {
      {"plain", gzip9_package().payload, gzip9_package().cpio, CFILE_Z_GZIP},
      {"rsyncable", gzip_rsyncable(data), data, CFILE_Z_GZIP_RSYNC},
  };
  enum { kFd, kStdio, kMemory, kStream };
  for (auto& p : payloads) {
    // The prefix puts the payload away from offset 0, so going back to the start of the file
    // instead of the payload would show. The tail shows a reader that consumes too much.
    Bytes prefix = B("PREFIX"), tail = B("TAIL");
    Bytes file = cat(cat(prefix, p.z), tail);
    std::string path = dir.file("f");
    pmtest::write_file(path, file);
    uint32_t len = uint32_t(p.z.size());
    for (int src : {kFd, kStdio, kMemory, kStream}) {
      for (bool early_close : {false, true}) {
        SCOPED_TRACE(std::string(p.what) + " source " + std::to_string(src) + (early_close ? " early" : ""));
        int fd = open(path.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(lseek(fd, off_t(prefix.size()), SEEK_SET), off_t(prefix.size()));
        // fp wraps the same descriptor and shares its position, so the seek above serves the
        // descriptor, stdio and stream cases alike, and the fclose at the end closes both.
        FILE* fp = fdopen(fd, "rb");
        Bytes seen, parent_seen;
        cfile* parent = nullptr;
        cfile* f = nullptr;
        switch (src) {
          case kFd: f = cfile_open('r', fd, nullptr, CFILE_Z_DETECT, len, collect, &seen); break;
          case kStdio: f = cfile_open('r', CFILE_SRC_STDIO, fp, CFILE_Z_DETECT, len, collect, &seen); break;
          case kMemory:
            f = cfile_open('r', CFILE_SRC_MEMORY, file.data() + prefix.size(), CFILE_Z_DETECT, len, collect, &seen);
            break;
          case kStream:
            parent = cfile_open('r', fd, nullptr, CFILE_Z_NONE, CFILE_NOLIMIT, collect, &parent_seen);
            f = cfile_open('r', CFILE_SRC_STREAM, parent, CFILE_Z_DETECT, len, collect, &seen);
            break;
        }
        ASSERT_NE(f, nullptr);
        // Remembered because detection may let the object read from somewhere else for a while;
        // once all is read it has to be on this source again.
        int source = f->src;
        ASSERT_EQ(f->count, 10u);
        ASSERT_EQ(cfile_detect_rsync(f), 0);
        EXPECT_EQ(f->kind, p.kind);
        EXPECT_EQ(f->count, 10u);
        EXPECT_EQ(f->limit, len - 10);
        // Detection reads far beyond the header, but neither the callback nor count and limit may
        // show it, or the caller's checksum over the raw bytes would take some of them twice.
        EXPECT_EQ(seen, Bytes(p.z.begin(), p.z.begin() + 10));
        if (early_close) {
          // Most of the payload is still unread here, so the close has to report a positive rest,
          // also while the examined bytes are waiting to be read again.
          EXPECT_GT(f->close(f), 0);
        } else {
          Drained d = drain(f, 5000, false);
          EXPECT_FALSE(d.failed);
          EXPECT_TRUE(d.data == p.plain);
          EXPECT_EQ(f->count, len);
          EXPECT_TRUE(seen == p.z);
          EXPECT_EQ(f->src, source);  // back on its own source
          EXPECT_EQ(f->close(f), 0);
        }
        if (parent) {
          Drained rest = drain(parent, 100);
          // The parent stands right at the tail only if the payload was read to its end. After an
          // early close its position is left unchecked, and the drain above serves only to close
          // it.
          if (!early_close) {
            EXPECT_EQ(rest.data, tail);
          }
        }
        // This also closes the descriptor, so it has to come after the last read through f or
        // parent.
        fclose(fp);
      }
    }
  }
}

// ---- copying ----

TEST(CfileCopy, PumpsAndReportsLeftovers) {
  Bytes data = sample(50000, 59);
  Bytes z = compress(data, CFILE_Z_XZ);
  unsigned char* block = nullptr;
  // Each call sets block back to null when it opens, so the block of the previous writer must be
  // freed first or it is lost.
  auto writer = [&] { return cfile_open('w', CFILE_SRC_GROWBUF, &block, CFILE_Z_NONE, CFILE_NOLIMIT, nullptr, nullptr); };

  // Bit 1 of the flags closes the input and bit 2 the output. With 3 the copy ends both objects,
  // and only the block is left to free.
  EXPECT_EQ(cfile_copy(open_memory(z, CFILE_Z_DETECT, uint32_t(z.size())), writer(), 3), int(data.size()));
  EXPECT_TRUE(Bytes(block, block + data.size()) == data);
  std::free(block);

  // Input left over after the stream fails the copy, though all was written.
  Bytes longer = cat(z, B("junk"));
  cfile* out = writer();
  // With flag 1 only the input is closed. That close finds the four bytes of "junk" and makes the
  // result -1, while out stays open, so its length can show that all the data arrived.
  EXPECT_EQ(cfile_copy(open_memory(longer, CFILE_Z_DETECT, uint32_t(longer.size())), out, 1), -1);
  EXPECT_EQ(out->close(out), int(data.size()));
  std::free(block);
  out = writer();
  // The output is closed here as well, although the copy fails, so the test must not use out again
  // and frees only the block.
  EXPECT_EQ(cfile_copy(open_memory(longer, CFILE_Z_DETECT, uint32_t(longer.size())), out, 3), -1);
  std::free(block);

  // Without the close flags both stay open; a failing read fails the copy.
  Bytes cut(z.begin(), z.end() - 20);
  cfile* in = open_memory(cut, CFILE_Z_DETECT, uint32_t(cut.size()));
  out = writer();
  EXPECT_EQ(cfile_copy(in, out, 0), -1);
  // Only the last 20 bytes of the stream are missing, so data was already written when the read
  // failed. A caller has to expect partial output after -1.
  EXPECT_GT(out->count, 0u);
  in->close(in);
  out->close(out);
  std::free(block);

  EXPECT_EQ(cfile_copy(nullptr, nullptr, 3), -1);
}

}  // namespace

// A payload in a regular file is read again by seeking back, so detection
// holds only a bounded part of it; from a pipe the examined bytes come back
// through push-back. Either way the payload reads whole from its first byte.
TEST(CfileDetectRsync, LargePayloadFromFileAndPipe) {
  Bytes data = sample(6 << 20, 91);
  pmtest::ScopedTempDir dir;
  struct Case {
    const char* what;
    Bytes z;
    int kind;
  } cases[] = {
      {"plain", compress(data, CFILE_Z_GZIP), CFILE_Z_GZIP},
      {"level 6", compress(data, 6 << 8 | CFILE_Z_GZIP), CFILE_Z_GZIP_RSYNC},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    pmtest::write_file(dir.file("z"), c.z);
    for (bool pipe : {false, true}) {
      SCOPED_TRACE(pipe ? "pipe" : "file");
      // The pipe's descriptor belongs to p, so it must be ended with pclose at the bottom; only
      // the one from open is closed directly.
      FILE* p = pipe ? popen(("cat " + dir.file("z")).c_str(), "r") : nullptr;
      int fd = pipe ? fileno(p) : open(dir.file("z").c_str(), O_RDONLY);
      ASSERT_GE(fd, 0);
      Bytes seen;
      cfile* f = cfile_open('r', fd, nullptr, CFILE_Z_DETECT, uint32_t(c.z.size()), collect, &seen);
      ASSERT_NE(f, nullptr);
      ASSERT_EQ(cfile_detect_rsync(f), 0);
      EXPECT_EQ(f->kind, c.kind);
      // A file can be sought back and stays on its descriptor. For the pipe the object has to read
      // from another source until the examined bytes are used up.
      EXPECT_EQ(f->src == fd, !pipe);
      Drained d = drain(f, 65536);
      EXPECT_FALSE(d.failed);
      EXPECT_TRUE(d.data == data);
      // The raw bytes were read once for detection and again for decoding, but the callback must
      // see each of them once and in order.
      EXPECT_TRUE(seen == c.z);
      EXPECT_EQ(d.close, 0);
      if (pipe) pclose(p);
      else close(fd);
    }
  }
}
