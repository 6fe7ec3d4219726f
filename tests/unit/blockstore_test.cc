// Block store of pmrestore: lookup, reclaim, eviction through the page area,
// the sequential fillers and the canonical headers they emit.
#include "blockstore.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "cfile.h"
#include "fatal.h"
#include "seq.h"
#include "test_util.h"

namespace {

using pm::kBlockSize;
using pmtest::Bytes;

// Expected content of block b from the fake fillers.
unsigned char pattern(int b, int i) { return static_cast<unsigned char>(b * 31 + i * 7); }

int g_fills = 0;
int g_fill_state = pm::PAGE_KEPT;

void fake_fill(pm::blockstore&, pm::page* p, int b, std::span<const pm::seqentry>, const pm::fileinfo&, int) {
  g_fills++;
  for (int i = 0; i < kBlockSize; i++) p->data[i] = pattern(b, i);
  p->block = b;
  p->state = g_fill_state;
}

bool holds_pattern(const pm::page* p, int b) {
  for (int i = 0; i < kBlockSize; i++)
    if (p->data[i] != pattern(b, i)) return false;
  return true;
}

class BlockStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_fills = 0;
    g_fill_state = pm::PAGE_KEPT;
  }
  void TearDown() override { bs_.core_limit = pm::kMaxCorePages; }

  // One block per element of uses; block x is last read by instruction uses[x].
  void init(const std::vector<int>& uses, int limit) {
    pm::blockstore_init(bs_, uint32_t(uses.size()) * kBlockSize, {});
    bs_.last_use = uses;
    bs_.core_limit = limit;
    bs_.fill = fake_fill;
  }

  pm::page* lookup(int b, int c) { return pm::block_lookup(bs_, b, {}, files_, c); }

  pm::blockstore bs_;
  pm::fileinfo files_;
  pm::ScopedFatalMode fatal_{pm::FatalMode::kThrow};
};

TEST_F(BlockStoreTest, LastUseFollowsCopyOffsets) {
  // Copy 0: bytes 100..8300 (blocks 0, 1); copy 1: length 0 at 20000 marks
  // nothing; copy 2: jumps back to 8192 for one byte (block 1).
  std::vector<pm::outpair> out = {{100, 8201}, {20000 - 8301, 0}, {8192 - 20000, 1}};
  pm::blockstore_init(bs_, 3 * kBlockSize, out);
  EXPECT_EQ(bs_.last_use, (std::vector<int>{0, 2, 0}));

  pm::blockstore_init(bs_, 0, {});
  EXPECT_TRUE(bs_.page_table.empty());
}

TEST_F(BlockStoreTest, HeldBlockIsReturnedWithoutRefill) {
  init({5, 5, 5, 5}, 100);
  pm::page* p = lookup(2, 0);
  EXPECT_TRUE(holds_pattern(p, 2));
  EXPECT_EQ(lookup(2, 1), p);
  EXPECT_EQ(g_fills, 1);
  EXPECT_EQ(bs_.page_table[2], p);
}

TEST_F(BlockStoreTest, EveryEighthAllocationReclaimsFinishedPages) {
  std::vector<int> uses;
  for (int x = 0; x < 22; x++) uses.push_back(x);
  init(uses, 100);
  for (int x = 0; x < 22; x++) ASSERT_TRUE(holds_pattern(lookup(x, x), x));
  // Blocks 0..6 were freed at the 8th allocation and their pages served
  // blocks 7..13; the 16th allocation freed everything before block 21.
  EXPECT_EQ(bs_.core_pages, 14);
  EXPECT_EQ(bs_.page_table[0], nullptr);
  EXPECT_EQ(bs_.page_table[20], nullptr);
  EXPECT_NE(bs_.page_table[21], nullptr);
}

