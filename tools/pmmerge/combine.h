// Combining a chain of deltas into one: the output of the chain's last delta
// is re-expressed in terms of the first delta's source by following byte
// ranges backwards through the chain, without building any payload.
#ifndef PAKMORPH_TOOLS_PMMERGE_COMBINE_H_
#define PAKMORPH_TOOLS_PMMERGE_COMBINE_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "addstore.h"
#include "cfile.h"
#include "pakmorph.h"
#include "seq.h"

namespace pm {

// A position in a delta's instruction lists from which a walk may resume:
// the start of one copy pair or of one internal-data run. Every pair before
// it lies wholly before `p`.
struct walkstate {
  size_t inidx = 0;    // internal-data pair
  uint32_t copies = 0; // copy pairs of that pair already passed
  size_t outidx = 0;   // copy pair, counted over the whole list
  uint64_t p = 0;      // output position
  uint32_t s = 0;      // source offset before the next copy's step
  uint64_t q = 0;      // internal-data offset
  uint64_t addpos = 0; // copied bytes so far (index into the raw add data)
};

// One segment of the canonical source payload as the offset adjustments cut
// it: positions below `end` (and at or above the previous segment's end) lie
// at position + `shift` in the previous delta's output.
struct adjsegment {
  uint64_t end;
  int64_t shift;
};

// One delta of a chain with what combining needs beside the record. Links
// are owned by a `deltachain`; `prev`/`next` point at neighbours in it.
struct chaindelta {
  pakmorph pm;
  chaindelta* prev = nullptr;
  chaindelta* next = nullptr;
  // Standard deltas behind another delta: the previous delta's target files
  // (strings inside prev->pm.head), this delta's sequence expanded against
  // them, and a buffer for one canonical header.
  fileinfo files;
  std::vector<seqentry> entries;
  std::vector<unsigned char> hdrbuf;
  // The stored offset adjustments closed by the pair(s) that reach the end
  // of the canonical payload before its trailer; empty without adjustments.
  // The closing pairs are never written out: pm.offadjs keeps the stored ones.
  std::vector<adjsegment> segments;
  // The raw add data while the chain is combined: the add block expanded
  // (expandaddblk) or streamed, or an earlier combination's result. Null
  // before and for a delta without add data.
  std::unique_ptr<addsource> add;
  // Version 4 deltas whose records rebuild the target header (extension 3):
  // that header's image when the chain can rebuild it (empty otherwise) and
  // the header read from it, which the next delta's files point into.
  std::vector<unsigned char> targetimage;
  std::unique_ptr<rpmheader> targethead;
  // Working state of one combination.
  bool needs_add = false;  // this or a later delta has add data
  uint64_t addcur = 0;     // add cursor into the raw add data
  walkstate resume;        // where the last walk through this delta passed
  // Version 4 (member_layout): where the source members start in the
  // expanded source, and where the target members start in the output as
  // stored (unexpanded), with what the members before each add to offsets.
  std::vector<uint64_t> src_expanded;
  std::vector<uint64_t> tgt_stored;
  std::vector<int64_t> tgt_grown;
};

// Fills d's member offsets (above) from its tables.
void member_layout(chaindelta& d);

// The chain in order, owning its deltas and the pool their add data pages
// come from.
class deltachain {
 public:
  explicit deltachain(size_t add_core_pages = kAddPoolPages) : pool_(add_core_pages) {}
  addpool& pool() { return pool_; }
  bool empty() const { return links_.empty(); }
  size_t size() const { return links_.size(); }
  chaindelta& first() { return *links_.front(); }
  chaindelta& last() { return *links_.back(); }
  chaindelta& at(size_t i) { return *links_[i]; }
  // Links d behind the current last delta.
  void append(std::unique_ptr<chaindelta> d);
  // Frees every delta before the last one; the last stands alone.
  void drop_all_but_last();

 private:
  addpool pool_;  // before links_: it outlives their stores
  std::vector<std::unique_ptr<chaindelta>> links_;
};

// Decompresses the add block of d into a store of pool, one byte per copied
// byte, as d.add, and frees the block. Stops with "%s: expandaddblk open
// error\n" or "%s: expandaddblk read error\n" (the delta's name).
void expandaddblk(chaindelta& d, addpool& pool);

// The result of a combination while it is being built: the in-list with its
// open pair, the copy list, the internal data and the add data. Exposed for
// the tests; `combine` drives it.
class combiner {
 public:
  // first: the chain's first delta (the chain runs on through the next
  // links); addcomp: compression code of the add data; with_add: whether add
  // data is made at all; paged (may be null): the add data goes to a store of
  // this pool instead, for a later combination. The deltas' add sources must
  // be set and their needs_add flags too.
  combiner(chaindelta* first, int addcomp, bool with_add, addpool* paged = nullptr);
  ~combiner();
  combiner(const combiner&) = delete;
  combiner& operator=(const combiner&) = delete;

  // Emits the instructions for d's output bytes [off, off + len).
  void resolve(uint64_t off, uint64_t len, chaindelta* d);
  // The same for bytes of d's source: its canonical payload, then (version
  // 4) the old header.
  void resolve_source(uint64_t off, uint64_t len, chaindelta* d);
  // The same for bytes of d's source before any old header: expanded
  // members are taken from the previous delta's matching members, the rest
  // as canonical bytes.
  void resolve_members(uint64_t off, uint64_t len, chaindelta* d);
  // The same for bytes of d's canonical source payload.
  void resolve_canonical(uint64_t off, uint64_t len, chaindelta* d);
  // A copy of n bytes at source offset s of the first delta.
  void emit_copy(uint32_t s, uint64_t n);
  // n bytes of internal data; nd (may be null): the first delta whose add
  // bytes apply to them, followed by every later one.
  void emit_data(const unsigned char* bytes, uint64_t n, chaindelta* nd);

  // Closes the streams and moves the result into pm's in, out, indata and
  // addblk (and their lengths); paged, the add data into d.add instead.
  void finish(chaindelta& d);

  const std::vector<inpair>& inlist() const { return in_; }
  const std::vector<outpair>& copylist() const { return out_; }

 private:
  void add_bytes(unsigned char* buf, size_t n, chaindelta* from);
  void resolve_stored(uint64_t off, uint64_t len, chaindelta* d);
  void write_add(const unsigned char* buf, size_t n);

  chaindelta* first_;
  std::vector<inpair> in_;
  std::vector<outpair> out_;
  uint32_t lastend_ = 0;
  std::vector<unsigned char> data_;
  // Add data: straight into add_raw_ when uncompressed, else through add_.
  bool with_add_;
  int addcomp_;
  std::vector<unsigned char> add_raw_;
  std::unique_ptr<addstore> add_paged_;
  unsigned char* add_block_ = nullptr;
  cfile_ptr add_;
};

// Combines the whole chain into its last delta with add-data compression
// addcomp: the last delta keeps its target description and takes the first
// delta's source description and the combined instructions and data; the
// other deltas are freed. The result's add data is raw when addcomp is 0.
void combine(deltachain& chain, int addcomp);
// The same with the result's add data raw in the chain's pool (its add,
// pm.addblk left empty): for the next combination while the chain is still
// being read, or to be compressed from there at the end.
void combine_early(deltachain& chain);

}  // namespace pm

#endif  // PAKMORPH_TOOLS_PMMERGE_COMBINE_H_
