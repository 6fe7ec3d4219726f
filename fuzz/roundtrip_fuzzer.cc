// Create -> apply on old and new data chosen by the fuzzer. The result must
// be the new data, byte for byte; anything else aborts.
//
// Input: option byte, old length (4 bytes, big-endian, cut to what is
// there), old data, new data. Option bit 0: exact mode (no add data); bit 1:
// pmcreate's way instead of the diff engine's bzip2 block: the copy
// stretches that mostly disagree made literal, then gzip add data made by
// pmcreate's add block writer; bits 2-3: compression of the delta data stream
// (none, gzip, bzip2, xz); bit 4: pmcreate's windowed diff (-m) instead of
// mkdiff, with windows of 16 << bits 5-7 bytes and the old data fed in
// pieces of varying size; without bit 4, bit 5 picks the suffix-sort match
// search instead of the block hash, and bit 6 the bounded diff (--memory)
// with a budget of 4096 << (2 * bit 7) bytes, the old data fed in pieces
// as for the windowed diff.
//
// Two appliers check the result: one runs the instructions directly; the
// other goes the way a delta goes, converting the instructions into delta
// records, writing an rpm-only delta, reading it back and running its
// records.
#include <cstring>
#include <vector>

#include "bounded.h"
#include "cfile.h"
#include "convert.h"
#include "fatal.h"
#include "fuzz_util.h"
#include "mkdiff.h"
#include "pakmorph.h"
#include "window.h"

namespace {

using namespace pm;
using Bytes = std::vector<uint8_t>;

// Reads the add bytes of the copies in order; an empty block means exact
// copies (all add bytes zero).
class AddStream {
 public:
  explicit AddStream(const std::vector<unsigned char>& block) {
    if (!block.empty())
      f_ = cfile_open('r', CFILE_SRC_MEMORY, const_cast<unsigned char*>(block.data()), CFILE_Z_DETECT,
                      uint32_t(block.size()), nullptr, nullptr);
    fuzz::check(block.empty() || f_ != nullptr, "add block does not open");
  }
  ~AddStream() {
    if (f_) f_->close(f_);
  }
  AddStream(const AddStream&) = delete;
  AddStream& operator=(const AddStream&) = delete;

  // Appends len copied bytes from old[off..] with their add bytes to out.
  void copy(const Bytes& old, uint64_t off, uint32_t len, Bytes& out) {
    fuzz::check(off <= old.size() && len <= old.size() - off, "copy outside the old data");
    unsigned char add[4096];
    while (len > 0) {
      uint32_t n = len < sizeof add ? len : uint32_t(sizeof add);
      if (f_) {
        uint32_t got = 0;
        while (got < n) {
          int r = f_->read(f_, add + got, int(n - got));
          fuzz::check(r > 0, "add data ends early");
          got += uint32_t(r);
        }
      } else {
        memset(add, 0, n);
      }
      for (uint32_t i = 0; i < n; i++) out.push_back(uint8_t(old[off + i] + add[i]));
      off += n;
      len -= n;
    }
  }