TEST_F(BlockStoreTest, KeptPagesGoToThePageAreaAndComeBack) {
  init({9, 9, 9, 9}, 2);
  lookup(0, 0);
  lookup(1, 0);
  lookup(2, 0);  // evicts block 0, the oldest
  EXPECT_EQ(bs_.swap_pages, 1);
  ASSERT_NE(bs_.page_table[0], nullptr);
  EXPECT_EQ(bs_.page_table[0]->state, pm::PAGE_SWAPPED);

  pm::page* p = lookup(0, 0);  // evicts block 1, reads block 0 back
  EXPECT_TRUE(holds_pattern(p, 0));
  EXPECT_EQ(p->state, pm::PAGE_KEPT);
  EXPECT_TRUE(holds_pattern(lookup(1, 0), 1));
  EXPECT_EQ(g_fills, 3);
  EXPECT_EQ(bs_.swap_pages, 3);

  lookup(2, 0);  // evicts block 0 again: its slot still holds it
  EXPECT_EQ(bs_.swap_pages, 3);
  EXPECT_TRUE(holds_pattern(lookup(0, 0), 0));
  EXPECT_EQ(g_fills, 3);
  EXPECT_EQ(bs_.core_pages, 2);
  EXPECT_EQ(bs_.recreated, 0);
}

TEST_F(BlockStoreTest, RefillablePagesAreDroppedAndProducedAgain) {
  g_fill_state = pm::PAGE_REFILLABLE;
  init({9, 9, 9}, 2);
  lookup(0, 0);
  lookup(1, 0);
  lookup(2, 0);
  EXPECT_EQ(bs_.page_table[0], nullptr);
  EXPECT_EQ(bs_.recreated, 1);
  EXPECT_TRUE(holds_pattern(lookup(0, 0), 0));
  EXPECT_EQ(g_fills, 4);
  EXPECT_EQ(bs_.swap_pages, 0);
  EXPECT_FALSE(bs_.pagefd);
}

TEST_F(BlockStoreTest, SwapSlotOfAFinishedBlockIsReused) {
  init({9, 1, 9, 9}, 1);
  lookup(1, 0);
  lookup(0, 0);  // block 1 goes to slot 0
  EXPECT_EQ(bs_.swap_pages, 1);
  lookup(2, 2);  // block 0 is evicted; block 1 is finished, its slot is taken
  EXPECT_EQ(bs_.swap_pages, 1);
  EXPECT_EQ(bs_.page_table[1], nullptr);
  EXPECT_TRUE(holds_pattern(lookup(0, 2), 0));
  EXPECT_EQ(bs_.swap_pages, 2);  // block 2 needed a slot of its own
  EXPECT_TRUE(holds_pattern(lookup(2, 2), 2));
}

// ---- sequential fillers ----

// An uncompressed reader over a copy of bytes (one spare byte, so that even
// an empty input has an address).
struct MemStream {
  explicit MemStream(const Bytes& bytes) : data(bytes) {
    data.push_back(0);
    f.reset(pm::cfile_open('r', pm::CFILE_SRC_MEMORY, data.data(), pm::CFILE_Z_NONE,
                           uint32_t(bytes.size()), nullptr, nullptr));
  }
  Bytes data;
  pm::cfile_ptr f;
};

TEST_F(BlockStoreTest, StreamFillerKeepsPassedBlocksThatAreNeededLater) {
  // 3.5 blocks of source; block 1 is read again later, blocks 0 and 2 not.
  Bytes src = pmtest::random_bytes(3 * kBlockSize + kBlockSize / 2, 7);
  MemStream in(src);
  pm::blockstore_init(bs_, uint32_t(src.size()), {});
  bs_.last_use = {0, 4, 0, 0};
  bs_.payload = in.f.get();
  bs_.raw_budget = uint32_t(src.size());
  bs_.fill = pm::fillblock_stream;

  pm::page* p = lookup(3, 0);
  EXPECT_EQ(0, memcmp(p->data, src.data() + 3 * kBlockSize, kBlockSize / 2));
  EXPECT_EQ(Bytes(p->data + kBlockSize / 2, p->data + kBlockSize), Bytes(kBlockSize / 2, 0));
  ASSERT_NE(bs_.page_table[1], nullptr);
  EXPECT_EQ(0, memcmp(lookup(1, 1)->data, src.data() + kBlockSize, kBlockSize));
  EXPECT_EQ(bs_.page_table[0], nullptr);
  EXPECT_EQ(pmtest::fatal_message([&] { lookup(2, 1); }), "internal error, cannot rewind blocks (4 2)\n");
}

