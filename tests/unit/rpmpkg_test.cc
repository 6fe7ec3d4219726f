/*
 * Checks that the package reader takes lead, signature and header apart correctly and names the
 * right failure for each kind of damage. The reading tests go through a temporary file and a
 * descriptor, with part of the lead optionally consumed beforehand. The size calculation for
 * headers and the hex helper are tested directly on byte arrays.
 */
#include "rpmpkg.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "test_util.h"
#include "util.h"

namespace {

using pmtest::Bytes;
using pm::rpmpkg_status;

// Reads `file` through a temporary file the way the programs do, after
// `have` lead bytes were taken by the caller.
rpmpkg_status read_bytes(const Bytes& file, size_t have, bool with_head, pm::rpmpkg& p) {
  // A directory of its own: the tests of this file run side by side.
  pmtest::ScopedTempDir dir;
  std::string path = dir.file("p.rpm");
  pmtest::write_file(path, file);
  pm::UniqueFd fd(open(path.c_str(), O_RDONLY));
  EXPECT_TRUE(fd);
  // The caller's share of the lead goes into p.lead and moves the descriptor on, so rpmpkg_read
  // has to continue at byte `have` and not at 0.
  EXPECT_EQ(read(fd.get(), p.lead, have), ssize_t(have));
  testing::internal::CaptureStderr();  // headread's own complaint
  rpmpkg_status st = pm::rpmpkg_read(fd.get(), p, have, with_head);
  testing::internal::GetCapturedStderr();
  return st;
}

TEST(RpmpkgTest, ReadsUpToThePayload) {
  Bytes file = pmtest::read_file(pmtest::fixture_rpm("-n pmpkg -c w6.xzdio"));
  for (size_t have : {size_t(0), size_t(4), size_t(12)}) {
    pm::rpmpkg p;
    ASSERT_EQ(read_bytes(file, have, true, p), rpmpkg_status::kOk) << have;
    uint64_t off = p.payload_offset();
    // Stops here on a bad offset, because the checks below index the file with it.
    ASSERT_LT(off, file.size());
    // Lead, signature and header are the file's bytes up to the payload,
    // which starts with the xz magic.
    Bytes leadsig = p.lead_and_sig();
    EXPECT_TRUE(std::equal(leadsig.begin(), leadsig.end(), file.begin()));
    // The main header has to begin right behind the lead and the padded signature, with no gap.
    EXPECT_TRUE(std::equal(p.head->image(), p.head->image() + p.head->image_len(),
                           file.begin() + ptrdiff_t(leadsig.size())));
    EXPECT_EQ(file[off], 0xfd);
    EXPECT_EQ(file[off + 1], '7');
  }
}

TEST(RpmpkgTest, DamagedPackages) {
  const Bytes good = pmtest::read_file(pmtest::fixture_rpm("-n pmpkg -c w6.xzdio"));
  pm::rpmpkg probe;
  ASSERT_EQ(read_bytes(good, 0, false, probe), rpmpkg_status::kOk);
  // Where the main header starts; taken from an undamaged read so that the rows below can aim at
  // it. hoff + 20 cuts the file inside the index, just after the 16-byte intro.
  const size_t hoff = pm::RPMLEAD_SIZE + probe.sig->image_len();
  struct Case {
    const char* name;
    std::function<void(Bytes&)> damage;
    size_t have;
    rpmpkg_status want;
  } cases[] = {
      {"empty", [](Bytes& b) { b.clear(); }, 0, rpmpkg_status::kShortLead},
      {"short lead", [](Bytes& b) { b.resize(95); }, 0, rpmpkg_status::kShortLead},
      {"short lead after magic", [](Bytes& b) { b.resize(50); }, 4, rpmpkg_status::kShortLead},
      {"no magic", [](Bytes& b) { b[3] ^= 1; }, 0, rpmpkg_status::kNotRpm},
      {"major 4", [](Bytes& b) { b[4] = 4; }, 0, rpmpkg_status::kNotV3},
      {"old signature type", [](Bytes& b) { b[79] = 1; }, 0, rpmpkg_status::kNotV3},
      {"no signature", [](Bytes& b) { b.resize(pm::RPMLEAD_SIZE); }, 0, rpmpkg_status::kBadSig},
      {"signature magic", [](Bytes& b) { b[pm::RPMLEAD_SIZE] ^= 1; }, 0, rpmpkg_status::kBadSig},
      {"header cut", [hoff](Bytes& b) { b.resize(hoff + 20); }, 0, rpmpkg_status::kBadHeader},
      {"header magic", [hoff](Bytes& b) { b[hoff + 1] ^= 1; }, 0, rpmpkg_status::kBadHeader},
  };
  for (const Case& c : cases) {
    Bytes b = good;
    c.damage(b);
    pm::rpmpkg p;
    // Never asks for more lead bytes than the damaged file has, or the read check in read_bytes
    // would fail by itself.
    EXPECT_EQ(read_bytes(b, std::min(c.have, b.size()), true, p), c.want) << c.name;
  }
  // Without the header, a damaged one is not noticed.
  Bytes b = good;
  b[hoff + 1] ^= 1;
  pm::rpmpkg p;
  EXPECT_EQ(read_bytes(b, 0, false, p), rpmpkg_status::kOk);
  EXPECT_FALSE(p.head);
}

TEST(RpmpkgTest, HeaderExtentAndItsCaps) {
  unsigned char intro[16] = {0x8e, 0xad, 0xe8, 0x01};
  uint64_t size = 0;
  // Three entries of 16 bytes and a store of 13: 16 + 48 + 13 = 77, or 80 when the store is padded
  // to a multiple of 8.
  pm::put_be32(intro + 8, 3);
  pm::put_be32(intro + 12, 13);
  EXPECT_TRUE(pm::header_extent(intro, false, size));
  EXPECT_EQ(size, 16u + 48 + 13);
  EXPECT_TRUE(pm::header_extent(intro, true, size));
  EXPECT_EQ(size, 16u + 48 + 16);
  pm::put_be32(intro + 8, pm::kMaxHeaderEntries + 1);
  EXPECT_FALSE(pm::header_extent(intro, false, size));
  // Back to a permitted entry count, so that only the store size can cause the refusal.
  pm::put_be32(intro + 8, 1);
  pm::put_be32(intro + 12, pm::kMaxHeaderStore + 1);
  EXPECT_FALSE(pm::header_extent(intro, true, size));
}

TEST(HexTest, LowercaseTwoDigitsAByte) {
  const unsigned char b[] = {0x00, 0x0f, 0xa0, 0xff};
  EXPECT_EQ(pm::hexstr(b), "000fa0ff");
  EXPECT_EQ(pm::hexstr({}), "");
}

}  // namespace
