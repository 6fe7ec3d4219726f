/*
 * Checks how a package's payload is found and how a new package is paired with an old one. The
 * locator tests build a package in memory or take a fixture, place it at block 3 of a temporary
 * image and let the locator visit it. They then compare the entry it adds, or the message it stops
 * with. Version comparison and the choice of the old package are tested on plain values, without
 * files.
 */
#include "rpmlocate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fatal.h"
#include "test_util.h"
#include "util.h"

namespace {

using pmtest::Bytes;

// The key joins what stands before the second '-' from the right with what follows the last '.';
// the dashes are looked for before that dot only. foo-bar-2.1-3.noarch loses -2.1-3 and gives
// foo-bar.noarch, while foo-1.i586 has a single dash and stays whole. A .delta or .patch suffix
// stays attached to the architecture.
TEST(PayloadKey, DropsVersionAndRelease) {
  const struct {
    const char* file;
    const char* key;
  } cases[] = {
      {"foo-1.0-1.i586.rpm", "foo.i586"},
      {"foo-bar-2.1-3.noarch.rpm", "foo-bar.noarch"},
      {"foo-1.0-1.i586.delta.rpm", "foo.i586.delta"},
      {"foo-1.0-1.i586.delta.patch.rpm", "foo.i586.delta.patch"},
      {"foo-1.0-1.i586.patch.rpm", "foo.i586.patch"},
      {"foo-1.i586.rpm", "foo-1.i586"},
      {"foo-1.0-1.rpm", "foo-1.0-1"},
      {"foo.rpm", "foo"},
      {"x.rpm", "x"},
      {"-a-b.c.rpm", "-a-b.c"},        // a '-' at position 0 is never taken
      {"a-1-2.x.y.rpm", "a.y"},         // the last '.' decides
      {".delta.rpm", ".delta"},         // too short for the suffix
  };
  for (const auto& c : cases) EXPECT_EQ(pm::payload_key(c.file), c.key) << c.file;
}

// A package image: lead, signature header (store padded to 8), main header
// whose store holds the payload flags (when given), then the payload.
struct Pkg {
  // The size is declared as it is, but bytes() fills up to the next multiple of 8: a value of 13
  // would be followed by 16 bytes.
  uint32_t sig_store = 16;
  std::string flags = "9";  // empty: no payload flags entry
  bool terminate_flags = true;
  size_t payload = 100;

  Bytes bytes() const {
    Bytes b(96);
    b[0] = 0xed; b[1] = 0xab; b[2] = 0xee; b[3] = 0xdb; b[4] = 3; b[79] = 5;
    auto intro = [&b](uint32_t count, uint32_t store) {
      Bytes h = {0x8e, 0xad, 0xe8, 0x01, 0, 0, 0, 0};
      h.resize(16);
      pm::put_be32(&h[8], count);
      pm::put_be32(&h[12], store);
      b.insert(b.end(), h.begin(), h.end());
    };
    intro(0, sig_store);
    b.resize(b.size() + ((sig_store + 7) & ~7u), 's');
    Bytes store(flags.begin(), flags.end());
    if (terminate_flags) store.push_back(0);
    // With empty flags the main header is a bare intro: count and store size are 0, and the lone
    // terminator in store is not written.
    intro(flags.empty() ? 0 : 1, uint32_t(flags.empty() ? 0 : store.size()));
    if (!flags.empty()) {
      Bytes e(16);
      pm::put_be32(&e[0], 1126);
      pm::put_be32(&e[4], 6);
      pm::put_be32(&e[12], 1);
      b.insert(b.end(), e.begin(), e.end());
      b.insert(b.end(), store.begin(), store.end());
    }
    b.resize(b.size() + payload, 'p');
    return b;
  }
  // The payload comes last, so it starts at the total less its length. By default 96 for the lead,
  // 32 for the signature, 16 for the intro, 16 for the entry and 2 for "9" with its zero make 162.
  size_t payload_off() const { return bytes().size() - payload; }
};

// Runs the locator on the package stored at block 3 of a file; returns the
// entries it added, or the message it stopped with.
std::vector<pm::iso_entry> locate(const Bytes& pkg, const char* name, std::string* error,
                                  uint32_t size = 0) {
  pmtest::ScopedTempDir dir;
  // Rounds up to whole 2048-byte blocks: a package of 262 bytes gives 8453 / 2048 = 4 blocks, with
  // zeros behind the package.
  Bytes img((3 * 2048 + pkg.size() + 2047) / 2048 * 2048);
  std::copy(pkg.begin(), pkg.end(), img.begin() + 3 * 2048);
  pmtest::write_file(dir.file("img"), img);
  pm::UniqueFile fp(fopen(dir.file("img").c_str(), "rb"));
  std::vector<pm::iso_entry> list;
  // Turns a fatal stop into an exception whose text is handed to the caller. Without a stop *error
  // is left alone, so callers pass an empty string.
  pm::ScopedFatalMode mode(pm::FatalMode::kThrowQuiet);
  try {
    // A size of 0 means the whole package; another value claims a shorter file than the stored
    // one, which is how truncation is tested.
    pm::payload_locator().visit(list, name, fp.get(), 3, size ? size : uint32_t(pkg.size()));
  } catch (const pm::FatalError& e) {
    *error = e.what();
  }
  return list;
}

TEST(PayloadLocator, FindsPayloadAndFlags) {
  const struct {
    const char* what;
    Pkg pkg;
    const char* flags;
  } cases[] = {
      {"level 9", {}, "9"},
      {"level 6", {.flags = "6"}, "6"},
      {"no payload flags", {.flags = ""}, ""},
      {"flags not a digit", {.flags = "x"}, "x"},
      {"threads", {.flags = "19T4"}, "19T4"},
      {"headers across several blocks", {.sig_store = 9000, .flags = "7", .payload = 5000}, "7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string error;
    Bytes b = c.pkg.bytes();
    std::vector<pm::iso_entry> list = locate(b, "foo-1.0-1.noarch.rpm", &error);
    ASSERT_EQ(error, "");
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].name, "foo.noarch");
    EXPECT_TRUE(list[0].has_name);
    EXPECT_EQ(list[0].off, int64_t(3 * 2048 + c.pkg.payload_off()));
    EXPECT_EQ(list[0].len, uint32_t(c.pkg.payload));
    EXPECT_EQ(list[0].flags, c.flags);
    EXPECT_EQ(list[0].piece_off, 0u);
    EXPECT_EQ(list[0].piece_len, 0u);
  }
}

