// Compressed members: files made by the real gzip, bzip2 and xz programs are
// found with the settings that reproduce them, and those settings rebuild
// them byte for byte; what no setting reproduces is left alone; a decoder
// stops at the length it was promised.
#include <gtest/gtest.h>

#include <string>

#include "recomp.h"
#include "test_util.h"

namespace {

using pmtest::Bytes;

// Text with some variety, so that gzip's and zlib's block choices differ on
// the larger sizes.
std::string text(size_t lines) {
  static const char* kWords[] = {"the", "page", "of", "manual", "option", "file", "system",
                                 "returns", "value", "error", "when", "with", "for", "each"};
  std::string s;
  uint32_t r = 12345;
  for (size_t i = 0; i < lines; i++) {
    s += std::to_string(i);
    for (int k = 0; k < 9; k++) {
      r = r * 1103515245u + 12345u;
      s += ' ';
      s += kWords[(r >> 16) % 14];
    }
    s += '\n';
  }
  return s;
}

// The bytes `command` (a shell pipeline reading the file) makes of contents.
Bytes made_by(const std::string& command, const std::string& contents) {
  pmtest::ScopedTempDir dir;
  std::string in = dir.file("in"), out = dir.file("out");
  pmtest::write_file(in, Bytes(contents.begin(), contents.end()));
  EXPECT_EQ(pmtest::run(command + " <" + in + " >" + out), 0) << command;
  return pmtest::read_file(out);
}

Bytes rebuild(const pm::member_found& f) {
  auto enc = pm::member_encoder::make(f.method, f.params);
  Bytes out;
  if (!enc) return out;
  // In uneven pieces, as the applier's records hand them over.
  for (size_t at = 0; at < f.contents.size();) {
    size_t n = std::min<size_t>(f.contents.size() - at, 1 + at % 7919);
    EXPECT_TRUE(enc->put({f.contents.data() + at, n}, out));
    at += n;
  }
  EXPECT_TRUE(enc->finish(out));
  return out;
}

TEST(Recomp, RealCompressorsAreReproduced) {
  const struct {
    const char* command;
    size_t lines;
    uint32_t kind, engine;
  } kCases[] = {
      {"gzip -9n", 300, pm::kMemberGzip, pm::kEngineZlib},
      {"gzip -6n", 300, pm::kMemberGzip, pm::kEngineZlib},
      {"gzip -1n", 300, pm::kMemberGzip, pm::kEngineZlib},
      // Larger files: GNU gzip's own block splitting, which zlib does not share.
      {"gzip -6n", 3000, pm::kMemberGzip, pm::kEngineGzip},
      {"gzip -9", 300, pm::kMemberGzip, pm::kEngineZlib},  // with the name and time in the header
      {"bzip2 -9", 2000, pm::kMemberBzip2, pm::kEngineLibbz2},
      {"bzip2 -1", 2000, pm::kMemberBzip2, pm::kEngineLibbz2},
      {"xz -6", 2000, pm::kMemberXz, pm::kEngineLiblzma},
      {"xz -9e", 2000, pm::kMemberXz, pm::kEngineLiblzma},
      {"xz -0 --check=crc32", 2000, pm::kMemberXz, pm::kEngineLiblzma},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.command);
    Bytes file = made_by(c.command, text(c.lines));
    pm::finder_budget budget;
    auto found = pm::recomp_find(file, budget);
    ASSERT_TRUE(found);
    EXPECT_EQ(pm::method_kind(found->method), c.kind);
    EXPECT_EQ(pm::method_engine(found->method), c.engine);
    EXPECT_EQ(std::string(found->contents.begin(), found->contents.end()), text(c.lines));
    EXPECT_EQ(rebuild(*found), file);
  }
}

