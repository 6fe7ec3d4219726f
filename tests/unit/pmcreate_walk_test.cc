// pmcreate's old-file selection: the sequence numbers and their nibble
// encoding, offset adjustments, the prune list, and the cpio walk over
// synthetic archives, checked against what the applier rebuilds from the
// same file list (seqexpand and the canonical headers).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cfile.h"
#include "fatal.h"
#include "oldfiles.h"
#include "seq.h"
#include "test_util.h"
#include "util.h"

namespace {

using pmtest::Bytes;

// ---- sequence numbers ----

// Decodes the nibble stream back into numbers (3-bit groups, low first).
std::vector<uint32_t> numbers_of(const pm::seqstate& s) {
  std::vector<uint32_t> out;
  uint32_t v = 0;
  int shift = 0;
  for (size_t i = 0; i < s.nnibbles; i++) {
    // Even nibbles sit in the high half of their byte, odd ones in the low half.
    unsigned nib = (s.nibbles[i / 2] >> (i % 2 ? 0 : 4)) & 0xf;
    // The low three bits carry the value and bit 8 says that more follows. 100 is stored as c, c,
    // 1: 4 + (4 << 3) + (1 << 6).
    v |= (nib & 7u) << shift;
    shift += 3;
    if (!(nib & 8)) {
      out.push_back(v);
      v = 0;
      shift = 0;
    }
  }
  return out;
}

TEST(PmcreateSeq, UsedIndexesBecomeRunsAndGaps) {
  // Numbers alternate between the length of a run and the gap to the next one: 0, 1, 2, 5, 6 is a
  // run of 3, a gap of 2, a run of 2. A list that does not start at index 0 opens with a run of 0.
  // A gap of 0 announces a step back, with the absolute index behind it: after 3, index 1 is
  // written as 0, 1 and then its run of 1.
  const struct {
    std::vector<int> used;
    std::vector<uint32_t> numbers;
  } kCases[] = {
      {{}, {}},
      {{0, 1, 2, 5, 6}, {3, 2, 2}},
      {{4, 5}, {0, 4, 2}},
      {{3, 1}, {0, 3, 1, 0, 1, 1}},
      {{0}, {1}},
      {{0, 2, 1}, {1, 1, 1, 0, 1, 1}},
      {{2, 2}, {0, 2, 1, 0, 2, 1}},
  };
  for (const auto& c : kCases) {
    pm::seqstate s;
    for (int i : c.used) pm::seqadd(s, i);
    // The -1 closes the list and writes out the run still open; without it the last run would be
    // lost. After no indexes at all it writes nothing.
    pm::seqadd(s, -1);
    EXPECT_EQ(numbers_of(s), c.numbers) << "case " << ::testing::PrintToString(c.used);
  }
}

TEST(PmcreateSeq, NumberNibbles) {
  const struct {
    uint32_t value;
    Bytes bytes;  // packed, high half first
    // The count is needed beside the bytes, because an odd number of nibbles leaves a zero in the
    // last low half: 7 packs to 0x70 but is one nibble. The largest value takes 11, ten groups of
    // three bits and a last one of two.
    size_t nibbles;
  } kCases[] = {
      {0, {0x00}, 1},
      {7, {0x70}, 1},
      {8, {0x81}, 2},
      {100, {0xcc, 0x10}, 3},
      {0xffffffffu, {0xff, 0xff, 0xff, 0xff, 0xff, 0x30}, 11},
  };
  for (const auto& c : kCases) {
    pm::seqstate s;
    pm::seqnum(s, c.value);
    EXPECT_EQ(s.nnibbles, c.nibbles) << c.value;
    EXPECT_EQ(pm::seqbytes(s), c.bytes) << c.value;
  }
  // Many numbers: the buffer grows and keeps what it had.
  pm::seqstate s;
  // Values below 8 take one nibble each, so 200 of them fill 100 bytes. The last two are 198 % 8 =
  // 6 and 199 % 8 = 7, hence 0x67 at the end.
  for (int i = 0; i < 200; i++) pm::seqnum(s, uint32_t(i % 8));
  Bytes b = pm::seqbytes(s);
  ASSERT_EQ(b.size(), 100u);
  EXPECT_EQ(b[0], 0x01);
  EXPECT_EQ(b[99], 0x67);
}

// ---- offset adjustments ----

TEST(PmcreateOffadj, Pairs) {
  // One more than an int32_t can hold, so that lengths and adjustments have to be split over
  // several pairs.
  const int64_t kBig = int64_t(1) << 31;
  const struct {
    uint64_t mark;
    int64_t pos;
    uint64_t oldlen;
    // A pair is the old data since mark, then how far pos is from oldlen: mark 116, pos 300 and
    // oldlen 200 give 84 and 100. A length that is too big is split first, with adjustment 0 in
    // the pieces before its last; what is left of a big adjustment follows in pairs of length 0.
    std::vector<std::pair<uint32_t, int32_t>> pairs;
  } kCases[] = {
      {0, 112, 116, {{116, -4}}},  // a used entry grew by "./"
      {0, 100, 0, {{0, 100}}},     // a skipped first entry of 100 bytes
      {116, 300, 200, {{84, 100}}},
      {0, kBig + 10, 0, {{0, 0x7fffffff}, {0, 11}}},
      {0, kBig, uint64_t(kBig) + 5, {{0x7fffffff, 0}, {6, -5}}},
      {0, 0, uint64_t(kBig) + 5, {{0x7fffffff, 0}, {6, -0x7fffffff}, {0, -6}}},
  };
  for (const auto& c : kCases) {
    pm::offadjstate s;
    s.mark = c.mark;
    s.pos = c.pos;
    pm::offadj_record(s, c.oldlen);
    std::vector<std::pair<uint32_t, int32_t>> got;
    for (const pm::offadj& a : s.adjs) got.emplace_back(a.len, a.adj);
    EXPECT_EQ(got, c.pairs) << c.pos << " " << c.oldlen;
    // Recording moves both mark and pos to oldlen, so the next pair counts only what has changed
    // since this one.
    EXPECT_EQ(s.mark, c.oldlen);
    EXPECT_EQ(s.pos, int64_t(c.oldlen));
  }
}

// ---- prune list ----

TEST(PmcreatePrune, LinesAndPrefixes) {
  pmtest::ScopedTempDir dir;
  // One leading "/" or "./" comes off each line, so "//z" keeps a slash and ".hidden" its dot.
  // Lines with nothing left behind the prefix are dropped.
  std::string text = "/usr/bin/x\n./usr/bin/y\n.hidden\n\n/\n./\n//z\nno/newline";
  // The explicit length of 14 keeps the leading NUL, at which a plain literal would end. In the
  // list a NUL ends a line just as a newline does.
  text += std::string("\0usr/after-nul", 14);
  // A very long last line without a newline must still come through whole.
  text += "\n" + std::string(5000, 'l');
  pmtest::write_file(dir.file("prune"), text);
  pm::prunelist pl = pm::readprunelist(dir.file("prune").c_str());
  std::vector<std::string> want = {"usr/bin/x",      "usr/bin/y", ".hidden", "/z", "no/newline",
                                   "usr/after-nul", std::string(5000, 'l')};
  EXPECT_EQ(pl.names, want);
  EXPECT_TRUE(pm::ispruned(pl, "usr/bin/x"));
  EXPECT_TRUE(pm::ispruned(pl, ".hidden"));
  // Only whole names match: listing a file does not prune its directory. The "z" below fails
  // because its entry kept one slash.
  EXPECT_FALSE(pm::ispruned(pl, "usr/bin"));
  EXPECT_FALSE(pm::ispruned(pl, "z"));

  pm::ScopedFatalMode m(pm::FatalMode::kThrow);
  EXPECT_THROW(pm::readprunelist(dir.file("missing").c_str()), pm::FatalError);
}

// ---- the walk ----

const char kMd5A[] = "0123456789abcdef0123456789abcdef";
const char kMd5B[] = "fedcba9876543210fedcba9876543210";

// The defaults describe a file that nothing speaks against: no flags, every verify bit set, no
// colour. A test names only what it wants to differ.
struct HFile {  // one file of the old header
  std::string name;
  uint32_t mode = 0;
  uint32_t size = 0;
  uint32_t flags = 0;
  uint32_t verify = 0xffffffff;
  uint32_t color = 0;
  uint32_t rdev = 0;
  std::string linkto;
  std::string md5;
};

HFile dir(const char* name) {
  HFile f;
  f.name = name;
  f.mode = 040755;
  return f;
}
HFile reg(const char* name, uint32_t size, const char* md5, uint32_t flags = 0,
          uint32_t verify = 0xffffffff, uint32_t color = 0) {
  HFile f;
  f.name = name;
  f.mode = 0100644;
  f.size = size;
  f.md5 = md5;
  f.flags = flags;
  f.verify = verify;
  f.color = color;
  return f;
}
HFile symlink(const char* name, const char* target) {
  HFile f;
  f.name = name;
  f.mode = 0120777;
  // As in an rpm header, the size of a symlink is the length of its target.
  f.size = uint32_t(strlen(target));
  f.linkto = target;
  return f;
}
HFile chardev(const char* name, uint32_t rdev) {
  HFile f;
  f.name = name;
  f.mode = 020644;
  f.rdev = rdev;
  return f;
}

// The header arrays, as oldfiles and as the applier's fileinfo.
struct Header {
  explicit Header(std::vector<HFile> f, uint32_t prefcolor = 0) : files(std::move(f)) {
    std::vector<uint32_t> flags, sizes, modes, rdevs, verify, colors;
    // The digests and link targets are pointers into the strings of files. The loop must therefore
    // run over the member and not over f, which has been moved from and is gone after the
    // constructor.
    std::vector<const char*> md5s, linktos;
    for (const HFile& h : files) {
      of.names.push_back(h.name);
      flags.push_back(h.flags);
      sizes.push_back(h.size);
      modes.push_back(h.mode);
      rdevs.push_back(h.rdev);
      verify.push_back(h.verify);
      colors.push_back(h.color);
      md5s.push_back(h.md5.c_str());
      linktos.push_back(h.linkto.c_str());
    }
    of.flags = flags;
    of.sizes = sizes;
    of.modes = modes;
    of.rdevs = rdevs;
    of.verifyflags = verify;
    of.colors = colors;
    of.md5s = md5s;
    of.linktos = linktos;
    of.prefcolor = prefcolor;
    // The index is built from of, so the names have to be in place first.
    pm::oldfiles_index(of);

    // The applier's view gets the same arrays, so a disagreement between walk and applier comes
    // from their rules and not from their input.
    fi.count = int(files.size());
    fi.names = of.names;
    fi.modes = modes;
    fi.sizes = sizes;
    fi.rdevs = rdevs;
    fi.linktos = linktos;
    fi.digests = md5s;
    fi.flags = flags;
    fi.verifyflags = verify;
    fi.colors = colors;
    fi.prefcolor = prefcolor;
  }
  std::vector<HFile> files;
  pm::oldfiles of;
  pm::fileinfo fi;
};

using pmtest::cpio_entry;

void cpio_trailer(Bytes& out) { cpio_entry(out, "TRAILER!!!", 0, ""); }

// The seq member has the layout seqexpand takes: 16 bytes of digest, then the packed order
// numbers.
struct WalkResult {
  pm::databuf old;
  pm::walkoutput out;
  Bytes seq;  // digest + order
  std::string log;
};

void walk(const Bytes& archive, const Header& h, WalkResult& r, const pm::prunelist* prune = nullptr,
          const std::vector<pm::rpmlfile>* l1 = nullptr,
          const std::vector<pm::rpmlfile>* l2 = nullptr, bool strict_colors = false) {
  pm::cfile_ptr in(pm::cfile_open('r', pm::CFILE_SRC_MEMORY, const_cast<unsigned char*>(archive.data()),
                                  pm::CFILE_Z_NONE, uint32_t(archive.size()), nullptr, nullptr));
  ASSERT_TRUE(in);
  // The verbose stream, closed also when the walk stops with an error.
  struct Log {
    // open_memstream sets buf and len reliably only on a flush or close, so text() closes the
    // stream before it reads them. It then clears f so that the destructor does not close it
    // again; the buffer is freed there in either case.
    char* buf = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&buf, &len);
    ~Log() {
      if (f) fclose(f);
      free(buf);
    }
    std::string text() {
      fclose(f);
      f = nullptr;
      return std::string(buf, len);
    }
  } log;
  pm::walkinput w;
  w.files = &h.of;
  w.prune = prune;
  w.list1 = l1;
  w.list2 = l2;
  w.strict_colors = strict_colors;
  w.verbose = 2;
  w.vout = log.f;
  // The digest has to be started before the walk and finished after it, as the walk works on the
  // state in r.out.
  pm::md5_init(&r.out.seqmd5);
  // With a throwing fatal mode an error leaves from here, and log and seq of the result stay
  // empty.
  pm::cpio_walk(in.get(), w, r.old, r.out);
  r.log = log.text();
  // md5_final writes 16 bytes, so the room must exist before the call; the order numbers are then
  // appended behind them.
  r.seq.resize(16);
  pm::md5_final(r.seq.data(), &r.out.seqmd5);
  Bytes order = pm::seqbytes(r.out.seq);
  r.seq.insert(r.seq.end(), order.begin(), order.end());
}