// A wrong lead magic is no error, even under an .rpm name: the file is passed over in silence.
// Damage behind a good lead stops the run instead.
TEST(PayloadLocator, NotAPackageIsLeftOut) {
  std::string error;
  Bytes b = Pkg{}.bytes();
  b[0] = 'X';
  EXPECT_TRUE(locate(b, "a.rpm", &error).empty());
  EXPECT_EQ(error, "");
}

TEST(PayloadLocator, DamagedPackagesStop) {
  Pkg ok;
  Bytes good = ok.bytes();
  size_t h = 96 + 16 + 16;  // main header offset with sig_store 16
  // Byte 97 is the second magic byte of the signature header and 108 the start of its store size.
  // A size of h + 15 cuts the main intro one byte short, and payload_off() ends the file just
  // where the payload would begin.
  const struct {
    const char* what;
    Bytes pkg;
    uint32_t size;
    const char* message;
  } cases[] = {
      {"signature magic", [&] { Bytes b = good; b[97] = 0; return b; }(), 0,
       "bad rpm (bad sigheader): p.rpm\n"},
      {"signature larger than any header", [&] { Bytes b = good; pm::put_be32(&b[108], 0x7fffffff); return b; }(), 0,
       "bad rpm (bad sigheader): p.rpm\n"},
      {"file ends in the header intro", good, uint32_t(h + 15), "bad rpm (no header): p.rpm\n"},
      {"main header magic", [&] { Bytes b = good; b[h] = 0; return b; }(), 0,
       "bad rpm (bad header): p.rpm\n"},
      {"empty payload", good, uint32_t(ok.payload_off()), "bad rpm (EOF): p.rpm\n"},
      {"unterminated string in the header", Pkg{.terminate_flags = false}.bytes(), 0,
       "bad rpm (bad h): p.rpm\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string error;
    EXPECT_TRUE(locate(c.pkg, "p.rpm", &error, c.size).empty());
    EXPECT_EQ(error, c.message);
  }
}

}  // namespace

// ---- pairing old and new packages ----

TEST(PayloadLocator, TakesThePackagesIdentity) {
  // The fixture arguments say nothing of delta or patch, so the expected kind can only come from
  // the suffix of the file name.
  const struct {
    const char* args;
    const char* file;
    const char* arch;
    uint32_t epoch;
    int kind;
  } cases[] = {
      {"-n pmloc -v 1.4 -r 3 -e 2 -a x86_64", "pmloc-2:1.4-3.x86_64.rpm", "x86_64", 2, 0},
      {"-n pmloc -v 1.4 -r 3", "pmloc-1.4-3.noarch.delta.rpm", "noarch", 0, pm::ISO_KIND_DELTA},
      {"-n pmloc -v 1.4 -r 3 -x src", "pmloc-1.4-3.src.patch.rpm", "src", 0, pm::ISO_KIND_PATCH},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    std::string error;
    std::vector<pm::iso_entry> list =
        locate(pmtest::read_file(pmtest::fixture_rpm(c.args)), c.file, &error);
    ASSERT_EQ(error, "");
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].pkgname, "pmloc");
    EXPECT_EQ(list[0].arch, c.arch);
    EXPECT_EQ(list[0].epoch, c.epoch);
    EXPECT_EQ(list[0].version, "1.4");
    EXPECT_EQ(list[0].release, "3");
    EXPECT_EQ(list[0].kind, c.kind);
  }
}

