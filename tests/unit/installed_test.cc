// Installed mode: recognising prelinked ELF files, the on-disk checks of -c
// and -C, and the filler that reads the canonical payload from installed files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "blockstore.h"
#include "fill_disk.h"
#include "installed.h"
#include "prelink.h"
#include "seq.h"
#include "test_util.h"
#include "util.h"

namespace {

using pmtest::Bytes;
using pmtest::ScopedTempDir;

// ---- crafted ELF files ----

// An ELF file: header, the section-name table's bytes, then the section
// header table at the very end (so any truncation cuts into it). Sections:
// the null section, the named ones, and last the name table ".shstrtab".
struct ElfImage {
  Bytes img;
  bool is64 = false;
  bool be = false;
  uint64_t shoff = 0;
  uint32_t entsize = 0;
  uint32_t count = 0;
  uint32_t strsize = 0;

  void put(uint64_t off, uint64_t v, int width) {
    for (int k = 0; k < width; k++)
      img[off + uint64_t(be ? width - 1 - k : k)] = (unsigned char)(v >> (8 * k));
  }
  uint64_t section(uint32_t i) const { return shoff + uint64_t(i) * entsize; }
  uint32_t strndx() const { return count - 1; }
  // Field offsets of the ELF header and of a section entry, by class.
  uint64_t f_shoff() const { return is64 ? 0x28 : 0x20; }
  uint64_t f_entsize() const { return is64 ? 0x3a : 0x2e; }
  uint64_t f_strndx() const { return is64 ? 0x3e : 0x32; }
  uint64_t s_type() const { return 4; }
  uint64_t s_size() const { return is64 ? 0x20 : 0x14; }
  int word() const { return is64 ? 8 : 4; }
};

ElfImage make_elf(bool is64, bool be, const std::vector<std::string>& names,
                  uint32_t strtab_type = 3) {
  ElfImage e;
  e.is64 = is64;
  e.be = be;
  const uint32_t ehsize = is64 ? 64 : 52;
  e.entsize = is64 ? 64 : 40;
  e.count = uint32_t(names.size()) + 2;

  std::string strtab(1, '\0');
  std::vector<uint32_t> name_off{0};
  for (const std::string& n : names) {
    name_off.push_back(uint32_t(strtab.size()));
    strtab += n + '\0';
  }
  name_off.push_back(uint32_t(strtab.size()));
  strtab += std::string(".shstrtab") + '\0';
  e.strsize = uint32_t(strtab.size());
  e.shoff = ehsize + strtab.size();

  e.img.assign(size_t(e.shoff) + size_t(e.count) * e.entsize, 0);
  const unsigned char ident[] = {0x7f, 'E', 'L', 'F', (unsigned char)(is64 ? 2 : 1),
                                 (unsigned char)(be ? 2 : 1), 1};
  std::copy(std::begin(ident), std::end(ident), e.img.begin());
  std::copy(strtab.begin(), strtab.end(), e.img.begin() + ehsize);
  e.put(e.f_shoff(), e.shoff, e.word());
  e.put(e.f_entsize(), e.entsize, 2);
  e.put(e.f_entsize() + 2, e.count, 2);
  e.put(e.f_strndx(), e.strndx(), 2);
  for (uint32_t i = 1; i < e.count; i++) e.put(e.section(i), name_off[i], 4);
  const uint64_t s = e.section(e.strndx());
  e.put(s + e.s_type(), strtab_type, 4);
  e.put(s + (is64 ? 0x18 : 0x10), ehsize, e.word());
  e.put(s + e.s_size(), e.strsize, e.word());
  return e;
}

// is_prelinked on a file with the given contents, given its first head_len
// bytes (all of them, at most 4096, by default).
int prelinked(const Bytes& file, size_t head_len = SIZE_MAX) {
  ScopedTempDir dir;
  std::string path = dir.file("elf");
  pmtest::write_file(path, file);
  pm::UniqueFd fd(open(path.c_str(), O_RDONLY));
  EXPECT_TRUE(fd);
  size_t n = std::min({head_len, file.size(), size_t(4096)});
  return pm::is_prelinked(fd.get(), file.data(), n);
}

const std::vector<std::string> kPrelinkedNames{".text", ".gnu.prelink_undo", ".data"};

TEST(IsPrelinkedTest, ClassesAndByteOrders) {
  for (bool is64 : {false, true}) {
    for (bool be : {false, true}) {
      SCOPED_TRACE(std::string(is64 ? "64" : "32") + "-bit " + (be ? "big" : "little") + "-endian");
      EXPECT_EQ(prelinked(make_elf(is64, be, kPrelinkedNames).img), 1);
      EXPECT_EQ(prelinked(make_elf(is64, be, {".text", ".data"}).img), 0);
    }
  }
}

TEST(IsPrelinkedTest, DamagedOrForeignFilesAreNotPrelinked) {
  struct Case {
    const char* what;
    std::function<void(ElfImage&)> damage;
  };
  const Case cases[] = {
      {"longer name with the same start",
       [](ElfImage& e) { e = make_elf(e.is64, e.be, {".text", ".gnu.prelink_undox"}); }},
      {"name table is no string table",
       [](ElfImage& e) { e = make_elf(e.is64, e.be, kPrelinkedNames, 1); }},
      {"name-table index not below the count",
       [](ElfImage& e) { e.put(e.f_strndx(), e.count, 2); }},
      {"entry size too small",
       [](ElfImage& e) { e.put(e.f_entsize(), e.entsize - 1, 2); }},
      {"entry size too large", [](ElfImage& e) { e.put(e.f_entsize(), 0x8000, 2); }},
      {"section table starts behind the file",
       [](ElfImage& e) { e.put(e.f_shoff(), e.img.size(), e.word()); }},
      {"section table runs past the end",
       [](ElfImage& e) { e.put(e.f_shoff(), e.shoff + 1, e.word()); }},
      {"name table larger than the file",
       [](ElfImage& e) { e.put(e.section(e.strndx()) + e.s_size(), 0xfffffff0u, e.word()); }},
      {"name runs past the name table's end",
       [](ElfImage& e) { e.put(e.section(e.strndx()) + e.s_size(), 1 + 6 + 17, e.word()); }},
      {"name offset far outside the name table",
       [](ElfImage& e) { e.put(e.section(2), 0xffffffffu, 4); }},
      {"not an ELF file", [](ElfImage& e) { e.img[1] = 'X'; }},
  };
  for (bool is64 : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (is64 ? " (64-bit)" : " (32-bit)"));
      ElfImage e = make_elf(is64, !is64, kPrelinkedNames);
      c.damage(e);
      EXPECT_EQ(prelinked(e.img), 0);
    }
  }
  // 64-bit offsets above 32 bits count as 0xffffffff: far behind this file.
  ElfImage e = make_elf(true, false, kPrelinkedNames);
  e.put(e.f_shoff(), (uint64_t(1) << 32) | e.shoff, 8);
  EXPECT_EQ(prelinked(e.img), 0);
}

