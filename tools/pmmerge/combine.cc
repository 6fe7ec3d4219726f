// Combining a chain of deltas: resolving output ranges backwards through the
// chain, emitting merged copies and internal data, summing add bytes.
#include "combine.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "delta_header.h"
#include "fatal.h"
#include "reader.h"
#include "recomp_method.h"

namespace pm {

namespace {

// Copy and data lengths stay below 2^31.
constexpr uint64_t kMaxLen = 0x7fffffff;
constexpr size_t kChunk = 4096;

const unsigned char kZeros[kChunk] = {};

// Each copied byte has one add byte, so this is also the length of the delta's add data once
// decompressed.
uint64_t copy_total(const pakmorph& pm) {
  uint64_t total = 0;
  for (const outpair& o : pm.out) total += o.len;
  return total;
}

uint64_t output_total(const pakmorph& pm) {
  uint64_t total = copy_total(pm);
  for (const inpair& i : pm.in) total += i.datalen;
  return total;
}

bool has_add(const chaindelta* d) { return d->add || !d->pm.addblk.empty(); }

[[noreturn]] void members_differ(const chaindelta* d) {
  fatal("%s: cannot combine: its compressed old files do not line up with the previous delta's\n",
        d->pm.name.c_str());
}

// Where the bytes [off, off + n) of prev's output as stored (its members
// compressed) lie in that output as prev's records give it (members
// expanded). They must not touch a member: d, which reads them as they are
// stored, would then not line up with prev.
uint64_t stored_to_expanded(const chaindelta* prev, const chaindelta* d, uint64_t off, uint64_t n) {
  const std::vector<uint64_t>& at = prev->tgt_stored;
  if (at.empty()) return off;
  const std::vector<tgtmember>& ms = prev->pm.tgtmembers;
  // k counts the members that start at or before off: off can lie only in member k - 1, and member
  // k is the first the range can run into. With one member stored at 100, 50 bytes long and 200
  // expanded, off 160 gives k = 1 and 160 + 150 = 310.
  size_t k = size_t(std::upper_bound(at.begin(), at.end(), off) - at.begin());
  if (k > 0 && off < at[k - 1] + ms[k - 1].complen) members_differ(d);
  if (k < at.size() && off + n > at[k]) members_differ(d);
  return uint64_t(int64_t(off) + (k > 0 ? prev->tgt_grown[k - 1] : 0));
}

// The length of the target header that starts the previous delta's output
// (a version 4 standard delta whose records rebuild it), else 0.
uint64_t prev_header_len(const chaindelta* d) {
  const pakmorph& p = d->prev->pm;
  return p.targethdr.empty() ? 0 : p.targethdrlen;
}

}  // namespace

// Old members carry offsets in the stored source, new ones in the expanded output, so growth is
// added for the one list and subtracted for the other. Old members stored at 100 (50 bytes, 200
// expanded) and 300 expand to 100 and 450; new members of these sizes at 100 and 450 are stored at
// 100 and 300. Both lists must rise by offset, since the tables are searched by bisection.
void member_layout(chaindelta& d) {
  d.src_expanded.clear();
  d.tgt_stored.clear();
  d.tgt_grown.clear();
  int64_t grown = 0;
  for (const srcmember& m : d.pm.srcmembers) {
    d.src_expanded.push_back(uint64_t(int64_t(m.offset) + grown));
    grown += int64_t(m.explen) - int64_t(m.complen);
  }
  grown = 0;
  for (const tgtmember& m : d.pm.tgtmembers) {
    d.tgt_stored.push_back(uint64_t(int64_t(m.offset) - grown));
    grown += int64_t(m.explen) - int64_t(m.complen);
    d.tgt_grown.push_back(grown);
  }
}

void deltachain::append(std::unique_ptr<chaindelta> d) {
  if (!links_.empty()) {
    d->prev = links_.back().get();
    links_.back()->next = d.get();
  }
  links_.push_back(std::move(d));
}

void deltachain::drop_all_but_last() {
  if (links_.size() < 2) return;
  links_.erase(links_.begin(), links_.end() - 1);
  links_.front()->prev = nullptr;
}

void expandaddblk(chaindelta& d, addpool& pool) {
  pakmorph& pm = d.pm;
  const uint64_t total = copy_total(pm);
  cfile_ptr f(cfile_open('r', CFILE_SRC_MEMORY, pm.addblk.data(), CFILE_Z_DETECT, pm.addblklen(),
                         nullptr, nullptr));
  if (!f) fatal("%s: expandaddblk open error\n", pm.name.c_str());
  auto store = std::make_unique<addstore>(pool);
  std::vector<unsigned char> buf(kAddPage);
  for (uint64_t left = total; left > 0;) {
    const size_t k = size_t(std::min<uint64_t>(left, buf.size()));
    if (Reader(f.get()).exact(buf.data(), k) != ReadStatus::kOk)
      fatal("%s: expandaddblk read error\n", pm.name.c_str());
    store->append(buf.data(), k);
    left -= k;
  }
  // The reader works on the memory of pm.addblk, so it closes before that block is given up.
  f.reset();
  store->finish();
  pm.addblk = std::vector<unsigned char>();
  d.add = std::move(store);
}

combiner::combiner(chaindelta* first, int addcomp, bool with_add, addpool* paged)
    : first_(first), with_add_(with_add), addcomp_(addcomp) {
  // Until finish(), in_ ends in an open record: copies are counted in it, and data closes it and
  // opens the next.
  in_.push_back({0, 0});
  if (with_add_ && paged) {
    add_paged_ = std::make_unique<addstore>(*paged);
  } else if (with_add_ && addcomp_ != CFILE_Z_NONE) {
    add_.reset(cfile_open('w', CFILE_SRC_GROWBUF, &add_block_, addcomp_, CFILE_NOLIMIT, nullptr,
                          nullptr));
    if (!add_) fatal("add block write error\n");
  }
}

combiner::~combiner() {
  add_.reset();
  std::free(add_block_);
}

// resolve() sets addcur in each delta a range passes on its way back through the chain; this walks
// forward again from `from` and sums their bytes. Advancing addcur lets the callers work through a
// range in chunks.
void combiner::add_bytes(unsigned char* buf, size_t n, chaindelta* from) {
  for (chaindelta* e = from; e; e = e->next) {
    if (!e->add) continue;
    e->add->add_to(e->addcur, buf, n);
    e->addcur += n;
  }
}

void combiner::write_add(const unsigned char* buf, size_t n) {
  if (add_paged_) {
    add_paged_->append(buf, n);
    return;
  }
  if (add_) {
    if (add_->write(add_.get(), buf, int(n)) != int(n)) fatal("add block write error\n");
    return;
  }
  if (add_raw_.size() + n > UINT32_MAX) fatal("add block write error\n");
  add_raw_.insert(add_raw_.end(), buf, buf + n);
}

void combiner::emit_copy(uint32_t s, uint64_t n) {
  if (n == 0) return;
  inpair& open = in_.back();
  // Copies in the open record mean that no data came since the last copy; only then can a copy
  // starting at lastend_ lengthen it.
  if (open.copies > 0 && !out_.empty() && lastend_ == s && out_.back().len + n <= kMaxLen) {
    out_.back().len += uint32_t(n);
    lastend_ += uint32_t(n);
  } else {
    uint64_t src = s;
    uint64_t left = n;
    while (left > 0) {
      // Steps beyond the signed 32-bit range go in pieces of empty copies.
      int64_t step = int64_t(src) - int64_t(lastend_);
      // A step of 3000000000 becomes an empty copy with step 2147483647 and a real one with step
      // 852516353.
      while (step > int64_t(kMaxLen) || step < -int64_t(kMaxLen)) {
        int32_t piece = step > 0 ? int32_t(kMaxLen) : -int32_t(kMaxLen);
        in_.back().copies++;
        out_.push_back({piece, 0});
        lastend_ += uint32_t(piece);
        step -= piece;
      }
      uint32_t len = uint32_t(std::min(left, kMaxLen));
      in_.back().copies++;
      out_.push_back({int32_t(step), len});
      src += len;
      lastend_ = uint32_t(src);
      left -= len;
    }
  }
  if (!with_add_) return;
  unsigned char buf[kChunk];
  for (uint64_t left = n; left > 0;) {
    size_t k = size_t(std::min<uint64_t>(left, kChunk));
    // The sum starts from zero because the old bytes are not at hand: the merged add byte is the
    // total of the deltas' add bytes, modulo 256.
    std::memset(buf, 0, k);
    add_bytes(buf, k, first_);
    write_add(buf, k);
    left -= k;
  }
}

// nd is the first delta that copies these bytes, or null. Its add bytes and those of the deltas
// after it are summed in here, because internal data has no add bytes of its own in the merged
// delta. needs_add tells whether nd or a later delta has any.
void combiner::emit_data(const unsigned char* bytes, uint64_t n, chaindelta* nd) {
  if (n == 0) return;
  for (uint64_t left = n; left > 0;) {
    uint32_t piece = uint32_t(std::min(left, kMaxLen));
    inpair& open = in_.back();
    // An empty open record behind one with data means that no copy came between, so runs of 10 and
    // 5 bytes become one record with 15.
    if (open.copies == 0 && open.datalen == 0 && in_.size() >= 2 &&
        uint64_t(in_[in_.size() - 2].datalen) + piece <= kMaxLen) {
      in_[in_.size() - 2].datalen += piece;
    } else {
      open.datalen = piece;
      in_.push_back({0, 0});
    }
    left -= piece;
  }
  if (data_.size() + n > UINT32_MAX) fatal("data block write error\n");
  if (!nd || !nd->needs_add) {
    data_.insert(data_.end(), bytes, bytes + n);
    return;
  }
  unsigned char buf[kChunk];
  for (uint64_t left = n; left > 0;) {
    size_t k = size_t(std::min<uint64_t>(left, kChunk));
    std::memcpy(buf, bytes, k);
    add_bytes(buf, k, nd);
    data_.insert(data_.end(), buf, buf + k);
    bytes += k;
    left -= k;
  }
}

// Finds the records of d that produce bytes [off, off + len) of its output. Internal data is
// emitted at once; a copy becomes a range of d's source, which is resolved in the previous delta
// the same way, until first_ is reached and its copies are emitted. Pieces come out in output
// order, which the merged records rely on.
void combiner::resolve(uint64_t off, uint64_t len, chaindelta* d) {
  const pakmorph& pm = d->pm;
  if (pm.in.empty()) {
    if (len) fatal("%s: out of data\n", pm.name.c_str());
    return;
  }
  // Ranges are mostly asked for in rising order: start from where the last
  // walk passed when that lies before off, which gives the same result as
  // walking from the beginning.
  walkstate w = d->resume.p <= off ? d->resume : walkstate{};
  for (; w.inidx < pm.in.size(); w.inidx++, w.copies = 0) {
    const inpair& ip = pm.in[w.inidx];
    for (; w.copies < ip.copies; w.copies++, w.outidx++) {
      if (w.outidx >= pm.out.size()) fatal("%s: corrupt delta instructions\n", pm.name.c_str());
      // The state is saved before the step is added, so a walk that resumes here applies the step
      // just once.
      d->resume = w;
      const outpair& op = pm.out[w.outidx];
      w.s += uint32_t(op.step);
      const uint64_t m = op.len;
      if (w.p + m > off) {
        // For a copy covering output 100 to 300, a request for 100 bytes at 250 gives k = 150 and
        // n = 50; the other 50 bytes come from what follows, at off 300.
        const uint64_t k = off - w.p;
        const uint64_t n = std::min(m - k, len);
        if (n > 0) {
          const uint32_t src = w.s + uint32_t(k);
          // Must be set before going further back: add_bytes() uses it as soon as an earlier delta
          // emits the bytes.
          d->addcur = w.addpos + k;
          if (d == first_)
            emit_copy(src, n);
          else if (!d->entries.empty())
            resolve_source(src, n, d);
          else
            resolve_members(src, n, d);
          off += n;
          len -= n;
        }
        if (len == 0) return;
      }
      w.s += op.len;
      w.p += m;
      w.addpos += m;
    }
    if (len == 0) return;
    d->resume = w;
    const uint64_t m = ip.datalen;
    if (w.p + m > off) {
      const uint64_t k = off - w.p;
      const uint64_t n = std::min(m - k, len);
      // The add data of d covers its copies only, so the sum for its internal data starts at the
      // next delta.
      emit_data(pm.indata.data() + w.q + k, n, d->next);
      off += n;
      len -= n;
    }
    w.q += m;
    w.p += m;
    if (len == 0) return;
  }
  fatal("%s: out of data\n", pm.name.c_str());
}

void combiner::resolve_source(uint64_t off, uint64_t len, chaindelta* d) {
  const uint64_t canon = pakmorph_canonlen(d->pm);
  // With canon 1000, a request for 30 bytes at 990 takes 10 from the payload and 20 from the start
  // of the header.
  if (off < canon) {
    const uint64_t n = std::min(len, canon - off);
    resolve_members(off, n, d);
    off += n;
    len -= n;
  }
  if (len == 0) return;
  // The old header behind the canonical payload: the previous delta's
  // target header, which linking rebuilt and proved.
  const std::vector<unsigned char>& image = d->prev->targetimage;
  if (off - canon > image.size() || len > image.size() - (off - canon)) fatal("internal error\n");
  // Passes d, not d->next as resolve() does: these bytes are d's source, so its own add bytes
  // still apply.
  emit_data(image.data() + (off - canon), len, d);
}

// Rebuilds the canonical payload piece by piece: entry headers and link targets come from the file
// list, the contents of other files from the previous delta's output. Each turn handles one such
// piece.
void combiner::resolve_canonical(uint64_t off, uint64_t len, chaindelta* d) {
  const std::vector<seqentry>& ents = d->entries;
  const fileinfo& fi = d->files;
  while (len > 0) {
    // The last entry starting at or before off (the first starts at 0).
    auto it = std::upper_bound(ents.begin(), ents.end(), off,
                               [](uint64_t v, const seqentry& e) { return v < e.offset; });
    if (it == ents.begin()) fatal("internal error\n");
    const seqentry& e = *(it - 1);
    const uint64_t start = e.offset;
    const uint64_t hdrend = start + e.hdrlen;
    const uint64_t dataend = hdrend + e.datalen;
    uint64_t n;
    if (off < hdrend) {
      format_seqentry_header(d->hdrbuf.data(), e, fi);
      n = std::min(hdrend - off, len);
      emit_data(d->hdrbuf.data() + (off - start), n, d);
    } else if (e.fileindex < 0) {
      // Past the trailer: zero bytes.
      n = std::min<uint64_t>(len, kChunk);
      // At most kChunk bytes go out in a turn, because kZeros holds no more; the loop brings the
      // rest.
      emit_data(kZeros, n, d);
    } else {
      const size_t idx = size_t(e.fileindex);
      if (idx >= fi.modes.size() || off >= dataend) fatal("internal error\n");
      if ((fi.modes[idx] & 0xf000) == 0xa000) {
        if (idx >= fi.linktos.size() || !fi.linktos[idx]) fatal("internal error\n");
        const char* target = fi.linktos[idx];
        const uint64_t tl = strlen(target);
        const uint64_t doff = off - hdrend;
        if (doff < tl) {
          n = std::min(tl - doff, len);
          emit_data(reinterpret_cast<const unsigned char*>(target) + doff, n, d);
        } else {
          n = std::min(dataend - off, len);
          emit_data(kZeros, n, d);
        }
      } else {
        n = std::min(dataend - off, len);
        uint64_t mapped = off;
        if (!d->segments.empty()) {
          // Segments are ordered by end, so the first one ending behind off holds it. The piece
          // must not cross that end, as the next segment may have another shift. Off 5000 with
          // shift -200 maps to 4800.
          auto seg = std::upper_bound(d->segments.begin(), d->segments.end(), off,
                                      [](uint64_t v, const adjsegment& s) { return v < s.end; });
          if (seg == d->segments.end() || off + n > seg->end) fatal("internal error\n");
          const int64_t pos = int64_t(off) + seg->shift;
          if (pos < 0) fatal("internal error\n");
          mapped = uint64_t(pos);
        }
        // The previous delta's output starts with its target header when
        // its records rebuild it.
        resolve(stored_to_expanded(d->prev, d, mapped + prev_header_len(d), n), n, d->prev);
      }
    }
    off += n;
    len -= n;
  }
}

void combiner::resolve_stored(uint64_t off, uint64_t len, chaindelta* d) {
  if (!d->entries.empty()) resolve_canonical(off, len, d);
  else resolve(stored_to_expanded(d->prev, d, off, len), len, d->prev);
}

// Here off counts in d's source with its members expanded. Bytes inside a member are taken from
// the matching member of the previous delta's output, bytes between members go on by their stored
// offset, so each turn ends at a member's edge at the latest.
void combiner::resolve_members(uint64_t off, uint64_t len, chaindelta* d) {
  const std::vector<srcmember>& ms = d->pm.srcmembers;
  const std::vector<uint64_t>& at = d->src_expanded;
  while (len > 0) {
    // The member that holds off, or the first behind it.
    size_t i = size_t(std::upper_bound(at.begin(), at.end(), off) - at.begin());
    if (i > 0 && off < at[i - 1] + ms[i - 1].explen) {
      const srcmember& m = ms[i - 1];
      const uint64_t n = std::min(len, at[i - 1] + m.explen - off);
      // Its stored bytes are a member of the previous delta's output, which
      // that delta gives expanded.
      uint64_t stored = m.offset;
      if (!d->segments.empty()) {
        auto seg = std::upper_bound(d->segments.begin(), d->segments.end(), stored,
                                    [](uint64_t v, const adjsegment& s) { return v < s.end; });
        if (seg == d->segments.end() || stored + m.complen > seg->end) members_differ(d);
        stored = uint64_t(int64_t(stored) + seg->shift);
      }
      if (!d->entries.empty()) stored += prev_header_len(d);
      const chaindelta* prev = d->prev;
      auto k = std::lower_bound(prev->tgt_stored.begin(), prev->tgt_stored.end(), stored);
      if (k == prev->tgt_stored.end() || *k != stored) members_differ(d);
      const tgtmember& t = prev->pm.tgtmembers[size_t(k - prev->tgt_stored.begin())];
      // The previous delta's expanded bytes can serve only if both describe the same member, so
      // besides the start both lengths and the kind must agree.
      if (t.complen != m.complen || t.explen != m.explen || method_kind(t.method) != m.kind)
        members_differ(d);
      // With the member at 450 in d's source and at 1000 in the previous output, off 470 is
      // resolved at 1020.
      resolve(t.offset + (off - at[i - 1]), n, d->prev);
      off += n;
      len -= n;
      continue;
    }
    uint64_t n = len;
    if (i < at.size()) n = std::min(n, at[i] - off);
    // The growth of all members passed so far, read off the last one's end. Stored at 100 with 50
    // bytes, 200 expanded, it gives 300 - 150 = 150, so off 310 is stored offset 160.
    const int64_t grown = i > 0 ? int64_t(at[i - 1] + ms[i - 1].explen) -
                                      int64_t(uint64_t(ms[i - 1].offset) + ms[i - 1].complen)
                                : 0;
    resolve_stored(uint64_t(int64_t(off) - grown), n, d);
    off += n;
    len -= n;
  }
}

void combiner::finish(chaindelta& d) {
  pakmorph& pm = d.pm;
  if (in_.back().copies == 0 && in_.back().datalen == 0) in_.pop_back();
  pm.addblk.clear();
  d.add.reset();
  if (add_paged_) {
    add_paged_->finish();
    d.add = std::move(add_paged_);
  } else if (with_add_) {
    if (add_) {
      // close() returns the length of the finished block; release() gives up the handle first, so
      // that the destructor does not close it again.
      int r = add_->close(add_.release());
      if (r < 0) fatal("add block write error\n");
      pm.addblk.assign(add_block_, add_block_ + r);
      std::free(add_block_);
      add_block_ = nullptr;
    } else {
      pm.addblk = std::move(add_raw_);
    }
  }
  pm.in = std::move(in_);
  pm.out = std::move(out_);
  pm.indata = std::move(data_);
  pm.inlen = uint32_t(pm.indata.size());
}

namespace {

void combine_chain(deltachain& chain, int addcomp, bool early) {
  if (chain.size() < 2) return;
  chaindelta* first = &chain.first();
  chaindelta* last = &chain.last();
  // The last delta's own data goes to nobody behind it.
  chaindelta* savednext = last->next;
  last->next = nullptr;

  // Every delta but the last is read where the later ones copy from, so its
  // add data is kept whole; the last one's is read in order as it streams.
  bool any = false;
  // Walking backwards makes needs_add cover a delta and all behind it: if only the second of three
  // has add data, the flags are true, true, false. At the end, any speaks for the whole chain.
  for (chaindelta* d = last; d; d = d->prev) {
    if (has_add(d)) {
      any = true;
      if (d->add) {
        // Kept from an earlier combination.
      } else if (d == last) {
        // The last delta's output is resolved once from start to end, so its add offsets only
        // rise, as addstream demands.
        d->add = std::make_unique<addstream>(d->pm.addblk, copy_total(d->pm), d->pm.name);
      } else {
        expandaddblk(*d, chain.pool());
      }
    }
    d->needs_add = any;
    d->addcur = 0;
    d->resume = walkstate{};
  }

  for (chaindelta* d = first; d; d = d->next) member_layout(*d);
  const uint64_t total = output_total(last->pm);
  combiner c(first, addcomp, any, early ? &chain.pool() : nullptr);
  c.resolve(0, total, last);
  // The stream reads the block that finish() replaces.
  last->add.reset();
  c.finish(*last);

  pakmorph& pm = last->pm;
  pm.paylen = uint32_t(total);
  // The merged delta copies from the first delta's source, so the fields that describe the old
  // side are taken from there before that delta is dropped.
  pm.old_nevr = std::move(first->pm.old_nevr);
  pm.seq = std::move(first->pm.seq);
  pm.outlen = first->pm.outlen;
  pm.offadjs = std::move(first->pm.offadjs);
  pm.targethdr = std::move(first->pm.targethdr);  // the old header it names
  pm.srcmembers = std::move(first->pm.srcmembers);
  // Its source is now the first delta's: what described the old one goes.
  last->files = fileinfo{};
  last->entries.clear();
  last->hdrbuf.clear();
  last->segments.clear();
  last->next = savednext;
  chain.drop_all_but_last();
}

}  // namespace

void combine(deltachain& chain, int addcomp) { combine_chain(chain, addcomp, false); }

// Leaves the summed add data uncompressed in the pool's pages, so that a later combination finds
// it in add and can read it at any offset without expanding a block again.
void combine_early(deltachain& chain) { combine_chain(chain, CFILE_Z_NONE, true); }

}  // namespace pm