// What the applier makes of the sequence must be the old data, byte for
// byte in every header, and as long.
void expect_applier_agrees(const WalkResult& r, const Header& h) {
  std::vector<pm::seqentry> entries = pm::seqexpand(r.seq.data(), r.seq.size(), h.fi, nullptr);
  ASSERT_FALSE(entries.empty());
  const pm::seqentry& trailer = entries.back();
  // The trailer is the last entry, so its end must be the end of the old data. The sum is done in
  // 64 bits to keep it from wrapping.
  EXPECT_EQ(uint64_t(trailer.offset) + trailer.hdrlen, r.old.len);
  ASSERT_EQ(r.old.data.size(), r.old.len);
  for (const pm::seqentry& e : entries) {
    Bytes hdr(e.hdrlen + 8);
    // The header is formatted from the sequence and fi alone, without the archive. The bytes in
    // old can match only if the walk also wrote what the file list says: the archive gives
    // usr/lib64/f mode 0100755, the list 0100644.
    uint32_t n = pm::format_seqentry_header(hdr.data(), e, h.fi);
    // Has to hold before memcmp, which would otherwise read beyond the old data.
    ASSERT_LE(uint64_t(e.offset) + n, r.old.len);
    EXPECT_EQ(0, memcmp(hdr.data(), r.old.data.data() + e.offset, n)) << "entry " << e.fileindex;
  }
}

