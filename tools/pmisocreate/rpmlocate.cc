#include "rpmlocate.h"

#include <cstring>
#include <memory>
#include <vector>

#include "fatal.h"
#include "rpmhead.h"
#include "util.h"

namespace pm {

namespace {

constexpr size_t kPkgBufStep = 8192;
const unsigned char kLeadMagic[4] = {0xed, 0xab, 0xee, 0xdb};
const unsigned char kHeaderMagic[4] = {0x8e, 0xad, 0xe8, 0x01};

bool ends_with(const std::string& s, size_t len, const char* suffix) {
  size_t n = strlen(suffix);
  return len >= n && s.compare(len - n, n, suffix) == 0;
}

// The first blocks of the package being examined; reused for every package.
class PackageBuffer {
 public:
  // Starts over with block `block` of the image.
  void start(FILE* fp, uint32_t block) {
    fp_ = fp;
    block_ = block;
    fill_ = 0;
    if (buf_.size() < kPkgBufStep) buf_.resize(kPkgBufStep);
    more();
  }
  // Reads whole blocks until at least `need` bytes are held. The caller has
  // checked `need` against the file size, so this reads no further than the
  // file's own blocks.
  void fill_to(uint64_t need) {
    while (fill_ < need) more();
  }
  const unsigned char* data() const { return buf_.data(); }

 private:
  void more() {
    if (fill_ + ISO_BLOCK > buf_.size()) buf_.resize(buf_.size() + kPkgBufStep);
    iso_readblock(fp_, block_ + uint32_t(fill_ / ISO_BLOCK), buf_.data() + fill_);
    fill_ += ISO_BLOCK;
  }

  FILE* fp_ = nullptr;
  uint32_t block_ = 0;
  size_t fill_ = 0;
  std::vector<unsigned char> buf_;
};

void locate(PackageBuffer& pkg, std::vector<iso_entry>& list, const char* name, FILE* fp,
            uint32_t block, uint32_t size) {
  pkg.start(fp, block);
  const unsigned char* b = pkg.data();
  if (memcmp(b, kLeadMagic, 4) != 0) return;  // not a package after all
  if (memcmp(b + 96, kHeaderMagic, 4) != 0) fatal("bad rpm (bad sigheader): %s\n", name);
  uint32_t cnt = get_be32(b + 104);
  uint32_t dl = get_be32(b + 108);
  // Larger headers are refused by every reader of packages; checking here
  // also bounds what the package buffer may grow to.
  if (cnt > kMaxHeaderEntries || dl > kMaxHeaderStore)
    fatal("bad rpm (bad sigheader): %s\n", name);
  uint64_t h = 112 + 16 * uint64_t(cnt) + ((uint64_t(dl) + 7) & ~uint64_t(7));
  if (h + 16 > size) fatal("bad rpm (no header): %s\n", name);
  pkg.fill_to(h + 16);
  b = pkg.data();
  if (memcmp(b + h, kHeaderMagic, 4) != 0) fatal("bad rpm (bad header): %s\n", name);
  uint32_t cnt2 = get_be32(b + h + 8);
  uint32_t dl2 = get_be32(b + h + 12);
  if (cnt2 > kMaxHeaderEntries || dl2 > kMaxHeaderStore)
    fatal("bad rpm (bad header): %s\n", name);
  uint64_t e = h + 16 + 16 * uint64_t(cnt2) + dl2;
  if (e >= size) fatal("bad rpm (EOF): %s\n", name);
  pkg.fill_to(e);
  b = pkg.data();
  std::unique_ptr<rpmheader> hdr = headreadbuf(b + h, size_t(e - h), 0);
  if (!hdr) fatal("bad rpm (bad h): %s\n", name);
  int level = 0;
  const char* flags = headgetstr(hdr.get(), TAG_PAYLOADFLAGS);
  if (flags && *flags >= '1' && *flags <= '9') level = *flags - '0';
  hdr.reset();

  iso_entry& ent = list.emplace_back();
  ent.name = payload_key(name);
  ent.has_name = true;
  ent.off = int64_t(block) * ISO_BLOCK + int64_t(e);
  ent.len = size - uint32_t(e);
  ent.level = level;
}

}  // namespace

std::string payload_key(const std::string& filename) {
  std::string n = filename;
  if (ends_with(n, n.size(), ".rpm")) n.resize(n.size() - 4);
  size_t len = n.size();
  size_t l = len;
  if (len > 6 && ends_with(n, len, ".patch")) {
    l = len - 6;
    if (l > 6 && ends_with(n, l, ".delta")) l -= 6;
  } else if (len > 6 && ends_with(n, len, ".delta")) {
    l = len - 6;
  }
  // Last '.' at 1 <= p <= l-1, then the last two '-' before it, never at 0.
  auto last = [&n](char c, size_t hi) -> size_t {  // last c in [1, hi], or 0
    for (size_t i = hi; i >= 1; i--)
      if (n[i] == c) return i;
    return 0;
  };
  size_t p = l >= 2 ? last('.', l - 1) : 0;
  size_t q1 = p >= 2 ? last('-', p - 1) : 0;
  size_t q2 = q1 >= 2 ? last('-', q1 - 1) : 0;
  if (p && q1 && q2) n.erase(q2, p - q2);
  return n;
}

iso_visitor payload_locator() {
  auto pkg = std::make_shared<PackageBuffer>();
  iso_visitor v;
  v.extensions = {".rpm"};
  v.visit = [pkg](std::vector<iso_entry>& list, const char* name, FILE* fp, uint32_t block,
                  uint32_t size) { locate(*pkg, list, name, fp, block, size); };
  return v;
}

}  // namespace pm
