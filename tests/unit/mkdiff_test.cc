#include "mkdiff.h"

#include <bzlib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "cfile.h"
#include "fatal.h"
#include "test_util.h"

// Instruction comparison and printing for the expectations below.
namespace pm {

bool operator==(const diffinstr& a, const diffinstr& b) {
  return a.copylen == b.copylen && a.extralen == b.extralen && a.extraoff == b.extraoff &&
         a.copyoff == b.copyoff;
}

std::ostream& operator<<(std::ostream& os, const diffinstr& d) {
  return os << "{" << d.copylen << ", " << d.extralen << ", " << d.extraoff << ", " << d.copyoff
            << "}";
}

}  // namespace pm

namespace {

using pm::diffinstr;
using pmtest::Bytes;
using pmtest::random_bytes;

uint64_t copied_bytes(const std::vector<diffinstr>& instr) {
  uint64_t n = 0;
  for (const auto& d : instr) n += d.copylen;
  return n;
}

uint64_t literal_bytes(const std::vector<diffinstr>& instr) {
  uint64_t n = 0;
  for (const auto& d : instr) n += d.extralen;
  return n;
}

// Decompresses an add block that must hold exactly `expect` bytes.
Bytes unpack_add(const Bytes& blk, uint64_t expect) {
  Bytes out(expect + 1);
  unsigned outlen = static_cast<unsigned>(out.size());
  Bytes in = blk;
  int ret = BZ2_bzBuffToBuffDecompress(reinterpret_cast<char*>(out.data()), &outlen,
                                       reinterpret_cast<char*>(in.data()),
                                       static_cast<unsigned>(in.size()), 0, 0);
  EXPECT_EQ(ret, BZ_OK);
  EXPECT_EQ(outlen, expect);
  out.resize(outlen);
  return out;
}

// Rebuilds new from old, the instructions, the raw add data and the literal
// bytes (taken from new at each instruction's extraoff), checking that the
// instructions tile new and stay inside old.
::testing::AssertionResult rebuilds(const Bytes& old, const Bytes& nw,
                                    const std::vector<diffinstr>& instr, const Bytes* add) {
  Bytes out;
  size_t addpos = 0;
  for (size_t i = 0; i < instr.size(); i++) {
    const diffinstr& d = instr[i];
    if (uint64_t{d.extraoff} - d.copylen != out.size())
      return ::testing::AssertionFailure() << "instruction " << i << " " << d << " starts at "
                                           << out.size();
    if (uint64_t{d.copyoff} + d.copylen > old.size() ||
        uint64_t{d.extraoff} + d.extralen > nw.size())
      return ::testing::AssertionFailure() << "instruction " << i << " " << d << " out of range";
    for (uint32_t k = 0; k < d.copylen; k++) {
      unsigned char b = old[d.copyoff + k];
      if (add) b = static_cast<unsigned char>(b + (*add)[addpos++]);
      out.push_back(b);
    }
    out.insert(out.end(), nw.begin() + d.extraoff, nw.begin() + d.extraoff + d.extralen);
  }
  if (out != nw) {
    size_t at = std::mismatch(out.begin(), out.end(), nw.begin(), nw.end()).first - out.begin();
    return ::testing::AssertionFailure() << "differs at " << at << " (" << out.size() << " vs "
                                         << nw.size() << " bytes)";
  }
  return ::testing::AssertionSuccess();
}

// The add data of instructions over old and new.
Bytes add_data(const Bytes& old, const Bytes& nw, const std::vector<diffinstr>& instr) {
  Bytes add;
  for (const diffinstr& d : instr)
    for (uint32_t k = 0; k < d.copylen; k++)
      add.push_back(static_cast<unsigned char>(nw[d.extraoff - d.copylen + k] - old[d.copyoff + k]));
  return add;
}

std::vector<diffinstr> run_steps(int mode, const Bytes& old, const Bytes& nw) {
  pm::mkdiff_state* st = pm::mkdiff_stepinit(mode);
  EXPECT_NE(st, nullptr);
  std::vector<diffinstr> out;
  uint32_t scan = 0, lastpos = 0, lastscan = 0;
  const auto newlen = static_cast<uint32_t>(nw.size());
  while (lastscan < newlen) {
    diffinstr d;
    pm::mkdiff_step(st, old.data(), static_cast<uint32_t>(old.size()), nw.data(), newlen, &d,
                    &scan, &lastpos, &lastscan);
    out.push_back(d);
  }
  pm::mkdiff_stepfree(st);
  return out;
}

// ---- inputs ----

Bytes mutate(Bytes b, unsigned seed) {
  std::mt19937 gen(seed);
  auto pick = [&](size_t n) { return n ? gen() % n : 0; };
  for (int i = 0; i < 40; i++) b[pick(b.size())] ^= static_cast<unsigned char>(1 + gen() % 255);
  for (int i = 0; i < 10; i++) {
    Bytes ins = random_bytes(1 + pick(300), seed + i);
    b.insert(b.begin() + pick(b.size()), ins.begin(), ins.end());
  }
  for (int i = 0; i < 10; i++) {
    size_t at = pick(b.size() - 400);
    b.erase(b.begin() + at, b.begin() + at + 1 + pick(300));
  }
  for (int i = 0; i < 4; i++) {  // move a block elsewhere
    size_t len = 1000 + pick(4000), from = pick(b.size() - len);
    Bytes blk(b.begin() + from, b.begin() + from + len);
    b.erase(b.begin() + from, b.begin() + from + len);
    b.insert(b.begin() + pick(b.size()), blk.begin(), blk.end());
  }
  return b;
}

// Text-like data with repetitions, so that many blocks collide or repeat.
Bytes lines(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  static const char* words[] = {"alpha ", "beta ", "gamma ", "delta\n", "    ", "0000", "x = 1;\n"};
  Bytes b;
  while (b.size() < n) {
    const char* w = words[gen() % std::size(words)];
    b.insert(b.end(), w, w + strlen(w));
  }
  b.resize(n);
  return b;
}

Bytes payload(const std::string& args) {
  std::string rpm = pmtest::fixture_rpm(args);
  pmtest::ScopedTempDir dir;
  std::string cpio = dir.file("payload.cpio");
  if (pmtest::run("rpm2cpio '" + rpm + "' > '" + cpio + "'") != 0) return {};
  return pmtest::read_file(cpio);
}

struct Input {
  const char* name;
  std::function<void(Bytes& old, Bytes& nw)> make;
  double max_literal_share;  // upper bound of literal bytes / new size
};

const Input kInputs[] = {
    {"identical", [](Bytes& o, Bytes& n) { o = n = random_bytes(100000, 1); }, 0},
    {"empty_old", [](Bytes& o, Bytes& n) { o.clear(), n = random_bytes(5000, 2); }, 1},
    {"empty_new", [](Bytes& o, Bytes& n) { o = random_bytes(5000, 3), n.clear(); }, 0},
    {"both_empty", [](Bytes& o, Bytes& n) { o.clear(), n.clear(); }, 0},
    {"tiny", [](Bytes& o, Bytes& n) { o = random_bytes(15, 4), n = random_bytes(17, 5); }, 1},
    {"unrelated", [](Bytes& o, Bytes& n) { o = random_bytes(70000, 6), n = random_bytes(60000, 7); },
     1},
    {"edited", [](Bytes& o, Bytes& n) { o = random_bytes(300000, 8), n = mutate(o, 9); }, 0.02},
    {"prefix_removed",
     [](Bytes& o, Bytes& n) {
       o = random_bytes(50000, 10);
       n.assign(o.begin() + 777, o.end());
     },
     0},
    {"text_edited", [](Bytes& o, Bytes& n) { o = lines(200000, 11), n = mutate(o, 12); }, 0.05},
    {"zeros", [](Bytes& o, Bytes& n) { o = Bytes(40000, 0), n = Bytes(65000, 0); }, 0.01},
    {"elf",
     [](Bytes& o, Bytes& n) {
       o = pmtest::read_file("/usr/bin/ls");
       n = pmtest::read_file("/usr/bin/cp");
     },
     1},
    {"package_payload",
     [](Bytes& o, Bytes& n) {
       o = payload("-v 1.0 -k 512");
       n = payload("-v 1.1 -k 512");
       ASSERT_FALSE(o.empty());
       ASSERT_FALSE(n.empty());
     },
     0.05},
};

void PrintTo(const Input& in, std::ostream* os) { *os << in.name; }

// Every case with each match-search method.
class ReconstructTest : public ::testing::TestWithParam<std::tuple<Input, int>> {};

TEST_P(ReconstructTest, RebuildsNew) {
  pm::ScopedFatalMode fm(pm::FatalMode::kThrow);
  const auto& [input, method] = GetParam();
  Bytes old, nw;
  input.make(old, nw);
  if (HasFatalFailure()) return;
  const auto oldlen = static_cast<uint32_t>(old.size());
  const auto newlen = static_cast<uint32_t>(nw.size());

  std::vector<diffinstr> instr;
  Bytes blk;
  pm::mkdiff(method, old.data(), oldlen, nw.data(), newlen, instr, &blk);
  Bytes add = unpack_add(blk, copied_bytes(instr));
  EXPECT_TRUE(rebuilds(old, nw, instr, &add));
  EXPECT_EQ(instr.empty(), nw.empty());
  EXPECT_LE(literal_bytes(instr), input.max_literal_share * nw.size());
  EXPECT_EQ(run_steps(method, old, nw), instr);

  // Literal runs keep the instructions a tiling of new.
  std::vector<diffinstr> runs = instr;
  pm::mkdiff_literal_runs(runs, old.data(), oldlen, nw.data(), newlen);
  Bytes runsadd = add_data(old, nw, runs);
  EXPECT_TRUE(rebuilds(old, nw, runs, &runsadd));
  EXPECT_LE(copied_bytes(runs), copied_bytes(instr));

  // Without an add block the instructions are the same.
  std::vector<diffinstr> plain;
  pm::mkdiff(method, old.data(), oldlen, nw.data(), newlen, plain, nullptr);
  EXPECT_EQ(plain, instr);

  // Exact mode: every copied byte is the old byte; no add block at all.
  std::vector<diffinstr> exact;
  Bytes none = {1, 2, 3};
  pm::mkdiff(method | pm::MKDIFF_EXACT, old.data(), oldlen, nw.data(), newlen, exact, &none);
  EXPECT_TRUE(none.empty());
  EXPECT_TRUE(rebuilds(old, nw, exact, nullptr));
  EXPECT_EQ(run_steps(method | pm::MKDIFF_EXACT, old, nw), exact);
}

INSTANTIATE_TEST_SUITE_P(Inputs, ReconstructTest,
                         ::testing::Combine(::testing::ValuesIn(kInputs),
                                            ::testing::Values(pm::MKDIFF_HASH,
                                                              pm::MKDIFF_SUFSORT)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) == pm::MKDIFF_HASH ? "_hash"
                                                                              : "_sufsort");
                         });