std::vector<int> used_indexes(const WalkResult& r, const Header& h) {
  std::vector<int> out;
  // The trailer has a negative index and is left out. The rest stays in archive order, not header
  // order.
  for (const pm::seqentry& e : pm::seqexpand(r.seq.data(), r.seq.size(), h.fi, nullptr))
    if (e.fileindex >= 0) out.push_back(e.fileindex);
  return out;
}

// The position in this list is the index the expected sequences refer to: /a is 0, /b is 1, /dir2
// is 12. No preferred colour is given, so the coloured file outside a lib directory is skipped.
Header mixed_header() {
  return Header({
      dir("/a"),
      reg("/b", 5, kMd5A),
      reg("/c", 5, kMd5A, 0x01),                    // config
      reg("/d", 5, kMd5A, 0, 0x01),                 // size not verified
      reg("/usr/bin/e", 5, kMd5A, 0, 0xffffffff, 1),  // colored
      reg("/usr/lib64/f", 5, kMd5B, 0, 0xffffffff, 2),  // colored, multilib dir
      reg("/g", 7, kMd5A),                          // the archive has 5
      symlink("/h", "b"),
      reg("/p", 3, kMd5B),                          // pruned
      chardev("/dev/x", 0x0103),
      reg("/e", 0, ""),                             // empty file
      reg("/m", 3, kMd5A, 0x40),                    // ghost
      dir("/dir2"),
  });
}

