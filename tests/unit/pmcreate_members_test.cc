// The streaming member walk of the windowed and bounded modes: whatever
// pieces the archive arrives in, it expands the same members to the same
// bytes as the walk over the whole archive, keeps files beyond its bound as
// bytes, and passes an archive it cannot follow as it is.
#include "members.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cfile.h"
#include "test_util.h"

namespace {

using pmtest::Bytes;

std::string text(int lines, int version) {
  std::string s;
  for (int i = 0; i < lines; i++)
    s += "line " + std::to_string(i) + (i % 50 == 0 ? " of version " + std::to_string(version) : " stays") + "\n";
  return s;
}

std::string str(const Bytes& b) { return std::string(b.begin(), b.end()); }

// An archive behind `prefix` bytes: a gzip file, plain text, a bzip2 file, a
// large gzip file, a symlink whose target reads like gzip, the trailer.
Bytes archive(size_t prefix) {
  Bytes a;
  auto comp = [](const std::string& s, int code) { return str(pmtest::compress_block(Bytes(s.begin(), s.end()), code)); };
  pmtest::cpio_entry(a, "usr/share/a.1.gz", 0100644, comp(text(200, 1), 0x901));
  pmtest::cpio_entry(a, "usr/share/plain", 0100644, text(30, 1));
  pmtest::cpio_entry(a, "usr/share/b.bz2", 0100644, comp(text(300, 1), pm::CFILE_Z_BZIP2));
  pmtest::cpio_entry(a, "usr/share/big.gz", 0100644, comp(text(20000, 1), 0x901));
  pmtest::cpio_entry(a, "usr/share/link", 0120777, comp(text(10, 1), 0x901));
  pmtest::cpio_entry(a, "TRAILER!!!", 0, "");
  a.insert(a.end(), 300, 0);
  a.insert(a.begin(), prefix, 'h');  // the archive's padding counts from its own start
  return a;
}

struct streamed {
  Bytes out;
  std::vector<pm::srcmember> src;
  std::vector<pm::tgtmember> tgt;
};

streamed stream(const Bytes& in, size_t prefix, uint64_t max_member, size_t piece) {
  streamed r;
  pm::member_streamer m(prefix, max_member,
                        [&](const unsigned char* p, size_t n) { r.out.insert(r.out.end(), p, p + n); });
  for (size_t at = 0; at < in.size(); at += piece) m.put(in.data() + at, std::min(piece, in.size() - at));
  m.finish();
  EXPECT_EQ(m.in_len(), in.size());
  EXPECT_EQ(m.out_len(), r.out.size());
  r.src = m.src;
  r.tgt = m.tgt;
  return r;
}

void expect_same(const streamed& s, const pm::member_expansion& e, const std::string& what) {
  EXPECT_EQ(s.out, e.data.data) << what;
  ASSERT_EQ(s.src.size(), e.src.size()) << what;
  ASSERT_EQ(s.tgt.size(), e.tgt.size()) << what;
  for (size_t i = 0; i < s.src.size(); i++) {
    EXPECT_EQ(s.src[i].offset, e.src[i].offset) << what;
    EXPECT_EQ(s.src[i].explen, e.src[i].explen) << what;
    EXPECT_EQ(s.tgt[i].offset, e.tgt[i].offset) << what;
    EXPECT_EQ(s.tgt[i].method, e.tgt[i].method) << what;
    EXPECT_EQ(s.tgt[i].params, e.tgt[i].params) << what;
  }
}

TEST(MemberStreamer, AnyPiecesGiveTheWholeWalksMembers) {
  for (size_t prefix : {size_t(0), size_t(37)}) {
    const Bytes in = archive(prefix);
    pm::databuf whole;
    whole.data = in;
    whole.len = in.size();
    pm::finder_budget budget;
    const pm::member_expansion want = pm::expand_members(whole, prefix, budget);
    ASSERT_EQ(want.src.size(), 3u);  // the symlink is no member
    for (size_t piece : {size_t(1), size_t(7), size_t(110), size_t(4096), in.size()})
      expect_same(stream(in, prefix, uint64_t(1) << 30, piece), want,
                  "prefix " + std::to_string(prefix) + ", pieces of " + std::to_string(piece));
  }
}

TEST(MemberStreamer, FilesBeyondTheBoundStayBytes) {
  const Bytes in = archive(0);
  // big.gz's contents (about 400 KB) exceed the bound, its stored bytes not.
  streamed s = stream(in, 0, 64 << 10, 500);
  ASSERT_EQ(s.src.size(), 2u);
  for (const pm::srcmember& m : s.src) EXPECT_LE(m.explen, 64u << 10);
  // What is not expanded is there byte for byte.
  uint64_t grown = 0;
  for (const pm::srcmember& m : s.src) grown += m.explen - m.complen;
  EXPECT_EQ(s.out.size(), in.size() + grown);
}

// Everything behind the last member left byte for byte, and nothing else
// but the members changed in length.
void expect_rest_as_is(const Bytes& in, const streamed& s, const std::string& what) {
  uint64_t grown = 0;
  for (const pm::srcmember& m : s.src) grown += m.explen - m.complen;
  EXPECT_EQ(s.out.size(), in.size() + grown) << what;
  const size_t from = s.src.empty() ? 0 : s.src.back().offset + s.src.back().complen;
  ASSERT_LE(in.size() - from, s.out.size()) << what;
  EXPECT_TRUE(std::equal(in.begin() + long(from), in.end(), s.out.end() - long(in.size() - from))) << what;
}

TEST(MemberStreamer, AnArchiveItCannotFollowPassesAsItIs) {
  Bytes in = archive(0);
  Bytes bad(in.begin(), in.begin() + 200);
  bad[0] = '1';  // no cpio magic at all
  streamed s = stream(bad, 0, uint64_t(1) << 30, 64);
  EXPECT_EQ(s.out, bad);
  EXPECT_TRUE(s.src.empty());
  // Cut off inside a header, a held file or the large member.
  for (size_t cut : {size_t(700), size_t(1800), size_t(20000)}) {
    Bytes part(in.begin(), in.begin() + long(cut));
    expect_rest_as_is(part, stream(part, 0, uint64_t(1) << 30, 4096), "cut at " + std::to_string(cut));
  }
  // The symlink's header damaged: the three members before it stay.
  const std::string magic = "070701";
  size_t at = 0;
  for (int entry = 0; entry < 5; entry++)
    at = size_t(std::search(in.begin() + long(at) + (entry ? 1 : 0), in.end(), magic.begin(), magic.end()) -
                in.begin());
  in[at] = 'X';
  streamed t = stream(in, 0, uint64_t(1) << 30, 4096);
  EXPECT_EQ(t.src.size(), 3u);
  expect_rest_as_is(in, t, "damaged header");
}

TEST(MemberStreamer, TheExpandingReaderGivesTheStreamersBytes) {
  Bytes in = archive(0);
  pm::cfile_ptr src(pm::cfile_open('r', pm::CFILE_SRC_MEMORY, in.data(), pm::CFILE_Z_NONE,
                                   uint32_t(in.size()), nullptr, nullptr));
  ASSERT_TRUE(src);
  pm::expanding_reader r(src.get(), uint64_t(1) << 30);
  Bytes got;
  unsigned char buf[333];
  for (int n; (n = r.as_cfile()->read(r.as_cfile(), buf, sizeof buf)) > 0;) got.insert(got.end(), buf, buf + n);
  EXPECT_EQ(got, stream(in, 0, uint64_t(1) << 30, in.size()).out);
  EXPECT_EQ(r.streamer().tgt.size(), 3u);
}

}  // namespace
