/*
 * Builds deltas field by field, runs the restorer on them, and compares the rebuilt image or the
 * message it stopped with. A Scenario derives the old image, the delta and the expected new image
 * from the same few fields, so a case changes one or two and the rest follows. Payloads are
 * compressed afresh on each call, so sizes, digest and final comparison agree only while equal
 * input gives equal compressed bytes.
 */
#include "isorestore.h"

#include <bzlib.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cfile.h"
#include "fatal.h"
#include "test_util.h"
#include "util.h"

namespace {

using pmtest::Bytes;
constexpr uint32_t kBack = 0x80000000u;

Bytes bzip2(const Bytes& in) {
  // Short or random input can grow under bzip2, so the buffer gets 1% plus 1024 bytes of room.
  Bytes out(in.size() + in.size() / 100 + 1024);
  unsigned len = unsigned(out.size());
  Bytes src = in;
  EXPECT_EQ(BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(out.data()), &len,
                                     reinterpret_cast<char*>(src.data()), unsigned(src.size()), 9, 0, 30),
            BZ_OK);
  out.resize(len);
  return out;
}

// Compressed with the stream layer's writer, as the restorer compresses.
Bytes compress(const Bytes& in, int code) {
  unsigned char* buf = nullptr;
  // The stream grows a heap buffer behind buf. Its final length is known only from close(), and
  // the caller has to free it.
  pm::cfile* f = pm::cfile_open('w', pm::CFILE_SRC_GROWBUF, &buf, code, pm::CFILE_NOLIMIT, nullptr, nullptr);
  EXPECT_NE(f, nullptr);
  EXPECT_EQ(f->write(f, in.data(), int(in.size())), int(in.size()));
  int len = f->close(f);
  EXPECT_GT(len, 0);
  Bytes out(buf, buf + len);
  free(buf);
  return out;
}

// Appends v in big-endian order, as the delta stores its 32-bit numbers.
void put32(Bytes& b, uint32_t v) {
  unsigned char x[4];
  pm::put_be32(x, v);
  b.insert(b.end(), x, x + 4);
}
void append(Bytes& b, const Bytes& more) { b.insert(b.end(), more.begin(), more.end()); }

// An old image of piece 0 (1000 bytes), one gzip payload and a trailing piece
// (500 bytes), and a delta that rebuilds piece 0 and the trailing piece by
// copies and the payload from a package record. The defaults are valid; each
// case changes one thing.
struct Scenario {
  // The case tables use designated initializers, which must follow the declaration order, so
  // members cannot be reordered freely.
  Bytes magic = {'P', 'M', 'D', 'I'};
  uint32_t version = 2;
  // The low four bits pick the method and the high four the level: 0x61 becomes code 0x601, the
  // 1537 in the error texts. 0xff marks a payload stored in full and 0xfe an unchanged one.
  int type = 0x61;  // gzip level 6
  uint32_t idx = 0;
  int32_t oldlen_adjust = 0;
  // Number of copies in each segment. The sum says how many copy records are applied and must not
  // exceed the size of copies.
  std::vector<uint32_t> seg_copies = {1, 1};
  std::vector<std::pair<uint32_t, uint32_t>> copies = {{0, 1000}, {0, 500}};  // delta, length
  int add_bytes = -1;    // >= 0: an add block of that many bytes of 1
  bool bad_md5 = false;
  int old_image_adjust = 0;  // bytes cut (< 0) or appended (> 0)

  Bytes piece0 = pmtest::random_bytes(1000, 1);
  Bytes trailing = pmtest::random_bytes(500, 2);
  Bytes oldc = pmtest::random_bytes(3000, 3);
  Bytes literal = {'n', 'e', 'w', ' ', 'b', 'y', 't', 'e', 's'};

  Bytes old_payload() const { return compress(oldc, 0x601); }
  Bytes old_image() const {
    Bytes img = piece0;
    append(img, old_payload());
    append(img, trailing);
    if (old_image_adjust < 0) img.resize(img.size() + old_image_adjust);
    if (old_image_adjust > 0) img.resize(img.size() + old_image_adjust, 'x');
    return img;
  }
  Bytes new_payload() const {
    if (type == 0xff) return {'s', 't', 'o', 'r', 'e', 'd'};
    if (type == 0xfe) return old_payload();
    // compress() would fail its own expectations for this method, so it is not called.
    if ((type & 15) == pm::CFILE_Z_GZIP_RSYNC) return {};  // cannot be written
    Bytes c(oldc.begin(), oldc.begin() + 10);
    append(c, literal);
    return compress(c, (type & 15) | (type >> 4) << 8);
  }
  Bytes new_image() const {
    Bytes p0 = piece0, tr = trailing;
    // The add block is added bytewise to copied data, so bytes of 1 raise each piece byte by one,
    // wrapping at 256. The payload has its own record and stays as it is.
    if (add_bytes >= 0) {
      for (auto& b : p0) b++;
      for (auto& b : tr) b++;
    }
    Bytes img = p0;
    append(img, new_payload());
    append(img, tr);
    return img;
  }

