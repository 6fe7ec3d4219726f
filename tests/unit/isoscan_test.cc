/*
 * Runs the ISO walker over images laid out block by block and checks which files it reports, in
 * what order, and how it stops on damage. A test writes a path table and directories, may patch
 * bytes, and passes the image to a helper that saves it, scans it with a recording visitor and
 * checks the terminator behind the results. A second helper returns the fatal message instead. The
 * last test uses the real visitors on a stream that counts bytes, to bound the cost of many
 * records on one extent.
 */
#include "isoscan.h"

#include <gtest/gtest.h>

#include <stdio.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "fatal.h"
#include "iso_test_image.h"
#include "rpmlocate.h"
#include "shard.h"
#include "test_util.h"
#include "util.h"

namespace {

using namespace pmtest;

// These blocks keep clear of the volume descriptor at 16 and the path table at 18. An image starts
// with 24 blocks, so kCont exists only once a test writes there.
constexpr uint32_t kRoot = 20;
constexpr uint32_t kSubdir = 22;
constexpr uint32_t kCont = 30;  // continuation areas

struct Found {
  std::string name;
  int64_t off;
  uint32_t len;
  bool operator==(const Found&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Found& f) {
  return os << f.name << "@" << f.off << "+" << f.len;
}

// A visitor that records what the walker hands it: the full name as key, the
// extent's offset and the size.
pm::iso_visitor recorder() {
  pm::iso_visitor v;
  v.extensions = {".rpm"};
  // This visitor ignores the stream, so extents such as block 50 need not exist in the image.
  v.visit = [](std::vector<pm::iso_entry>& list, const char* name, FILE*, uint32_t block,
               uint32_t size) {
    pm::iso_entry& e = list.emplace_back();
    e.name = name;
    e.has_name = true;
    e.off = int64_t(block) * 2048;
    e.len = size;
  };
  return v;
}

std::vector<Found> scan(IsoImage& iso) {
  // Exit mode would end the test program, so it is turned into throwing. A mode the caller has
  // set, such as the quiet one in scan_error(), stays in force.
  pm::ScopedFatalMode mode(pm::fatal_mode() == pm::FatalMode::kExit ? pm::FatalMode::kThrow
                                                                     : pm::fatal_mode());
  ScopedTempDir dir;
  write_file(dir.file("img.iso"), iso.bytes());
  pm::UniqueFile fp(fopen(dir.file("img.iso").c_str(), "rb"));
  std::vector<pm::iso_entry> entries;
  int n = pm::scan_iso(fp.get(), recorder(), entries);
  // The returned count leaves out the terminator, an empty entry at the end of the list.
  EXPECT_EQ(entries.size(), size_t(n) + 1);
  const pm::iso_entry& t = entries.back();
  EXPECT_FALSE(t.has_name);
  EXPECT_EQ(t.off, 0);
  EXPECT_EQ(t.len, 0u);
  std::vector<Found> out;
  for (int i = 0; i < n; i++) out.push_back({entries[i].name, entries[i].off, entries[i].len});
  return out;
}

// The message the scan stops with ("" when it does not stop).
std::string scan_error(IsoImage& iso) {
  pm::ScopedFatalMode mode(pm::FatalMode::kThrowQuiet);
  try {
    scan(iso);
  } catch (const pm::FatalError& e) {
    return e.what();
  }
  return "";
}

// Records made here share one ISO identifier, so a reported name can only come from the NM entry.
Bytes file_rec(const std::string& name, uint32_t extent = 50, uint32_t size = 4096) {
  return dir_record(extent, size, cat({su_px(), su_nm(0, name)}));
}

// One image per case: a root directory holding `recs`, continuation block
// kCont filled by `cont` when it is not empty.
struct WalkCase {
  const char* what;
  std::vector<Bytes> recs;
  Bytes cont;
  // In the walker's output order: by offset, then by name.
  std::vector<Found> want;
};

TEST(IsoScan, FindsFilesByRockRidgeName) {
  // The longest accepted name, 249 + 4 bytes. An entry's length field is one byte, so the name is
  // split: 150 bytes in the record and 103 in the continuation area, where 5 bytes of entry head
  // make the area 108 long.
  const std::string n253 = std::string(249, 'n') + ".rpm";
  // In the continuation case "cont.rpm" has 8 bytes and its entry 13. It lies at offset 100
  // between zero bytes, so the walker has to use both the offset and the length of the CE entry.
  const WalkCase cases[] = {
      {"no files", {}, {}, {}},
      {"plain name", {file_rec("foo-1.0-1.noarch.rpm")}, {}, {{"foo-1.0-1.noarch.rpm", 50 * 2048, 4096}}},
      {"5-byte name is considered", {file_rec("x.rpm")}, {}, {{"x.rpm", 50 * 2048, 4096}}},
      {"bare extension is not", {file_rec(".rpm")}, {}, {}},
      {"extension is case-sensitive", {file_rec("X.RPM")}, {}, {}},
      {"other extension", {file_rec("x.spm"), file_rec("x.rpm.txt")}, {}, {}},
      {"111 bytes skipped", {file_rec("a.rpm", 50, 111)}, {}, {}},
      {"112 bytes examined", {file_rec("a.rpm", 50, 112)}, {}, {{"a.rpm", 50 * 2048, 112}}},
      {"no NM entry", {dir_record(50, 4096, su_px(), 0, "A.RPM;1")}, {}, {}},
      {"NM parts joined after CONTINUE",
       {dir_record(50, 4096, cat({su_nm(1, "foo-"), su_px(), su_nm(0, "1.rpm")}))}, {},
       {{"foo-1.rpm", 50 * 2048, 4096}}},
      {"NM without CONTINUE replaces",
       {dir_record(50, 4096, cat({su_nm(0, "a.rpm"), su_nm(0, "b.rpm")}))}, {},
       {{"b.rpm", 50 * 2048, 4096}}},
      {"name in a continuation area",
       {dir_record(50, 4096, cat({su_px(), su_ce(kCont, 100, 13)}))},
       cat({Bytes(100), su_nm(0, "cont.rpm"), Bytes(20)}),
       {{"cont.rpm", 50 * 2048, 4096}}},
      {"253-byte name split over record and continuation",
       {dir_record(50, 4096, cat({su_nm(1, n253.substr(0, 150)), su_ce(kCont, 0, 5 + 103)}))},
       su_nm(0, n253.substr(150)),
       {{n253, 50 * 2048, 4096}}},
      {"same extent twice, ordered by name",
       {file_rec("b.rpm", 60), file_rec("c.rpm", 55), file_rec("a.rpm", 60)}, {},
       {{"c.rpm", 55 * 2048, 4096}, {"a.rpm", 60 * 2048, 4096}, {"b.rpm", 60 * 2048, 4096}}},
      {"SP with skip length 0",
       {dir_record(50, 4096, cat({su_sp(0), su_nm(0, "a.rpm")})), file_rec("b.rpm", 51)}, {},
       {{"a.rpm", 50 * 2048, 4096}, {"b.rpm", 51 * 2048, 4096}}},
      {"subdirectory records skipped",
       {dir_record(kSubdir, 2048, su_nm(0, "dir.rpm"), 2), file_rec("f.rpm")}, {},
       {{"f.rpm", 50 * 2048, 4096}}},
  };
  for (const WalkCase& c : cases) {
    SCOPED_TRACE(c.what);
    IsoImage iso;
    iso.path_table({kRoot});
    iso.directory(kRoot, c.recs, su_sp(0));
    if (!c.cont.empty()) memcpy(iso.block(kCont), c.cont.data(), c.cont.size());
    EXPECT_EQ(scan(iso), c.want);
  }
}

TEST(IsoScan, DirectoryOverSeveralBlocks) {
  std::vector<Bytes> recs;
  std::vector<Found> want;
  // Each name has 50 bytes and each record 44 + 36 + 55 = 135. After the 68 bytes of "." and ".."
  // the first block takes 14 records, the second 15 and the third 11, so the walker must pass the
  // unused block ends.
  for (int i = 0; i < 40; i++) {
    std::string name = "pkg" + std::to_string(100 + i) + std::string(40, 'x') + ".rpm";
    recs.push_back(file_rec(name, 100 + i));
    want.push_back({name, (100 + i) * 2048, 4096});
  }
  IsoImage iso;
  iso.path_table({kRoot});
  iso.directory(kRoot, recs, {}, 3);
  EXPECT_EQ(scan(iso), want);
}

TEST(IsoScan, SpSkipLengthAppliesToLaterRecordsAndDirectories) {
  // Skip length 3: every later system use area starts with 3 bytes to pass over.
  Bytes junk = {'N', 'M', 9};  // would be a broken entry if it were parsed
  auto rec = [&](const std::string& name, uint32_t extent) {
    return dir_record(extent, 4096, cat({junk, su_nm(0, name)}));
  };
  // The walker passes directory records over, so the "SP" entry that counts
  // is one in a file's record.
  IsoImage iso;
  // The root is listed first because its SP entry has to be read before the subdirectory's
  // records, which begin with junk.
  iso.path_table({kRoot, kSubdir});
  // The record with the SP entry has no junk, as the skip applies only to later areas. c.rpm
  // checks that within the directory, b.rpm across directories.
  iso.directory(kRoot, {dir_record(50, 4096, cat({su_sp(3), su_nm(0, "a.rpm")})), rec("c.rpm", 52)});
  iso.directory(kSubdir, {rec("b.rpm", 51)});
  EXPECT_EQ(scan(iso), (std::vector<Found>{
                          {"a.rpm", 50 * 2048, 4096}, {"b.rpm", 51 * 2048, 4096}, {"c.rpm", 52 * 2048, 4096}}));
}

struct ErrorCase {
  const char* what;
  // Applied to a valid image with one good file, so the message comes from this change alone.
  std::function<void(IsoImage&)> damage;
  const char* message;
};

TEST(IsoScan, DamagedImagesStopWithAMessage) {
  // One byte above the limit, split as 150 + 104.
  const std::string n254 = std::string(250, 'n') + ".rpm";
  // Offsets 132 and 140 of block 16 hold the path table's size and block, and offset 10 of the
  // root is the length in its "." record. The image has 24 blocks: 5 from block 20 run one past
  // the end, while 90 blocks, or one block listed 30 times, exceed the total. A path table record
  // takes 10 bytes here, so a size of 7 cuts the first.
  const ErrorCase cases[] = {
      {"no primary volume descriptor", [](IsoImage& i) { i.block(16)[1] = 'X'; },
       "primary volume descriptor missing\n"},
      {"path table record without identifier", [](IsoImage& i) { i.block(IsoImage::kPathTable)[0] = 0; },
       "empty dir in path table\n"},
      {"path table size cuts a record", [](IsoImage& i) { put_le32(i.block(16) + 132, 7); },
       "bad path table\n"},
      {"path table beyond the image", [](IsoImage& i) { put_le32(i.block(16) + 140, 5000); },
       "fread: Input/output error\n"},
      {"directory length not whole blocks", [](IsoImage& i) { put_le32(i.block(kRoot) + 10, 2049); },
       "bad directory len\n"},
      {"directory runs past the image end", [](IsoImage& i) { put_le32(i.block(kRoot) + 10, 2048 * 5); },
       "fread: Input/output error\n"},
      {"directory larger than the image", [](IsoImage& i) { put_le32(i.block(kRoot) + 10, 2048 * 90); },
       "bad directory len\n"},
      {"one directory listed more often than the image has blocks",
       [](IsoImage& i) { i.path_table(std::vector<uint32_t>(30, kRoot)); }, "bad directory len\n"},
      {"record past the block end",
       [](IsoImage& i) {
         // Skipped subdirectory records up to near the block end, then one
         // whose length runs past it.
         i.directory(kRoot, {});
         Bytes filler = dir_record(kSubdir, 2048, Bytes(200), 2);
         size_t o = 68;
         for (; o + 2 * filler.size() < 2048; o += filler.size())
           memcpy(i.block(kRoot) + o, filler.data(), filler.size());
         i.block(kRoot)[o] = static_cast<unsigned char>(2048 - o + 2);
       },
       "bad dir entry\n"},
      {"record shorter than its fixed part", [](IsoImage& i) { i.directory(kRoot, {Bytes{20}}); },
       "bad dir entry\n"},
      {"empty identifier", [](IsoImage& i) { i.directory(kRoot, {dir_record(50, 4096, su_nm(0, "a.rpm"), 0, "")}); },
       "bad dir entry\n"},
      {"associated file", [](IsoImage& i) { i.directory(kRoot, {dir_record(50, 4096, su_nm(0, "a.rpm"), 4)}); },
       "associated file\n"},
      {"interleaved file",
       [](IsoImage& i) {
         Bytes r = dir_record(50, 4096, su_nm(0, "a.rpm"));
         // Byte 26 is the file unit size, which is zero unless the file is interleaved.
         r[26] = 1;
         i.directory(kRoot, {r});
       },
       "interleaved file\n"},
      {"254-byte name",
       [&](IsoImage& i) {
         i.directory(kRoot, {dir_record(50, 4096, cat({su_nm(1, n254.substr(0, 150)), su_ce(kCont, 0, 5 + 104)}))});
         Bytes rest = su_nm(0, n254.substr(150));
         memcpy(i.block(kCont), rest.data(), rest.size());
       },
       "name overflow\n"},
      {"zero-length system use entry",
       [](IsoImage& i) { i.directory(kRoot, {dir_record(50, 4096, cat({Bytes{'P', 'X', 0, 1}, su_nm(0, "a.rpm")}))}); },
       "bad system use entry\n"},
      {"entry longer than the area",
       [](IsoImage& i) {
         Bytes su = su_nm(0, "a.rpm");
         // Byte 2 is the entry's length, really 10; 40 reaches past the end of the area.
         su[2] = 40;
         i.directory(kRoot, {dir_record(50, 4096, su)});
       },
       "bad system use entry\n"},
      {"continuation area past its block",
       [](IsoImage& i) { i.directory(kRoot, {dir_record(50, 4096, su_ce(kCont, 2040, 28))}); },
       "bad continuation area\n"},
      {"continuation area that continues itself",
       [](IsoImage& i) {
         // A CE entry is 28 bytes, so the area holds nothing but the entry that points back to it,
         // and following it would not end by itself.
         i.directory(kRoot, {dir_record(50, 4096, su_ce(kCont, 0, 28))});
         Bytes self = su_ce(kCont, 0, 28);
         memcpy(i.block(kCont), self.data(), self.size());
       },
       "continuation area loop\n"},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.what);
    IsoImage iso;
    iso.path_table({kRoot});
    // directory() overwrites only the bytes it places and does not clear the block, so a damage
    // step that calls it again can leave parts of this record behind.
    iso.directory(kRoot, {file_rec("ok.rpm")});
    c.damage(iso);
    EXPECT_EQ(scan_error(iso), c.message);
  }
}

// CD-XA system use data (genisoimage -XA/-xa): 14 bytes with "XA" at 6,
// ahead of the SUSP entries; the root's SP entry behind it announces them
// with its skip length, or nothing announces them at all.
TEST(IsoScan, CdXaDataAheadOfRockRidge) {
  const Bytes xa = {0, 0, 0, 0, 0x0d, 0x55, 'X', 'A', 0, 0, 0, 0, 0, 0};
  // 14 is the length of xa. With 0 the walker has to recognise the data without help, and the
  // result must be the same.
  for (unsigned skip : {14u, 0u}) {
    SCOPED_TRACE(skip);
    IsoImage iso;
    iso.path_table({kRoot});
    iso.directory(kRoot,
                  {dir_record(50, 4096, cat({xa, su_px(), su_nm(0, "a.rpm")})),
                   dir_record(51, 4096, cat({xa, su_nm(1, "b-"), su_nm(0, "1.rpm")}))},
                  cat({xa, su_sp(skip)}));
    EXPECT_EQ(scan(iso), (std::vector<Found>{{"a.rpm", 50 * 2048, 4096}, {"b-1.rpm", 51 * 2048, 4096}}));
  }
}

// ---- the scan's cost: each distinct package extent is read once ----

// A read-only FILE over bytes that counts what is read through it.
struct CountingFile {
  // Not owned; the bytes have to outlive the stream.
  const Bytes* data;
  off64_t pos = 0;
  uint64_t read = 0;

