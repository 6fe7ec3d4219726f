// pmcreate's conversion of diff instructions into in and out records (with
// the splits of values that do not fit 31 bits), the add data written with
// other compressions, and the compression names of -z.
#include "convert.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "addblock.h"
#include "cfile.h"
#include "create.h"
#include "fatal.h"
#include "mkdiff.h"
#include "test_util.h"

namespace {

using pmtest::Bytes;
using Out = std::vector<std::pair<int32_t, uint32_t>>;
using In = std::vector<std::pair<uint32_t, uint32_t>>;

constexpr uint32_t kMax = 0x7fffffff;

TEST(PmcreateConvert, InstructionsToRecords) {
  // The conversion gets only numbers and no buffers, so lengths near 4 GiB cost no memory here.
  const struct {
    const char* what;
    std::vector<pm::diffinstr> instr;  // copylen, extralen, extraoff, copyoff
    // Each pair is a step from the end of the previous copy, then a length. In the forward and
    // back case the first copy ends at 10, so the one at 100 has step 90; that ends at 105, so
    // going to 40 takes -65. A step beyond kMax is split by a record of length 0: 3000000000
    // becomes 2147483647 and 852516353.
    Out out;
    // Each pair is a number of out records to run, then the number of literal bytes after them. An
    // instruction without literal bytes adds its copies to the next record, which is how {2, 2}
    // arises. A split literal run goes on in records with 0 copies: 0xfffffffd bytes become
    // 2147483647 and 2147483646.
    In in;
    // Where each in record's literal bytes start in the new data; a trailing record without any
    // gets 0, and a split run moves on by kMax.
    std::vector<size_t> inoff;
    uint32_t inlen;
  } kCases[] = {
      {"nothing", {}, {}, {}, {}, 0},
      {"empty instruction", {{0, 0, 0, 0}}, {}, {}, {}, 0},
      {"literal only", {{0, 5, 0, 0}}, {}, {{0, 5}}, {0}, 5},
      {"copies forward and back, trailing copies",
       {{10, 3, 10, 0}, {5, 0, 18, 100}, {4, 2, 22, 40}, {6, 0, 30, 0}},
       {{0, 10}, {90, 5}, {-65, 4}, {-44, 6}},
       {{1, 3}, {2, 2}, {1, 0}},
       {10, 22, 0},
       5},
      {"far copy forward",
       {{1, 0, 1, 3000000000u}},
       {{int32_t(kMax), 0}, {int32_t(3000000000u - kMax), 1}},
       {{2, 0}},
       {0},
       0},
      {"far copy back",
       {{1, 0, 1, 3000000000u}, {1, 0, 2, 0}},
       {{int32_t(kMax), 0}, {int32_t(3000000000u - kMax), 1}, {-int32_t(kMax), 0},
        {-int32_t(3000000001u - kMax), 1}},
       {{4, 0}},
       {0},
       0},
      {"long copy",
       {{0xffffffffu, 0, 0xffffffffu, 0}},
       {{0, kMax}, {0, kMax}, {0, 1}},
       {{3, 0}},
       {0},
       0},
      {"long literal run after a copy",
       {{2, 0xfffffffdu, 2, 7}},
       {{7, 2}},
       {{1, kMax}, {0, 0xfffffffdu - kMax}},
       {2, 2 + size_t(kMax)},
       0xfffffffdu},
      {"longest literal run",
       {{0, 0xffffffffu, 0, 0}},
       {},
       {{0, kMax}, {0, kMax}, {0, 1}},
       {0, size_t(kMax), 2 * size_t(kMax)},
       0xffffffffu},
  };
  for (const auto& c : kCases) {
    pm::convresult r;
    pm::convert_instructions(c.instr, r);
    Out out;
    for (const pm::outpair& p : r.out) out.emplace_back(p.step, p.len);
    In in;
    for (const pm::inpair& p : r.in) in.emplace_back(p.copies, p.datalen);
    EXPECT_EQ(out, c.out) << c.what;
    EXPECT_EQ(in, c.in) << c.what;
    EXPECT_EQ(r.inoff, c.inoff) << c.what;
    EXPECT_EQ(r.inlen, c.inlen) << c.what;
  }
}

// Runs the records the way an applier does (exact copies, no add data).
Bytes apply(const pm::convresult& r, const Bytes& old, const Bytes& new_) {
  Bytes out;
  int64_t cursor = 0;
  size_t next_out = 0;
  for (size_t i = 0; i < r.in.size(); i++) {
    for (uint32_t k = 0; k < r.in[i].copies; k++) {
      // at() throws if the in records ask for more copies than there are out records; the check
      // after the loop catches out records left over.
      const pm::outpair& o = r.out.at(next_out++);
      cursor += o.step;
      EXPECT_GE(cursor, 0);
      EXPECT_LE(cursor + o.len, int64_t(old.size()));
      out.insert(out.end(), old.begin() + cursor, old.begin() + cursor + o.len);
      cursor += o.len;
    }
    const unsigned char* lit = new_.data() + r.inoff[i];
    out.insert(out.end(), lit, lit + r.in[i].datalen);
  }
  EXPECT_EQ(next_out, r.out.size());
  return out;
}

Bytes sample(unsigned seed, size_t n) {
  Bytes b = pmtest::random_bytes(n, seed);
  for (size_t i = 0; i < n; i += 97) b[i] = 'x';
  return b;
}

// Old and new with moved, repeated and changed parts.
void sample_pair(Bytes& old, Bytes& new_) {
  // The new data are the last 50000 bytes of old, then its first 100000, with a byte changed every
  // 4999. Then 3000 foreign bytes go in at 70000 and 19990 bytes of old are repeated at the end,
  // 172990 bytes in all.
  old = sample(1, 200000);
  new_.assign(old.begin() + 150000, old.end());
  new_.insert(new_.end(), old.begin(), old.begin() + 100000);
  for (size_t i = 5000; i < new_.size(); i += 4999) new_[i] ^= 0x55;
  Bytes extra = sample(2, 3000);
  new_.insert(new_.begin() + 70000, extra.begin(), extra.end());
  new_.insert(new_.end(), old.begin() + 10, old.begin() + 20000);
}

TEST(PmcreateConvert, RecordsRebuildTheNewData) {
  Bytes old, new_;
  sample_pair(old, new_);
  std::vector<pm::diffinstr> instr;
  // MKDIFF_EXACT matters here: apply adds nothing to what it copies, so a copy that only nearly
  // matches would give wrong bytes.
  pm::mkdiff(pm::MKDIFF_HASH | pm::MKDIFF_EXACT, old.data(), uint32_t(old.size()), new_.data(),
             uint32_t(new_.size()), instr, nullptr);
  pm::convresult r;
  pm::convert_instructions(instr, r);
  EXPECT_GT(r.out.size(), 2u);
  EXPECT_EQ(apply(r, old, new_), new_);
  uint64_t total = 0;
  for (const pm::inpair& p : r.in) total += p.datalen;
  EXPECT_EQ(total, r.inlen);
}

using pmtest::decompress;

TEST(PmcreateConvert, AddDataIsTheSameWhateverTheCompression) {
  Bytes old, new_;
  sample_pair(old, new_);
  std::vector<pm::diffinstr> instr;
  Bytes bz;
  // Without MKDIFF_EXACT a copy may differ from the new data, and the add data make up the
  // difference with one byte for each copied byte, hence the size check below.
  pm::mkdiff(pm::MKDIFF_HASH, old.data(), uint32_t(old.size()), new_.data(), uint32_t(new_.size()),
             instr, &bz);
  Bytes want = decompress(bz);
  uint64_t copied = 0;
  for (const pm::diffinstr& d : instr) copied += d.copylen;
  ASSERT_EQ(want.size(), copied);
  const int xzdiff = pm::addblock_xz_code(copied);
  std::map<int, size_t> sizes;
  // Codes hold the kind in the low byte and the level above it: 0x601 is gzip at level 6, 0x102
  // and 0x502 are bzip2 at levels 1 and 5.
  for (int comp : {pm::CFILE_Z_NONE, pm::CFILE_Z_GZIP, 0x601, pm::CFILE_Z_BZIP2, pm::CFILE_Z_LZMA,
                   pm::CFILE_Z_XZ, xzdiff, xzdiff & ~pm::CFILE_P_XZ_EXTREME, 0x102, 0x502,
                   pm::kAddBzip2Best, pm::kAddSmallest}) {
    Bytes block = pm::make_addblock(instr, old.data(), old.size(), new_.data(), new_.size(), comp);
    EXPECT_EQ(comp == pm::CFILE_Z_NONE ? block : decompress(block), want) << "comp " << comp;
    sizes[comp] = block.size();
  }
  // The two kAdd codes choose by size: the first must match the smallest of the three bzip2
  // blocks, the second the smaller of that and the xz block.
  EXPECT_EQ(sizes[pm::kAddBzip2Best], std::min({sizes[0x102], sizes[0x502], sizes[pm::CFILE_Z_BZIP2]}));
  EXPECT_EQ(sizes[pm::kAddSmallest], std::min(sizes[pm::kAddBzip2Best], sizes[xzdiff]));
  pm::ScopedFatalMode m(pm::FatalMode::kThrowQuiet);
  EXPECT_THROW(pm::make_addblock(instr, old.data(), old.size(), new_.data(), new_.size(), 4),
               pm::FatalError);
}

TEST(PmcreateCompression, Names) {
  // Text before the comma names the payload compression, text after it the one for the add data,
  // which is 2 (bzip2) when left out. The level sits above the low byte, so zstd.19 gives 0x1307,
  // as 19 is 0x13. Level 9 for gzip and bzip2 gives the bare code. After the comma, "off" sets
  // exact and leaves addcomp at 2.
  const struct {
    const char* arg;
    int comp;
    int addcomp;
    bool exact;
  } kCases[] = {
      {"rpm", pm::kCompFromPayload, 2, false},
      {"", pm::kCompFromPayload, 2, false},
      {",bzip2", pm::kCompFromPayload, 2, false},
      {"rpm,gzip", pm::kCompFromPayload, 1, false},
      {"xz,off", 6, 2, true},
      {"bzip2", 2, 2, false},
      {"gzip", 1, 2, false},
      {"gzip rsyncable", 3, 2, false},
      {"lzma", 5, 2, false},
      {"uncompressed", 0, 2, false},
      {"gzip.6", 0x601, 2, false},
      {"gzip.9", 1, 2, false},
      {"bzip2.9", 2, 2, false},
      {"gzip.0", 1, 2, false},
      {"lzma.2", 0x205, 2, false},
      {"gzip rsyncable.5", 0x503, 2, false},
      {"xz.7,xz.1", 0x706, 0x106, false},
      {"zstd,zstd.19", 7, 0x1307, false},
      {"zstd.22,zstd.3", 0x1607, 0x307, false},
  };
  for (const auto& c : kCases) {
    pm::createopts o;
    pm::parse_compopt(c.arg, o);
    EXPECT_EQ(o.comp, c.comp) << c.arg;
    EXPECT_EQ(o.addcomp, c.addcomp) << c.arg;
    EXPECT_EQ(o.exact, c.exact) << c.arg;
  }
  // The message quotes only the half that failed, so "xz,rpm" complains about rpm: that name is
  // accepted before the comma but not after it. gzip.10 and zstd.23 lie just past the highest
  // levels accepted, and case matters.
  const struct {
    const char* arg;
    const char* message;
  } kBad[] = {
      {"gzip.x", "unknown compression type: gzip.x\n"},
      {"off", "unknown compression type: off\n"},
      {"xz,rpm", "unknown compression type: rpm\n"},
      {"xz,", "unknown compression type: \n"},
      {"gzip.10", "unknown compression type: gzip.10\n"},
      {"zstd.23", "unknown compression type: zstd.23\n"},
      {"x.5", "unknown compression type: x.5\n"},
      {".5", "unknown compression type: .5\n"},
      {"GZIP", "unknown compression type: GZIP\n"},
      {"gzip rsyncablexxxxx.5", "unknown compression type: gzip rsyncablexxxxx.5\n"},
  };
  pm::ScopedFatalMode m(pm::FatalMode::kThrowQuiet);
  for (const auto& c : kBad) {
    pm::createopts o;
    try {
      pm::parse_compopt(c.arg, o);
      ADD_FAILURE() << c.arg << " accepted";
    } catch (const pm::FatalError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

}  // namespace