// ---- pinned walks ----

// n bytes of which byte k differs from old[k + shift] for every shift given.
Bytes unlike(const Bytes& old, size_t n, std::initializer_list<size_t> shifts) {
  Bytes b(n);
  for (size_t k = 0; k < n; k++) {
    unsigned char v = static_cast<unsigned char>(old[k] + 1);
    for (bool clash = true; clash;) {
      clash = false;
      for (size_t sh : shifts)
        if (k + sh < old.size() && old[k + sh] == v) v++, clash = true;
    }
    b[k] = v;
  }
  return b;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes slice(const Bytes& b, size_t from, size_t to) { return Bytes(b.begin() + from, b.begin() + to); }

// The exact-mode case: old and new differ only at m.
void one_byte_changed(Bytes& old, Bytes& nw, uint32_t m) {
  old = random_bytes(4000, 23);
  nw = old;
  nw[m] ^= 0x55;
}

// new copies old[0, 110) and then old[500, 600); old[491, 500) repeats
// old[101, 110), so the copy running on from 0 and the one reaching back
// from 500 both claim new[101, 110) (and new[100] when old[490] = old[100]).
void overlapping(Bytes& old, Bytes& nw, bool forward_wins_first) {
  old = random_bytes(1000, 26);
  std::copy(old.begin() + 101, old.begin() + 110, old.begin() + 491);
  old[110] = static_cast<unsigned char>(old[500] + 1);
  old[489] = static_cast<unsigned char>(old[99] + 1);
  if (forward_wins_first) {
    // The backward copy also takes new[100] but loses new[101].
    old[490] = old[100];
    old[491] = static_cast<unsigned char>(old[101] + 1);
  } else {
    old[490] = static_cast<unsigned char>(old[100] + 1);
  }
  nw = cat({slice(old, 0, 110), slice(old, 500, 600)});
}

struct Walk {
  const char* name;
  int mode;
  std::function<void(Bytes& old, Bytes& nw)> make;
  std::vector<diffinstr> want;
};

const Walk kWalks[] = {
    {"identical", pm::MKDIFF_HASH,
     [](Bytes& o, Bytes& n) { o = n = random_bytes(10000, 20); },
     {{10000, 0, 10000, 0}}},
    {"empty_old", pm::MKDIFF_HASH, [](Bytes& o, Bytes& n) { o.clear(), n = random_bytes(1000, 21); },
     {{0, 1000, 0, 0}}},
    {"empty_new", pm::MKDIFF_HASH, [](Bytes& o, Bytes& n) { o = random_bytes(1000, 22), n.clear(); },
     {}},
    {"exact_m32", pm::MKDIFF_HASH | pm::MKDIFF_EXACT,
     [](Bytes& o, Bytes& n) { one_byte_changed(o, n, 32); },
     {{0, 0, 0, 0}, {32, 1, 32, 0}, {3967, 0, 4000, 33}}},
    {"exact_m2048", pm::MKDIFF_HASH | pm::MKDIFF_EXACT,
     [](Bytes& o, Bytes& n) { one_byte_changed(o, n, 2048); },
     {{0, 0, 0, 0}, {2048, 1, 2048, 0}, {1951, 0, 4000, 2049}}},
    {"exact_m3967", pm::MKDIFF_HASH | pm::MKDIFF_EXACT,
     [](Bytes& o, Bytes& n) { one_byte_changed(o, n, 3967); },
     {{0, 0, 0, 0}, {3967, 1, 3967, 0}, {32, 0, 4000, 3968}}},
    // The first match is at new 0 but off the initial alignment.
    {"match_at_start", pm::MKDIFF_HASH,
     [](Bytes& o, Bytes& n) {
       o = random_bytes(5000, 24);
       n = slice(o, 64, 5000);
     },
     {{0, 0, 0, 0}, {4936, 0, 4936, 64}}},
    // After 65 bytes the copy's alignment differs once, then agrees once:
    // both lengths score the same and the longer one wins.
    {"forward_tie", pm::MKDIFF_HASH,
     [](Bytes& o, Bytes& n) {
       o = random_bytes(200, 25);
       n = cat({slice(o, 0, 67), unlike(slice(o, 67, 200), 23, {0})});
       n[65] ^= 1;
     },
     {{67, 23, 67, 0}}},
    // The match old[99, 200) at new 59 may reach back over a differing and
    // an agreeing byte (a tie): it does.
    {"backward_tie", pm::MKDIFF_HASH,
     [](Bytes& o, Bytes& n) {
       o = random_bytes(300, 27);
       n = cat({unlike(o, 57, {0, 40}), {o[97], static_cast<unsigned char>(o[98] + 1)},
                slice(o, 99, 200)});
     },
     {{0, 57, 0, 0}, {103, 0, 160, 97}}},
    // Both copies agree on all the overlap: it goes to the backward copy.
    {"overlap_even", pm::MKDIFF_HASH, [](Bytes& o, Bytes& n) { overlapping(o, n, false); },
     {{101, 0, 101, 0}, {109, 0, 210, 491}}},
    // The forward copy is ahead after two bytes and never further ahead:
    // it keeps just those two.
    {"overlap_first_best", pm::MKDIFF_HASH, [](Bytes& o, Bytes& n) { overlapping(o, n, true); },
     {{102, 0, 102, 0}, {108, 0, 210, 492}}},
};

void PrintTo(const Walk& w, std::ostream* os) { *os << w.name; }

class WalkTest : public ::testing::TestWithParam<Walk> {};

TEST_P(WalkTest, GivesTheseInstructions) {
  Bytes old, nw;
  GetParam().make(old, nw);
  std::vector<diffinstr> instr;
  pm::mkdiff(GetParam().mode, old.data(), static_cast<uint32_t>(old.size()), nw.data(),
             static_cast<uint32_t>(nw.size()), instr, nullptr);
  EXPECT_EQ(instr, GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(Walks, WalkTest, ::testing::ValuesIn(kWalks),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(MkdiffStepTest, WithoutMatchStaysAfterTheCopy) {
  Bytes old = random_bytes(1000, 28);
  Bytes nw = cat({slice(old, 0, 500), unlike(slice(old, 500, 1000), 50, {0})});
  pm::mkdiff_state* st = pm::mkdiff_stepinit(pm::MKDIFF_HASH);
  ASSERT_NE(st, nullptr);
  diffinstr d;
  uint32_t scan = 0, lastpos = 0, lastscan = 0;
  pm::mkdiff_step(st, old.data(), 1000, nw.data(), 550, &d, &scan, &lastpos, &lastscan);
  pm::mkdiff_stepfree(st);
  EXPECT_EQ(d, (diffinstr{500, 50, 500, 0}));
  EXPECT_EQ(scan, 550u);
  EXPECT_EQ(lastscan, 550u);
  EXPECT_EQ(lastpos, 500u);
}

// What a delta of these instructions really takes, the header aside: the
// records and literal bytes compressed as pmcreate compresses delta data
// (xz.6), and the add block.
uint64_t delta_size(const Bytes& nw, const std::vector<diffinstr>& instr, const Bytes& blk) {
  Bytes data;
  auto word = [&](uint32_t v) {
    for (int sh = 24; sh >= 0; sh -= 8) data.push_back(static_cast<unsigned char>(v >> sh));
  };
  uint32_t lastend = 0;
  for (const diffinstr& d : instr) word(d.extralen);
  for (const diffinstr& d : instr) word(d.copyoff - lastend), lastend = d.copyoff + d.copylen;
  for (const diffinstr& d : instr) word(d.copylen);
  for (const diffinstr& d : instr)
    data.insert(data.end(), nw.begin() + d.extraoff, nw.begin() + d.extraoff + d.extralen);
  return pmtest::compress_block(data, pm::cfile_withlevel(pm::CFILE_Z_XZ, 6)).size() + blk.size();
}

// The automatic choice runs both searches and keeps the diff that makes the
// smaller delta: on text-like pairs and a package payload where the suffix
// sort's many short copies cost more than they save, and on pairs where it
// finds more. What it keeps rebuilds the new string.
TEST(MkdiffAutoTest, KeepsTheSmallerDelta) {
  pm::ScopedFatalMode fm(pm::FatalMode::kThrow);
  for (const Input& input : kInputs) {
    SCOPED_TRACE(input.name);
    Bytes old, nw;
    input.make(old, nw);
    if (HasFatalFailure()) return;
    const auto oldlen = static_cast<uint32_t>(old.size());
    const auto newlen = static_cast<uint32_t>(nw.size());
    uint64_t sizes[2];
    int i = 0;
    for (int m : {pm::MKDIFF_HASH, pm::MKDIFF_SUFSORT}) {
      std::vector<diffinstr> instr;
      Bytes blk;
      pm::mkdiff(m, old.data(), oldlen, nw.data(), newlen, instr, &blk);
      sizes[i++] = delta_size(nw, instr, blk);
    }
    std::vector<diffinstr> instr;
    Bytes blk;
    int m = pm::mkdiff_auto(0, old.data(), oldlen, nw.data(), newlen, instr, &blk);
    Bytes add = unpack_add(blk, copied_bytes(instr));
    EXPECT_TRUE(rebuilds(old, nw, instr, &add));
    const uint64_t got = delta_size(nw, instr, blk);
    EXPECT_TRUE(m == pm::MKDIFF_HASH || m == pm::MKDIFF_SUFSORT);
    // The estimate may misjudge a near tie, never a clear difference.
    const uint64_t least = std::min(sizes[0], sizes[1]);
    EXPECT_LE(got, least + least / 100);
    if (std::max(sizes[0], sizes[1]) > least + least / 10) {
      EXPECT_EQ(got, least);
    }

    // Exact mode: no add block, every copied byte the old one.
    Bytes none = {1};
    pm::mkdiff_auto(pm::MKDIFF_EXACT, old.data(), oldlen, nw.data(), newlen, instr, &none);
    EXPECT_TRUE(none.empty());
    EXPECT_TRUE(rebuilds(old, nw, instr, nullptr));
  }
}

// The mode word's low byte picks the method; the flags above it do not.
TEST(MkdiffMethodTest, ModeWordNamesTheMethod) {
  EXPECT_EQ(pm::diffmethod_find(pm::MKDIFF_HASH), &pm::diffmethod_blockhash);
  EXPECT_EQ(pm::diffmethod_find(pm::MKDIFF_HASH | pm::MKDIFF_EXACT), &pm::diffmethod_blockhash);
  EXPECT_EQ(pm::diffmethod_find(0x7f | pm::MKDIFF_EXACT), nullptr);
  EXPECT_EQ(pm::mkdiff_stepinit(0x7f), nullptr);
}

// ---- match search ----

struct Search {
  uint32_t start, pos, len;
};

class BlockhashTest : public ::testing::Test {
 protected:
  Search find(uint32_t lastoffset, uint32_t scan) {
    pm::blockhash* bh = pm::blockhash_create(old.data(), static_cast<uint32_t>(old.size()));
    EXPECT_NE(bh, nullptr);
    Search s{};
    s.start = pm::blockhash_findnext(bh, old.data(), static_cast<uint32_t>(old.size()), nw.data(),
                                     static_cast<uint32_t>(nw.size()), lastoffset, scan, &s.pos,
                                     &s.len);
    pm::blockhash_free(bh);
    return s;
  }
  void put(Bytes& dst, uint32_t at, const Bytes& src, uint32_t from, uint32_t len) {
    std::copy(src.begin() + from, src.begin() + from + len, dst.begin() + at);
  }
  Bytes old = random_bytes(2048, 30);
  Bytes nw = random_bytes(1024, 31);
};

void expect_search(const Search& got, const Search& want) {
  EXPECT_EQ(got.start, want.start);
  EXPECT_EQ(got.pos, want.pos);
  EXPECT_EQ(got.len, want.len);
}

TEST_F(BlockhashTest, GainBelow32IsNeverReported) {
  for (uint32_t len : {31u, 32u}) {
    nw = random_bytes(1024, 31);
    put(nw, 100, old, 256, len);
    nw[99] = static_cast<unsigned char>(old[255] + 1);
    nw[100 + len] = static_cast<unsigned char>(old[256 + len] + 1);
    uint32_t oldlen = static_cast<uint32_t>(old.size());
    Search want = len == 32 ? Search{100, 256, 32} : Search{1024, 0, 0};
    expect_search(find(oldlen, 0), want);
  }
}

TEST_F(BlockhashTest, ShortStringsFindNothing) {
  const uint32_t oldlen = static_cast<uint32_t>(old.size());
  nw.assign(old.begin(), old.begin() + 16);  // no window to probe
  expect_search(find(oldlen, 0), {16, 0, 0});
  nw.assign(old.begin(), old.begin() + 17);  // one window, but too short a match
  expect_search(find(oldlen, 0), {17, 0, 0});
  nw = old;
  old.resize(15);  // no block in the index
  expect_search(find(15, 0), {2048, 0, 0});
}

TEST_F(BlockhashTest, MatchOnTheCurrentAlignmentIsPassedOver) {
  nw = old;
  expect_search(find(0, 0), {2048, 0, 0});
  expect_search(find(static_cast<uint32_t>(old.size()), 0), {0, 0, 2048});
}

TEST_F(BlockhashTest, SecondProbeFindsTheLongerMatch) {
  // new[100, 200) is old[1024, 1124); old[256, 304) holds its first 48
  // bytes too and wins the index for the blocks they share, so only the
  // block 48 bytes ahead leads to the long match.
  Bytes s = random_bytes(100, 34);
  put(old, 256, s, 0, 48);
  put(old, 1024, s, 0, 100);
  put(nw, 100, s, 0, 100);
  old[304] = static_cast<unsigned char>(s[48] + 1);
  old[1124] = static_cast<unsigned char>(nw[200] + 1);
  nw[99] = static_cast<unsigned char>(old[1023] + 1);
  if (nw[99] == old[255]) nw[99]++;
  expect_search(find(static_cast<uint32_t>(old.size()), 0), {100, 1024, 100});
}

// The current alignment (lastoffset 0) reproduces new[512, 512 + slen),
// which old also holds at 128, where the index finds it: that match is
// dropped. A second match (old at 1032) starts inside it at new 512 + m2
// and runs 300 bytes; the restart rule decides where it is reported from.
TEST_F(BlockhashTest, DroppedMatchRestart) {
  struct Case {
    uint32_t slen, m2, want_start;
  };
  const Case cases[] = {
      {200, 100, 512 + 120},  // long: restart 80 bytes before its end
      {50, 10, 512 + 10},     // short: restart one byte after it was found
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.slen);
    old = random_bytes(2048, 30);
    nw = random_bytes(1024, 31);
    Bytes s = random_bytes(c.slen, 32);
    Bytes tail = random_bytes(300 - (c.slen - c.m2), 33);
    put(old, 128, s, 0, c.slen);
    put(old, 512, s, 0, c.slen);
    put(nw, 512, s, 0, c.slen);
    put(old, 1032, s, c.m2, c.slen - c.m2);
    put(old, 1032 + c.slen - c.m2, tail, 0, static_cast<uint32_t>(tail.size()));
    put(nw, 512 + c.slen, tail, 0, static_cast<uint32_t>(tail.size()));
    // Keep every match from running on by chance.
    old[1031] = static_cast<unsigned char>(s[c.m2 - 1] + 1);
    old[128 + c.slen] = static_cast<unsigned char>(nw[512 + c.slen] + 1);
    old[1332] = static_cast<unsigned char>(nw[812 + c.m2] + 1);
    uint32_t skip = c.want_start - (512 + c.m2);
    expect_search(find(0, 512), {c.want_start, 1032 + skip, 300 - skip});
  }
}

// ---- suffix sort ----

uint32_t brute_longest(const Bytes& old, const Bytes& pat) {
  uint32_t best = 0;
  for (size_t s = 0; s < old.size(); s++) {
    uint32_t l = 0;
    while (s + l < old.size() && l < pat.size() && old[s + l] == pat[l]) l++;
    best = std::max(best, l);
  }
  return best;
}

// Old strings over a few letters repeat themselves at every length; the
// search must still find the longest occurrence of every pattern, including
// those that run into old's end or are longer than old.
TEST(SufindexTest, FindsTheLongestMatch) {
  struct Case {
    const char* name;
    Bytes old;
  };
  std::mt19937 gen(50);
  auto letters = [&](size_t n, unsigned k) {
    Bytes b(n);
    for (auto& c : b) c = static_cast<unsigned char>('a' + gen() % k);
    return b;
  };
  const Case cases[] = {
      {"two_letters", letters(3000, 2)},
      {"four_letters", letters(3000, 4)},
      {"text", lines(5000, 51)},
      {"one_byte", Bytes{7}},
      {"zeros", Bytes(500, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto oldlen = static_cast<uint32_t>(c.old.size());
    pm::sufindex* ix = pm::sufindex_create(c.old.data(), oldlen);
    ASSERT_NE(ix, nullptr);
    for (int i = 0; i < 300; i++) {
      Bytes pat;
      if (i % 3 == 0) {
        pat = letters(1 + gen() % 40, 4);
      } else {  // a piece of old, often running to its end, then changed
        size_t from = gen() % oldlen;
        size_t n = 1 + gen() % (i % 3 == 1 ? oldlen + 10 : 60);
        pat.assign(c.old.begin() + from, c.old.begin() + std::min<size_t>(oldlen, from + n));
        if (gen() % 2) pat.push_back(static_cast<unsigned char>(gen()));
      }
      uint32_t pos = 0;
      uint32_t len = pm::sufindex_longest(ix, c.old.data(), oldlen, pat.data(),
                                          static_cast<uint32_t>(pat.size()), &pos);
      ASSERT_EQ(len, brute_longest(c.old, pat)) << "pattern " << i;
      ASSERT_LE(uint64_t{pos} + len, oldlen);
      ASSERT_TRUE(std::equal(pat.begin(), pat.begin() + len, c.old.begin() + pos));
    }
    pm::sufindex_free(ix);
  }
  pm::sufindex* empty = pm::sufindex_create(nullptr, 0);
  ASSERT_NE(empty, nullptr);
  uint32_t pos = 9;
  Bytes pat = {1, 2, 3};
  EXPECT_EQ(pm::sufindex_longest(empty, nullptr, 0, pat.data(), 3, &pos), 0u);
  EXPECT_EQ(pos, 0u);
  pm::sufindex_free(empty);
}

// What the search reports against the caller's alignment.
TEST(SufindexTest, ReportsMatchesTheAlignmentDoesNotGive) {
  struct Case {
    const char* name;
    std::function<void(Bytes& old, Bytes& nw)> make;
    uint32_t lastoffset, scan;
    Search want;
  };
  const Case cases[] = {
      // The alignment reproduces everything: nothing to report.
      {"identical", [](Bytes& o, Bytes& n) { o = n = random_bytes(3000, 60); }, 0, 0,
       {3000, 0, 0}},
      // The first 1000 bytes lie on the alignment and are stepped over.
      {"after_aligned_part",
       [](Bytes& o, Bytes& n) {
         o = random_bytes(2000, 61);
         n = cat({slice(o, 0, 1000), slice(o, 1500, 2000)});
       },
       0, 0, {1000, 1500, 500}},
      // Judged on its own, nine new bytes are worth a copy, eight are not
      // (the new data repeats its first 100 bytes, so it compresses) ...
      {"nine_bytes",
       [](Bytes& o, Bytes& n) {
         o = random_bytes(1000, 62);
         n = cat({unlike(o, 100, {400}), slice(o, 500, 509), unlike(o, 100, {0})});
       },
       1000, 0, {100, 500, 9}},
      {"eight_bytes",
       [](Bytes& o, Bytes& n) {
         o = random_bytes(1000, 63);
         n = cat({unlike(o, 100, {400}), slice(o, 500, 508), unlike(o, 100, {0})});
       },
       1000, 0, {208, 0, 0}},
      // ... while in data that does not compress four are, three are not.
      {"four_bytes_dense",
       [](Bytes& o, Bytes& n) {
         o = random_bytes(1000, 65);
         n = cat({random_bytes(5000, 66), slice(o, 500, 504), random_bytes(5000, 67)});
       },
       1000, 0, {5000, 500, 4}},
      {"three_bytes_dense",
       [](Bytes& o, Bytes& n) {
         o = random_bytes(1000, 68);
         n = cat({random_bytes(5000, 69), slice(o, 500, 503), random_bytes(5000, 70)});
       },
       1000, 0, {10003, 0, 0}},
      // The search starts at scan and never reaches back before it.
      {"from_scan",
       [](Bytes& o, Bytes& n) {
         o = random_bytes(1000, 64);
         n = slice(o, 300, 700);
       },
       1000, 50, {50, 350, 350}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes old, nw;
    c.make(old, nw);
    const auto oldlen = static_cast<uint32_t>(old.size());
    pm::sufindex* ix = pm::sufindex_create(old.data(), oldlen);
    ASSERT_NE(ix, nullptr);
    Search got{};
    got.start = pm::sufindex_findnext(ix, old.data(), oldlen, nw.data(),
                                      static_cast<uint32_t>(nw.size()), c.lastoffset, c.scan,
                                      &got.pos, &got.len);
    pm::sufindex_free(ix);
    expect_search(got, c.want);
  }
}

// ---- literal runs ----

// old is 3000 random bytes; new takes old[0, 2000) with the given ranges
// disagreeing, then 100 literal bytes; the instructions start as one copy.
struct LiteralCase {
  const char* name;
  std::vector<std::pair<uint32_t, uint32_t>> changed;  // [from, to) of new, every byte
  uint32_t every;  // or: every this many bytes of the copy (0: none)
  std::vector<diffinstr> want;
};

const LiteralCase kLiteralCases[] = {
    {"none", {}, 0, {{2000, 100, 2000, 0}}},
    {"sparse", {}, 3, {{2000, 100, 2000, 0}}},  // one in three: better as add data
    {"short", {{700, 715}}, 0, {{2000, 100, 2000, 0}}},  // scores 15
    {"middle", {{700, 764}}, 0, {{700, 64, 700, 0}, {1236, 100, 2000, 764}}},
    {"two", {{100, 132}, {900, 964}}, 0,
     {{100, 32, 100, 0}, {768, 64, 900, 132}, {1036, 100, 2000, 964}}},
    // Agreeing bytes inside a stretch are taken along while they do not
    // bring its score below its best.
    {"gap", {{700, 740}, {744, 780}}, 0, {{700, 80, 700, 0}, {1220, 100, 2000, 780}}},
    {"at_start", {{0, 50}}, 0, {{0, 50, 0, 0}, {1950, 100, 2000, 50}}},
    {"at_end", {{1900, 2000}}, 0, {{1900, 200, 1900, 0}}},
};

void PrintTo(const LiteralCase& c, std::ostream* os) { *os << c.name; }

class LiteralRunsTest : public ::testing::TestWithParam<LiteralCase> {};

TEST_P(LiteralRunsTest, DisagreeingStretchesBecomeLiteral) {
  const LiteralCase& c = GetParam();
  Bytes old = random_bytes(3000, 80);
  Bytes nw = cat({slice(old, 0, 2000), random_bytes(100, 81)});
  auto change = [&](uint32_t k) { nw[k] = static_cast<unsigned char>(old[k] + 1 + k % 7); };
  for (auto [from, to] : c.changed)
    for (uint32_t k = from; k < to; k++) change(k);
  if (c.every)
    for (uint32_t k = 0; k < 2000; k += c.every) change(k);
  std::vector<diffinstr> instr = {{2000, 100, 2000, 0}};
  pm::mkdiff_literal_runs(instr, old.data(), 3000, nw.data(), 2100);
  EXPECT_EQ(instr, c.want);
  Bytes add = add_data(old, nw, instr);
  EXPECT_TRUE(rebuilds(old, nw, instr, &add));
}

INSTANTIATE_TEST_SUITE_P(Cases, LiteralRunsTest, ::testing::ValuesIn(kLiteralCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A stretch that differs by one value throughout (text moved by a constant,
// a table of offsets shifted alike) is a run of one add byte: it stays a copy.
TEST(LiteralRunsTest, ConstantDifferenceStaysCopied) {
  Bytes old = random_bytes(3000, 84);
  Bytes nw = cat({slice(old, 0, 2000), random_bytes(100, 85)});
  for (uint32_t k = 700; k < 900; k++) nw[k] = static_cast<unsigned char>(old[k] + 3);
  std::vector<diffinstr> instr = {{2000, 100, 2000, 0}};
  pm::mkdiff_literal_runs(instr, old.data(), 3000, nw.data(), 2100);
  EXPECT_EQ(instr, (std::vector<diffinstr>{{2000, 100, 2000, 0}}));
}

// A stretch at the start of a later copy joins the literal bytes before it.
TEST(LiteralRunsTest, StretchAfterLiteralBytesJoinsThem) {
  Bytes old = random_bytes(3000, 82);
  Bytes nw = cat({random_bytes(10, 83), slice(old, 1000, 1500)});
  for (uint32_t k = 10; k < 40; k++) nw[k] = static_cast<unsigned char>(nw[k] ^ (0x80 | k));
  std::vector<diffinstr> instr = {{0, 10, 0, 0}, {500, 0, 510, 1000}};
  pm::mkdiff_literal_runs(instr, old.data(), 3000, nw.data(), 510);
  EXPECT_EQ(instr, (std::vector<diffinstr>{{0, 40, 0, 0}, {470, 0, 510, 1030}}));
  Bytes add = add_data(old, nw, instr);
  EXPECT_TRUE(rebuilds(old, nw, instr, &add));
}

// ---- add block ----

TEST(BzblockTest, AppendsAcrossBufferGrowth) {
  pm::bzblock* bz = pm::bzblock_new();
  ASSERT_NE(bz, nullptr);
  Bytes all;
  for (unsigned i = 0; i < 50; i++) {
    Bytes part = random_bytes(4096 + i * 100, 40 + i);  // incompressible: many growth steps
    ASSERT_EQ(pm::bzblock_append(bz, part.data(), static_cast<int>(part.size())),
              static_cast<int>(part.size()));
    all.insert(all.end(), part.begin(), part.end());
  }
  EXPECT_EQ(pm::bzblock_append(bz, nullptr, 0), 0);
  unsigned char* buf = nullptr;
  int len = 0;
  ASSERT_EQ(pm::bzblock_close(bz, &buf, &len), 0);
  Bytes blk(buf, buf + len);
  free(buf);
  EXPECT_EQ(unpack_add(blk, all.size()), all);
}

}  // namespace