  Bytes package_record() const {
    Bytes r = {static_cast<unsigned char>(type), 3, 'p', 'k', 'g'};
    if (type == 0xff) {
      put32(r, uint32_t(new_payload().size()));
      append(r, new_payload());
      return r;
    }
    put32(r, idx);
    if (type == 0xfe) return r;
    put32(r, uint32_t(oldc.size()));
    put32(r, uint32_t(10 + literal.size()));
    // Same order as in delta(): one segment, one copy, one copy in that segment, 9 literal bytes,
    // copy delta 0, copy length 10, no add block. The new payload is thus 10 old bytes plus the
    // literal, 19 in all.
    for (uint32_t v : {1u, 1u, 1u, uint32_t(literal.size()), 0u, 10u, 0u}) put32(r, v);
    append(r, literal);
    return r;
  }

  Bytes delta() const {
    Bytes body;
    // One payload, then the old layout as piece, payload, piece. The pieces joined form the old
    // string of 1000 + 500 = 1500 bytes, and oldlen_adjust makes the stated length disagree with
    // that sum.
    put32(body, 1);
    for (uint32_t v : {1000u, uint32_t(old_payload().size()), 500u}) put32(body, v);
    put32(body, uint32_t(1500 + oldlen_adjust));
    put32(body, 1500);
    put32(body, uint32_t(seg_copies.size()));
    put32(body, uint32_t(copies.size()));
    for (uint32_t c : seg_copies) put32(body, c);
    // Puts the package after the first segment's copies; its record follows the add block. The
    // other segments have no literal bytes.
    put32(body, 0xffffffffu);
    for (size_t i = 1; i < seg_copies.size(); i++) put32(body, 0);
    for (auto& c : copies) put32(body, c.first);
    for (auto& c : copies) put32(body, c.second);
    if (add_bytes >= 0) {
      Bytes blk = bzip2(Bytes(size_t(add_bytes), 1));
      put32(body, uint32_t(blk.size()));
      append(body, blk);
    } else {
      put32(body, 0);
    }
    append(body, package_record());
    Bytes img = new_image();
    pm::md5_ctx ctx;
    pm::md5_init(&ctx);
    // The digest covers the whole new image, payload included.
    pm::md5_update(&ctx, img.data(), img.size());
    unsigned char d[16];
    pm::md5_final(d, &ctx);
    if (bad_md5) d[3] ^= 1;
    body.insert(body.end(), d, d + 16);

    Bytes file = magic;
    put32(file, version);
    append(file, bzip2(body));
    return file;
  }
};

// Runs the restore; returns the message it stopped with, "" on success.
std::string restore(const pmtest::ScopedTempDir& dir, const Bytes& old, const Bytes& delta) {
  // Both inputs are rewritten on each call, so one directory can serve many runs.
  pmtest::write_file(dir.file("old.iso"), old);
  pmtest::write_file(dir.file("delta"), delta);
  pm::ScopedFatalMode mode(pm::FatalMode::kThrowQuiet);
  try {
    pm::isorestore(dir.file("old.iso").c_str(), dir.file("delta").c_str(), dir.file("new.iso").c_str());
  } catch (const pm::FatalError& e) {
    return e.what();
  }
  return "";
}

