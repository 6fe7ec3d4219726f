// Memory for the encoders' tables. An encoder at a high level keeps hash
// tables and match trees of many MiB that it reads and writes at random:
// with 4 KiB pages every first touch is a page fault and most lookups miss
// the TLB. Blocks of 2 MiB and more are therefore mapped on their own,
// aligned to 2 MiB and marked for transparent huge pages; smaller blocks
// come from malloc. Every block has a header in front that says which.
#include <sys/mman.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "codec.h"

namespace pm {

namespace {

constexpr size_t kHugePage = size_t(2) << 20;

struct BlockHeader {
  void* base;  // the mapping, or null for a malloc block (the header's own address)
  size_t len;  // the mapping's length
};
// The header's room keeps the caller's block aligned as malloc's are.
constexpr size_t kHeaderRoom = 16;
static_assert(sizeof(BlockHeader) <= kHeaderRoom);

bool read_thp_mode() {
  FILE* f = fopen("/sys/kernel/mm/transparent_hugepage/enabled", "re");
  if (!f) return false;
  char line[128] = {};
  bool usable = fgets(line, sizeof line, f) && !strstr(line, "[never]");
  fclose(f);
  return usable;
}

void* with_header(void* at, void* base, size_t len) {
  auto* h = static_cast<BlockHeader*>(at);
  *h = {base, len};
  return static_cast<unsigned char*>(at) + kHeaderRoom;
}

void* map_block(size_t size) {
  size_t len = (size + kHeaderRoom + kHugePage - 1) / kHugePage * kHugePage;
  // One huge page more, to find an aligned start in; the rest is given back.
  void* m = mmap(nullptr, len + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) return nullptr;
  auto start = reinterpret_cast<uintptr_t>(m);
  uintptr_t base = (start + kHugePage - 1) & ~(kHugePage - 1);
  if (base > start) munmap(m, base - start);
  uintptr_t end = start + len + kHugePage;
  if (end > base + len) munmap(reinterpret_cast<void*>(base + len), end - (base + len));
  void* b = reinterpret_cast<void*>(base);
  madvise(b, len, MADV_HUGEPAGE);
  return with_header(b, b, len);
}

}  // namespace

bool codec_huge_tables() {
  static const bool usable = read_thp_mode();
  return usable;
}

void* codec_table_alloc(size_t size) {
  if (size > SIZE_MAX - kHugePage * 2) return nullptr;
  if (size + kHeaderRoom >= kHugePage) return map_block(size);
  void* p = std::malloc(size + kHeaderRoom);
  return p ? with_header(p, nullptr, 0) : nullptr;
}

void codec_table_free(void* p) {
  if (!p) return;
  auto* h = reinterpret_cast<BlockHeader*>(static_cast<unsigned char*>(p) - kHeaderRoom);
  if (h->base) munmap(h->base, h->len);
  else std::free(h);
}

}  // namespace pm
