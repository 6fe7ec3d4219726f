// The bitcode walker: one grammar of the bitstream container, run in two
// directions. The expander reads bits and writes tokens, the encoder reads
// tokens and writes bits; both return each field's value to the walker,
// which keeps the abbreviations and checks every count, width and id.
#include "bitstream.h"

#include <cstring>
#include <map>
#include <memory>

namespace pm {

namespace {

// Turns a bitcode file into byte tokens and back by running one walker over either of two
// direction classes. The walker asks its direction for a field; the direction takes it from its
// input, puts it into its output and hands the value back, so the walker makes the same choices
// both ways. Nested blocks are entered recursively, with a stack in the direction matching block
// starts to ends, and the abbreviation tables live in the walker. The last function runs both
// directions in turn and compares the result with the input.
constexpr unsigned char kMagic[4] = {'B', 'C', 0xC0, 0xDE};
constexpr unsigned kTopWidth = 2;
constexpr unsigned kMaxWidth = 32;

enum abbrev_id : uint64_t { kEndBlock = 0, kEnterSubblock = 1, kDefineAbbrev = 2, kUnabbrevRecord = 3 };
enum op_enc : uint8_t { kLiteral = 0, kFixed = 1, kVbr = 2, kArray = 3, kChar6 = 4, kBlob = 5 };
constexpr uint64_t kBlockInfoId = 0;
constexpr uint64_t kSetBid = 1;

// One operand of a record an abbreviation describes; literals take no bits
// and no tokens and are left out. An array carries its element's encoding.
struct record_op {
  uint8_t enc = kFixed;
  uint8_t width = 0;
  // The element fields count when enc is kArray; for kChar6 the width stays 0 and is not used.
  uint8_t elt_enc = kFixed;
  uint8_t elt_width = 0;
};
using abbrev = std::vector<record_op>;
using abbrev_list = std::vector<abbrev>;

constexpr char kChar6Set[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._";

// Zero is refused up front because strchr would match the terminator of the set and return 64,
// which does not fit in 6 bits. 'a' gives 0 and '_' gives 63.
int char6_index(uint64_t c) {
  if (c == 0 || c > 127) return -1;
  const char* p = strchr(kChar6Set, int(c));
  return p ? int(p - kChar6Set) : -1;
}

// ---- the expander's side: bits in, tokens out ----

class bit_reader {
 public:
  explicit bit_reader(std::span<const unsigned char> b) : b_(b) {}
  // The subtraction relies on pos_ not passing the end; read, align32 and blob check before they
  // move it.
  uint64_t bits_left() const { return uint64_t(b_.size()) * 8 - pos_; }
  uint64_t pos() const { return pos_; }
  void seek(uint64_t pos) { pos_ = pos; }
  // w <= 32 bits, least significant first.
  bool read(unsigned w, uint64_t& v) {
    if (bits_left() < w) return false;
    v = peek(w);
    pos_ += w;
    return true;
  }
  // The next w bits (fewer than w left: what there is).
  uint64_t peek(unsigned w) const {
    // Five bytes are enough: up to 7 bits of offset in the first byte plus 32 wanted bits make 39.
    // Bytes behind the end count as zeros.
    size_t at = size_t(pos_ >> 3);
    uint64_t acc = 0;
    for (size_t i = 0; i < 5 && at + i < b_.size(); i++) acc |= uint64_t(b_[at + i]) << (8 * i);
    acc >>= pos_ & 7;
    return w >= 64 ? acc : acc & ((uint64_t(1) << w) - 1);
  }
  bool align32() {
    // Rounds up to a multiple of 32 bits from the file's start: 33 becomes 64, and 64 stays. The
    // skipped bits are not examined; nonzero padding shows up when bitcode_reproduces compares the
    // files.
    uint64_t to = (pos_ + 31) & ~uint64_t(31);
    if (to > uint64_t(b_.size()) * 8) return false;
    pos_ = to;
    return true;
  }
  // Rounds down to a byte, so callers use it where pos_ is on a byte boundary: at the start, after
  // align32, or between top-level blocks.
  const unsigned char* at() const { return b_.data() + (pos_ >> 3); }
  size_t size() const { return b_.size(); }

 private:
  std::span<const unsigned char> b_;
  uint64_t pos_ = 0;
};

class token_writer {
 public:
  token_writer(std::vector<unsigned char>& out, uint64_t maxlen)
      : out_(out), limit_(out.size() + maxlen) {}
  bool varint(uint64_t v) {
    unsigned char buf[10];
    size_t n = 0;
    do {
      // Low seven bits first, with 0x80 on all bytes but the last: 300 becomes 0xAC 0x02. Ten
      // bytes are room for any 64-bit value.
      buf[n++] = (unsigned char)((v & 0x7f) | (v > 0x7f ? 0x80 : 0));
      v >>= 7;
    } while (v);
    return raw(buf, n);
  }
  bool raw(const unsigned char* p, size_t n) {
    if (limit_ - out_.size() < n) return false;
    out_.insert(out_.end(), p, p + n);
    return true;
  }
  size_t size() const { return out_.size(); }
  void truncate(size_t n) { out_.resize(n); }

 private:
  std::vector<unsigned char>& out_;
  size_t limit_;
};

class expand_dir {
 public:
  expand_dir(std::span<const unsigned char> file, std::vector<unsigned char>& out, uint64_t maxlen)
      : in_(file), out_(out, maxlen) {}

  bool fixed(unsigned w, uint64_t& v) { return in_.read(w, v) && out_.varint(v); }
  // Reads chunks of w bits, whose top bit says that another follows. With w = 6, the chunks 40 and
  // 1 give 8 + (1 << 5) = 40. w must be at least 2, or a chunk would carry no data; define refuses
  // width 1.
  bool vbr(unsigned w, uint64_t& v) {
    const uint64_t hi = uint64_t(1) << (w - 1);
    v = 0;
    for (unsigned shift = 0;; shift += w - 1) {
      uint64_t chunk;
      // The shift test ends an overlong run of continued chunks and keeps the shifts below
      // defined.
      if (shift >= 64 || !in_.read(w, chunk)) return false;
      const uint64_t data = chunk & (hi - 1);
      // Shifting there and back loses any bits pushed past bit 63, so a value that does not fit in
      // 64 bits is refused rather than cut.
      if (shift > 0 && (data << shift) >> shift != data) return false;
      v |= data << shift;
      if (!(chunk & hi)) break;
    }
    return out_.varint(v);
  }
  bool char6(uint64_t& v) {
    if (!in_.read(6, v)) return false;
    // Six bits give at most 63, so the index stays inside the set. The token is the character,
    // while v keeps the index, as in the encoder.
    unsigned char c = (unsigned char)kChar6Set[v];
    return out_.raw(&c, 1);
  }
  bool blob(uint64_t len) {
    // Compares in bytes, so that a huge len cannot overflow when multiplied by 8 further down.
    if (!in_.align32() || len > in_.bits_left() / 8) return false;
    if (!out_.raw(in_.at(), size_t(len))) return false;
    in_.seek(in_.pos() + len * 8);
    return in_.align32();
  }
  // After ENTER_SUBBLOCK's fields: the padding and the length word, whose
  // end the block must meet.
  bool block_start() {
    uint64_t words;
    if (!in_.align32() || !in_.read(32, words) || words * 32 > in_.bits_left()) return false;
    ends_.push_back(in_.pos() + words * 32);
    return true;
  }
  // The length word is checked here, at END_BLOCK: reads inside the block are bounded by the file,
  // and a block that ends before or behind its stated end fails at this point.
  bool block_end() {
    uint64_t end = ends_.back();
    ends_.pop_back();
    return in_.align32() && in_.pos() == end;
  }

  bool start() {
    if (in_.size() < 4 || memcmp(in_.at(), kMagic, 4) != 0) return false;
    in_.seek(32);
    return out_.raw(kMagic, 4);
  }
  // 1 when a top-level block follows (its ENTER_SUBBLOCK id read), 0 when
  // the tail does, -1 on failure.
  int top_block() {
    // Anything that does not start with ENTER_SUBBLOCK, or has fewer than 64 bits left, counts as
    // tail rather than as an error. The id itself gets no token; the marker byte stands for it.
    if (in_.bits_left() < 64 || in_.peek(kTopWidth) != kEnterSubblock) return 0;
    static const unsigned char kOne = 1;
    if (!out_.raw(&kOne, 1)) return -1;
    in_.seek(in_.pos() + kTopWidth);
    return 1;
  }
  // Where a top-level item starts, to go back to when it cannot be read.
  struct mark {
    uint64_t pos;
    size_t out;
  };
  mark here() const { return {in_.pos(), out_.size()}; }
  void back(mark m) {
    in_.seek(m.pos);
    out_.truncate(m.out);
    // A failure inside nested blocks leaves their ends on the stack.
    ends_.clear();
  }
  bool finish() {
    static const unsigned char kZero = 0;
    // The position is a multiple of 32 bits here, being the end of a block, the magic's end or a
    // mark taken at one of these, so the division loses nothing.
    const size_t n = size_t(in_.bits_left() / 8);
    return out_.raw(&kZero, 1) && out_.varint(n) && out_.raw(in_.at(), n);
  }

 private:
  bit_reader in_;
  token_writer out_;
  std::vector<uint64_t> ends_;
};

// ---- the encoder's side: tokens in, bits out ----

class bit_writer {
 public:
  bit_writer(std::vector<unsigned char>& out, uint64_t maxout)
      : out_(out), base_(out.size()), limit_(out.size() + maxout) {}
  bool write(uint64_t v, unsigned w) {
    // Fewer than 8 bits wait in acc_ between calls, so 32 more fit easily. v must have no bits
    // above w, or they would run into the next field; fixed checks this and vbr masks its chunks.
    acc_ |= v << nbits_;
    nbits_ += w;
    while (nbits_ >= 8) {
      if (out_.size() >= limit_) return false;
      out_.push_back((unsigned char)acc_);
      acc_ >>= 8;
      nbits_ -= 8;
    }
    return true;
  }
  bool vbr(uint64_t v, unsigned w) {
    const uint64_t hi = uint64_t(1) << (w - 1);
    // Continues while the value needs more than w - 1 bits, which gives the shortest form: with w
    // = 6, 40 is written as 8 | 32 and then 1, and 31 as a single chunk.
    while (v >= hi) {
      if (!write((v & (hi - 1)) | hi, w)) return false;
      v >>= w - 1;
    }
    return write(v, w);
  }
  bool align32() {
    // The partial byte is filled first, then zero bytes follow until the length since base_ is a
    // multiple of 4.
    if (nbits_ && !write(0, 8 - nbits_)) return false;
    while ((out_.size() - base_) % 4)
      if (!write(0, 8)) return false;
    return true;
  }
  bool raw(const unsigned char* p, size_t n) {  // at a byte boundary
    if (limit_ - out_.size() < n) return false;
    out_.insert(out_.end(), p, p + n);
    return true;
  }
  size_t bytes() const { return out_.size() - base_; }
  // Overwrites four bytes already written, low byte first; block_end uses it to fill in a block's
  // length once it is known.
  void patch32(size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++) out_[base_ + at + i] = (unsigned char)(v >> (8 * i));
  }

 private:
  std::vector<unsigned char>& out_;
  size_t base_, limit_;
  uint64_t acc_ = 0;
  unsigned nbits_ = 0;
};

class encode_dir {
 public:
  encode_dir(std::span<const unsigned char> tokens, std::vector<unsigned char>& out, uint64_t maxout)
      : in_(tokens), out_(out, maxout) {}

