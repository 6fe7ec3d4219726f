// LLVM bitcode as tokens: files made by the real clang expand and encode
// back byte for byte, also through the member encoder and decoder; files
// whose bits the encoder would not write the same way are refused; token
// streams from a hostile delta are refused with a reason, never followed
// past their end.
#include "bitstream.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "recomp.h"
#include "test_util.h"

namespace {

using pmtest::Bytes;

// A C file whose functions, strings, globals and switch give the module
// most kinds of block (constants, metadata, symbol and string tables).
std::string source(int version) {
  std::string s = "#include <string.h>\nstatic const char *names[] = {\"alpha\", \"beta\", \"gamma\"};\n";
  s += "struct pt { int x, y; double w; };\nint counter = " + std::to_string(version) + ";\n";
  for (int i = 0; i < 12 + version; i++) {
    std::string n = std::to_string(i);
    s += "int f" + n + "(struct pt *p, const char *q) {\n  int r = (int)strlen(q) * " + n + ";\n";
    s += "  switch (p->x % 5) { case 0: r += p->y; break; case 1: r -= " + n + "; break;\n";
    s += "  case 2: r ^= counter; break; default: r = (int)(p->w * 1.5); }\n";
    s += "  return r + (int)strlen(names[" + n + " % 3]);\n}\n";
  }
  return s;
}

// The bitcode clang-14 makes of source(version) with flags.
Bytes compiled(const std::string& flags, int version) {
  pmtest::ScopedTempDir dir;
  pmtest::write_file(dir.file("m.c"), source(version));
  std::string cmd = "clang-14 -c -emit-llvm " + flags + " -o " + dir.file("m.bc") + " " + dir.file("m.c");
  EXPECT_EQ(pmtest::run(cmd), 0) << cmd;
  return pmtest::read_file(dir.file("m.bc"));
}

const char* const kFlags[] = {"-O0", "-O2", "-O2 -g", "-O1 -flto=thin"};

TEST(Bitstream, ClangOutputRoundTrips) {
  for (const char* flags : kFlags) {
    SCOPED_TRACE(flags);
    const Bytes file = compiled(flags, 1);
    ASSERT_TRUE(pm::bitcode_sniff(file));
    Bytes tokens;
    ASSERT_TRUE(pm::bitcode_reproduces(file, tokens, pm::kMaxBitcodeMember));
    Bytes back;
    const char* why = nullptr;
    ASSERT_TRUE(pm::bitcode_encode(tokens, back, file.size(), &why)) << why;
    EXPECT_EQ(back, file);
    // One byte less room than the file needs is refused.
    back.clear();
    EXPECT_FALSE(pm::bitcode_encode(tokens, back, file.size() - 1, &why));
    EXPECT_STREQ(why, "larger than the file");
    // An expansion that would pass its limit is refused.
    Bytes partial;
    EXPECT_FALSE(pm::bitcode_expand(file, partial, tokens.size() - 1));
  }
}

TEST(Bitstream, MemberCodersRebuildBitcode) {
  const Bytes file = compiled("-O2 -g", 2);
  pm::finder_budget budget;
  auto found = pm::recomp_find(file, budget);
  ASSERT_TRUE(found);
  EXPECT_EQ(pm::method_kind(found->method), pm::kMemberBitcode);
  EXPECT_TRUE(pm::member_method_valid(found->method, nullptr, 0));
  // The encoder in uneven pieces, as the records hand them over.
  auto enc = pm::member_encoder::make(found->method, {}, file.size());
  ASSERT_TRUE(enc);
  Bytes out;
  for (size_t at = 0; at < found->contents.size();) {
    size_t n = std::min<size_t>(found->contents.size() - at, 1 + at % 1013);
    ASSERT_TRUE(enc->put({found->contents.data() + at, n}, out));
    at += n;
  }
  ASSERT_TRUE(enc->finish(out));
  EXPECT_EQ(out, file);
  // The decoder in the applier's 1 KiB pieces.
  auto dec = pm::member_decoder::make(pm::kMemberBitcode, found->contents.size());
  Bytes expanded;
  for (size_t at = 0; at < file.size(); at += 1024)
    ASSERT_TRUE(dec->put({file.data() + at, std::min<size_t>(1024, file.size() - at)}, expanded));
  ASSERT_TRUE(dec->finish(expanded));
  EXPECT_EQ(dec->produced(), found->contents.size());
  EXPECT_EQ(expanded, found->contents);
  // Promised one byte less, it fails.
  auto short_dec = pm::member_decoder::make(pm::kMemberBitcode, found->contents.size() - 1);
  Bytes ignored;
  ASSERT_TRUE(short_dec->put(file, ignored));
  EXPECT_FALSE(short_dec->finish(ignored));
}

// Bits packed as the bitstream packs them, least significant first; each
// field's writing can be made wrong in one way for the cases below.
class Bits {
 public:
  Bits() { bytes_ = {'B', 'C', 0xC0, 0xDE}; }
  void put(uint64_t v, unsigned w) {
    for (unsigned i = 0; i < w; i++) {
      if (n_ % 8 == 0) bytes_.push_back(0);
      if (v >> i & 1) bytes_.back() |= (unsigned char)(1 << (n_ % 8));
      n_++;
    }
  }
  void vbr(uint64_t v, unsigned w, bool extra_chunk = false) {
    const uint64_t hi = uint64_t(1) << (w - 1);
    while (v >= hi) put((v & (hi - 1)) | hi, w), v >>= w - 1;
    if (extra_chunk) put(v | hi, w), v = 0;
    put(v, w);
  }
  void align(bool dirty = false) {
    if (dirty && n_ % 32) put(1, 1);
    while (n_ % 32) put(0, 1);
  }
  void enter(uint64_t id, unsigned outer, unsigned inner) {
    put(1, outer);
    vbr(id, 8);
    vbr(inner, 4);
    align();
    starts_.push_back(bytes_.size());
    put(0, 32);
  }
  void end(unsigned width, int length_error = 0, bool dirty = false) {
    put(0, width);
    align(dirty);
    size_t at = starts_.back();
    starts_.pop_back();
    uint32_t words = uint32_t((bytes_.size() - at - 4) / 4 + length_error);
    for (int i = 0; i < 4; i++) bytes_[at + i] = (unsigned char)(words >> (8 * i));
  }
  const Bytes& bytes() const { return bytes_; }