// Files of the gzip program compressed in one run of it come out as each
// one's own run makes them; a batch with a member at a wrong length, or of
// another level, is refused whole (its outputs cleared).
TEST(Recomp, GzipProgramBatchIsEachFileAlone) {
  struct member {
    pm::member_found found;
    Bytes file, out;
  };
  std::vector<member> ms;
  for (size_t lines : {3000, 5000, 4000, 6000}) {
    member m;
    m.file = made_by("gzip -9n", text(lines) + std::to_string(lines));
    pm::finder_budget budget;
    auto found = pm::recomp_find(m.file, budget);
    ASSERT_TRUE(found);
    m.found = std::move(*found);
    ms.push_back(std::move(m));
  }
  for (const member& m : ms) ASSERT_EQ(pm::method_engine(m.found.method), pm::kEngineGzip);
  auto jobs = [&](size_t n) {
    std::vector<pm::member_batch_job> v;
    for (size_t i = 0; i < n; i++) {
      const pm::member_found& f = ms[i].found;
      v.push_back({f.method, f.params, ms[i].file.size(), f.contents, &ms[i].out});
    }
    return v;
  };
  std::vector<pm::member_batch_job> all = jobs(ms.size());
  ASSERT_TRUE(pm::member_encode_batch(all));
  for (const member& m : ms) EXPECT_EQ(m.out, m.file);

  for (uint64_t complen : {ms[1].file.size() + 1, uint64_t(UINT32_MAX)}) {  // the last: a crafted claim
    std::vector<pm::member_batch_job> wrong = jobs(ms.size());
    wrong[1].complen = complen;
    EXPECT_FALSE(pm::member_encode_batch(wrong));
    for (const member& m : ms) EXPECT_TRUE(m.out.empty());
  }

  std::vector<pm::member_batch_job> mixed = jobs(2);
  mixed[1].method = pm::member_method(pm::kMemberGzip, pm::kEngineGzip, 6, 0);
  EXPECT_FALSE(pm::member_batchable(mixed[0].method, mixed[1].method));
  EXPECT_FALSE(pm::member_encode_batch(mixed));
}

TEST(Recomp, WhatNoSettingReproducesIsLeftAlone) {
  const std::string t = text(8000);
  Bytes gz = made_by("gzip -9n", text(300));
  Bytes two_members = gz;
  two_members.insert(two_members.end(), gz.begin(), gz.end());
  Bytes cut(gz.begin(), gz.end() - 1);
  Bytes bad_crc = gz;
  bad_crc[gz.size() - 6] ^= 1;
  Bytes trailing = gz;
  trailing.push_back(0);
  const struct {
    const char* label;
    Bytes file;
  } kCases[] = {
      {"rsyncable", made_by("gzip -9n --rsyncable", t)},
      {"two gzip members", two_members},
      {"cut short", cut},
      {"wrong CRC", bad_crc},
      {"a byte behind the stream", trailing},
      {"two xz streams", [] {
         Bytes x = made_by("xz -6", text(100));
         Bytes both = x;
         both.insert(both.end(), x.begin(), x.end());
         return both;
       }()},
      {"not compressed", Bytes(t.begin(), t.begin() + 1000)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    pm::finder_budget budget;
    EXPECT_FALSE(pm::recomp_find(c.file, budget));
  }
  // A spent budget finds nothing.
  pm::finder_budget none{0};
  EXPECT_FALSE(pm::recomp_find(gz, none));
}

// A decoder promised n bytes stops soon after them, however far the stream
// would expand: a gzip, bzip2 and xz stream of 64 MiB of zeros.
TEST(Recomp, DecoderStopsAtItsPromisedLength) {
  for (const char* command : {"gzip -9n", "bzip2 -9", "xz -6"}) {
    SCOPED_TRACE(command);
    pmtest::ScopedTempDir dir;
    std::string out = dir.file("bomb");
    ASSERT_EQ(pmtest::run(std::string("head -c 67108864 /dev/zero | ") + command + " >" + out), 0);
    Bytes bomb = pmtest::read_file(out);
    uint32_t kind = pm::member_sniff(bomb);
    ASSERT_NE(kind, 0u);
    auto dec = pm::member_decoder::make(kind, 1000);
    ASSERT_TRUE(dec);
    Bytes got;
    bool ok = true;
    for (size_t at = 0; ok && at < bomb.size(); at += 1024)
      ok = dec->put({bomb.data() + at, std::min<size_t>(1024, bomb.size() - at)}, got);
    EXPECT_FALSE(ok);
    EXPECT_LT(got.size(), size_t(64) << 20);
  }
}

}  // namespace