Bytes mixed_archive() {
  Bytes a;
  // Taking b before a makes the sequence step back from index 1 to 0.
  cpio_entry(a, "./b", 0100644, "hello");
  cpio_entry(a, "./a", 040755, "");
  cpio_entry(a, "./zz", 0100644, "not in the header");
  cpio_entry(a, "./c", 0100644, "conf!");
  cpio_entry(a, "./d", 0100644, "ddddd");
  cpio_entry(a, "./usr/bin/e", 0100755, "eeeee");
  cpio_entry(a, "./usr/lib64/f", 0100755, "fffff");
  cpio_entry(a, "./g", 0100644, "ggggg");
  cpio_entry(a, "./h", 0120777, "b");
  cpio_entry(a, "./p", 0100644, "ppp");
  cpio_entry(a, "./dev/x", 020644, "");
  cpio_entry(a, "./e", 0100644, "");
  cpio_entry(a, "./m", 0100644, "mmm");
  // This name lacks the "./" the others have and the directory carries data; the old data must
  // show neither.
  cpio_entry(a, "dir2", 040755, "junk data in a directory");
  cpio_trailer(a);
  for (int i = 0; i < 300; i++) a.push_back(0);  // archive padding after the trailer
  return a;
}

TEST(PmcreateWalk, SkipReasonsSequenceAndCanonicalData) {
  Header h = mixed_header();
  pm::prunelist prune;
  // Prune names have no leading slash, the form readprunelist produces.
  prune.names = {"p"};
  WalkResult r;
  walk(mixed_archive(), h, r, &prune);

  const pm::walkstats& st = r.out.stats;
  // The trailer is not counted. Of the 14 entries 7 are skipped, and the reasons below add up to
  // that: 1 not found, 1 pruned, 1 bad size, 2 file flags, 1 verify flags, 1 coloured.
  EXPECT_EQ(st.seen, 14);
  EXPECT_EQ(st.skipped, 7);
  EXPECT_EQ(st.notfound, 1);
  EXPECT_EQ(st.pruned, 1);
  EXPECT_EQ(st.badsize, 1);
  EXPECT_EQ(st.fileflags, 2);
  EXPECT_EQ(st.verifyflags, 1);
  EXPECT_EQ(st.colored, 1);
  EXPECT_EQ(st.unpatched, 0);

  EXPECT_EQ(used_indexes(r, h), (std::vector<int>{1, 0, 5, 7, 9, 10, 12}));
  expect_applier_agrees(r, h);

  // Contents: the used regular file's data sits right after its header; the
  // symlink's target comes from the header; the directory carries no data.
  std::string old(r.old.data.begin(), r.old.data.end());
  // The header takes 110 bytes and "./b" with its NUL 4 more, padded from 114 to 116. The 5 bytes
  // of data are padded with zeros to 8.
  EXPECT_EQ(old.substr(116, 8), std::string("hello\0\0\0", 8));
  EXPECT_EQ(old.find("junk data"), std::string::npos);
  EXPECT_EQ(old.find("not in the header"), std::string::npos);

  // Used and skipped files are shown as a share of the files seen, each reason as a share of the
  // files skipped: one in 7 is 14.3%.
  for (const char* line : {
           "USING FILE b\n", "USING ELEMENT a\n", "zz not found in rpm header\n",
           "skipping c: bad file flags\n", "skipping d: bad verify flags 1\n",
           "skipping usr/bin/e: colored file in non-multilib dir\n", "USING FILE usr/lib64/f\n",
           "skipping g: size missmatch\n", "USING SYMLINK h\n", "skipping p: pruned\n",
           "USING ELEMENT dev/x\n", "USING ELEMENT dir2\n",
           "files used:       7/14 = 50.0%\n", "files skipped:    7/14 = 50.0%\n",
           "  not found:       1/7 = 14.3%\n", "  pruned:          1/7 = 14.3%\n",
           "  bad size:        1/7 = 14.3%\n", "  file flags:      2/7 = 28.6%\n",
           "  verify flags:    1/7 = 14.3%\n", "  colored-not-in-multidir:    1/7 = 14.3%\n",
       })
    EXPECT_NE(r.log.find(line), std::string::npos) << line << "in:\n" << r.log;
  // A reason that never occurred gets no line.
  EXPECT_EQ(r.log.find("unpatched:"), std::string::npos);
  // Order numbers: run 1 at 0 ... the line shows the packed nibbles.
  Bytes order = pm::seqbytes(r.out.seq);
  std::string hex;
  for (unsigned char c : order) {
    char b[3];
    snprintf(b, sizeof b, "%02x", c);
    hex += b;
  }
  EXPECT_NE(r.log.find("sequence: " + hex + "\n"), std::string::npos);
}