  bool fixed(unsigned w, uint64_t& v) {
    if (!varint(v)) return false;
    // The width comes from the abbreviation and the value from the token, so they can disagree: 8
    // does not fit in a 3-bit field. Writing it anyway would corrupt the fields that follow.
    if (w < 64 && v >> w) return fail("a value wider than its field");
    return put(out_.write(v, w));
  }
  bool vbr(unsigned w, uint64_t& v) { return varint(v) && put(out_.vbr(v, w)); }
  bool char6(uint64_t& v) {
    if (at_ == in_.size()) return fail("cut short");
    int i = char6_index(in_[at_++]);
    if (i < 0) return fail("a character outside char6");
    // The index, not the character, goes back to the walker and into the output.
    v = uint64_t(i);
    return put(out_.write(v, 6));
  }
  bool blob(uint64_t len) {
    if (len > in_.size() - at_) return fail("cut short");
    if (!put(out_.align32()) || !put(out_.raw(in_.data() + at_, size_t(len)))) return false;
    at_ += size_t(len);
    return put(out_.align32());
  }
  bool block_start() {
    // A zero word holds the place of the block length, which is unknown until block_end. The
    // recorded start lies just behind it, so start - 4 finds it again and the length does not
    // count itself.
    if (!put(out_.align32()) || !put(out_.write(0, 32))) return false;
    starts_.push_back(out_.bytes());
    return true;
  }
  bool block_end() {
    if (!put(out_.align32())) return false;
    size_t start = starts_.back();
    starts_.pop_back();
    uint64_t words = (out_.bytes() - start) / 4;
    if (words > UINT32_MAX) return fail("a block too long");
    out_.patch32(start - 4, uint32_t(words));
    return true;
  }

