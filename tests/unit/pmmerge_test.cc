// pmmerge: combining hand-made chains (checked against applying every delta
// in turn), copy and data merging, the -z choices, offset adjustments, and
// damaged real deltas that must stop with the chain's messages.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "cfile.h"
#include "combine.h"
#include "fatal.h"
#include "merge.h"
#include "pakmorph.h"
#include "seq.h"
#include "test_util.h"

namespace {

using pmtest::Bytes;

// Applies pm to src; raw: its add data, one byte per copied byte (or empty).
Bytes apply(const pm::pakmorph& pm, const Bytes& src, const Bytes& raw) {
  Bytes out;
  uint32_t s = 0;
  size_t oi = 0, q = 0, a = 0;
  for (const pm::inpair& ip : pm.in) {
    for (uint32_t c = 0; c < ip.copies; c++) {
      const pm::outpair& op = pm.out.at(oi++);
      s += uint32_t(op.step);
      for (uint32_t j = 0; j < op.len; j++) {
        unsigned char b = src.at(s + j);
        if (!raw.empty()) b = static_cast<unsigned char>(b + raw.at(a++));
        out.push_back(b);
      }
      s += op.len;
    }
    out.insert(out.end(), pm.indata.begin() + long(q), pm.indata.begin() + long(q + ip.datalen));
    q += ip.datalen;
  }
  return out;
}

Bytes compress(const Bytes& raw, int comp) { return pmtest::compress_block(raw, comp); }

Bytes decompress(const Bytes& blk, size_t len) {
  pm::cfile_ptr f(pm::cfile_open('r', pm::CFILE_SRC_MEMORY, const_cast<unsigned char*>(blk.data()),
                                 pm::CFILE_Z_DETECT, uint32_t(blk.size()), nullptr, nullptr));
  Bytes out(len);
  size_t got = 0;
  while (got < len) {
    int r = f->read(f.get(), out.data() + got, int(len - got));
    if (r <= 0) break;
    got += size_t(r);
  }
  out.resize(got);
  return out;
}

// A random package-only delta from src to a new string of about target
// bytes: copies from anywhere in src, some back to back, interleaved with
// literal runs. Returns the new string; the delta's add data is raw.
struct madedelta {
  std::unique_ptr<pm::chaindelta> d;
  Bytes raw;  // raw add data (empty: none)
  Bytes output;
};

madedelta make_delta(const Bytes& src, size_t target, bool with_add, std::mt19937& rng,
                     const std::string& name, size_t maxcopy = 300, unsigned addrate = 4) {
  madedelta m;
  m.d = std::make_unique<pm::chaindelta>();
  pm::pakmorph& pm = m.d->pm;
  pm.name = name;
  pm.outlen = uint32_t(src.size());
  uint32_t lastend = 0;
  pm.in.push_back({0, 0});
  while (m.output.size() < target) {
    if (rng() % 3 != 0 && !src.empty()) {
      uint32_t off = (rng() % 4 == 0) ? lastend : uint32_t(rng() % src.size());
      if (off >= src.size()) off = 0;
      uint32_t len = 1 + uint32_t(rng() % std::min<size_t>(maxcopy, src.size() - off));
      pm.in.back().copies++;
      pm.out.push_back({int32_t(off) - int32_t(lastend), len});
      lastend = off + len;
      for (uint32_t j = 0; j < len; j++) {
        unsigned char add = with_add && rng() % addrate == 0 ? static_cast<unsigned char>(rng()) : 0;
        if (with_add) m.raw.push_back(add);
        m.output.push_back(static_cast<unsigned char>(src[off + j] + add));
      }
    } else {
      uint32_t len = 1 + uint32_t(rng() % 40);
      for (uint32_t j = 0; j < len; j++) {
        unsigned char b = static_cast<unsigned char>(rng());
        pm.indata.push_back(b);
        m.output.push_back(b);
      }
      pm.in.back().datalen = len;
      pm.in.push_back({0, 0});
    }
  }
  pm.inlen = uint32_t(pm.indata.size());
  pm.paylen = uint32_t(m.output.size());
  return m;
}

struct ChainCase {
  const char* what;
  std::vector<int> add;   // per delta: 0 none, 1 bzip2, 2 gzip, 3 raw (earlier combination)
  int addcomp;            // compression of the result's add data
};

const ChainCase kChains[] = {
    {"two, no add data", {0, 0}, pm::CFILE_Z_BZIP2},
    {"two, add data in both", {1, 1}, pm::CFILE_Z_BZIP2},
    {"two, only the first has add data", {1, 0}, pm::CFILE_Z_BZIP2},
    {"two, only the second has add data", {0, 2}, pm::CFILE_Z_GZIP},
    {"three, mixed", {2, 0, 1}, pm::CFILE_Z_NONE},
    {"four, add data everywhere", {1, 2, 1, 1}, pm::CFILE_Z_BZIP2},
    {"first is an earlier combination", {3, 1, 0}, pm::CFILE_Z_NONE},
    {"earlier combination without add data", {0, 0, 1, 0}, pm::CFILE_Z_BZIP2},
};

// Builds c's chain from a random source (outputs of about `size` bytes),
// combines it with a pool of pool_pages core pages and checks the result
// against the chain's last output. Returns the page-area slots written.
uint64_t check_chain(const ChainCase& c, unsigned seed, size_t size, size_t pool_pages) {
  std::mt19937 rng(seed);
  Bytes src0 = pmtest::random_bytes(size + seed * 100, seed);
  pm::deltachain chain(pool_pages);
  Bytes cur = src0;
  for (size_t i = 0; i < c.add.size(); i++) {
    madedelta m = make_delta(cur, size * 2 / 3 + rng() % size, c.add[i] != 0, rng,
                             "d" + std::to_string(i));
    if (c.add[i] == 1) m.d->pm.addblk = compress(m.raw, pm::CFILE_Z_BZIP2);
    if (c.add[i] == 2) m.d->pm.addblk = compress(m.raw, pm::CFILE_Z_GZIP);
    if (c.add[i] == 3) {
      auto store = std::make_unique<pm::addstore>(chain.pool());
      store->append(m.raw.data(), m.raw.size());
      store->finish();
      m.d->add = std::move(store);
    }
    cur = m.output;
    chain.append(std::move(m.d));
  }
  pm::combine(chain, c.addcomp);
  EXPECT_EQ(chain.size(), 1u);
  const pm::pakmorph& r = chain.last().pm;
  EXPECT_EQ(r.outlen, src0.size());
  EXPECT_EQ(r.inlen, r.indata.size());
  uint64_t copied = 0;
  for (const pm::outpair& o : r.out) copied += o.len;
  Bytes raw;
  if (!r.addblk.empty()) {
    raw = c.addcomp == pm::CFILE_Z_NONE ? r.addblk : decompress(r.addblk, size_t(copied));
    EXPECT_EQ(raw.size(), copied);
  } else {
    bool any = false;
    for (int a : c.add) any |= a != 0;
    EXPECT_FALSE(any && copied > 0);
  }
  EXPECT_TRUE(apply(r, src0, raw) == cur);
  return chain.pool().slots_written();
}

TEST(Combine, RebuildsWhatTheChainBuildsStepByStep) {
  for (const ChainCase& c : kChains) {
    for (unsigned seed = 1; seed <= 12; seed++) {
      SCOPED_TRACE(std::string(c.what) + ", seed " + std::to_string(seed));
      check_chain(c, seed, 3000, pm::kAddPoolPages);
    }
  }
}

// Add data of many pages with room in core for two: the earlier deltas'
// pages go to the page area and come back when a later copy reads them.
TEST(Combine, AddDataBeyondTheCorePagesIsParkedAndReadBack) {
  for (const ChainCase& c : kChains) {
    SCOPED_TRACE(c.what);
    const uint64_t parked = check_chain(c, 5, 400 << 10, 2);
    if (c.add.size() > 2 && c.add[0] && c.add[1]) {
      EXPECT_GT(parked, 0u);
    }
  }
}

// A store read at random offsets, beside another in the same pool of three
// core pages, gives back what was appended; pages of zeros are never parked.
TEST(AddStore, ReadsBackAtAnyOffset) {
  pm::addpool pool(3);
  std::mt19937 rng(3);
  std::vector<Bytes> want(2);
  std::vector<std::unique_ptr<pm::addstore>> stores;
  for (Bytes& w : want) {
    // Ten and a half pages, every third one zeros.
    for (size_t p = 0; p < 11; p++) {
      size_t n = p == 10 ? pm::kAddPage / 2 : pm::kAddPage;
      Bytes page = p % 3 == 1 ? Bytes(n, 0) : pmtest::random_bytes(n, unsigned(rng()));
      w.insert(w.end(), page.begin(), page.end());
    }
    auto& st = stores.emplace_back(std::make_unique<pm::addstore>(pool));
    for (size_t off = 0; off < w.size();) {
      size_t k = std::min<size_t>(1 + rng() % 20000, w.size() - off);
      st->append(w.data() + off, k);
      off += k;
    }
    st->finish();
    EXPECT_EQ(st->size(), w.size());
  }
  EXPECT_LE(pool.slots_written(), 16u);  // the 16 pages that are not zeros, at most once
  for (int i = 0; i < 400; i++) {
    size_t s = rng() % 2;
    size_t n = rng() % 5000;
    size_t off = rng() % (want[s].size() - n + 1);
    Bytes buf = pmtest::random_bytes(n, unsigned(i));
    Bytes sum = buf;
    for (size_t j = 0; j < n; j++) sum[j] = static_cast<unsigned char>(sum[j] + want[s][off + j]);
    stores[s]->add_to(off, buf.data(), n);
    ASSERT_TRUE(buf == sum) << "store " << s << " at " << off << " + " << n;
  }
  EXPECT_GT(pool.slots_written(), 0u);
  EXPECT_LE(pool.slots_written(), 16u);
  EXPECT_EQ(pmtest::fatal_message([&] {
              unsigned char b[2];
              stores[0]->add_to(want[0].size() - 1, b, 2);
            }),
            "internal error\n");
}

// Copies that continue each other and data runs that follow each other come
// out merged.
TEST(Combine, IdentitySecondDeltaKeepsTheFirstMerged) {
  pm::deltachain chain;
  auto d1 = std::make_unique<pm::chaindelta>();
  d1->pm.name = "d1";
  d1->pm.outlen = 40;
  d1->pm.in = {{2, 4}, {0, 3}, {1, 0}};
  d1->pm.out = {{10, 5}, {0, 5}, {-20, 6}};
  d1->pm.indata = {1, 2, 3, 4, 5, 6, 7};
  d1->pm.inlen = 7;
  auto d2 = std::make_unique<pm::chaindelta>();
  d2->pm.name = "d2";
  d2->pm.outlen = 23;
  d2->pm.in = {{2, 0}};
  d2->pm.out = {{0, 12}, {0, 11}};
  chain.append(std::move(d1));
  chain.append(std::move(d2));
  pm::combine(chain, pm::CFILE_Z_BZIP2);
  const pm::pakmorph& r = chain.last().pm;
  ASSERT_EQ(r.in.size(), 2u);
  EXPECT_EQ(r.in[0].copies, 1u);
  EXPECT_EQ(r.in[0].datalen, 7u);
  EXPECT_EQ(r.in[1].copies, 1u);
  EXPECT_EQ(r.in[1].datalen, 0u);
  ASSERT_EQ(r.out.size(), 2u);
  EXPECT_EQ(r.out[0].step, 10);
  EXPECT_EQ(r.out[0].len, 10u);
  EXPECT_EQ(r.out[1].step, -20);
  EXPECT_EQ(r.out[1].len, 6u);
  EXPECT_TRUE(r.addblk.empty());
  EXPECT_EQ(r.old_nevr, "");
}

TEST(Combine, CopyPairsStayBelow2To31) {
  pm::chaindelta first;
  pm::combiner c(&first, pm::CFILE_Z_NONE, false);
  c.emit_copy(0, 0x7fffffff);
  c.emit_copy(0x7fffffff, 1);  // would reach 2^31: a new pair
  c.emit_copy(0, 5);           // a step of -2^31 goes in two pieces
  c.emit_copy(0, 0x80000001);  // a fresh copy of 2^31 + 1 bytes goes in two pairs
  const auto& out = c.copylist();
  ASSERT_EQ(out.size(), 6u);
  EXPECT_EQ(out[0].len, 0x7fffffffu);
  EXPECT_EQ(out[1].step, 0);
  EXPECT_EQ(out[1].len, 1u);
  EXPECT_EQ(out[2].step, -0x7fffffff);
  EXPECT_EQ(out[2].len, 0u);
  EXPECT_EQ(out[3].step, -1);
  EXPECT_EQ(out[3].len, 5u);
  EXPECT_EQ(out[4].step, -5);
  EXPECT_EQ(out[4].len, 0x7fffffffu);
  EXPECT_EQ(out[5].step, 0);
  EXPECT_EQ(out[5].len, 2u);
  ASSERT_EQ(c.inlist().size(), 1u);
  EXPECT_EQ(c.inlist()[0].copies, 6u);
}

TEST(Combine, RangeBeyondAPreviousOutputIsOutOfData) {
  std::mt19937 rng(7);
  Bytes src = pmtest::random_bytes(1000, 3);
  madedelta m1 = make_delta(src, 500, false, rng, "first.pm");
  pm::deltachain chain;
  const uint32_t out1 = uint32_t(m1.output.size());
  chain.append(std::move(m1.d));
  auto d2 = std::make_unique<pm::chaindelta>();
  d2->pm.name = "second.pm";
  d2->pm.outlen = out1 + 10;  // the delta claims a longer source
  d2->pm.in = {{1, 0}};
  d2->pm.out = {{int32_t(out1 - 5), 10}};
  chain.append(std::move(d2));
  EXPECT_EQ(pmtest::fatal_message([&] { pm::combine(chain, pm::CFILE_Z_BZIP2); }),
            "first.pm: out of data\n");
}

TEST(Combine, ExpandAddblkFailures) {
  struct Case {
    Bytes addblk;
    uint32_t copied;
    const char* msg;
  } cases[] = {
      {compress(Bytes(10, 1), pm::CFILE_Z_BZIP2), 20, "x.pm: expandaddblk read error\n"},
      {{'B', 'Z', 'h', '9', 0, 0}, 4, "x.pm: expandaddblk read error\n"},
      {{0x1f, 0x8b, 0x08, 0xff, 0, 0, 0, 0, 0, 3, 0}, 4, "x.pm: expandaddblk open error\n"},
  };
  for (const Case& c : cases) {
    pm::chaindelta d;
    d.pm.name = "x.pm";
    d.pm.out = {{0, c.copied}};
    d.pm.addblk = c.addblk;
    pm::addpool pool;
    EXPECT_EQ(pmtest::fatal_message([&] { pm::expandaddblk(d, pool); }), c.msg);
    // The same block streamed, as the chain's last delta reads it.
    EXPECT_EQ(pmtest::fatal_message([&] {
                pm::addstream st(c.addblk, c.copied, "x.pm");
                Bytes buf(c.copied);
                st.add_to(0, buf.data(), buf.size());
              }),
              c.msg);
  }
}

TEST(MergeOptions, CompressionChoices) {
  struct Case {
    const char* arg;
    bool file_default;
    int file;
    bool add_default;
    int add;
    const char* error;
  } cases[] = {
      {nullptr, true, 0, true, 0, nullptr},
      {"", true, 0, true, 0, nullptr},
      {"last", true, 0, true, 0, nullptr},
      {"bzip2", false, 2, true, 0, nullptr},
      {"gzip rsyncable", false, 3, true, 0, nullptr},
      {"last,gzip", true, 0, false, 1, nullptr},
      {",uncompressed", true, 0, false, 0, nullptr},
      {"lzma,bzip2", false, 5, false, 2, nullptr},
      {",xz", true, 0, false, 6, nullptr},
      {"zstd.19,zstd", false, 0x1307, false, 7, nullptr},
      {"gzip,", false, 0, false, 0, "unknown compression type: \n"},
      {"gzip.10", false, 0, false, 0, "unknown compression type: gzip.10\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arg ? c.arg : "(none)");
    if (c.error) {
      EXPECT_EQ(pmtest::fatal_message([&] { pm::parse_compchoice(c.arg); }), c.error);
      continue;
    }
    pm::compchoice r = pm::parse_compchoice(c.arg);
    EXPECT_EQ(r.file_default, c.file_default);
    EXPECT_EQ(r.add_default, c.add_default);
    EXPECT_EQ(r.file_default ? -1 : r.file, c.file_default ? -1 : c.file);
    EXPECT_EQ(r.add_default ? -1 : r.add, c.add_default ? -1 : c.add);
  }
}

TEST(MergeOptions, DetectedAddCompression) {
  pm::pakmorph pm;
  EXPECT_EQ(pm::detect_addcomp(pm), pm::CFILE_Z_BZIP2);
  pm.addblk = compress(Bytes(100, 7), pm::CFILE_Z_GZIP);
  EXPECT_EQ(pm::detect_addcomp(pm), pm::CFILE_Z_GZIP);
  pm.addblk.resize(9);  // too short to count as gzip
  EXPECT_EQ(pm::detect_addcomp(pm), pm::CFILE_Z_BZIP2);
}

TEST(OffsetAdjustments, ClosedUpToTheTrailer) {
  struct Case {
    uint32_t trailer;
    std::vector<pm::offadj> pairs;
    std::vector<pm::adjsegment> want;  // empty with bad = true
    bool bad;
  } cases[] = {
      {1000, {}, {}, false},
      {1000, {{100, 4}, {50, -2}}, {{100, 0}, {150, 4}, {1000, 2}}, false},
      {1000, {{0, 100}}, {{0, 0}, {1000, 100}}, false},
      {1000, {{1000, 8}}, {{1000, 0}, {1000, 8}}, false},
      {1000, {{600, 1}, {401, 1}}, {}, true},
      {0xfffff000u, {{16, -4}}, {{16, 0}, {16 + 0x7fffffffull, -4}, {0xfffff000ull, -4}}, false},
  };
  for (const Case& c : cases) {
    pm::chaindelta d;
    d.entries = {{-1, 124, 0, c.trailer, 0}};
    d.pm.offadjs = c.pairs;
    if (c.bad) {
      EXPECT_EQ(pmtest::fatal_message([&] { pm::close_offadjs(d); }), "bad offadjs\n");
      continue;
    }
    pm::close_offadjs(d);
    ASSERT_EQ(d.segments.size(), c.want.size());
    for (size_t i = 0; i < c.want.size(); i++) {
      EXPECT_EQ(d.segments[i].end, c.want[i].end) << i;
      EXPECT_EQ(d.segments[i].shift, c.want[i].shift) << i;
    }
    EXPECT_EQ(d.pm.offadjs.size(), c.pairs.size());  // the closing pairs are kept apart
  }
}

// A stored lead and signature whose signature carries only an MD5.
Bytes lead_with_sigmd5(const unsigned char md5[16]) {
  Bytes b(96, 0);
  const unsigned char intro[16] = {0x8e, 0xad, 0xe8, 0x01, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 16};
  const unsigned char entry[16] = {0, 0, 0x03, 0xec, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0, 16};
  b.insert(b.end(), intro, intro + 16);
  b.insert(b.end(), entry, entry + 16);
  b.insert(b.end(), md5, md5 + 16);
  return b;
}

// Package-only deltas whose target payloads add up past 100 MiB are combined
// while the chain is read; the intermediate result keeps raw add data.
TEST(MergeChain, CombinesEarlyPast100MiB) {
  pmtest::ScopedTempDir dir;
  std::mt19937 rng(11);
  const Bytes src0 = pmtest::random_bytes(size_t(26) << 20, 5);
  Bytes cur = src0;
  unsigned char tag[16] = {};
  std::vector<std::string> args = {"pmmerge", "-v"};
  for (int i = 0; i < 4; i++) {
    madedelta m = make_delta(cur, (size_t(26) << 20) + 1000, true, rng, "", size_t(1) << 20, 4096);
    pm::pakmorph& pm = m.d->pm;
    pm.name = dir.file("d" + std::to_string(i) + ".pm");
    pm.version = pm::PAKMORPH_VERSION(3);
    pm.nevr = "big-" + std::to_string(i + 1) + "-1";
    pm.old_nevr = "big-" + std::to_string(i) + "-1";
    pm.seq.assign(tag, tag + 16);
    tag[0] = static_cast<unsigned char>(i + 1);
    pm.targetlead = lead_with_sigmd5(tag);
    pm.targetcomp = pm::CFILE_Z_GZIP;
    pm.deltacomp = pm::CFILE_Z_NONE;
    pm.addblk = compress(m.raw, pm::CFILE_Z_GZIP);
    pm::pakmorph_write(pm, nullptr);
    args.push_back(pm.name);
    cur = std::move(m.output);
  }
  args.push_back(dir.file("all.pm"));
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  testing::internal::CaptureStdout();
  std::string msg = pmtest::fatal_message([&] { pm::merge_main(int(args.size()), argv.data()); });
  fflush(stdout);
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_EQ(msg, "");
  EXPECT_NE(out.find("combining deltas (104 MB)\ncombining deltas\n"), std::string::npos) << out;

  pm::pakmorph r;
  pm::pakmorph_read(dir.file("all.pm").c_str(), r, nullptr);
  EXPECT_EQ(r.old_nevr, "big-0-1");
  EXPECT_EQ(r.nevr, "big-4-1");
  uint64_t copied = 0;
  for (const pm::outpair& o : r.out) copied += o.len;
  EXPECT_EQ(pm::detect_addcomp(r), pm::CFILE_Z_GZIP);
  EXPECT_TRUE(apply(r, src0, decompress(r.addblk, size_t(copied))) == cur);
}

// Real standard deltas between fixture packages, damaged in memory and
// written out again, stop pmmerge with the chain's messages.
class MergeRealDeltas : public testing::Test {
 protected:
  // Three versions of one package, built once.
  static const std::vector<std::string>& rpms() {
    static const std::vector<std::string> paths = {
        pmtest::fixture_rpm("-n pmmrg -v 1.0 -x many=3"),
        pmtest::fixture_rpm("-n pmmrg -v 1.1 -x many=5"),
        pmtest::fixture_rpm("-n pmmrg -v 1.2 -x many=4")};
    return paths;
  }

  std::string delta(int from, int to, const char* opts = "") {
    std::string out = dir_.file("d" + std::to_string(from) + std::to_string(to) + ".pm");
    std::string cmd = pmtest::bin_path("pmcreate") + " " + opts + " " + rpms()[size_t(from)] +
                      " " + rpms()[size_t(to)] + " " + out;
    EXPECT_EQ(pmtest::run(cmd), 0) << cmd;
    return out;
  }

  static std::string run_merge(std::vector<std::string> args) {
    args.insert(args.begin(), "pmmerge");
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string msg = pmtest::fatal_message([&] { pm::merge_main(int(args.size()), argv.data()); });
    return msg;
  }

  // Reads path, lets edit change the record and writes it to a new file.
  template <class F>
  std::string edited(const std::string& path, F edit) {
    pm::pakmorph pm;
    pm::pakmorph_read(path.c_str(), pm, nullptr);
    edit(pm);
    pm.name = path + ".edited";
    pm::pakmorph_write(pm, nullptr);
    return pm.name;
  }

  pmtest::ScopedTempDir dir_;
};

TEST_F(MergeRealDeltas, DamagedChainsStop) {
  const std::string d01 = delta(0, 1), d12 = delta(1, 2);
  ASSERT_EQ(run_merge({d01, d12, dir_.file("ok.pm")}), "");

  pm::pakmorph second;
  pm::pakmorph_read(d12.c_str(), second, nullptr);
  ASSERT_FALSE(second.offadjs.empty());

  // Adjustments longer than the canonical payload before its trailer.
  std::string longer = edited(d12, [](pm::pakmorph& pm) { pm.offadjs.push_back({0xfff00000u, 0}); });
  EXPECT_EQ(run_merge({d01, longer, dir_.file("out.pm")}), "bad offadjs\n");

  // A segment boundary inside a file's data: the longest copy of the second
  // delta is cut in its middle.
  std::string cut = edited(d12, [](pm::pakmorph& pm) {
    uint32_t s = 0, best = 0, bestlen = 0;
    for (const pm::outpair& o : pm.out) {
      s += uint32_t(o.step);
      if (o.len > bestlen) best = s, bestlen = o.len;
      s += o.len;
    }
    pm.offadjs = {{best + bestlen / 2, 0}};
  });
  EXPECT_EQ(run_merge({d01, cut, dir_.file("out.pm")}), "internal error\n");

  // The first delta's output ends early: the second reads past it.
  std::string shorter = edited(d01, [](pm::pakmorph& pm) { pm.in.resize(pm.in.size() / 2); });
  EXPECT_EQ(run_merge({shorter, d12, dir_.file("out.pm")}), shorter + ": out of data\n");
}

}  // namespace