// A colored file outside a lib directory is used when its colour is the one
// rpm prefers for the package's arch, unless the classic rule is asked for;
// the applier, which sees only the header, accepts exactly what was used.
TEST(PmcreateWalk, ColoredFiles) {
  // In rpm, colour 2 marks 64-bit files. Arches without a preference, and a missing arch, give 0.
  EXPECT_EQ(pm::preferred_color("x86_64"), 2u);
  EXPECT_EQ(pm::preferred_color("aarch64"), 2u);
  EXPECT_EQ(pm::preferred_color("s390x"), 2u);
  EXPECT_EQ(pm::preferred_color("i686"), 0u);
  EXPECT_EQ(pm::preferred_color("noarch"), 0u);
  EXPECT_EQ(pm::preferred_color(nullptr), 0u);
  struct Case {
    const char* path;
    uint32_t color, prefcolor;
    bool strict, used;
  } cases[] = {
      {"/usr/bin/e", 2, 2, false, true},
      {"/usr/bin/e", 2, 2, true, false},     // classic rule
      {"/usr/bin/e", 1, 2, false, false},    // the colour rpm gives way
      {"/usr/bin/e", 3, 2, false, false},    // both: not the preferred one alone
      {"/usr/bin/e", 2, 0, false, false},    // an arch without a preferred colour
      {"/usr/lib/e", 1, 0, true, true},      // lib directories as ever
      {"/usr/bin/e", 0x10, 0, true, true},   // no multilib colour bits
  };
  pm::ScopedFatalMode m(pm::FatalMode::kThrowQuiet);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " color " + std::to_string(c.color) + " pref " +
                 std::to_string(c.prefcolor) + (c.strict ? " strict" : ""));
    // The uncoloured second file is usable in every case, so the sequence holds index 1 whether or
    // not the first file is taken.
    Header h({reg(c.path, 5, kMd5A, 0, 0xffffffff, c.color), reg("/b", 5, kMd5B)}, c.prefcolor);
    Bytes a;
    cpio_entry(a, std::string(".") + c.path, 0100755, "eeeee");
    cpio_entry(a, "./b", 0100644, "bbbbb");
    cpio_trailer(a);
    WalkResult r;
    walk(a, h, r, nullptr, nullptr, nullptr, c.strict);
    EXPECT_EQ(r.out.stats.colored, c.used ? 0 : 1);
    EXPECT_EQ(used_indexes(r, h), c.used ? (std::vector<int>{0, 1}) : (std::vector<int>{1}));
    expect_applier_agrees(r, h);
    // A delta that lists the file is refused by an applier whose header
    // prefers no colour (unless the file needs none).
    Header other({reg(c.path, 5, kMd5A, 0, 0xffffffff, c.color), reg("/b", 5, kMd5B)}, 0);
    // Of the used files this leaves the one whose colour counted only because the header preferred
    // it: colour 2 in /usr/bin. The header in other differs from h in nothing but that preference.
    if (c.used && !pm::color_usable(c.color, c.path, 0)) {
      EXPECT_THROW(pm::seqexpand(r.seq.data(), r.seq.size(), other.fi, nullptr), pm::FatalError);
    }
  }
}