TEST(IsPrelinkedTest, NeedsTheWholeElfHeader) {
  // 52 bytes of a 32-bit header, 64 of a 64-bit one.
  EXPECT_EQ(prelinked(make_elf(false, true, kPrelinkedNames).img, 51), 0);
  EXPECT_EQ(prelinked(make_elf(false, true, kPrelinkedNames).img, 52), 1);
  EXPECT_EQ(prelinked(make_elf(true, false, kPrelinkedNames).img, 63), 0);
  EXPECT_EQ(prelinked(make_elf(true, false, kPrelinkedNames).img, 64), 1);
  Bytes tiny(51, 0);
  std::copy_n("\177ELF", 4, tiny.begin());
  EXPECT_EQ(prelinked(tiny), 0);
}

TEST(IsPrelinkedTest, EveryTruncationIsNotPrelinked) {
  for (bool is64 : {false, true}) {
    const Bytes full = make_elf(is64, is64, kPrelinkedNames).img;
    for (size_t n = 0; n < full.size(); n++) {
      Bytes cut(full.begin(), full.begin() + long(n));
      ASSERT_EQ(prelinked(cut), 0) << n << " bytes, " << (is64 ? 64 : 32) << "-bit";
    }
  }
}

// ---- on-disk checks ----

TEST(CheckTest, ContentAndSizeChecks) {
  const Bytes orig = pmtest::random_bytes(10000, 7);  // more than one read chunk
  unsigned char md5[16], sha[32];
  pm::md5_ctx m;
  pm::md5_init(&m);
  pm::md5_update(&m, orig.data(), orig.size());
  pm::md5_final(md5, &m);
  pm::sha256_ctx s;
  pm::sha256_init(&s);
  pm::sha256_update(&s, orig.data(), orig.size());
  pm::sha256_final(&s, sha);

  Bytes shorter(orig.begin(), orig.end() - 1);
  Bytes longer = orig;
  longer.push_back('X');
  Bytes flipped = orig;
  flipped[9000] ^= 1;
  struct Case {
    const char* what;
    const Bytes* content;  // null: no such file
    int full, size;
  };
  const Case cases[] = {
      {"intact", &orig, 0, 0},
      {"one byte shorter", &shorter, -1, -1},
      {"one byte longer, no ELF file", &longer, -1, -1},
      {"one byte changed", &flipped, -1, 0},
      {"missing", nullptr, -1, -1},
  };
  ScopedTempDir dir;
  pm::ScopedFatalMode quiet(pm::FatalMode::kThrowQuiet);  // no per-file messages
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string path = dir.file("f");
    unlink(path.c_str());
    if (c.content) pmtest::write_file(path, *c.content);
    const uint32_t size = uint32_t(orig.size());
    EXPECT_EQ(pm::check_full(pm::system_root(), path.c_str(), 1, md5, size), c.full);
    EXPECT_EQ(pm::check_full(pm::system_root(), path.c_str(), 8, sha, size), c.full);
    EXPECT_EQ(pm::check_size(pm::system_root(), path.c_str(), 8, sha, size), c.size);
    if (c.content) {
      // Digest kinds other than MD5 and SHA-256 are not compared: sizes are.
      EXPECT_EQ(pm::check_full(pm::system_root(), path.c_str(), 2, sha, size), c.size);
    }
  }
}

