// pmcreate's windowed diff on data in memory: data that fits one window gives
// the whole-data diff (without empty instructions, with adjacent copies
// joined); data many windows long rebuilds exactly, with copies that run on
// across window ends; failures of the new payload reader and the writers.
#include "window.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "cfile.h"
#include "fatal.h"
#include "mkdiff.h"
#include "test_util.h"

namespace {

using pmtest::Bytes;
using Instr = std::vector<pm::diffinstr>;

std::string show(const Instr& v) {
  std::string s;
  for (const pm::diffinstr& d : v)
    s += "{" + std::to_string(d.copylen) + "," + std::to_string(d.extralen) + "," +
         std::to_string(d.extraoff) + "," + std::to_string(d.copyoff) + "} ";
  return s;
}

struct windowrun {
  uint32_t size = 262144;
  bool exact = false;
  int addcomp = pm::CFILE_Z_BZIP2;
  size_t chunk = 0;       // old data fed in pieces of this size; 0: in one piece
  size_t pending = 0;     // leading new bytes handed over as the pending block
};

struct windowout {
  Instr instr;
  Bytes add;  // uncompressed
  Bytes indata;
};

using pmtest::decompress;

windowout run_window(const Bytes& old, const Bytes& new_, const windowrun& how) {
  size_t pending = std::min(how.pending, new_.size());
  static unsigned char nothing;
  unsigned char* rest = new_.empty() ? &nothing : const_cast<unsigned char*>(new_.data()) + pending;
  pm::cfile_ptr src(pm::cfile_open('r', pm::CFILE_SRC_MEMORY, rest,
                                   pm::CFILE_Z_NONE, uint32_t(new_.size() - pending), nullptr,
                                   nullptr));
  if (!src) ADD_FAILURE() << "no reader";
  pm::windowstate ws;
  pm::window_setup(ws, how.size, src.get(), new_.data(), pending, how.exact, how.addcomp);
  size_t step = how.chunk ? how.chunk : old.size();
  for (size_t at = 0; at < old.size(); at += step)
    pm::windowfeed(ws, old.data() + at, std::min(step, old.size() - at));
  pm::windowresult r;
  pm::window_finish(ws, r);
  windowout out;
  out.instr = r.instr;
  out.add = decompress(r.addblk);
  out.indata.assign(r.indata.get(), r.indata.get() + r.inlen);
  return out;
}

// The instructions as the window code records them: empty ones dropped, a
// copy that continues the previous one (which has no literal bytes) joined
// to it.
Instr joined(const Instr& in) {
  Instr out;
  for (const pm::diffinstr& d : in) {
    if (!out.empty() && out.back().extralen == 0 &&
        d.copyoff == out.back().copyoff + out.back().copylen) {
      out.back().copylen += d.copylen;
      out.back().extralen = d.extralen;
      out.back().extraoff = d.extraoff;
    } else if (d.copylen || d.extralen) {
      out.push_back(d);
    }
  }
  return out;
}

Bytes rebuild(const Bytes& old, const windowout& w, bool exact) {
  return pmtest::apply_instructions(old, w.instr, w.add, w.indata, exact);
}

using pmtest::concat;

Bytes slice(const Bytes& b, size_t from, size_t len) {
  return Bytes(b.begin() + ptrdiff_t(from), b.begin() + ptrdiff_t(from + len));
}

Bytes with_changes(Bytes b, size_t every, unsigned char x) {
  for (size_t i = every / 2; i < b.size(); i += every) b[i] ^= x;
  return b;
}

TEST(PmcreateWindow, OneWindowGivesTheWholeDataDiff) {
  const Bytes a = pmtest::random_bytes(120000, 1);
  const Bytes b = pmtest::random_bytes(30000, 2);
  const struct {
    const char* what;
    Bytes old, new_;
  } kCases[] = {
      {"identical", a, a},
      {"old empty", {}, b},
      {"new empty", a, {}},
      {"both empty", {}, {}},
      {"changes every 3000 bytes", a, with_changes(a, 3000, 0x20)},
      {"moved, inserted and dropped parts",
       a, concat({slice(a, 60000, 40000), b, slice(a, 0, 50000), slice(a, 110000, 10000)})},
      {"repeated content", concat({b, b, b}), concat({b, slice(b, 100, 20000), b})},
  };
  const windowrun kRuns[] = {
      {262144, false, pm::CFILE_Z_BZIP2, 0, 0},
      {262144, true, pm::CFILE_Z_BZIP2, 0, 0},
      {262144, false, pm::CFILE_Z_XZ, 1, 0},
      {262144, false, pm::CFILE_Z_BZIP2, 4093, 777},
      {131072, true, pm::CFILE_Z_BZIP2, 65536, 40000},
  };
  for (const auto& c : kCases) {
    for (const windowrun& how : kRuns) {
      std::string what = std::string(c.what) + (how.exact ? ", exact" : "") + ", chunk " +
                         std::to_string(how.chunk) + ", pending " + std::to_string(how.pending);
      Instr want;
      Bytes bz;
      pm::mkdiff(how.exact ? pm::MKDIFF_HASH | pm::MKDIFF_EXACT : pm::MKDIFF_HASH, c.old.data(),
                 uint32_t(c.old.size()), c.new_.data(), uint32_t(c.new_.size()), want,
                 how.exact ? nullptr : &bz);
      windowout got = run_window(c.old, c.new_, how);
      EXPECT_EQ(show(got.instr), show(joined(want))) << what;
      EXPECT_EQ(got.add, decompress(bz)) << what;
      Bytes literal;
      for (const pm::diffinstr& d : want)
        literal.insert(literal.end(), c.new_.begin() + d.extraoff,
                       c.new_.begin() + d.extraoff + d.extralen);
      EXPECT_EQ(got.indata, literal) << what;
    }
  }
}

// A change of the byte at 1000: the copy before it, the byte, the copy after
// it; mkdiff's leading empty instruction is gone.
TEST(PmcreateWindow, OneWindowSingleChangeExact) {
  Bytes old = pmtest::random_bytes(5000, 3), new_ = old;
  new_[1000] ^= 0xff;
  windowout w = run_window(old, new_, {262144, true, pm::CFILE_Z_BZIP2, 0, 0});
  EXPECT_EQ(show(w.instr), "{1000,1,1000,0} {3999,0,5000,1001} ");
  EXPECT_EQ(w.indata, Bytes{new_[1000]});
}

TEST(PmcreateWindow, ManyWindowsRebuildTheNewData) {
  const Bytes a = pmtest::random_bytes(1 << 20, 4);
  const Bytes b = pmtest::random_bytes(200000, 5);
  // Parts moved back and forth by less and by more than a window.
  Bytes shuffled;
  for (size_t blk : {0, 2, 1, 3, 4, 9, 5, 6, 7, 8, 10, 12, 11, 13, 15, 14})
    shuffled = concat({shuffled, slice(a, blk * 65536, 65536)});
  const struct {
    const char* what;
    Bytes old, new_;
    uint32_t size;
    size_t max_literal;  // literal bytes at most (with exact copies)
    // An old window that runs ahead of the new position cannot go back:
    // parts that moved back cost what they jumped over, and a long stretch
    // without matches moves the old window on with the new one.
  } kCases[] = {
      {"identical", a, a, 65536, 0},
      {"sparse changes", a, with_changes(a, 40000, 1), 65536, 40},
      {"shuffled blocks", a, shuffled, 262144, a.size() / 4},
      {"inserted and dropped parts",
       a, concat({slice(a, 0, 300000), b, slice(a, 400000, 600000)}), 65536, 250000},
      {"replaced part", a, concat({slice(a, 0, 300000), slice(b, 0, 100000), slice(a, 400000, 648576)}),
       65536, 150000},
      {"new much longer", slice(a, 0, 100000), concat({a, a}), 65536, 2 * a.size() - 100000},
      {"old much longer", concat({b, a, b}), slice(a, 500000, 30000), 65536, 30000},
      {"old empty", {}, b, 65536, b.size()},
      {"new empty", a, {}, 65536, 0},
      {"tiny windows", slice(a, 0, 200000), with_changes(slice(a, 0, 200000), 5000, 4), 64,
       5000},
  };
  for (const auto& c : kCases) {
    for (bool exact : {false, true}) {
      for (size_t chunk : {size_t(0), size_t(1000), size_t(65536)}) {
        windowrun how{c.size, exact, pm::CFILE_Z_BZIP2, chunk, 1000};
        std::string what = std::string(c.what) + (exact ? ", exact" : "") + ", chunk " +
                           std::to_string(chunk);
        windowout w = run_window(c.old, c.new_, how);
        EXPECT_TRUE(rebuild(c.old, w, exact) == c.new_) << what;
        for (size_t i = 0; i < w.instr.size(); i++) {
          const pm::diffinstr& d = w.instr[i];
          EXPECT_TRUE(d.copylen || d.extralen) << what << ": empty instruction " << i;
          if (i > 0) {
            EXPECT_FALSE(w.instr[i - 1].extralen == 0 &&
                         d.copyoff == w.instr[i - 1].copyoff + w.instr[i - 1].copylen)
                << what << ": instruction " << i << " continues the one before";
          }
        }
        if (exact) {
          EXPECT_LE(w.indata.size(), c.max_literal) << what;
        }
      }
    }
  }
}

// A copy that reaches the end of either window goes on in the next step:
// identical data many windows long is one copy, however it arrives.
TEST(PmcreateWindow, CopiesRunOnAcrossWindows) {
  const Bytes a = pmtest::random_bytes(700000, 6);
  for (size_t chunk : {size_t(0), size_t(1), size_t(4096), size_t(100000)}) {
    for (bool exact : {false, true}) {
      windowout w = run_window(a, a, {65536, exact, pm::CFILE_Z_BZIP2, chunk, 0});
      EXPECT_EQ(show(w.instr), "{700000,0,700000,0} ") << "chunk " << chunk;
      EXPECT_EQ(w.add, exact ? Bytes{} : Bytes(a.size(), 0));
    }
  }
}

TEST(PmcreateWindow, Failures) {
  const Bytes old = pmtest::random_bytes(300000, 7);
  // A bzip2 stream whose blocks are damaged.
  Bytes bad = pmtest::damaged_bzip2(old);
  ASSERT_FALSE(bad.empty());
  const struct {
    const char* what;
    int comp;     // of the new payload reader
    int addcomp;  // 4 names no compression
    const char* message;
  } kCases[] = {
      {"damaged new payload", pm::CFILE_Z_BZIP2, pm::CFILE_Z_BZIP2, "payload read failed\n"},
      {"add writer cannot be opened", pm::CFILE_Z_NONE, 4,
       "could not create compressed add block\n"},
  };
  for (const auto& c : kCases) {
    std::string msg = pmtest::fatal_message([&] {
      pm::cfile_ptr src(pm::cfile_open('r', pm::CFILE_SRC_MEMORY, bad.data(), c.comp,
                                       uint32_t(bad.size()), nullptr, nullptr));
      ASSERT_TRUE(src);
      pm::windowstate ws;
      pm::window_setup(ws, 65536, src.get(), nullptr, 0, false, c.addcomp);
      pm::windowfeed(ws, old.data(), old.size());
      pm::windowresult r;
      pm::window_finish(ws, r);
    });
    EXPECT_EQ(msg, c.message) << c.what;
  }
}

}  // namespace