TEST(PmcreateWalk, OffsetAdjustments) {
  // Names without "./" grow by two bytes in canonical form.
  Header h({dir("/a"), dir("/bb"), reg("/c", 3, kMd5A)});
  Bytes a;
  cpio_entry(a, "a", 040755, "");                    // 112 bytes, canonical 116
  cpio_entry(a, "bb", 040755, "");                   // 116 bytes, canonical 116
  cpio_entry(a, "./skipped", 0100644, "xyz");       // 124 bytes, not in the header
  cpio_entry(a, "./c", 0100644, "abc");
  cpio_trailer(a);
  WalkResult r;
  walk(a, h, r);
  std::vector<std::pair<uint32_t, int32_t>> got;
  for (const pm::offadj& x : r.out.adj.adjs) got.emplace_back(x.len, x.adj);
  // Behind a the old data is at 116 and the archive at 112, hence -4. bb adds 116 to both. Then
  // the 124 skipped bytes put c at 352 in the archive but at 232 in the old data: 120 apart, which
  // is -4 + 124.
  EXPECT_EQ(got, (std::vector<std::pair<uint32_t, int32_t>>{{116, -4}, {116, 124}}));
  expect_applier_agrees(r, h);

  // Skipping the first entry: the first used one records (0, its start).
  Bytes b;
  cpio_entry(b, "./skipped", 0100644, "xyz");
  cpio_entry(b, "./c", 0100644, "abc");
  cpio_trailer(b);
  WalkResult r2;
  walk(b, h, r2);
  ASSERT_EQ(r2.out.adj.adjs.size(), 1u);
  EXPECT_EQ(r2.out.adj.adjs[0].len, 0u);
  EXPECT_EQ(r2.out.adj.adjs[0].adj, 124);
}