TEST(IsoRestore, RebuildsTheNewImage) {
  // In the surplus case the third copy goes from 1500 back to 0 and ends at 1500, so it is in
  // range, but the segments ask for only two copies.
  const struct {
    const char* what;
    Scenario s;
  } cases[] = {
      {"changed gzip payload at level 6", {}},
      {"type 1 is gzip at its default level", {.type = 0x01}},
      {"xz level 6 payload", {.type = 0x66}},
      {"version 1", {.version = 1}},
      {"unchanged payload", {.type = 0xfe}},
      {"payload stored in full", {.type = 0xff}},
      {"add block", {.add_bytes = 1500}},
      {"old image longer than needed", {.old_image_adjust = 1}},
      {"surplus copy records are checked, not applied",
       {.copies = {{0, 1000}, {0, 500}, {kBack | 1500, 1500}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    pmtest::ScopedTempDir dir;
    ASSERT_EQ(restore(dir, c.s.old_image(), c.s.delta()), "");
    EXPECT_EQ(pmtest::read_file(dir.file("new.iso")), c.s.new_image());
  }
}

TEST(IsoRestore, CorruptDeltasStopWithAMessage) {
  const std::string delta = "delta";  // file name inside the temp dir
  // Limits are passed by one: a start of 1501 in 1500 bytes, 1000 - 1001 = -1, 1000 + 501 = 1501.
  // The wrapping cases would look valid in 32 bits, where 0xffffffff + 2 is 1 and 1000 +
  // 0xffffffff is 999, so the sums have to be kept wider.
  const struct {
    const char* what;
    Scenario s;
    std::string message;  // "@" stands for the temp dir
  } cases[] = {
      {"wrong magic", {.magic = {'P', 'M', 'D', 'X'}}, "@/delta: not a delta iso\n"},
      {"version 0", {.version = 0}, "@/delta: unsupported version V0\n"},
      {"version 4", {.version = 4}, "@/delta: unsupported version V4\n"},
      {"old length disagrees with the layout", {.oldlen_adjust = -1},
       "diff outlen mismatch: whole=1499 pieces=1500\n"},
      {"old image one byte short", {.old_image_adjust = -1}, ""},  // message built below
      {"copies counts above K", {.seg_copies = {2, 1}}, "corrupt delta instructions (out sum 3 > 2)\n"},
      {"copies counts that wrap in 32 bits", {.seg_copies = {0xffffffffu, 2}},
       "corrupt delta instructions (out sum 4294967297 > 2)\n"},
      {"copy starting past the old string", {.copies = {{1501, 0}, {0, 0}}},
       "corrupt delta instructions (outdata off 1501 > 1500)\n"},
      {"copy moving before position 0", {.copies = {{0, 1000}, {kBack | 1001, 10}}},
       "corrupt delta instructions (outdata off -1 > 1500)\n"},
      {"copy ending one byte past the old string", {.copies = {{0, 1000}, {0, 501}}},
       "corrupt delta instructions (outdata off + len 1501 > 1500)\n"},
      {"copy length that wraps in 32 bits", {.copies = {{0, 1000}, {0, 0xffffffffu}}},
       "corrupt delta instructions (outdata off + len 4294968295 > 1500)\n"},
      {"add block shorter than the copies", {.add_bytes = 1499}, "addbz2: BZ2_bzDecompress error\n"},
      {"old index equal to m", {.idx = 1}, "illegal rpm descriptor 1 (max 1), ctype was 1537\n"},
      {"negative old index", {.idx = 0xffffffffu}, "illegal rpm descriptor -1 (max 1), ctype was 1537\n"},
      {"unchanged payload with bad index", {.type = 0xfe, .idx = 1},
       "illegal rpm descriptor 1 (max 1), ctype was 254\n"},
      {"compression that cannot be written", {.type = 0x03}, "new payload open failed\n"},
      {"digest mismatch", {.bad_md5 = true}, "md5sum mismatch, iso is corrupt\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    pmtest::ScopedTempDir dir;
    std::string want = c.message;
    for (size_t p; (p = want.find('@')) != std::string::npos;) want.replace(p, 1, dir.path());
    if (c.s.old_image_adjust < 0) {
      // old_image() is already one byte short here, so the required size is one more. It depends
      // on the compressed payload and cannot stand in the table.
      size_t full = c.s.old_image().size() + 1;
      want = dir.file("old.iso") + ": too short: " + std::to_string(full - 1) + " vs " +
             std::to_string(full) + "\n";
    }
    EXPECT_EQ(restore(dir, c.s.old_image(), c.s.delta()), want);
  }
}

// Every truncation of a valid delta ends with a message, never a crash. Only a
// cut inside the compressed stream's end marker, after the digest, may still
// give the (verified) image.
TEST(IsoRestore, TruncatedDeltaFailsCleanly) {
  Scenario s;
  Bytes old = s.old_image(), delta = s.delta(), want = s.new_image();
  pmtest::ScopedTempDir dir;
  // The default body is only 138 bytes before compression, so one restore per prefix stays cheap.
  for (size_t n = 0; n < delta.size(); n++) {
    std::string msg = restore(dir, old, Bytes(delta.begin(), delta.begin() + n));
    if (msg.empty()) {
      // A bzip2 stream ends with a 6-byte marker, a 4-byte checksum and up to 7 padding bits, so
      // success is accepted only with at most 11 bytes missing.
      EXPECT_GT(n + 12, delta.size()) << "length " << n;
      EXPECT_EQ(pmtest::read_file(dir.file("new.iso")), want) << "length " << n;
    }
  }
}

}  // namespace