// A file of the fake package: path, mode, contents (or link target).
struct TestFile {
  std::string path;
  uint32_t mode;
  std::string data;
};

pm::fileinfo make_files(const std::vector<TestFile>& list) {
  pm::fileinfo fi;
  fi.count = int(list.size());
  for (const TestFile& t : list) {
    fi.names.push_back(t.path);
    fi.modes.push_back(t.mode);
    bool link = (t.mode & 0xf000) == 0xa000;
    fi.sizes.push_back(link ? 0 : uint32_t(t.data.size()));
    fi.rdevs.push_back(0);
    fi.linktos.push_back(link ? t.data.c_str() : "");
    fi.digests.push_back("");
  }
  return fi;
}

uint32_t round4(size_t n) { return uint32_t((n + 3) & ~size_t(3)); }

std::vector<pm::seqentry> make_entries(const std::vector<TestFile>& list,
                                       const std::vector<int>& order) {
  std::vector<pm::seqentry> es;
  uint32_t off = 0;
  for (int i : order) {
    const TestFile& t = list[size_t(i)];
    uint32_t type = t.mode & 0xf000;
    pm::seqentry se{i, round4(110 + 2 + t.path.size() - 1 + 1),
                    type == 0x8000 || type == 0xa000 ? round4(t.data.size()) : 0, off, 0};
    es.push_back(se);
    off += se.hdrlen + se.datalen;
  }
  es.push_back(pm::seqentry{-1, 124, 0, off, 0});
  return es;
}

using pmtest::cpio_entry;

class ArchiveFillerTest : public BlockStoreTest {
 protected:
  void SetUp() override {
    BlockStoreTest::SetUp();
    Bytes big = pmtest::random_bytes(20000, 3);
    list_ = {{"/etc/x", 0100644, "hello"},
             {"/etc/skip", 0100644, "not in the sequence"},
             {"/usr/bin/a", 0100755, std::string(big.begin(), big.end())},
             {"/etc/l", 0120777, "abc"},
             {"/etc/d", 040755, ""}};
    files_ = make_files(list_);
    entries_ = make_entries(list_, {0, 2, 3, 4});
  }

  // The canonical payload the filler must produce, built independently.
  Bytes canonical() const {
    Bytes out;
    for (const pm::seqentry& se : entries_) {
      unsigned char hdr[512];
      uint32_t n = pm::format_seqentry_header(hdr, se, files_);
      out.insert(out.end(), hdr, hdr + n);
      if (se.fileindex >= 0) {
        const std::string& d = list_[size_t(se.fileindex)].data;
        if (se.datalen) out.insert(out.end(), d.begin(), d.end());
      }
      while (out.size() % 4) out.push_back(0);
    }
    out.resize((out.size() + kBlockSize - 1) / kBlockSize * kBlockSize, 0);
    return out;
  }

  // The old package's archive: names with and without "./", an unused file,
  // the symlink's target as its data.
  Bytes archive() const {
    Bytes a;
    cpio_entry(a, "./etc/x", 0100644, "hello");
    cpio_entry(a, "./etc/skip", 0100644, "not in the sequence");
    cpio_entry(a, "usr/bin/a", 0100755, list_[2].data);
    cpio_entry(a, "./etc/l", 0120777, "abc");
    cpio_entry(a, "./etc/d", 040755, "");
    cpio_entry(a, "TRAILER!!!", 0, "");
    return a;
  }