  static ssize_t do_read(void* c, char* buf, size_t n) {
    auto* f = static_cast<CountingFile*>(c);
    // A seek can leave pos past the end. That has to read as end of file, since the unsigned
    // subtraction would wrap.
    size_t left = f->pos < off64_t(f->data->size()) ? f->data->size() - size_t(f->pos) : 0;
    n = std::min(n, left);
    memcpy(buf, f->data->data() + f->pos, n);
    f->pos += off64_t(n);
    // Counts what stdio fetches, read-ahead included, not just what the scanner uses.
    f->read += n;
    return ssize_t(n);
  }
  static int do_seek(void* c, off64_t* off, int whence) {
    auto* f = static_cast<CountingFile*>(c);
    // The seek hook gets an offset relative to whence and must hand back the absolute position
    // through the same pointer.
    off64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? f->pos : off64_t(f->data->size());
    f->pos = base + *off;
    *off = f->pos;
    return 0;
  }
  FILE* open() {
    // The stream keeps a pointer to this object, which must not move while it is open. With no
    // close hook, fclose leaves the object alone.
    cookie_io_functions_t io = {do_read, nullptr, do_seek, nullptr};
    return fopencookie(this, "rb", io);
  }
};

// Records sharing one extent: the package's headers are read and parsed for
// the first only, by both visitors (pmisocreate's and isoshard's), so that
// the bytes read stay proportional to the image, not to records times
// header size. Keys still follow each record's own name.
TEST(IsoScan, RecordsSharingAnExtentReadItOnce) {
  const Bytes pkg = read_file(fixture_rpm("-n pmscan -x many=200"));
  constexpr int kRecords = 1500;
  constexpr uint32_t kPkgBlock = 2000;
  std::vector<Bytes> recs;
  for (int i = 0; i < kRecords; i++)
    recs.push_back(file_rec("pmscan-1.0-" + std::to_string(i) + (i % 2 ? ".noarch.delta.rpm" : ".noarch.rpm"),
                            kPkgBlock, uint32_t(pkg.size())));
  IsoImage iso;
  iso.path_table({kRoot});
  // The length comes to 47 + 40 = 87 blocks, 20 to 106, well short of the package at 2000. Records
  // beyond it would not be scanned, so longer names or more records may need a larger value.
  iso.directory(kRoot, recs, su_sp(0), (kRecords * 64 + 2047) / 2048 + 40);
  // Touching the block behind the package first grows the image to its full size, so the pointer
  // from the next block() call has room for the whole package.
  memcpy(iso.block(kPkgBlock + uint32_t(pkg.size() / 2048) + 1), "end", 3);
  std::copy(pkg.begin(), pkg.end(), iso.block(kPkgBlock));

  for (bool shard : {false, true}) {
    SCOPED_TRACE(shard ? "isoshard" : "pmisocreate");
    // Declared before fp, so it is still alive when the stream is closed. A new one for each
    // visitor starts the count at zero.
    CountingFile cf{&iso.bytes()};
    pm::UniqueFile fp(cf.open());
    std::vector<pm::iso_entry> entries;
    int n = pm::scan_iso(fp.get(), shard ? pm::shard_visitor() : pm::payload_locator(), entries);
    ASSERT_EQ(n, kRecords);
    // The image has at least 2002 blocks, about 4.1 MB. Twice its size leaves ample room for
    // directories and read-ahead, but not for work that grows with 1500 records times the header
    // size.
    EXPECT_LT(cf.read, 2 * iso.bytes().size()) << "header read again for every record";
    // Keys by name: isoshard's suffix, pmisocreate's name without version.
    std::set<std::string> keys;
    for (int i = 0; i < n; i++) keys.insert(entries[size_t(i)].name);
    // Even and odd records differ in suffix but share the extent, so two keys show that a name is
    // not simply taken over from the first record.
    if (shard) EXPECT_EQ(keys, (std::set<std::string>{"pmscan.noarch", "pmscan.noarch.delta"}));
    else EXPECT_EQ(keys.size(), 2u);
  }
}

}  // namespace