// ---- the installed-files filler ----

constexpr uint32_t kRegular = 0100644, kSymlink = 0120777, kDir = 040755;

uint32_t round4(uint32_t n) { return (n + 3) & ~3u; }

// Installed files under a temporary directory, their file list, sequence
// entries over all of them, and the canonical payload they must give.
class DiskFillTest : public ::testing::Test {
 protected:
  static constexpr int kSmallFiles = 60;

  void SetUp() override {
    add(kDir, dir_.file("d"), {});
    for (int i = 0; i < kSmallFiles; i++) {
      add(kRegular, dir_.file("f" + std::to_string(i)),
          pmtest::random_bytes(size_t(i * 37 % 301), unsigned(i)));
      if (i == 20) add(kRegular, dir_.file("big"), pmtest::random_bytes(20000, 99));
      if (i == 30) add(kSymlink, dir_.file("link"), {});
    }
    for (size_t i = 0; i < files_.names.size(); i++) {
      if (files_.modes[i] == kRegular) pmtest::write_file(files_.names[i], contents_[i]);
    }
    layout();
  }

  void add(uint32_t mode, const std::string& path, const Bytes& data) {
    files_.names.push_back(path);
    files_.modes.push_back(mode);
    files_.sizes.push_back(mode == kRegular ? uint32_t(data.size()) : 0);
    files_.rdevs.push_back(0);
    files_.linktos.push_back(mode == kSymlink ? "target-of-the-link" : "");
    files_.digests.push_back(
        digest_texts_.emplace_back(mode == kRegular ? pmtest::md5_hex(data) : "").c_str());
    contents_.push_back(data);
    files_.count++;
  }

  // Entries for every file in list order, then the trailer; the reference
  // payload is built alongside.
  void layout() {
    uint32_t off = 0;
    for (int i = 0; i <= files_.count; i++) {
      pm::seqentry se{i < files_.count ? i : -1, 0, 0, off, 0};
      unsigned char hdr[4096];
      se.hdrlen = pm::format_seqentry_header(hdr, se, files_);
      payload_.insert(payload_.end(), hdr, hdr + se.hdrlen);
      if (i < files_.count) {
        Bytes data = contents_[size_t(i)];
        if (files_.modes[size_t(i)] == kSymlink) {
          std::string t = files_.linktos[size_t(i)];
          data.assign(t.begin(), t.end());
        }
        se.datalen = round4(uint32_t(data.size()));
        payload_.insert(payload_.end(), data.begin(), data.end());
        payload_.resize(payload_.size() + se.datalen - data.size(), 0);
      }
      entries_.push_back(se);
      off += se.hdrlen + se.datalen;
    }
    nblocks_ = int((payload_.size() + pm::kBlockSize - 1) / pm::kBlockSize);
    payload_.resize(size_t(nblocks_) * pm::kBlockSize, 0);
    pm::blockstore_init(bs_, uint32_t(off), {});
    pm::blockstore_alloc_hdrbuf(bs_, entries_);
    pm::file_cache_reset(bs_);
  }

  void TearDown() override { pm::file_cache_reset(bs_); }

  // Fills block b and compares it with the reference.
  void expect_block(int b) {
    pm::core_page cp;
    cp.rec.data = cp.area;
    pm::fillblock_disk(bs_, &cp.rec, b, entries_, files_, 0);
    ASSERT_EQ(cp.rec.block, b);
    ASSERT_EQ(cp.rec.state, pm::PAGE_REFILLABLE);
    ASSERT_TRUE(std::equal(cp.area, cp.area + pm::kBlockSize,
                           payload_.begin() + long(b) * pm::kBlockSize))
        << "block " << b;
  }

  std::string fill_error(int b) {
    return pmtest::fatal_message([&] {
      pm::core_page cp;
      cp.rec.data = cp.area;
      pm::fillblock_disk(bs_, &cp.rec, b, entries_, files_, 0);
    });
  }

