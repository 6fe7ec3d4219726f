/*
 * Checks how a whole package header is recovered from an installed one, how a reduced header is
 * made for a delta, and how the target header extension is encoded. The header tests start from a
 * fixture package's header and compare raw images byte for byte, so a changed offset or count
 * shows up as well as a lost tag. Images are edited as big-endian words: entry count at byte 8,
 * store length at 12, 16-byte index entries from 16, then the store.
 */
#include "delta_header.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>

#include "rpmpkg.h"
#include "test_util.h"
#include "util.h"

namespace {

using pmtest::Bytes;

Bytes image_of(const pm::rpmheader& h) { return Bytes(h.image(), h.image() + h.image_len()); }

// The header of a package built by rpmbuild.
std::unique_ptr<pm::rpmheader> package_header() {
  std::string path = pmtest::fixture_rpm("-n pmdhdr -v 1.0 -x many=20");
  pm::UniqueFd fd(open(path.c_str(), O_RDONLY));
  pm::rpmpkg pkg;
  // EXPECT rather than ASSERT, since ASSERT returns without a value and this function has one to
  // return; a failed read is recorded and execution goes on.
  EXPECT_EQ(pm::rpmpkg_read(fd.get(), pkg, 0, true), pm::rpmpkg_status::kOk);
  return std::move(pkg.head);
}

// The header as rpm's database keeps it: the package's entries and data
// first, then entries of rpm's own (an install time and file states) with
// their data behind the region.
Bytes as_installed(const Bytes& pkg) {
  uint32_t il = pm::get_be32(pkg.data() + 8), dl = pm::get_be32(pkg.data() + 12);
  Bytes index(pkg.begin() + 16, pkg.begin() + 16 + 16 * il);
  Bytes store(pkg.begin() + 16 + 16 * il, pkg.end());
  // Padding comes before the offset is recorded, so the entry points at its value and not at the
  // fill: a store of 101 bytes grows to 104, and 104 is written. Offsets count from the start of
  // the store, so index entries added later don't shift them.
  auto entry = [&](uint32_t tag, uint32_t type, uint32_t count, const Bytes& value) {
    while (store.size() % 4) store.push_back(0);
    unsigned char e[16];
    pm::put_be32(e, tag);
    pm::put_be32(e + 4, type);
    pm::put_be32(e + 8, uint32_t(store.size()));
    pm::put_be32(e + 12, count);
    index.insert(index.end(), e, e + 16);
    store.insert(store.end(), value.begin(), value.end());
  };
  entry(1008, pm::TYPE_INT32, 1, {0x65, 0x43, 0x21, 0x00});  // INSTALLTIME
  entry(pm::TAG_FILESTATES, pm::TYPE_CHAR, 3, {0, 0, 0});
  // Only the first 8 bytes are kept as they are; both counts are rewritten, the entry count
  // becoming il + 2. The region trailer inside the copied store still describes the original il
  // entries.
  Bytes out(pkg.begin(), pkg.begin() + 8);
  out.resize(16);
  pm::put_be32(out.data() + 8, uint32_t(index.size() / 16));
  pm::put_be32(out.data() + 12, uint32_t(store.size()));
  EXPECT_GT(store.size(), dl);
  return pmtest::concat({out, index, store});
}

TEST(DeltaHeader, InstalledHeaderGivesBackThePackageHeader) {
  auto pkg = package_header();
  const Bytes image = image_of(*pkg);
  // A package's header is its own region.
  auto same = pm::header_from_installed(*pkg);
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, image);
  const Bytes inst = as_installed(image);
  auto h = pm::headreadbuf(inst.data(), inst.size(), 0);
  ASSERT_TRUE(h);
  auto rebuilt = pm::header_from_installed(*h);
  ASSERT_TRUE(rebuilt);
  EXPECT_EQ(*rebuilt, image);
}

TEST(DeltaHeader, HeadersWithoutAUsableRegionAreRefused) {
  const Bytes image = image_of(*package_header());
  const uint32_t il = pm::get_be32(image.data() + 8);
  const size_t store = 16 + 16 * size_t(il);
  // This offset counts from the store, so the trailer's fields are patched at store + trailer.
  const uint32_t trailer = pm::get_be32(image.data() + 16 + 8);  // region entry's offset
  struct Case {
    const char* what;
    size_t at;
    uint32_t value;
  } cases[] = {
      {"first entry another tag", 16, 1000},
      {"region entry not binary", 16 + 4, pm::TYPE_INT32},
      {"region entry count", 16 + 12, 15},
      {"trailer beyond the store", 16 + 8, uint32_t(image.size() - store)},
      {"trailer another tag", store + trailer, 62},
      {"trailer offset positive", store + trailer + 8, 16 * il},
      {"trailer offset not whole entries", store + trailer + 8, uint32_t(-int32_t(16 * il - 8))},
      {"trailer claims more entries", store + trailer + 8, uint32_t(-int32_t(16 * (il + 1)))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes bad = image;
    pm::put_be32(bad.data() + c.at, c.value);
    auto h = pm::headreadbuf(bad.data(), bad.size(), 0);
    // The damaged header must still parse, so that the refusal below comes from
    // header_from_installed.
    ASSERT_TRUE(h);
    EXPECT_FALSE(pm::header_from_installed(*h));
  }
}

TEST(DeltaHeader, PackageHeaderKeepsTheIdentityAndDropsTheFiles) {
  auto full = package_header();
  auto small = pm::delta_package_header(*full);
  EXPECT_LT(small->image_len(), full->image_len() / 2);
  EXPECT_EQ(pm::headtonevr(small.get()), pm::headtonevr(full.get()));
  for (int tag : {pm::TAG_ARCH, pm::TAG_SOURCERPM, pm::TAG_PAYLOADFORMAT, pm::TAG_PAYLOADCOMPRESSOR,
                  pm::TAG_PAYLOADFLAGS})
    EXPECT_STREQ(pm::headgetstr(small.get(), tag), pm::headgetstr(full.get(), tag)) << tag;
  EXPECT_EQ(pm::headgettype(small.get(), pm::TAG_BASENAMES), 0);
  EXPECT_EQ(pm::headgettype(small.get(), pm::TAG_FILEMD5S), 0);
  // Its region covers it whole, as rpm wants of a package's header.
  auto region = pm::header_from_installed(*small);
  ASSERT_TRUE(region);
  // Equality with the full image shows that no entry or data lies outside the region.
  EXPECT_EQ(*region, image_of(*small));
}

TEST(DeltaHeader, ExtensionBody) {
  pm::targethdr_ext t;
  t.oldlen = 0x01020304;
  for (int i = 0; i < 16; i++) t.oldmd5[i] = uint8_t(0xa0 + i);
  const Bytes body = pm::targethdr_encode(t);
  ASSERT_EQ(body.size(), pm::kTargetHdrExtLen);
  EXPECT_EQ(pmtest::hex(body.data(), body.size()), "01020304a0a1a2a3a4a5a6a7a8a9aaabacadaeaf");
  pm::targethdr_ext back;
  ASSERT_TRUE(pm::targethdr_decode(body, back));
  EXPECT_EQ(back.oldlen, t.oldlen);
  EXPECT_EQ(0, memcmp(back.oldmd5, t.oldmd5, 16));
  // The encoded body is 20 bytes, 4 of length and 16 of digest, so these sizes are empty, one
  // short and one over.
  for (size_t n : {size_t(0), size_t(19), size_t(21)})
    EXPECT_FALSE(pm::targethdr_decode(Bytes(n), back)) << n;
}

}  // namespace
