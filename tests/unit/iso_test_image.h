// Hand-built ISO 9660 images for the walker tests: a primary volume
// descriptor, an L path table, directories of records with SUSP/Rock Ridge
// system use areas, continuation blocks and file extents, each placed at the
// block the test names so that single bytes can be patched afterwards.
#ifndef PAKMORPH_TESTS_UNIT_ISO_TEST_IMAGE_H_
#define PAKMORPH_TESTS_UNIT_ISO_TEST_IMAGE_H_

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "test_util.h"

namespace pmtest {

inline void put_le32(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// SUSP entries.
inline Bytes su_entry(const char* sig, const Bytes& body) {
  Bytes e = {static_cast<unsigned char>(sig[0]), static_cast<unsigned char>(sig[1]),
             static_cast<unsigned char>(4 + body.size()), 1};
  e.insert(e.end(), body.begin(), body.end());
  return e;
}
inline Bytes su_sp(unsigned skip) { return su_entry("SP", {0xbe, 0xef, static_cast<unsigned char>(skip)}); }
inline Bytes su_nm(unsigned flags, const std::string& part) {
  Bytes b = {static_cast<unsigned char>(flags)};
  b.insert(b.end(), part.begin(), part.end());
  return su_entry("NM", b);
}
inline Bytes su_ce(uint32_t block, uint32_t off, uint32_t len) {
  Bytes b(24);
  put_le32(&b[0], block);
  put_le32(&b[8], off);
  put_le32(&b[16], len);
  return su_entry("CE", b);
}
inline Bytes su_px() { return su_entry("PX", Bytes(32)); }

// A directory record: extent, data length, flags, ISO identifier, system use.
inline Bytes dir_record(uint32_t extent, uint32_t size, const Bytes& su, unsigned flags = 0,
                        const std::string& id = "FILE.RPM;1") {
  size_t n = id.size();
  size_t pad = (n & 1) ? 0 : 1;
  Bytes r(33 + n + pad);
  r[0] = static_cast<unsigned char>(r.size() + su.size());
  put_le32(&r[2], extent);
  put_le32(&r[10], size);
  r[25] = static_cast<unsigned char>(flags);
  r[28] = 1;
  r[32] = static_cast<unsigned char>(n);
  memcpy(&r[33], id.data(), n);
  r.insert(r.end(), su.begin(), su.end());
  return r;
}

class IsoImage {
 public:
  static constexpr uint32_t kPathTable = 18;

  IsoImage() : img_(24 * 2048) {
    unsigned char* p = &img_[16 * 2048];
    p[0] = 1;
    memcpy(p + 1, "CD001", 5);
  }

  unsigned char* block(uint32_t b) {
    if ((b + 1) * 2048 > img_.size()) img_.resize((b + 1) * 2048);
    return &img_[b * 2048];
  }

  // Path table listing these directory blocks (identifier length 1 each).
  void path_table(const std::vector<uint32_t>& dirs) {
    unsigned char* p = block(kPathTable);
    size_t o = 0;
    for (uint32_t d : dirs) {
      p[o] = 1;
      put_le32(p + o + 2, d);
      p[o + 8] = 'D';
      o += 10;
    }
    put_le32(block(16) + 132, uint32_t(o));
    put_le32(block(16) + 140, kPathTable);
  }

  // A directory of `nblocks` blocks: its "." record (with system use `dot_su`),
  // a ".." record, then `recs`; a record that does not fit moves to the next block.
  void directory(uint32_t at, const std::vector<Bytes>& recs, const Bytes& dot_su = {},
                 uint32_t nblocks = 1) {
    std::vector<Bytes> all = {dir_record(at, nblocks * 2048, dot_su, 2, std::string(1, '\0')),
                              dir_record(at, 2048, {}, 2, std::string(1, '\1'))};
    all.insert(all.end(), recs.begin(), recs.end());
    uint32_t b = at;
    size_t o = 0;
    for (const Bytes& r : all) {
      if (o + r.size() > 2048) {
        b++;
        o = 0;
      }
      memcpy(block(b) + o, r.data(), r.size());
      o += r.size();
    }
    block(at + nblocks - 1);
  }

  Bytes& bytes() { return img_; }

 private:
  Bytes img_;
};

}  // namespace pmtest

#endif  // PAKMORPH_TESTS_UNIT_ISO_TEST_IMAGE_H_