  bool start() {
    if (in_.size() < 4 || memcmp(in_.data(), kMagic, 4) != 0) return fail("no bitcode magic");
    at_ = 4;
    return put(out_.raw(kMagic, 4));
  }
  int top_block() {
    // fail returns false, so this expression and the one for a bad marker give -1.
    if (at_ == in_.size()) return fail("cut short") ? 0 : -1;
    unsigned char m = in_[at_++];
    if (m > 1) return fail("a bad top-level marker") ? 0 : -1;
    if (m == 0) return 0;
    return put(out_.write(kEnterSubblock, kTopWidth)) ? 1 : -1;
  }
  bool finish() {
    uint64_t n;
    if (!varint(n)) return false;
    // The tail must use up the tokens exactly; bytes left over are an error as much as missing
    // ones.
    if (n != in_.size() - at_) return fail(n > in_.size() - at_ ? "cut short" : "data behind the end");
    return put(out_.raw(in_.data() + at_, size_t(n)));
  }
  bool fail(const char* why) {
    // The first reason is kept, being the one closest to the cause.
    if (!why_) why_ = why;
    return false;
  }
  const char* why() const { return why_ ? why_ : "malformed"; }

 private:
  // The bit writer fails for one reason, reaching its output limit, so a single phrase covers all
  // its calls.
  bool put(bool ok) { return ok || fail("larger than the file"); }
  bool varint(uint64_t& v) {
    v = 0;
    for (unsigned shift = 0;; shift += 7) {
      if (at_ == in_.size()) return fail("cut short");
      const unsigned char b = in_[at_++];
      // Nine bytes have filled 63 bits by now, so the tenth may add just bit 63. A continuation
      // bit also makes b greater than 1 and is refused here.
      if (shift == 63 && b > 1) return fail("a value over 64 bits");
      v |= uint64_t(b & 0x7f) << shift;
      if (!(b & 0x80)) return true;
      if (shift == 63) return fail("a value over 64 bits");
    }
  }

