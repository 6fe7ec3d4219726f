/*
 * Checks how diff instructions are cut into delta segments at package positions, and how payloads
 * are stripped from an image. The entry lists end in a default-constructed terminator that stands
 * for the piece after the last payload, so the count handed to the tested functions is one less
 * than the vector's size. Valid input is compared with complete expected results; bad input has to
 * throw a FatalError with an exact text.
 */
#include "isodiff.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fatal.h"
#include "test_util.h"

namespace pm {

// These operators sit in namespace pm so that vector comparison and GoogleTest's printer find them
// by argument-dependent lookup.
bool operator==(const segment& a, const segment& b) {
  return a.copies == b.copies && a.len == b.len && a.where == b.where;
}
bool operator==(const copyrec& a, const copyrec& b) { return a.delta == b.delta && a.len == b.len; }
std::ostream& operator<<(std::ostream& os, const segment& s) {
  return os << "{" << s.copies << ", " << s.len << ", " << s.where << "}";
}
std::ostream& operator<<(std::ostream& os, const copyrec& c) {
  return os << "{" << c.delta << ", " << c.len << "}";
}

}  // namespace pm

namespace {

using pm::copyrec;
using pm::diffinstr;
using pm::iso_entry;
using pm::segment;
// Stands in a segment's len when a package follows instead of literal bytes; where is then an
// entry index, not an offset.
constexpr uint32_t P = pm::ISODIFF_PACKAGE;
// Top bit of a copy delta, meaning backwards. After a copy of 50 to 55, a start at 20 is stored as
// 35 with this bit set.
constexpr uint32_t kBack = 0x80000000u;

// New entries at the given payload offsets with the given pieces before them
// (an offset equal to the previous one lists the same file again), plus the
// terminator.
std::vector<iso_entry> entries(std::initializer_list<std::pair<int64_t, uint32_t>> offs_pieces) {
  std::vector<iso_entry> v;
  for (auto [off, piece] : offs_pieces) {
    iso_entry& e = v.emplace_back();
    e.has_name = true;
    e.off = off;
    e.piece_len = piece;
  }
  v.emplace_back();
  return v;
}

// Pieces are laid end to end with a package after each distinct file. With pieces 10, 0 and 5, a
// literal of 20 splits into 10, 5 and 5 bytes, and the second package has index 2 because index 1
// repeats the first file.
TEST(SplitInstructions, CutsAtPackagePositions) {
  const struct {
    const char* what;
    std::vector<iso_entry> ents;
    std::vector<diffinstr> instr;  // copylen, extralen, extraoff, copyoff
    std::vector<segment> segs;
    std::vector<copyrec> copies;
  } cases[] = {
      {"no packages: copies and literals",
       entries({}),
       {{5, 3, 5, 50}, {5, 0, 13, 20}},
       {{1, 3, 5}, {1, 0, 0}},
       {{50, 5}, {(55 - 20) | kBack, 5}}},
      {"copy across a package position continues with delta 0",
       entries({{1000, 10}}),
       {{15, 0, 15, 100}},
       {{1, P, 0}, {1, 0, 0}},
       {{100, 10}, {0, 5}}},
      {"literal ending at a package position",
       entries({{1000, 10}}),
       {{4, 6, 4, 0}, {5, 0, 15, 20}},
       {{1, 6, 4}, {0, P, 0}, {1, 0, 0}},
       {{0, 4}, {16, 5}}},
      {"literal across two packages; a file listed twice counts once",
       entries({{1000, 10}, {1000, 0}, {3000, 5}}),
       {{0, 20, 0, 0}},
       {{0, 10, 0}, {0, P, 0}, {0, 5, 10}, {0, P, 2}, {0, 5, 15}},
       {}},
      {"copy ending exactly at the package, then the trailing piece",
       entries({{1000, 8}}),
       {{8, 2, 8, 30}},
       {{1, P, 0}, {0, 2, 8}},
       {{30, 8}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<segment> segs;
    std::vector<copyrec> copies;
    pm::split_instructions(c.instr, &c.ents, int(c.ents.size()) - 1, &segs, &copies);
    EXPECT_EQ(segs, c.segs);
    EXPECT_EQ(copies, c.copies);
  }
}

TEST(SplitInstructions, PackagePositionNotReachedStops) {
  pm::ScopedFatalMode mode(pm::FatalMode::kThrowQuiet);
  // The package needs 10 bytes before it but the instructions give 5, so 5 are left.
  std::vector<iso_entry> ents = entries({{1000, 10}});
  std::vector<segment> segs;
  std::vector<copyrec> copies;
  try {
    pm::split_instructions({{0, 5, 0, 0}}, &ents, 1, &segs, &copies);
    FAIL() << "no stop";
  } catch (const pm::FatalError& e) {
    EXPECT_STREQ(e.what(), "oops, left = 5 0 1\n");
  }
}

TEST(StripIso, PiecesAndBadLayouts) {
  pmtest::ScopedTempDir dir;
  pmtest::Bytes img = pmtest::random_bytes(1000, 7);
  pmtest::write_file(dir.file("img"), img);
  auto ent = [](const char* name, int64_t off, uint32_t len) {
    iso_entry e;
    e.name = name;
    e.has_name = true;
    e.off = off;
    e.len = len;
    return e;
  };
  // In the first case the payloads at 100 to 150 and 400 to 500 leave pieces of 100, 250 and 500
  // bytes. The bad layouts fail because 100 + 50 passes 120 and 990 + 20 passes 1000.
  const struct {
    const char* what;
    std::vector<iso_entry> ents;  // without the terminator
    const char* message;          // "" when stripping succeeds
  } cases[] = {
      {"two payloads, one listed twice", {ent("a", 100, 50), ent("b", 100, 50), ent("c", 400, 100)}, ""},
      {"payload ends at the image end", {ent("a", 900, 100)}, ""},
      {"same position, other size", {ent("a", 100, 50), ent("b", 100, 60)},
       "files at same pos with different sizes\n"},
      {"overlap", {ent("a", 100, 50), ent("b", 120, 10)}, "files overlap a b 100 50 120\n"},
      {"payload past the image end", {ent("a", 990, 20)}, "size < skipsum\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The call fills in piece offsets and lengths, so it works on a copy of the case's entries.
    std::vector<iso_entry> ents = c.ents;
    ents.emplace_back();
    int count = int(c.ents.size());
    pm::UniqueFile fp(fopen(dir.file("img").c_str(), "rb"));
    pm::ScopedFatalMode mode(pm::FatalMode::kThrowQuiet);
    pm::malloc_bytes out;
    std::string error;
    uint32_t len = 0;
    try {
      len = pm::strip_iso(fp.get(), ents, count, &out);
    } catch (const pm::FatalError& e) {
      error = e.what();
    }
    EXPECT_EQ(error, c.message);
    if (!error.empty()) continue;
    // The pieces in order rebuild the image with the payloads cut out.
    pmtest::Bytes want;
    int64_t pos = 0;
    // Index count is the terminator; its offset becomes the image length, which makes its piece
    // the tail of the image.
    for (int i = 0; i <= count; i++) {
      if (!pm::iso_distinct(ents, count, i)) {
        EXPECT_EQ(ents[i].piece_len, 0u);
        continue;
      }
      EXPECT_EQ(ents[i].piece_off, want.size());
      EXPECT_EQ(ents[i].piece_len, uint32_t(ents[i].off - pos));
      want.insert(want.end(), img.begin() + pos, img.begin() + ents[i].off);
      pos = ents[i].off + ents[i].len;
    }
    EXPECT_EQ(ents[count].off, 1000);
    ASSERT_EQ(len, want.size());
    EXPECT_EQ(pmtest::Bytes(out.get(), out.get() + len), want);
  }
}

}  // namespace
