// The bounded diff on data in memory: how archives and other data are cut
// into regions, and new data rebuilt exactly from the old data with budgets
// far below both, for archives whose files grow, shrink, move and are
// renamed and for data that is no archive; failures of the new data reader.
#include "bounded.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cfile.h"
#include "fatal.h"
#include "test_util.h"

namespace {

using pmtest::Bytes;

std::string show(const std::vector<pm::boundedregion>& regs) {
  std::string s;
  for (const pm::boundedregion& r : regs) {
    std::string name = r.name[0] == '\1' ? "<" + r.name.substr(1) + ">" : r.name;
    s += name + "@" + std::to_string(r.start) + "-" + std::to_string(r.end);
    if (r.datalen) s += ":" + std::to_string(r.datastart) + "+" + std::to_string(r.datalen);
    s += " ";
  }
  return s;
}

std::string text(size_t n, unsigned seed) {
  Bytes b = pmtest::random_bytes(n, seed);
  std::string s;
  for (unsigned char c : b) s += char('a' + c % 26);
  return s;
}

TEST(Regionscan, CutsArchivesAndWhatFollows) {
  Bytes head(101, 7), archive;
  pmtest::cpio_entry(archive, "./a", 0100644, "hello");  // 116 + 8 bytes
  pmtest::cpio_entry(archive, "./dir", 040755, "");
  pmtest::cpio_entry(archive, "TRAILER!!!", 0, "");
  Bytes tail = {1, 2, 3};
  Bytes junk(300, 'x');
  Bytes cut_header(archive.begin(), archive.begin() + 150);
  Bytes huge_size;
  pmtest::cpio_entry(huge_size, "./big", 0100644, "abc", 1000000);
  const struct {
    const char* what;
    uint64_t prefix;
    Bytes data;
    const char* regions;
  } kCases[] = {
      // Entries are aligned from where the archive starts.
      {"header, archive and tail", 101, pmtest::concat({head, archive, tail}),
       "<head>@0-101 ./a@101-225:217+5 ./dir@225-341 TRAILER!!!@341-465 <tail>@465-468 "},
      {"archive without trailer", 0, Bytes(archive.begin(), archive.begin() + 240),
       "./a@0-124:116+5 ./dir@124-240 "},
      {"no archive", 0, junk, "<rest>@0-300 "},
      {"junk after an entry", 0, pmtest::concat({Bytes(archive.begin(), archive.begin() + 124), junk}),
       "./a@0-124:116+5 <rest>@124-424 "},
      {"ends inside a header", 0, cut_header, "./a@0-124:116+5 <rest>@124-150 "},
      {"size beyond the end", 0, huge_size, "./big@0-120:116+1000000 "},
      {"prefix longer than the data", 500, head, "<head>@0-101 "},
      {"nothing", 0, {}, ""},
  };
  for (const auto& c : kCases) {
    for (size_t piece : {size_t(0), size_t(1), size_t(111)}) {
      pm::regionscan scan(c.prefix, 1000);
      size_t step = piece ? piece : c.data.size();
      for (size_t at = 0; at < c.data.size(); at += step)
        scan.take(c.data.data() + at, std::min(step, c.data.size() - at));
      scan.finish();
      EXPECT_EQ(show(scan.regions()), c.regions) << c.what << ", pieces of " << piece;
      EXPECT_EQ(scan.pos(), c.data.size());
    }
  }
}

// Entries whose data grew (or shrank) as their compressed files were
// expanded: the entries behind them are still found, aligned as stored.
TEST(Regionscan, FollowsEntriesThatGrew) {
  for (int64_t by : {int64_t(7), int64_t(-3), int64_t(1000)}) {
    // "./a" (116 bytes of header and name) carries 5 + by bytes, then the
    // padding (3) of its stored 5; the entries behind follow unaligned.
    Bytes grown, rest;
    pmtest::cpio_entry(grown, "./a", 0100644, "hello");
    grown.resize(size_t(116 + 5 + by + 3), 'g');
    pmtest::cpio_entry(rest, "./b", 0100644, "xy");
    pmtest::cpio_entry(rest, "TRAILER!!!", 0, "");
    grown.insert(grown.end(), rest.begin(), rest.end());
    pm::regionscan scan(0, 1000);
    scan.grows(0, by);
    scan.take(grown.data(), grown.size());
    scan.finish();
    const uint64_t b = uint64_t(124 + by);
    EXPECT_EQ(show(scan.regions()), "./a@0-" + std::to_string(b) + ":116+" + std::to_string(5 + by) +
                                        " ./b@" + std::to_string(b) + "-" + std::to_string(b + 120) + ":" +
                                        std::to_string(b + 116) + "+2 TRAILER!!!@" +
                                        std::to_string(b + 120) + "-" + std::to_string(b + 244) + " ")
        << "by " << by;
  }
}

TEST(Regionscan, StopsCuttingAtTheLimit) {
  Bytes archive;
  for (int i = 0; i < 10; i++) pmtest::cpio_entry(archive, "./f" + std::to_string(i), 0100644, "x");
  pm::regionscan scan(0, 4);
  scan.take(archive.data(), archive.size());
  scan.finish();
  EXPECT_EQ(show(scan.regions()), "./f0@0-120:116+1 ./f1@120-240:236+1 ./f2@240-360:356+1 <rest>@360-1200 ");
}

struct boundedrun {
  uint64_t budget;
  bool exact;
  int addcomp;
  size_t feedpiece;  // old data fed in pieces of this size; 0: in one piece
  size_t prefix;     // leading bytes of both strings that are no archive
};

struct boundedout {
  std::vector<pm::diffinstr> instr;
  Bytes add, indata;
  Bytes rebuilt;
};

boundedout run_bounded(const Bytes& old, const Bytes& new_, const boundedrun& how) {
  // The new prefix comes as the pending block, the rest from a reader.
  size_t pending = std::min(how.prefix, new_.size());
  static unsigned char nothing;
  unsigned char* rest = new_.size() == pending ? &nothing
                                               : const_cast<unsigned char*>(new_.data()) + pending;
  pm::cfile_ptr src(pm::cfile_open('r', pm::CFILE_SRC_MEMORY, rest, pm::CFILE_Z_NONE,
                                   uint32_t(new_.size() - pending), nullptr, nullptr));
  EXPECT_TRUE(src);
  boundedout out;
  pm::boundedresult r;
  {
    pm::boundeddiff bd(how.budget, src.get(), new_.data(), pending, how.prefix, how.prefix,
                       how.exact ? pm::MKDIFF_HASH | pm::MKDIFF_EXACT : pm::MKDIFF_HASH,
                       how.addcomp);
    size_t step = how.feedpiece ? how.feedpiece : std::max<size_t>(old.size(), 1);
    for (size_t at = 0; at < old.size(); at += step)
      bd.feed(old.data() + at, std::min(step, old.size() - at));
    bd.finish(r);
  }
  EXPECT_EQ(r.newlen, new_.size());
  out.instr = r.instr;
  out.add = pmtest::decompress(r.addblk);
  out.indata.assign(r.indata.get(), r.indata.get() + r.inlen);
  out.rebuilt = pmtest::apply_instructions(old, out.instr, out.add, out.indata, how.exact);
  return out;
}

// Two versions of a package's archive: files that grow, shrink, move to
// another directory, are renamed with and without changes, one larger than
// any chunk whose blocks move, one dropped and one added; and between them
// small files in both.
void archive_pair(Bytes& old, Bytes& new_) {
  std::string big = text(600000, 1), grow = text(90000, 2), shrink = text(90000, 3),
              moved = text(50000, 4), renamed = text(40000, 5), lib = text(70000, 6);
  auto edit = [](std::string s, size_t every) {
    for (size_t i = every / 2; i < s.size(); i += every) s[i] = '#';
    return s;
  };
  // Blocks of 10000 bytes move by one or two blocks.
  std::string bigmoved;
  for (size_t i = 0; i < 60; i++) {
    static const int kMove[6] = {0, 2, -1, -1, 1, -1};
    bigmoved += big.substr((i + kMove[i % 6]) * 10000, 10000);
  }
  auto small = [](Bytes& out, int version) {
    for (int i = 0; i < 30; i++)
      pmtest::cpio_entry(out, "./usr/share/doc/f" + std::to_string(i), 0100644,
                         "small file " + std::to_string(i) + " of version " +
                             std::to_string(version) + "\n");
  };
  pmtest::cpio_entry(old, "./usr/bin/tool", 0100755, big);
  pmtest::cpio_entry(old, "./usr/lib/libx-1.0.so", 0100755, lib);
  pmtest::cpio_entry(old, "./usr/lib/moved.dat", 0100644, moved);
  small(old, 1);
  pmtest::cpio_entry(old, "./usr/share/dropped", 0100644, text(30000, 7));
  pmtest::cpio_entry(old, "./usr/share/grow", 0100644, grow);
  pmtest::cpio_entry(old, "./usr/share/old-name", 0100644, renamed);
  pmtest::cpio_entry(old, "./usr/share/shrink", 0100644, shrink);
  pmtest::cpio_entry(old, "TRAILER!!!", 0, "");

  pmtest::cpio_entry(new_, "./usr/bin/tool", 0100755, edit(bigmoved, 9000));
  pmtest::cpio_entry(new_, "./usr/lib/libx-1.1.so", 0100755, edit(lib, 5000));
  pmtest::cpio_entry(new_, "./usr/share/added", 0100644, text(20000, 8));
  small(new_, 2);
  pmtest::cpio_entry(new_, "./usr/share/grow", 0100644,
                     grow.substr(0, 30000) + text(20000, 9) + grow.substr(30000) + text(10000, 10));
  pmtest::cpio_entry(new_, "./usr/share/moved.dat", 0100644, edit(moved, 7000));
  pmtest::cpio_entry(new_, "./usr/share/new-name", 0100644, renamed);
  pmtest::cpio_entry(new_, "./usr/share/shrink", 0100644, shrink.substr(20000, 50000));
  pmtest::cpio_entry(new_, "TRAILER!!!", 0, "");
}

TEST(BoundedDiff, RebuildsArchivesWithFarSmallerBudgets) {
  Bytes old, new_;
  archive_pair(old, new_);
  const Bytes head1 = pmtest::random_bytes(3000, 11);
  Bytes head2 = head1;
  head2[1500] ^= 1;
  Bytes oldr = pmtest::concat({head1, old}), newr = pmtest::concat({head2, new_});
  // Literal bytes that the changes need: the added file and the parts
  // inserted into grow; with a budget of a quarter of the largest file and
  // more, everything else is found in its old place.
  const size_t kNewContent = 20000 + 30000;
  const struct {
    boundedrun how;
    size_t max_literal;
  } kRuns[] = {
      {{64 * 1024, false, pm::CFILE_Z_BZIP2, 0, 0}, SIZE_MAX},
      {{64 * 1024, true, pm::CFILE_Z_BZIP2, 1000, 0}, SIZE_MAX},
      {{160 * 1024, false, pm::CFILE_Z_GZIP, 4093, 0}, kNewContent * 11 / 10},
      {{256 * 1024, false, pm::CFILE_Z_BZIP2, 65536, 3000}, kNewContent * 11 / 10},
      {{256 * 1024, true, pm::CFILE_Z_BZIP2, 0, 0}, kNewContent * 11 / 10},
      {{8 << 20, true, pm::CFILE_Z_BZIP2, 0, 3000}, kNewContent * 11 / 10},
  };
  for (const auto& [how, max_literal] : kRuns) {
    std::string what = "budget " + std::to_string(how.budget) + (how.exact ? ", exact" : "") +
                       ", prefix " + std::to_string(how.prefix);
    const Bytes& o = how.prefix ? oldr : old;
    const Bytes& n = how.prefix ? newr : new_;
    boundedout b = run_bounded(o, n, how);
    EXPECT_TRUE(b.rebuilt == n) << what;
    EXPECT_LE(b.indata.size(), max_literal) << what;
    for (size_t i = 1; i < b.instr.size(); i++) {
      const pm::diffinstr& p = b.instr[i - 1];
      EXPECT_FALSE(p.extralen == 0 && b.instr[i].copyoff == p.copyoff + p.copylen)
          << what << ": instruction " << i << " continues the one before";
    }
  }
}

TEST(BoundedDiff, RebuildsDataThatIsNoArchive) {
  const Bytes a = pmtest::random_bytes(1 << 20, 21);
  Bytes shuffled;
  for (size_t blk : {0, 2, 1, 3, 4, 9, 5, 6, 7, 8, 10, 12, 11, 13, 15, 14})
    shuffled = pmtest::concat({shuffled, Bytes(a.begin() + ptrdiff_t(blk * 65536),
                                               a.begin() + ptrdiff_t((blk + 1) * 65536))});
  const Bytes b = pmtest::random_bytes(100000, 22);
  const struct {
    const char* what;
    Bytes old, new_;
  } kCases[] = {
      {"identical", a, a},
      {"shuffled blocks", a, shuffled},
      {"old empty", {}, b},
      {"new empty", a, {}},
      {"both empty", {}, {}},
  };
  for (const auto& c : kCases) {
    for (bool exact : {false, true}) {
      boundedout out = run_bounded(c.old, c.new_, {128 * 1024, exact, pm::CFILE_Z_BZIP2, 7777, 0});
      EXPECT_TRUE(out.rebuilt == c.new_) << c.what << (exact ? ", exact" : "");
    }
  }
  // Identical data is one copy, however many chunks it takes.
  boundedout same = run_bounded(a, a, {128 * 1024, false, pm::CFILE_Z_BZIP2, 0, 0});
  ASSERT_EQ(same.instr.size(), 1u);
  EXPECT_EQ(same.instr[0].copylen, a.size());
}

TEST(BoundedDiff, NewDataReaderFails) {
  const Bytes old = pmtest::random_bytes(300000, 7);
  Bytes bad = pmtest::damaged_bzip2(old);
  ASSERT_FALSE(bad.empty());
  std::string msg = pmtest::fatal_message([&] {
    pm::cfile_ptr src(pm::cfile_open('r', pm::CFILE_SRC_MEMORY, bad.data(), pm::CFILE_Z_BZIP2,
                                     uint32_t(bad.size()), nullptr, nullptr));
    ASSERT_TRUE(src);
    pm::boundeddiff bd(65536, src.get(), nullptr, 0, 0, 0, pm::MKDIFF_HASH, pm::CFILE_Z_BZIP2);
    bd.feed(old.data(), old.size());
    pm::boundedresult r;
    bd.finish(r);
  });
  EXPECT_EQ(msg, "payload read failed\n");
}

}  // namespace