  std::span<const unsigned char> in_;
  size_t at_ = 0;
  bit_writer out_;
  std::vector<size_t> starts_;
  const char* why_ = nullptr;
};

// ---- the grammar ----

template <class Dir>
class walker {
 public:
  explicit walker(Dir& d) : d_(d) {}

  bool file() {
    if (!d_.start()) return false;
    for (bool first = true;; first = false) {
      // The mark is taken before top_block writes its marker 1, so going back removes that marker
      // too and finish puts a 0 in its place.
      auto m = here();
      int next = d_.top_block();
      if (next < 0) return false;
      if (next == 0 && first) return fail("no block");
      if (next == 0) break;
      // A first block that cannot be read fails the whole file. A later one becomes tail in the
      // expander, while the encoder, having no way back, fails.
      if (!enter(0)) return !first && retreat(m);
    }
    return d_.finish();
  }

 private:
  struct frame {
    uint64_t id;
    unsigned width;
    std::shared_ptr<abbrev_list> info;  // the BLOCKINFO abbreviations of this id
    size_t ninfo = 0;                   // how many of them were defined on entry
    abbrev_list local;
    bool have_bid = false;  // in a BLOCKINFO block: SETBID seen
    uint64_t bid = 0;
  };

  // Only the expander goes back, to take a top-level block it cannot read
  // as the file's tail.
  auto here() {
    // The encoder has no here(), so a dummy value stands in for its mark.
    if constexpr (requires { d_.here(); }) return d_.here();
    else return 0;
  }
  template <class M>
  bool retreat(M m) {
    if constexpr (requires { d_.back(m); }) {
      d_.back(m);
      return d_.finish();
    } else {
      return false;
    }
  }