// Runs of digits compare as numbers, so 1.10 beats 1.9 and 1.010 equals 1.10, and separators only
// split. A number beats letters; '~' sorts before the end of the string, '^' after it but before a
// further segment.
TEST(Rpmvercmp, OrdersAsRpmDoes) {
  const struct {
    const char *a, *b;
    int want;
  } cases[] = {
      {"1.0", "1.0", 0},         {"1.0", "2.0", -1},       {"2.0.1", "2.0", 1},
      {"1.10", "1.9", 1},        {"1.010", "1.10", 0},     {"1.0a", "1.0", 1},
      {"1.0", "1.0b", -1},       {"5.5p1", "5.5p10", -1},  {"10xyz", "10.1xyz", -1},
      {"1.0~rc1", "1.0", -1},    {"1.0~rc1", "1.0~rc2", -1}, {"1.0^git1", "1.0", 1},
      {"1.0^git1", "1.0.1", -1}, {"a", "1", -1},           {"1.0-1", "1.0.1", 0},
      {"7.88.1", "7.88.1", 0},   {"deb12u15", "deb12u5", 1}, {"1_2", "1.2", 0},
  };
  for (const auto& c : cases) {
    // Checked both ways round, since swapping the arguments must flip the sign.
    EXPECT_EQ(pm::rpmvercmp(c.a, c.b), c.want) << c.a << " vs " << c.b;
    EXPECT_EQ(pm::rpmvercmp(c.b, c.a), -c.want) << c.b << " vs " << c.a;
  }
}

// Which old package a new one is diffed against.
TEST(MostSimilarOld, SameNameSameArchAndKindThenNewest) {
  auto pkg = [](const char* name, const char* arch, uint32_t epoch, const char* v, const char* r,
                int kind = 0) {
    pm::iso_entry e;
    e.pkgname = name;
    e.arch = arch;
    e.epoch = epoch;
    e.version = v;
    e.release = r;
    e.kind = kind;
    e.name = std::string(name) + "." + arch;
    return e;
  };
  const std::vector<pm::iso_entry> olds = {
      pkg("foo", "x86_64", 0, "1.0", "1"),    // 0
      pkg("foo", "x86_64", 0, "1.2", "1"),    // 1: newest x86_64
      pkg("foo", "noarch", 0, "3.0", "1"),    // 2: newer, other arch
      pkg("foo", "x86_64", 0, "1.2", "1", pm::ISO_KIND_DELTA),  // 3
      pkg("bar", "noarch", 1, "0.1", "1"),    // 4: epoch wins
      pkg("bar", "noarch", 0, "9.9", "1"),    // 5
      pkg("baz", "src", 0, "2", "1"),         // 6
      pkg("foo", "x86_64", 0, "1.2", "1"),    // 7: as new as 1, later in the list
  };
  const struct {
    pm::iso_entry n;
    // Index into olds, or -1 if none has the name. On a tie the earlier entry wins, hence 1 and
    // not 7.
    int want;
  } cases[] = {
      {pkg("foo", "x86_64", 0, "1.3", "1"), 1},
      {pkg("foo", "aarch64", 0, "1.3", "1"), 2},  // no same arch: the newest of the name
      {pkg("foo", "x86_64", 0, "1.3", "1", pm::ISO_KIND_DELTA), 3},
      {pkg("bar", "noarch", 1, "0.2", "1"), 4},
      {pkg("baz", "x86_64", 0, "3", "1"), 6},
      {pkg("qux", "x86_64", 0, "1", "1"), -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n.name + " " + c.n.version);
    EXPECT_EQ(pm::most_similar_old(olds, int(olds.size()), c.n), c.want);
  }
  // Without a package name (no NAME tag) the key decides, as it always did.
  pm::iso_entry anon = pkg("", "x86_64", 0, "1", "1");
  // Replaces the key ".x86_64" that pkg() built from the empty name. It now equals the key of
  // entry 2, which is chosen although anon.arch differs.
  anon.name = "foo.noarch";
  EXPECT_EQ(pm::most_similar_old(olds, int(olds.size()), anon), 2);
}
