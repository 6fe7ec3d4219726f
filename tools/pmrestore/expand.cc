#include "expand.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>

#include "fatal.h"
#include "pakmorph_ext.h"
#include "recomp.h"

namespace pm {

// Compressed bytes go to a decoder in small pieces, so that what one piece
// expands to stays small whatever the stream claims.
constexpr size_t kDecodePiece = 1024;
// The inner store only passes blocks on.
constexpr int kInnerPages = 8;

struct expand_state {
  blockstore canonical;
  const pakmorph* pm = nullptr;
  uint64_t canonical_len = 0;
  uint64_t pos = 0;       // in the canonical source
  size_t next = 0;        // the member at or after pos
  std::unique_ptr<member_decoder> decoder;  // of member `next` while inside it
  std::vector<unsigned char> out;           // expanded bytes not yet placed
  size_t out_at = 0;
};

void expand_state_free::operator()(expand_state* s) const { std::default_delete<expand_state>()(s); }

blockstore& expand_setup(blockstore& bs, const pakmorph& pm) {
  bs.expand = expand_state_ptr(std::make_unique<expand_state>().release());
  expand_state* s = bs.expand.get();
  s->pm = &pm;
  s->canonical_len = canonical_source_len(pm);
  blockstore_init(s->canonical, uint32_t(s->canonical_len), {});
  s->canonical.core_limit = kInnerPages;
  bs.fill = fillblock_expand;
  return s->canonical;
}

blockstore& canonical_store(blockstore& bs) { return bs.expand ? bs.expand->canonical : bs; }

namespace {

[[noreturn]] void bad_member(const expand_state& s, const srcmember& m) {
  fatal("%s: corrupt delta: the old file at %u does not expand to the %u bytes the delta says\n",
        s.pm->name.c_str(), m.offset, m.explen);
}

// Moves the next piece of the canonical source on: plain bytes straight
// into s.out, member bytes through the member's decoder.
void advance(expand_state& s, std::span<const seqentry> entries, const fileinfo& files) {
  const std::vector<srcmember>& ms = s.pm->srcmembers;
  page* cp = block_lookup(s.canonical, int(s.pos / kBlockSize), entries, files, INT_MAX);
  size_t inblock = size_t(s.pos % kBlockSize);
  uint64_t avail = std::min<uint64_t>(kBlockSize - inblock, s.canonical_len - s.pos);
  const unsigned char* src = cp->data + inblock;
  if (s.next < ms.size() && s.pos >= ms[s.next].offset) {
    const srcmember& m = ms[s.next];
    if (!s.decoder) {
      s.decoder = member_decoder::make(m.kind, m.explen);
      if (!s.decoder) fatal("out of memory\n");
    }
    uint64_t n = std::min<uint64_t>({avail, uint64_t(m.offset) + m.complen - s.pos, kDecodePiece});
    if (!s.decoder->put({src, size_t(n)}, s.out)) bad_member(s, m);
    s.pos += n;
    if (s.pos == uint64_t(m.offset) + m.complen) {
      if (!s.decoder->finish(s.out) || s.decoder->produced() != m.explen) bad_member(s, m);
      s.decoder.reset();
      s.next++;
    }
    return;
  }
  uint64_t n = avail;
  if (s.next < ms.size()) n = std::min<uint64_t>(n, ms[s.next].offset - s.pos);
  s.out.insert(s.out.end(), src, src + n);
  s.pos += n;
}

}  // namespace

void fillblock_expand(blockstore& bs, page* p, int b, std::span<const seqentry> entries,
                      const fileinfo& files, int c) {
  expand_state& s = *bs.expand;
  for (;;) {
    size_t filled = 0;
    while (filled < size_t(kBlockSize)) {
      if (s.out_at == s.out.size()) {
        s.out.clear();
        s.out_at = 0;
        if (s.pos == s.canonical_len) {
          memset(p->data + filled, 0, kBlockSize - filled);  // behind the source's end
          break;
        }
        advance(s, entries, files);
        continue;
      }
      size_t n = std::min(s.out.size() - s.out_at, kBlockSize - filled);
      memcpy(p->data + filled, s.out.data() + s.out_at, n);
      s.out_at += n;
      filled += n;
    }
    if (finish_sequential_page(bs, p, b, c)) return;
  }
}

}  // namespace pm