  bool fail(const char* why) {
    if constexpr (requires { d_.fail(why); }) d_.fail(why);
    return false;
  }

  // After an ENTER_SUBBLOCK id: the block's fields and entries.
  bool enter(int depth) {
    uint64_t id, width;
    if (!d_.vbr(8, id) || !d_.vbr(4, width)) return false;
    if (id > UINT32_MAX) return fail("a block id over 32 bits");
    if (width < 1 || width > kMaxWidth) return fail("an abbreviation width out of range");
    // enter and body call each other, so this bounds the stack that a hostile nesting could use:
    // depths 0 to 63 pass.
    if (depth >= kMaxBitcodeDepth) return fail("blocks nested too deep");
    if (!d_.block_start()) return false;
    frame f{id, unsigned(width), nullptr, 0, {}, false, 0};
    if (id == kBlockInfoId) {
      // Blocks still open keep their old lists through the shared pointer in their frame.
      info_.clear();
    } else if (auto it = info_.find(id); it != info_.end()) {
      f.info = it->second;
      f.ninfo = f.info->size();
    }
    return body(f, depth);
  }

  // Handles entries until END_BLOCK. Each entry starts with an id of f.width bits, so running out
  // of input ends the loop through the failed read.
  bool body(frame& f, int depth) {
    for (;;) {
      uint64_t a;
      if (!d_.fixed(f.width, a)) return false;
      switch (a) {
        case kEndBlock: return d_.block_end();
        case kEnterSubblock:
          if (!enter(depth + 1)) return false;
          break;
        case kDefineAbbrev:
          if (!define(f)) return false;
          break;
        case kUnabbrevRecord:
          if (!unabbreviated(f)) return false;
          break;
        default:
          // Ids 0 to 3 are built in, so id 4 is the first defined abbreviation.
          if (!abbreviated(f, a - 4)) return false;
      }
    }
  }

  bool unabbreviated(frame& f) {
    uint64_t code, n, v;
    if (!d_.vbr(6, code) || !d_.vbr(6, n)) return false;
    // n needs no check of its own: each operand uses up input, so an absurd count fails at the
    // input's end.
    for (uint64_t i = 0; i < n; i++) {
      if (!d_.vbr(6, v)) return false;
      // SETBID's first operand names the block id that the definitions after it belong to, until
      // the next SETBID.
      if (i == 0 && f.id == kBlockInfoId && code == kSetBid) f.have_bid = true, f.bid = v;
    }
    return true;
  }

  bool abbreviated(frame& f, uint64_t index) {
    if (f.id == kBlockInfoId) return fail("an abbreviated record in BLOCKINFO");
    const abbrev* ab = nullptr;
    // The list taken on entry comes first, then the block's own definitions. With ninfo = 2, ids 4
    // and 5 are from BLOCKINFO and id 6 is local[0]. The order of the tests also keeps the
    // subtraction from wrapping.
    if (index < f.ninfo) ab = &(*f.info)[size_t(index)];
    else if (index - f.ninfo < f.local.size()) ab = &f.local[size_t(index - f.ninfo)];
    if (!ab) return fail("an undefined abbreviation id");
    uint64_t v;
    for (const record_op& op : *ab) {
      switch (op.enc) {
        case kArray: {
          uint64_t n;
          if (!d_.vbr(6, n)) return false;
          // Elements take at least one bit, because define refuses zero-width ones, so the count
          // cannot outrun the input.
          for (uint64_t i = 0; i < n; i++)
            if (!scalar(op.elt_enc, op.elt_width, v)) return false;
          break;
        }
        case kBlob:
          if (!d_.vbr(6, v) || !d_.blob(v)) return false;
          break;
        default:
          if (!scalar(op.enc, op.width, v)) return false;
      }
    }
    return true;
  }

  bool scalar(uint8_t enc, unsigned width, uint64_t& v) {
    switch (enc) {
      case kFixed: return d_.fixed(width, v);
      case kVbr: return d_.vbr(width, v);
      // define lets no other encoding through to here, as arrays and blobs are handled by the
      // caller.
      default: return d_.char6(v);
    }
  }