TEST(PmcreateWalk, EmptyArchiveAndNothingUsed) {
  Header h({dir("/a")});
  Bytes a;
  cpio_trailer(a);
  WalkResult r;
  walk(a, h, r);
  // Only the trailer is left: 110 bytes of header and 11 of name, padded to 124.
  EXPECT_EQ(r.old.len, 124u);
  // Nothing used means no order numbers, so just the digest remains; the applier must still expand
  // that to the trailer.
  EXPECT_EQ(r.seq.size(), 16u);
  // Without files the share has to print as 0.0% and not divide by zero.
  EXPECT_NE(r.log.find("files used:       0/0 = 0.0%\n"), std::string::npos) << r.log;
  expect_applier_agrees(r, h);
}

TEST(PmcreateWalk, UnpatchedFiles) {
  auto md5 = [](const char* hex) {
    pm::rpmlfile f;
    pm::parsemd5(hex, f.md5);
    return f;
  };
  Header h({
      reg("/u1", 1, kMd5A),  // unpatched, not in list1
      reg("/u2", 1, kMd5A),  // unpatched, list1 agrees
      reg("/u3", 1, kMd5A),  // unpatched, list1 differs
      reg("/u4", 1, kMd5A),  // patched
      reg("/u5", 1, kMd5A),  // not in list2
      dir("/u6"),            // unpatched directory
  });
  std::vector<pm::rpmlfile> l1, l2;
  // The digests in the first list decide only for files that the second one flags as unpatched. u4
  // differs too but is patched, and u6 is a directory, so both stay in use.
  for (auto [name, hex] : {std::pair{"u2", kMd5A}, {"u3", kMd5B}, {"u4", kMd5B}, {"u6", kMd5B}}) {
    l1.push_back(md5(hex));
    l1.back().name = name;
  }
  // The flag 0x400 marks a name as unpatched, the same value pkglist_read gives such names. u5 is
  // left out and so counts as patched.
  for (auto [name, flags] : {std::pair{"u1", 0x400}, {"u2", 0x400}, {"u3", 0x400}, {"u4", 0},
                             {"u6", 0x400}}) {
    l2.push_back(pm::rpmlfile{});
    l2.back().name = name;
    l2.back().flags = flags;
  }
  Bytes a;
  for (const char* n : {"./u1", "./u2", "./u3", "./u4", "./u5"}) cpio_entry(a, n, 0100644, "x");
  cpio_entry(a, "./u6", 040755, "");
  cpio_trailer(a);
  WalkResult r;
  walk(a, h, r, nullptr, &l1, &l2);
  EXPECT_EQ(r.out.stats.unpatched, 2);
  // u1 has no entry in the first list to compare with, which counts as different, just as the
  // other digest of u3 does.
  EXPECT_EQ(used_indexes(r, h), (std::vector<int>{1, 3, 4, 5}));
  EXPECT_NE(r.log.find("skipping u1: unpatched but different\n"), std::string::npos);
  EXPECT_NE(r.log.find("skipping u3: unpatched but different\n"), std::string::npos);
  EXPECT_NE(r.log.find("  unpatched:       2/2 = 100.0%\n"), std::string::npos);
}