 private:
  cfile* f_ = nullptr;
};

// Literal runs come from the new data at their offsets, or with `literal`
// from there in order (the windowed diff's own in-data).
Bytes apply_instructions(const std::vector<diffinstr>& instr, const Bytes& old, const Bytes& new_,
                         const std::vector<unsigned char>& addblk, const Bytes* literal) {
  Bytes out;
  AddStream add(addblk);
  size_t lit = 0;
  for (const diffinstr& d : instr) {
    add.copy(old, d.copyoff, d.copylen, out);
    fuzz::check(d.extraoff == out.size() && d.extralen <= new_.size() - out.size(),
                "literal run not where the new data continues");
    const Bytes& from = literal ? *literal : new_;
    size_t at = literal ? lit : d.extraoff;
    fuzz::check(d.extralen <= from.size() - at, "literal bytes run out");
    out.insert(out.end(), from.begin() + ptrdiff_t(at), from.begin() + ptrdiff_t(at + d.extralen));
    lit += d.extralen;
  }
  return out;
}

// Hands old to feed in pieces whose sizes come from `cuts`.
template <class Feed>
void feed_in_pieces(const Bytes& old, uint32_t cuts, Feed feed) {
  size_t done = 0;
  while (done < old.size()) {
    size_t piece = 1 + (cuts % 97) * (cuts % 3 == 0 ? 41 : 1);
    cuts = cuts * 1103515245u + 12345u;
    piece = std::min(piece, old.size() - done);
    feed(old.data() + done, piece);
    done += piece;
  }
}

// A reader over the new data in memory.
cfile_ptr new_reader(const Bytes& new_) {
  static uint8_t none;  // a memory source needs an address even for no bytes
  uint8_t* mem = new_.empty() ? &none : const_cast<uint8_t*>(new_.data());
  cfile_ptr src(cfile_open('r', CFILE_SRC_MEMORY, mem, CFILE_Z_NONE, uint32_t(new_.size()), nullptr, nullptr));
  fuzz::check(src != nullptr, "new data reader");
  return src;
}

// pmcreate's windowed diff: the old data is fed in pieces whose sizes come
// from `cuts`, the new data is pulled from a reader over memory.
std::vector<diffinstr> windowed_diff(const Bytes& old, const Bytes& new_, uint32_t window, bool exact,
                                     int addcomp, uint32_t cuts, std::vector<unsigned char>& addblk,
                                     Bytes& literal) {
  cfile_ptr src = new_reader(new_);
  windowresult r;
  {
    windowstate ws;
    window_setup(ws, window, src.get(), nullptr, 0, exact, addcomp);
    feed_in_pieces(old, cuts, [&](const uint8_t* p, size_t n) { windowfeed(ws, p, n); });
    window_finish(ws, r);
  }
  addblk = std::move(r.addblk);
  literal.assign(r.indata.get(), r.indata.get() + r.inlen);
  return std::move(r.instr);
}

// The bounded diff, fed and read the same way.
std::vector<diffinstr> bounded_diff(const Bytes& old, const Bytes& new_, uint64_t budget, int mode,
                                    int addcomp, uint32_t cuts, std::vector<unsigned char>& addblk,
                                    Bytes& literal) {
  cfile_ptr src = new_reader(new_);
  boundedresult r;
  {
    boundeddiff bd(budget, src.get(), nullptr, 0, 0, 0, mode, addcomp);
    feed_in_pieces(old, cuts, [&](const uint8_t* p, size_t n) { bd.feed(p, n); });
    bd.finish(r);
  }
  fuzz::check(r.newlen == new_.size(), "bounded diff read another length");
  addblk = std::move(r.addblk);
  literal.assign(r.indata.get(), r.indata.get() + r.inlen);
  return std::move(r.instr);
}

Bytes apply_records(const pakmorph& pm, const Bytes& old) {
  Bytes out;
  AddStream add(pm.addblk);
  size_t next_out = 0;
  size_t indata = 0;
  int64_t cursor = 0;
  for (const inpair& in : pm.in) {
    fuzz::check(in.copies <= pm.out.size() - next_out, "in record claims missing out records");
    for (uint32_t k = 0; k < in.copies; k++) {
      const outpair& o = pm.out[next_out++];
      cursor += o.step;
      fuzz::check(cursor >= 0, "copy before the old data");
      add.copy(old, uint64_t(cursor), o.len, out);
      cursor += o.len;
    }
    fuzz::check(in.datalen <= pm.indata.size() - indata, "in record beyond the indata");
    out.insert(out.end(), pm.indata.begin() + ptrdiff_t(indata),
               pm.indata.begin() + ptrdiff_t(indata + in.datalen));
    indata += in.datalen;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::init_quiet();
  fuzz::Input in({data, size});
  const int opt = in.u8();
  const bool exact = opt & 1;
  const bool gzip_add = opt & 2;
  static constexpr int kDeltaComp[4] = {CFILE_Z_NONE, CFILE_Z_GZIP, CFILE_Z_BZIP2, CFILE_Z_XZ};
  const int deltacomp = kDeltaComp[(opt >> 2) & 3];
  const bool windowed = opt & 0x10;
  const uint32_t window = 16u << ((opt >> 5) & 7);
  const bool bounded = !windowed && (opt & 0x40);
  const bool streamed = windowed || bounded;
  uint32_t oldlen = in.u32();
  auto o = in.take(oldlen);
  auto n = in.rest();
  const Bytes old(o.begin(), o.end()), new_(n.begin(), n.end());

  std::vector<diffinstr> instr;
  std::vector<unsigned char> addblk;
  Bytes literal;
  if (windowed) {
    instr = windowed_diff(old, new_, window, exact, gzip_add ? CFILE_Z_GZIP : CFILE_Z_BZIP2, oldlen,
                          addblk, literal);
  } else if (bounded) {
    const int method = opt & 0x20 ? MKDIFF_SUFSORT : MKDIFF_HASH;
    instr = bounded_diff(old, new_, uint64_t(4096) << (opt & 0x80 ? 2 : 0),
                         exact ? method | MKDIFF_EXACT : method,
                         gzip_add ? CFILE_Z_GZIP : CFILE_Z_BZIP2, oldlen, addblk, literal);
  } else {
    const bool engine_add = !exact && !gzip_add;
    const int method = opt & 0x20 ? MKDIFF_SUFSORT : MKDIFF_HASH;
    mkdiff(exact ? method | MKDIFF_EXACT : method, old.data(), uint32_t(old.size()), new_.data(),
           uint32_t(new_.size()), instr, engine_add ? &addblk : nullptr);
    if (!exact && gzip_add) {
      mkdiff_literal_runs(instr, old.data(), uint32_t(old.size()), new_.data(),
                          uint32_t(new_.size()));
      addblk = make_addblock(instr, old.data(), old.size(), new_.data(), new_.size(), CFILE_Z_GZIP);
    }
  }
  fuzz::check(apply_instructions(instr, old, new_, addblk, streamed ? &literal : nullptr) == new_,
              "instructions do not rebuild the new data");

  convresult conv;
  convert_instructions(instr, conv);
  pakmorph pm;
  fuzz::MemFile file;
  pm.name = file.path();
  pm.version = PAKMORPH_VERSION(3);
  pm.deltacomp = deltacomp;
  pm.old_nevr = "old-1-1";
  pm.seq.assign(16, 0x5a);
  pm.nevr = "new-1-1";
  pm.targetlead.assign(112, 0);
  pm.in = conv.in;
  pm.out = conv.out;
  pm.outlen = uint32_t(old.size());
  pm.inlen = conv.inlen;
  pm.addblk = addblk;
  // Like pmcreate: the literal bytes are taken from the new data, or in
  // windowed and bounded mode from the diff's own in-data.
  std::vector<const unsigned char*> pieces;
  for (size_t i = 0; i < conv.inoff.size(); i++)
    pieces.push_back(conv.in[i].datalen ? new_.data() + conv.inoff[i] : nullptr);
  if (streamed) {
    fuzz::check(literal.size() == conv.inlen, "streamed in-data length");
    pm.indata = literal;
    pakmorph_write(pm, nullptr);
  } else {
    pakmorph_write(pm, &pieces);
  }

  pakmorph back;
  pakmorph_read(file.path(), back, nullptr);
  fuzz::check(back.paylen == new_.size(), "payload length of the delta");
  fuzz::check(back.deltacomp == deltacomp, "delta compression read back");
  fuzz::check(apply_records(back, old) == new_, "delta records do not rebuild the new data");
  return 0;
}
