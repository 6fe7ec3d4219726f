// pmrepo's records: index.json read back exactly as written, hostile
// indexes refused with their reason, results made under other options
// ignored, rpm's version order.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "fatal.h"
#include "repoindex.h"

namespace pm::repo {
namespace {

// Checks the index, plan and result records by turning them into text, reading them back and
// comparing, and checks the version comparison with a table. pkg() and sample() build one fixed
// index that the record tests start from. The refusal test edits the text of a good index once per
// case, so its patterns depend on the exact spelling and spacing that index_to_text gives. Tests
// that want the finished delta take sample().pairs[1], so the order of the pairs in sample()
// matters to them.
pkgref pkg(const std::string& name, const std::string& epoch, const std::string& version) {
  pkgref p;
  p.name = name;
  p.epoch = epoch;
  p.version = version;
  p.release = "1";
  p.arch = "noarch";
  p.file = name + "-" + version + "-1.noarch.rpm";
  p.path = "/srv/" + p.file;
  p.size = 1000 + version.size();
  // The digit follows the length of the version: "1.0" has three characters and gives 64 times
  // 'd'. A version of more than five characters would go past 'f' and no longer be a hexadecimal
  // digit, which the index reader refuses.
  p.sha256 = std::string(64, version.empty() ? '0' : 'a' + char(version.size()));
  return p;
}

repoindex sample() {
  repoindex ix;
  ix.opts.compression = "xz";
  ix.max_ratio = 0.5;
  ix.count = 2;
  pairrec made;
  made.oldp = pkg("pa", "", "1.0");
  made.newp = pkg("pa", "", "1.1");
  made.delta_file = "pa-1.0-1_1.1-1.noarch.pmr";
  made.status = "made";
  made.delta_size = 77;
  made.delta_sha256 = std::string(64, 'f');
  made.sequence = "pa-1.0-1-00112233445566778899aabbccddeeff";
  // The later records are copies with fields overwritten, so what is not reset carries over: big
  // keeps no hash or sequence because both are cleared, and bad then inherits that state together
  // with the size 900.
  pairrec big = made;
  big.oldp = pkg("pe", "2", "0.5");
  big.newp = pkg("pe", "2", "0.6");
  big.delta_file = "pe-2:0.5-1_2:0.6-1.noarch.pmr";
  big.status = kNotWorthIt;
  big.delta_sha256.clear();
  big.sequence.clear();
  big.delta_size = 900;
  pairrec bad = big;
  bad.status = kFailed;
  bad.message = "payload read failed";
  bad.delta_file = "pf-1_2.noarch.pmr";
  // The finished delta sits in the middle, not in the order of building. Other tests address it as
  // pairs[1], and a text replacement that also fits the "pe" pair changes that one first.
  ix.pairs = {big, made, bad};
  ix.lone.push_back({pkg("pnew", "", "1.0"), "", kNoOlder, ""});
  // A lone entry carries either a package or a bare path. This one has no package because the file
  // could not be read as one, so both shapes pass through the round trip.
  ix.lone.push_back({std::nullopt, "/srv/junk.rpm", kNotPackage, "not a rpm"});
  return ix;
}

TEST(PmrepoIndex, WrittenTextReadsBackToTheSameText) {
  const std::string text = index_to_text(sample());
  repoindex back = index_from_text(text, "index.json");
  EXPECT_EQ(index_to_text(back), text);
  ASSERT_EQ(back.pairs.size(), 3u);
  EXPECT_EQ(back.opts, sample().opts);
  EXPECT_EQ(back.max_ratio, 0.5);
  // Paths of the server's files stay out of the index.
  EXPECT_EQ(text.find("/srv/pa"), std::string::npos);

  repoplan plan;
  plan.base = sample();
  plan.todo = {sample().pairs[1]};
  // A pair still to be done has no status yet, so the round trip also covers an empty one.
  plan.todo[0].status.clear();
  plan.stale = {"old-1_2.noarch.pmr"};
  plan.tasks = 3;
  const std::string ptext = plan_to_text(plan);
  repoplan pback = plan_from_text(ptext, "plan.json");
  EXPECT_EQ(plan_to_text(pback), ptext);
  // Unlike the index, the plan has to keep the full paths, since the work it lists is done on
  // those files.
  EXPECT_EQ(pback.todo.at(0).newp.path, "/srv/pa-1.1-1.noarch.rpm");
}

TEST(PmrepoIndex, HostileIndexesAreRefusedWithTheirReason) {
  const std::string good = index_to_text(sample());
  struct Case {
    const char* from;  // replaced once in the good index
    const char* to;
    const char* reason;
  };
  const Case cases[] = {
      {"\"file\": \"pa-1.1-1.noarch.rpm\"", "\"file\": \"../pa-1.1-1.noarch.rpm\"",
       "package file name is not a plain name"},
      {"\"file\": \"pa-1.1-1.noarch.rpm\"", "\"file\": \".hidden.rpm\"",
       "package file name is not a plain name"},
      {"\"file\": \"pa-1.0-1_1.1-1.noarch.pmr\"", "\"file\": \"/etc/passwd\"",
       "delta file name is not a plain name"},
      {"\"file\": \"pa-1.0-1_1.1-1.noarch.pmr\"", "\"file\": \"a\\u001b[2Jb\"",
       "delta file name is not a plain name"},
      {"\"name\": \"pa\"", "\"name\": \"p/a\"", "package name, version, release or arch unfit"},
      {"\"version\": \"1.1\"", "\"version\": \"1-1\"", "package name, version, release or arch unfit"},
      {"\"name\": \"pa\"", "\"name\": \"-pa\"", "package name, version, release or arch unfit"},
      {"\"epoch\": \"2\"", "\"epoch\": \"x\"", "package name, version, release or arch unfit"},
      {"\"epoch\": \"2\"", "\"epoch\": \"123456789012\"", "package name, version, release or arch unfit"},
      {"\"sha256\": \"ffff", "\"sha256\": \"FFff", "sha256 is not 64 hexadecimal digits"},
      {"\"format\": 1", "\"format\": 2", "unknown format"},
      {"\"kind\": \"standard\"", "\"kind\": \"rpm-only\"", "delta of another kind"},
      {"\n  \"kind\": \"standard\"", "\n  \"kind\": \"other\"", "unknown kind"},
      {"\"size\": 77", "\"size\": -77", "sizes must be whole numbers"},
      {"\"size\": 77", "\"size\": \"77\"", "sizes must be whole numbers"},
      {"\"count\": 2", "\"cuont\": 2", "key 'count' not found"},
      {"\"deltas\": [", "\"deltas\": [1, ", "cannot use at() with number"},
      {"\"size\": 77", "\"size\": 7.5", "sizes must be whole numbers"},
      {"\"max_ratio\"", "\"max_ratio\" ]", "parse error"},
  };
  // Makes a fatal stop arrive as a FatalError, which the catch blocks below rely on to go on with
  // the next case.
  ScopedFatalMode quiet(FatalMode::kThrowQuiet);
  for (const Case& c : cases) {
    std::string text = good;
    size_t at = text.find(c.from);
    // A pattern that no longer occurs would leave the good index unchanged, so the test stops here
    // instead of blaming the reader for accepting it.
    ASSERT_NE(at, std::string::npos) << c.from;
    text.replace(at, strlen(c.from), c.to);
    try {
      index_from_text(text, "ix");
      ADD_FAILURE() << "accepted: " << c.to;
    } catch (const FatalError& e) {
      // rfind with position 0 matches only at the start, so the message must begin with the name
      // given to the reader and not just contain it.
      EXPECT_EQ(std::string(e.what()).rfind("ix: bad index: ", 0), 0u) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << c.to << ": " << e.what();
    }
  }
  // Well-formed JSON whose top level is an array, not an object.
  EXPECT_THROW(index_from_text("[]", "ix"), FatalError);
  // Every cut of the index is refused, never a crash.
  for (size_t n = 0; n < good.size(); n += 7) {
    try {
      index_from_text(good.substr(0, n), "ix");
      ADD_FAILURE() << "accepted the first " << n << " bytes";
    } catch (const FatalError&) {
    }
  }
}

// A stored result is reported as unusable through the return value, not by a fatal stop, so this
// test needs no fatal mode, not even for the text cut in half.
TEST(PmrepoIndex, ResultsCountOnlyUnderTheirOptions) {
  pairrec r = sample().pairs[1];
  deltaopts opts;
  const std::string text = result_to_text(r, opts);
  pairrec back;
  ASSERT_TRUE(result_from_text(text, opts, &back));
  EXPECT_EQ(back.status, "made");
  EXPECT_EQ(back.delta_sha256, r.delta_sha256);
  deltaopts other = opts;
  other.rpmonly = true;
  EXPECT_FALSE(result_from_text(text, other, &back));
  // Starts again from the matching options, so that the compression alone differs and the refusal
  // cannot come from rpmonly.
  other = opts;
  other.compression = "gzip";
  EXPECT_FALSE(result_from_text(text, other, &back));
  EXPECT_FALSE(result_from_text(text.substr(0, text.size() / 2), opts, &back));
}

TEST(PmrepoIndex, VersionsInRpmsOrder) {
  struct Case {
    const char *ea, *va, *ra, *eb, *vb, *rb;
    int want;
  } cases[] = {
      {"", "1.9", "1", "", "1.10", "1", -1},   // numbers, not text
      {"1", "0.5", "1", "", "2.0", "1", 1},    // the epoch first
      {"", "1.0", "1", "0", "1.0", "1", 0},    // no epoch is epoch 0
      {"", "1.0", "2", "", "1.0", "10", -1},   // then the release
      {"", "1.0~rc1", "1", "", "1.0", "1", -1},  // a tilde sorts before everything
      {"", "1.0", "1", "", "1.0a", "1", -1},
  };
  for (const Case& c : cases) {
    int got = evrcmp(c.ea, c.va, c.ra, c.eb, c.vb, c.rb);
    // Only the sign of evrcmp counts, so it is reduced to -1, 0 or 1: a return of -3 becomes 0 - 1
    // = -1. The swapped call must then give the opposite sign, and 0 stays 0.
    EXPECT_EQ((got > 0) - (got < 0), c.want) << c.va << " " << c.vb;
    int rev = evrcmp(c.eb, c.vb, c.rb, c.ea, c.va, c.ra);
    EXPECT_EQ((rev > 0) - (rev < 0), -c.want) << c.vb << " " << c.va;
  }
}

}  // namespace
}  // namespace pm::repo