TEST(PmcreateWalk, ShortHeaderArraysDoNotDescribeAFile) {
  Header h({dir("/a"), reg("/b", 1, kMd5A)});
  // Only the walk's arrays are shortened. The verify flags now cover /a but not /b, and the
  // colours are present but cover no file.
  h.of.verifyflags->resize(1);
  h.of.colors->resize(0);
  Bytes a;
  cpio_entry(a, "./a", 040755, "");
  cpio_entry(a, "./b", 0100644, "x");
  cpio_trailer(a);
  WalkResult r;
  walk(a, h, r);
  EXPECT_EQ(r.out.stats.notfound, 2);  // colors cover neither file
  // An array that is absent, unlike one that is too short, rules out no file. Only /b is still
  // undescribed, by the short verify flags.
  h.of.colors.reset();
  WalkResult r2;
  walk(a, h, r2);
  EXPECT_EQ(r2.out.stats.notfound, 1);
  EXPECT_EQ(used_indexes(r2, h), (std::vector<int>{0}));
}

TEST(PmcreateWalk, BadArchives) {
  Header h({reg("/b", 5, kMd5A)});
  Bytes good;
  cpio_entry(good, "./b", 0100644, "hello");
  cpio_trailer(good);
  Bytes bad_magic = good;
  // Turns the magic into 070702. The expected message spells the digits 070701 as their character
  // codes in hex.
  bad_magic[5] = '2';
  Bytes bad_hex = good;
  // Byte 60 lies in the file size field, which must consist of hex digits.
  bad_hex[60] = 'z';
  Bytes huge_name = good;
  // The name length field starts at byte 94. It now claims 4294967295 bytes, far more than the
  // archive holds, so reading the name must fail.
  memcpy(&huge_name[94], "ffffffff", 8);
  // The cuts follow the layout of the first entry: header to 110, name with padding to 116, data
  // to 121, padding to 124. A cut at 124 leaves that entry whole but no trailer, so the failure
  // comes with the next header.
  const struct {
    Bytes archive;
    const char* message;
  } kCases[] = {
      {Bytes(good.begin(), good.begin() + 50), "payload read failed (header)\n"},
      {Bytes(good.begin(), good.begin() + 112), "payload read failed (name)\n"},
      {Bytes(good.begin(), good.begin() + 118), "payload read failed (data)\n"},
      {Bytes(good.begin(), good.begin() + 122), "payload read failed (pad)\n"},
      {Bytes(good.begin(), good.begin() + 124), "payload read failed (header)\n"},
      {bad_magic, "Expected: 3037 3037 3031\n"},
      {bad_hex, "bad cpio archive\n"},
      {huge_name, "payload read failed (name)\n"},
  };
  pm::ScopedFatalMode m(pm::FatalMode::kThrowQuiet);
  for (const auto& c : kCases) {
    // A new result for each case, since a walk that fails leaves its result half filled.
    WalkResult r;
    try {
      walk(c.archive, h, r);
      ADD_FAILURE() << "no failure for " << c.message;
    } catch (const pm::FatalError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

}  // namespace