  size_t index_of(const std::string& path) const {
    return size_t(std::find(files_.names.begin(), files_.names.end(), path) - files_.names.begin());
  }

  // Fills every block, then ends the run; returns the first message, "" when
  // everything was accepted.
  std::string fill_all() {
    std::string msg;
    for (int b = 0; b < nblocks_ && msg.empty(); b++) msg = fill_error(b);
    if (msg.empty()) msg = pmtest::fatal_message([&] { pm::file_cache_finish(bs_); });
    return msg;
  }

  ScopedTempDir dir_;
  std::deque<std::string> digest_texts_;
  pm::blockstore bs_;
  pm::fileinfo files_;
  std::vector<Bytes> contents_;
  std::vector<pm::seqentry> entries_;
  Bytes payload_;
  int nblocks_ = 0;
};

TEST_F(DiskFillTest, BlocksInAnyOrderMatchTheCanonicalPayload) {
  ASSERT_GT(nblocks_, 3);
  for (int b = 0; b < nblocks_; b++) expect_block(b);
  // More files than may be open: the least recently used were closed and
  // are opened again (and sought into) below.
  EXPECT_EQ(pm::file_cache_size(bs_), pm::kMaxOpenFiles);
  for (int b = nblocks_ - 1; b >= 0; b--) expect_block(b);
  for (int b : {1, 0, nblocks_ - 1, 2, 2, 0}) expect_block(b);
  EXPECT_EQ(pm::file_cache_size(bs_), pm::kMaxOpenFiles);
  EXPECT_EQ(pmtest::fatal_message([&] { pm::file_cache_finish(bs_); }), "");
}

TEST_F(DiskFillTest, BlockPastTheEnd) {
  EXPECT_EQ(fill_error(nblocks_),
            "fillblock_disk: block " + std::to_string(nblocks_) + " out of range\n");
}

// Whatever stands where a listed file was, only the package's own bytes are
// ever accepted: anything else stops the run with one line naming the file,
// and never waits on it.
TEST_F(DiskFillTest, InstalledFilesThatAreNotThePackagesOwn) {
  const std::string big = dir_.file("big");
  const std::string other = dir_.file("secret");
  pmtest::write_file(other, pmtest::random_bytes(20000, 5));
  const Bytes orig = contents_[index_of(big)];
  struct Case {
    const char* what;
    std::function<void()> plant;
    std::string message;
  };
  const std::string changed = big + ": contents have been changed\n";
  const std::string cannot = ", cannot reconstruct rpm from disk files\n";
  auto flip = [&](size_t at) {
    Bytes b = orig;
    b[at] ^= 1;
    pmtest::write_file(big, b);
  };
  const Case cases[] = {
      {"missing", [&] { unlink(big.c_str()); }, big + ": No such file or directory" + cannot},
      {"shorter", [&] { ASSERT_EQ(truncate(big.c_str(), 100), 0); }, changed},
      {"longer, not prelinked", [&] {
         Bytes b = orig;
         b.push_back('X');
         pmtest::write_file(big, b);
       }, changed},
      {"first byte changed", [&] { flip(0); }, changed},
      {"last byte changed", [&] { flip(orig.size() - 1); }, changed},
      {"symlink to another file", [&] {
         unlink(big.c_str());
         ASSERT_EQ(symlink(other.c_str(), big.c_str()), 0);
       }, big + ": not a regular file" + cannot},
      {"FIFO", [&] {
         unlink(big.c_str());
         ASSERT_EQ(mkfifo(big.c_str(), 0600), 0);
       }, big + ": not a regular file" + cannot},
      {"directory", [&] {
         unlink(big.c_str());
         ASSERT_EQ(mkdir(big.c_str(), 0700), 0);
       }, big + ": not a regular file" + cannot},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    pm::file_cache_reset(bs_);
    pmtest::run("rm -rf '" + big + "'");
    pmtest::write_file(big, orig);
    c.plant();
    EXPECT_EQ(fill_all(), c.message);
  }
}

// The check happens as the bytes are read, also for a file of which only
// some blocks are wanted: a change in a part never copied is still found
// before the run is accepted.
TEST_F(DiskFillTest, FilesReadInPartAreCheckedToTheirEnd) {
  const std::string big = dir_.file("big");
  const size_t i = index_of(big);
  Bytes b = contents_[i];
  b[b.size() - 1] ^= 1;
  pmtest::write_file(big, b);
  const pm::seqentry& se = entries_[i];
  const int first = int((se.offset + se.hdrlen) / pm::kBlockSize);
  expect_block(first);  // the changed byte lies blocks further on
  EXPECT_EQ(pmtest::fatal_message([&] { pm::file_cache_finish(bs_); }),
            big + ": contents have been changed\n");
}

}  // namespace