  // Reads a definition and stores the operands that take bits in a record. Literals still pass
  // through as tokens, so the encoder can write the definition back, but they are left out of the
  // stored list.
  bool define(frame& f) {
    uint64_t n;
    if (!d_.vbr(5, n)) return false;
    if (n == 0) return fail("an empty abbreviation");
    // Charged before the operands are read, which bounds the memory of all definitions together.
    // ops_ does not exceed the limit, so the subtraction cannot wrap.
    if (n > kMaxBitcodeAbbrevOps - ops_) return fail("too many abbreviation operands");
    ops_ += n;
    abbrev ab;
    bool array_elt = false;  // the operand being read is an array's element
    for (uint64_t i = 0; i < n; i++) {
      uint64_t lit, v;
      if (!d_.fixed(1, lit)) return false;
      if (lit) {
        if (!d_.vbr(8, v)) return false;
        if (array_elt) return fail("a literal array element");
        continue;
      }
      uint64_t enc, width = 0;
      if (!d_.fixed(3, enc)) return false;
      if (enc == kFixed || enc == kVbr) {
        if (!d_.vbr(5, width)) return false;
        if (width > kMaxWidth || (enc == kVbr && width == 1)) return fail("an operand width out of range");
        // A field of no bits is the literal 0, and an array of them would
        // be a count of nothings.
        if (width == 0) {
          if (array_elt) return fail("an array of zero-width elements");
          continue;
        }
      } else if (enc != kArray && enc != kChar6 && enc != kBlob) {
        return fail("an unknown operand encoding");
      }
      if ((enc == kArray || enc == kBlob) && i == 0) return fail("an abbreviation starting with an array or blob");
      // i counts literals as well: in a literal, an array and a char6 element, n is 3 and the
      // array sits at i = 1.
      if (enc == kArray && i + 2 != n) return fail("an array not second to last");
      if (enc == kBlob && i + 1 != n) return fail("a blob not last");
      if (array_elt) {
        if (enc == kArray || enc == kBlob) return fail("an array of arrays or blobs");
        // The element is the last operand and follows its array directly, so the array is still at
        // the back of ab.
        ab.back().elt_enc = uint8_t(enc);
        ab.back().elt_width = uint8_t(width);
        continue;
      }
      ab.push_back({uint8_t(enc), uint8_t(width), kFixed, 0});
      array_elt = enc == kArray;
    }
    // In an ordinary block the definition holds until that block ends; in BLOCKINFO it goes to the
    // list of the block id set by SETBID, for blocks entered later.
    if (f.id != kBlockInfoId) {
      f.local.push_back(std::move(ab));
      return true;
    }
    if (!f.have_bid) return fail("an abbreviation in BLOCKINFO before SETBID");
    auto& list = info_[f.bid];
    if (!list) list = std::make_shared<abbrev_list>();
    list->push_back(std::move(ab));
    return true;
  }

  Dir& d_;
  // BLOCKINFO's abbreviations by block id. Lists only grow, so a block
  // that took one on entry sees what it had then; a new BLOCKINFO block
  // starts new lists.
  std::map<uint64_t, std::shared_ptr<abbrev_list>> info_;
  uint64_t ops_ = 0;
};

}  // namespace

bool bitcode_sniff(std::span<const unsigned char> file) {
  // The length is tested first, so memcmp has its four bytes.
  return file.size() >= 8 && memcmp(file.data(), kMagic, 4) == 0;
}

bool bitcode_expand(std::span<const unsigned char> file, std::vector<unsigned char>& out,
                    uint64_t maxlen) {
  expand_dir d(file, out, maxlen);
  return walker<expand_dir>(d).file();
}

bool bitcode_encode(std::span<const unsigned char> tokens, std::vector<unsigned char>& out,
                    uint64_t maxout, const char** why) {
  encode_dir d(tokens, out, maxout);
  if (walker<encode_dir>(d).file()) return true;
  *why = d.why();
  return false;
}

bool bitcode_reproduces(std::span<const unsigned char> file, std::vector<unsigned char>& tokens,
                        uint64_t maxlen) {
  tokens.clear();
  if (!bitcode_expand(file, tokens, maxlen)) return false;
  std::vector<unsigned char> back;
  const char* why;
  // The file's size as output limit stops a longer re-encoding early. Overlong VBR fields and
  // nonzero padding are typical reasons for a difference.
  return bitcode_encode(tokens, back, file.size(), &why) && back.size() == file.size() &&
         memcmp(back.data(), file.data(), file.size()) == 0;
}

}  // namespace pm