  // Fills every block of the canonical payload from `arch`, in order.
  Bytes run_filler(const Bytes& arch) {
    MemStream in(arch);
    uint32_t len = entries_.back().offset + 124;
    pm::blockstore_init(bs_, len, {{0, len}});
    pm::blockstore_alloc_hdrbuf(bs_, entries_);
    bs_.payload = in.f.get();
    bs_.fill = pm::fillblock_archive;
    Bytes out;
    for (int b = 0; b < int(bs_.page_table.size()); b++) {
      pm::page* p = pm::block_lookup(bs_, b, entries_, files_, 0);
      out.insert(out.end(), p->data, p->data + kBlockSize);
    }
    return out;
  }

  std::vector<TestFile> list_;
  std::vector<pm::seqentry> entries_;
};

TEST_F(ArchiveFillerTest, CanonicalHeaderOfAFileAndASymlink) {
  pm::blockstore_alloc_hdrbuf(bs_, entries_);
  pm::write_canonical_header(bs_, entries_[1], files_);  // /usr/bin/a
  ASSERT_EQ(entries_[1].hdrlen, 124u);
  std::string h(reinterpret_cast<const char*>(bs_.hdrbuf.data()), 124);
  EXPECT_EQ(h.substr(0, 6), "070701");
  EXPECT_EQ(h.substr(14, 8), "000081ed");  // mode
  EXPECT_EQ(h.substr(54, 8), "00004e20");  // file size 20000
  EXPECT_EQ(h.substr(94, 8), "0000000c");  // name size: eleven characters and the NUL
  EXPECT_EQ(h.substr(110), std::string("./usr/bin/a\0\0\0", 14));
  EXPECT_EQ(bs_.symlink, nullptr);

  pm::write_canonical_header(bs_, entries_[2], files_);  // /etc/l -> abc
  h.assign(reinterpret_cast<const char*>(bs_.hdrbuf.data()), entries_[2].hdrlen);
  EXPECT_EQ(h.substr(54, 8), "00000003");
  ASSERT_NE(bs_.symlink, nullptr);
  EXPECT_STREQ(bs_.symlink, "abc");
  EXPECT_EQ(entries_[2].datalen, 4u);
}

TEST_F(ArchiveFillerTest, RebuildsTheCanonicalPayload) {
  Bytes want = canonical();
  ASSERT_EQ(want.size(), 3u * kBlockSize);
  EXPECT_EQ(run_filler(archive()), want);
}

TEST_F(ArchiveFillerTest, BadArchivesStopWithTheirMessage) {
  Bytes good = archive();
  Bytes badmagic = good;
  badmagic[5] = '7';
  Bytes missing;
  cpio_entry(missing, "./etc/x", 0100644, "hello");
  cpio_entry(missing, "TRAILER!!!", 0, "");
  Bytes wrongsize;
  cpio_entry(wrongsize, "./etc/x", 0100644, "hello there", 11);
  Bytes cut_in_name(good.begin(), good.begin() + 114);
  Bytes cut_in_data(good.begin(), good.end() - 2000);
  Bytes cut_in_skip(good.begin(), good.begin() + 260);  // inside the data of ./etc/skip
  struct Case {
    const char* what;
    Bytes arch;
    const char* message;
  } cases[] = {
      {"bad magic", badmagic, "read error: bad cpio archive\n"},
      {"file missing", missing, "cpio end reached, bad rpm\n"},
      {"size differs", wrongsize, "cpio data size mismatch, bad rpm\n"},
      {"cut in a name", cut_in_name, "read failed (name)\n"},
      {"cut in skipped entry", cut_in_skip, "read failed (name)\n"},
      {"cut in file data", cut_in_data, "read error\n"},
      {"empty", Bytes{}, "read error\n"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(pmtest::fatal_message([&] { run_filler(c.arch); }), c.message) << c.what;
}

}  // namespace