 private:
  Bytes bytes_;
  uint64_t n_ = 32;
  std::vector<size_t> starts_;
};

// One block with an abbreviation of every encoding, a record using it, an
// unabbreviated record and a blob; `fault` spoils one field.
enum class Fault { kNone, kLongVbr, kDirtyPadding, kLongBlock, kShortBlock };

Bytes handmade(Fault fault) {
  Bits b;
  b.enter(8, 2, 3);
  // DEFINE_ABBREV [literal 5, fixed 3, vbr 6, array of char6]
  b.put(2, 3);
  b.vbr(5, 5);
  b.put(1, 1), b.vbr(5, 8);
  b.put(0, 1), b.put(1, 3), b.vbr(3, 5);
  b.put(0, 1), b.put(2, 3), b.vbr(6, 5);
  b.put(0, 1), b.put(3, 3);
  b.put(0, 1), b.put(4, 3);
  // DEFINE_ABBREV [fixed 4, blob]
  b.put(2, 3);
  b.vbr(2, 5);
  b.put(0, 1), b.put(1, 3), b.vbr(4, 5);
  b.put(0, 1), b.put(5, 3);
  // The record: 6, 1000, "ab9_"
  b.put(4, 3);
  b.put(6, 3);
  b.vbr(1000, 6, fault == Fault::kLongVbr);
  b.vbr(4, 6);
  for (unsigned c : {0u, 1u, 61u, 63u}) b.put(c, 6);
  // UNABBREV_RECORD code 7, [300, 0]
  b.put(3, 3);
  b.vbr(7, 6), b.vbr(2, 6), b.vbr(300, 6), b.vbr(0, 6);
  // The blob record: 9, "xyz"
  b.put(5, 3);
  b.put(9, 4);
  b.vbr(3, 6);
  b.align();
  for (unsigned char c : {'x', 'y', 'z'}) b.put(c, 8);
  b.align();
  b.end(3, fault == Fault::kLongBlock ? 1 : fault == Fault::kShortBlock ? -1 : 0,
        fault == Fault::kDirtyPadding);
  return b.bytes();
}

TEST(Bitstream, OnlyWhatEncodesBackIsTaken) {
  Bytes tokens;
  EXPECT_TRUE(pm::bitcode_reproduces(handmade(Fault::kNone), tokens, 1 << 20));
  const struct {
    const char* name;
    Fault fault;
  } kCases[] = {
      {"a VBR with a needless chunk", Fault::kLongVbr},
      {"padding bits set", Fault::kDirtyPadding},
      {"a block length word too long", Fault::kLongBlock},
      {"a block length word too short", Fault::kShortBlock},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const Bytes file = handmade(c.fault);
    EXPECT_FALSE(pm::bitcode_reproduces(file, tokens, 1 << 20));
    pm::finder_budget budget;
    EXPECT_FALSE(pm::recomp_find(file, budget));
  }
  // Bytes behind the last block are kept as they are.
  Bytes file = handmade(Fault::kNone);
  file.insert(file.end(), {0xaa, 0x55, 0x01});
  EXPECT_TRUE(pm::bitcode_reproduces(file, tokens, 1 << 20));
  // Nor is a file of no block.
  const Bytes magic_only = {'B', 'C', 0xC0, 0xDE, 1, 2, 3, 4};
  EXPECT_FALSE(pm::bitcode_reproduces(magic_only, tokens, 1 << 20));
  // A wrapped file is not taken.
  const Bytes wrapped = {0xde, 0xc0, 0x17, 0x0b, 0, 0, 0, 0, 20, 0, 0, 0};
  EXPECT_FALSE(pm::bitcode_sniff(wrapped));
}

// The tokens of handmade(kNone), written out, to spoil.
Bytes good_tokens() {
  return {'B', 'C', 0xC0, 0xDE, 1, 8, 3,
          2, 5, 1, 5, 0, 1, 3, 0, 2, 6, 0, 3, 0, 4,  // DEFINE_ABBREV
          2, 2, 0, 1, 4, 0, 5,                       // DEFINE_ABBREV
          4, 6, 0xe8, 0x07, 4, 'a', 'b', '9', '_',   // the record
          3, 7, 2, 0xac, 0x02, 0,                    // UNABBREV_RECORD
          5, 9, 3, 'x', 'y', 'z',                    // the blob
          0,                                         // END_BLOCK
          0, 0};                                     // no tail
}

TEST(Bitstream, HostileTokensAreRefused) {
  Bytes out;
  const char* why = nullptr;
  ASSERT_TRUE(pm::bitcode_encode(good_tokens(), out, 1 << 20, &why));
  EXPECT_EQ(out, handmade(Fault::kNone));

  // Each case replaces good_tokens()[at, at + n) with `with`.
  const struct {
    const char* name;
    size_t at, n;
    Bytes with;
    const char* why;
  } kCases[] = {
      {"no magic", 0, 1, {'X'}, "no bitcode magic"},
      {"a bad top-level marker", 4, 1, {7}, "a bad top-level marker"},
      {"no block", 4, 48, {0}, "no block"},
      {"an abbreviation width of 0", 6, 1, {0}, "an abbreviation width out of range"},
      {"an abbreviation width of 33", 6, 1, {33}, "an abbreviation width out of range"},
      {"a block id over 32 bits", 5, 1, {0x80, 0x80, 0x80, 0x80, 0x10}, "a block id over 32 bits"},
      {"an undefined abbreviation id", 28, 1, {6}, "an undefined abbreviation id"},
      {"an id wider than the block's width", 28, 1, {8}, "a value wider than its field"},
      {"a fixed operand of 33 bits", 13, 1, {33}, "an operand width out of range"},
      {"a VBR operand of 1 bit", 16, 1, {1}, "an operand width out of range"},
      {"an unknown operand encoding", 15, 1, {7}, "an unknown operand encoding"},
      {"an array not second to last", 8, 1, {4}, "an array not second to last"},
      {"an array of zero-width elements", 19, 2, {0, 1, 0}, "an array of zero-width elements"},
      {"a value wider than its field", 29, 1, {8}, "a value wider than its field"},
      {"a value over 64 bits", 30, 2, Bytes(10, 0xff), "a value over 64 bits"},
      {"a character outside char6", 33, 1, {'!'}, "a character outside char6"},
      {"a huge array count", 32, 20, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x3f, 'a', 'b'}, "cut short"},
      {"a blob longer than the tokens", 45, 1, {0xff, 0xff, 0x03}, "cut short"},
      {"too many abbreviation operands", 8, 1, {0x80, 0x80, 0x80, 0x01}, "too many abbreviation operands"},
      {"an empty abbreviation", 8, 1, {0}, "an empty abbreviation"},
      {"data behind the end", 50, 2, {0, 0, 9}, "data behind the end"},
      {"a tail longer than the tokens", 50, 2, {0, 5}, "cut short"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Bytes t = good_tokens();
    ASSERT_LE(c.at + c.n, t.size());
    t.erase(t.begin() + ptrdiff_t(c.at), t.begin() + ptrdiff_t(c.at + c.n));
    t.insert(t.begin() + ptrdiff_t(c.at), c.with.begin(), c.with.end());
    out.clear();
    why = nullptr;
    EXPECT_FALSE(pm::bitcode_encode(t, out, 1 << 20, &why));
    EXPECT_STREQ(why, c.why);
  }

  // Blocks nested past the limit.
  Bytes deep = {'B', 'C', 0xC0, 0xDE, 1};
  for (int i = 0; i <= pm::kMaxBitcodeDepth; i++) deep.insert(deep.end(), {8, 2, 1});
  out.clear();
  EXPECT_FALSE(pm::bitcode_encode(deep, out, 1 << 20, &why));
  EXPECT_STREQ(why, "blocks nested too deep");

  // Every prefix of a real file's tokens is refused.
  const Bytes file = compiled("-O2 -g", 3);
  Bytes tokens;
  ASSERT_TRUE(pm::bitcode_reproduces(file, tokens, pm::kMaxBitcodeMember));
  for (size_t n = 0; n < tokens.size(); n += 1 + n / 512) {
    out.clear();
    why = nullptr;
    ASSERT_FALSE(pm::bitcode_encode({tokens.data(), n}, out, file.size(), &why)) << n;
    ASSERT_TRUE(why);
  }
}

}  // namespace
