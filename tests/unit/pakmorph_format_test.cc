// Delta files: writer/reader round trips over every version, form and delta
// compression, the exact bytes the writer produces, and a table of damaged
// files with the reader's message for each.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <functional>
#include <map>
#include <optional>

#include "delta_header.h"
#include "fatal.h"
#include "pakmorph.h"
#include "recomp_method.h"
#include "test_util.h"
#include "util.h"

namespace {

using pm::PAKMORPH_VERSION;
using pmtest::Bytes;

// Checks the delta file format from both sides. Round trips build a record with sample_record(),
// write it with pakmorph_write(), read it back and compare with expect_read_back(). Independently,
// Fields and serialize() spell out the delta stream by hand, and rpmonly_head() or standard_head()
// supply what comes before it; fields_of() turns a record into Fields, so the writer's output can
// be compared byte for byte. Damaged inputs start from valid Fields, change one thing, and go
// through read_message(), which turns the reader's fatal error into a string.
Bytes text_bytes(const std::string& s, bool with_zero) {
  Bytes b(s.begin(), s.end());
  if (with_zero) b.push_back(0);
  return b;
}

void append(Bytes& b, const Bytes& more) { b.insert(b.end(), more.begin(), more.end()); }
// Numbers are stored as four bytes, most significant first, in the package headers as well as in
// the delta stream.
void append32(Bytes& b, uint32_t v) {
  unsigned char w[4];
  pm::put_be32(w, v);
  b.insert(b.end(), w, w + 4);
}

// The top bit carries the sign and the other 31 bits the magnitude: -1 becomes 0x80000001 and -20
// becomes 0x80000014. Widening to 64 bits before negating keeps the most negative int32_t from
// overflowing.
uint32_t sign_magnitude(int32_t v) {
  return v < 0 ? (uint32_t(-int64_t(v)) | 0x80000000u) : uint32_t(v);
}

// ---- a package header made of string tags ----

struct TestHeader {
  Bytes image;
  std::map<int, uint32_t> offsets;  // tag -> offset of its value in the store
};

// Lays out 8 bytes of magic and padding, the entry count, the store size, 16 bytes of index per
// tag (tag, type, store offset, count) and then the store of zero-terminated strings. The store
// therefore begins at 16 + 16 * tags, which the tests rely on when they patch a value inside the
// image.
TestHeader make_header(const std::vector<std::pair<int, std::string>>& tags) {
  TestHeader h;
  Bytes index, store;
  for (const auto& [tag, value] : tags) {
    h.offsets[tag] = uint32_t(store.size());
    append32(index, uint32_t(tag));
    append32(index, pm::TYPE_STRING);
    append32(index, uint32_t(store.size()));
    append32(index, 1);
    append(store, text_bytes(value, true));
  }
  h.image = {0x8e, 0xad, 0xe8, 0x01, 0, 0, 0, 0};
  append32(h.image, uint32_t(tags.size()));
  append32(h.image, uint32_t(store.size()));
  append(h.image, index);
  append(h.image, store);
  return h;
}

// With the default compressor the values sit at store offsets 0, 4, 8, 10 and 15, so the payload
// format is at 10 and the store is 18 bytes long. A null compressor leaves that tag out. Changing
// a value here moves the offset limits that the damaged-file and edge tests depend on.
TestHeader target_header(const char* compressor = "xz") {
  std::vector<std::pair<int, std::string>> tags = {{pm::TAG_NAME, "new"},
                                                   {pm::TAG_VERSION, "2.0"},
                                                   {pm::TAG_RELEASE, "1"},
                                                   {pm::TAG_PAYLOADFORMAT, "cpio"}};
  if (compressor) tags.push_back({pm::TAG_PAYLOADCOMPRESSOR, compressor});
  return make_header(tags);
}

// Byte 4 is the major version and byte 79 the signature type; the reader insists on both, and the
// damaged cases overwrite exactly these two. The zero fill also ends the name copied to offset 10.
Bytes make_lead() {
  Bytes lead(96, 0);
  lead[0] = 0xed, lead[1] = 0xab, lead[2] = 0xee, lead[3] = 0xdb;
  lead[4] = 3;
  memcpy(&lead[10], "new-2.0-1", 9);
  lead[79] = 5;
  return lead;
}

// ---- the delta data stream, field by field ----

enum Field {
  // The order of these values must be the order of the fields in the stream, because serialize()
  // stops at the first step whose value is not below stop_before. kAll is larger than each real
  // field, so it leaves nothing out.
  kVersion,
  kOldNevr,
  kSeq,
  kMd5,
  kTargetSize,
  kTargetComp,
  kCompPara,
  kTargetHdrLen,
  kAdjusts,
  kExtensions,
  kLead,
  kPayFormatOff,
  kCounts,
  kInRecords,
  kOutRecords,
  kOutLen,
  kAddBlock,
  kInLen,
  kInData,
  kAll
};

struct Fields {
  // The defaults form a valid version 3 stream, so a test that changes one member knows which
  // check it provokes.
  std::string version = "PMF3";
  Bytes old_nevr = text_bytes("old-1.0-1", true);
  // This and the other optional lengths and counts replace only the number written in front of the
  // data. The data keeps its real size, which is how a stream comes to claim more than it holds.
  std::optional<uint32_t> old_nevr_len;
  // Two bytes above the minimum: 16 bytes are accepted and 15 are refused.
  Bytes seq = Bytes(18, 0x5a);
  std::optional<uint32_t> seq_len;
  Bytes md5 = pmtest::random_bytes(16, 1);
  uint32_t targetsize = 4321;
  uint32_t targetcomp = 0x906;
  Bytes comppara;
  std::optional<uint32_t> comppara_len;
  uint32_t targethdrlen = 0;
  std::vector<uint32_t> adj_steps, adj_values;  // values as stored (sign-magnitude)
  Bytes ext;                                     // version 4's extension block
  std::optional<uint32_t> ext_len;
  // The shortest lead that is accepted; a damaged case shortens it by one byte to 111.
  Bytes lead = pmtest::random_bytes(112, 2);
  std::optional<uint32_t> lead_len;
  // Zero tells the reader and the writer to leave the header's payload format alone.
  uint32_t payformatoff = 0;
  // The two lengths add up to the 5 bytes of indata, and the two copy counts to the two out
  // records below.
  std::vector<uint32_t> in_first = {1, 1}, in_len = {3, 2};
  // A step is relative to the end of the previous copy. The first copy covers 2 to 6, the step of
  // -1 goes back to 5, and the second covers 5 to 8, inside outlen of 10. Together with the 5
  // bytes of indata the target payload has 12 bytes.
  std::vector<uint32_t> out_step = {2, 0x80000001}, out_len = {4, 3};  // steps as stored
  std::optional<uint32_t> in_count, out_count;
  // The high half of a 64-bit length, which is written from version 3 on. Anything but zero means
  // more than 4GB and is refused.
  uint32_t outlen_high = 0, outlen = 10;
  Bytes addblk;
  std::optional<uint32_t> addblk_len;
  uint32_t inlen_high = 0;
  Bytes indata = {'a', 'b', 'c', 'd', 'e'};
  std::optional<uint32_t> inlen;
  Field stop_before = kAll;  // fields from here on are left out
  Bytes tail;                // appended where the stream stops
};

// Collects one step per field that the version has, then runs them in order until stop_before and
// appends the tail. The version string must have at least four characters, since its fourth
// decides which fields exist.
Bytes serialize(const Fields& f) {
  const int digit = f.version[3];
  Bytes b;
  // Writes the real size unless an override is given, but in both cases the data itself goes out
  // whole.
  auto counted = [&](const Bytes& data, std::optional<uint32_t> len) {
    append32(b, len.value_or(uint32_t(data.size())));
    append(b, data);
  };
  auto words = [&](const std::vector<uint32_t>& v) {
    for (uint32_t w : v) append32(b, w);
  };
  std::vector<std::pair<Field, std::function<void()>>> steps = {
      {kVersion, [&] { append(b, text_bytes(f.version, false)); }},
      {kOldNevr, [&] { counted(f.old_nevr, f.old_nevr_len); }},
      {kSeq, [&] { counted(f.seq, f.seq_len); }},
      {kMd5, [&] { append(b, f.md5); }},
  };
  if (digit >= '2') {
    steps.push_back({kTargetSize, [&] { append32(b, f.targetsize); }});
    steps.push_back({kTargetComp, [&] { append32(b, f.targetcomp); }});
    steps.push_back({kCompPara, [&] { counted(f.comppara, f.comppara_len); }});
  }
  if (digit >= '3') {
    steps.push_back({kTargetHdrLen, [&] { append32(b, f.targethdrlen); }});
    steps.push_back({kAdjusts, [&] {
                       // Only the number of steps is written, so adj_steps and adj_values must
                       // have the same length or all that follows is shifted.
                       append32(b, uint32_t(f.adj_steps.size()));
                       // Records are stored by column: first every step, then every value. The in
                       // and out records follow the same pattern.
                       words(f.adj_steps);
                       words(f.adj_values);
                     }});
  }
  if (digit >= '4') steps.push_back({kExtensions, [&] { counted(f.ext, f.ext_len); }});
  steps.push_back({kLead, [&] { counted(f.lead, f.lead_len); }});
  steps.push_back({kPayFormatOff, [&] { append32(b, f.payformatoff); }});
  steps.push_back({kCounts, [&] {
                     // Both counts come before either record table, so a false in_count makes the
                     // reader take later fields for records.
                     append32(b, f.in_count.value_or(uint32_t(f.in_first.size())));
                     append32(b, f.out_count.value_or(uint32_t(f.out_step.size())));
                   }});
  steps.push_back({kInRecords, [&] {
                     words(f.in_first);
                     words(f.in_len);
                   }});
  steps.push_back({kOutRecords, [&] {
                     words(f.out_step);
                     words(f.out_len);
                   }});
  steps.push_back({kOutLen, [&] {
                     // The high word comes first; versions 1 and 2 have just the low word.
                     if (digit >= '3') append32(b, f.outlen_high);
                     append32(b, f.outlen);
                   }});
  steps.push_back({kAddBlock, [&] { counted(f.addblk, f.addblk_len); }});
  steps.push_back({kInLen, [&] {
                     if (digit >= '3') append32(b, f.inlen_high);
                     append32(b, f.inlen.value_or(uint32_t(f.indata.size())));
                   }});
  steps.push_back({kInData, [&] { append(b, f.indata); }});
  for (auto& [field, emit] : steps) {
    // Comparing by order and not by equality also works when stop_before names a field that this
    // version does not have.
    if (field >= f.stop_before) break;
    emit();
  }
  append(b, f.tail);
  return b;
}

// The file head of the rpm-only form.
Bytes rpmonly_head(const std::string& nevr, const Bytes& addblk, const char* version = "PMF3") {
  // The nevr length is at byte 8 and the string at 12. For "new-2.0-1", 10 bytes with its zero,
  // the add block length follows at byte 22, which is where the damaged cases patch it.
  Bytes b = text_bytes("pmrf", false);
  append(b, text_bytes(version, false));
  append32(b, uint32_t(nevr.size() + 1));
  append(b, text_bytes(nevr, true));
  append32(b, uint32_t(addblk.size()));
  append(b, addblk);
  return b;
}

// Lead, an empty signature header and the target header of the standard form.
Bytes standard_head(const TestHeader& h) {
  Bytes b = make_lead();
  // A header with no entries and an empty store takes 16 bytes, so the target header begins at 96
  // + 16 = 112.
  append(b, {0x8e, 0xad, 0xe8, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  append(b, h.image);
  return b;
}

// ---- reading helpers ----

// Reads a delta; returns the message the reader stopped with, "" on success.
std::string read_message(const std::string& path, pm::pakmorph* out = nullptr) {
  // In this mode a fatal error arrives as an exception and the process goes on; the object's
  // lifetime limits the mode to this call.
  pm::ScopedFatalMode m(pm::FatalMode::kThrowQuiet);
  pm::pakmorph d;
  try {
    pm::pakmorph_read(path.c_str(), d, nullptr);
  } catch (const pm::FatalError& e) {
    return e.what();
  }
  // A failed read leaves the caller's record untouched, since the half-filled one is local.
  if (out) *out = std::move(d);
  return "";
}

std::string write_message(pm::pakmorph& d) {
  pm::ScopedFatalMode m(pm::FatalMode::kThrowQuiet);
  try {
    pm::pakmorph_write(d, nullptr);
  } catch (const pm::FatalError& e) {
    return e.what();
  }
  return "";
}

// Puts a file on descriptor 0 for the lifetime of the object.
class StdinFrom {
 public:
  // Keeps a duplicate of the real standard input, then makes descriptor 0 refer to the file. The
  // descriptor from open can be closed at once because descriptor 0 keeps the file open.
  explicit StdinFrom(const std::string& path) : saved_(dup(0)) {
    int fd = open(path.c_str(), O_RDONLY);
    dup2(fd, 0);
    close(fd);
  }
  ~StdinFrom() {
    // Restores the real input even if the code under test had closed descriptor 0, as dup2 does
    // not need its target to be open.
    dup2(saved_, 0);
    close(saved_);
  }

 private:
  int saved_;
};

// ---- records for the round trips ----

pm::pakmorph sample_record(const std::string& path, int version_digit, bool standard, int comp) {
  // Fills a record whose parts agree with each other, since the reader checks them against one
  // another. The version decides which optional parts are set, and standard chooses between a real
  // target header and the rpm-only head.
  pm::pakmorph d;
  d.name = path;
  d.deltacomp = comp;
  d.version = PAKMORPH_VERSION(version_digit);
  d.old_nevr = "old-1:1.0-1";
  d.seq = pmtest::random_bytes(23, 3);
  Bytes md5 = pmtest::random_bytes(16, 4);
  memcpy(d.targetmd5, md5.data(), 16);
  d.targetsize = 987654;
  d.targetcomp = 0x906;
  d.comppara = {'9', 'T', '0'};  // xz's multithreaded encoder
  d.targetlead = pmtest::random_bytes(96 + 120, 5);
  // The data lengths add up to 5007, the inlen below, and the copies to the three out records. The
  // middle record has neither copies nor data, to show that an empty one survives.
  d.in = {{2, 7}, {0, 0}, {1, 5000}};
  // The copies cover 100 to 150, 130 to 140 and 0 to 90 of the 200 source bytes. Two steps are
  // negative, and the last one lands exactly on 0.
  d.out = {{100, 50}, {-20, 10}, {-140, 90}};
  d.outlen = 200;
  // Inserted plus copied bytes, 5157 in all. The reader works this sum out from the records, and
  // expect_read_back() compares it.
  d.paylen = 7 + 5000 + 50 + 10 + 90;
  d.inlen = 5007;
  d.indata = pmtest::random_bytes(d.inlen, 6);
  if (standard) {
    TestHeader h = target_header();
    d.head = pm::headreadbuf(h.image.data(), h.image.size(), 0);
    // Offset 10 in the store, where the writer is to put "pmrf" over "cpio".
    d.payformatoff = h.offsets[pm::TAG_PAYLOADFORMAT];
    Bytes lead = make_lead();
    memcpy(d.rpmlead, lead.data(), 96);
    d.nevr = "new-2.0-1";
    d.addblk = pmtest::random_bytes(300, 7);
  } else {
    d.nevr = "new-2.0-1.x86_64";
    // In the rpm-only form rpmlead holds the first bytes of the file: magic, version and nevr
    // length. They are set here because expect_read_back() compares all 96 bytes.
    memcpy(d.rpmlead, "pmrfPMF", 7);
    d.rpmlead[7] = static_cast<unsigned char>('0' + version_digit);
    pm::put_be32(d.rpmlead + 8, uint32_t(d.nevr.size() + 1));
    d.addblk = pmtest::random_bytes(300, 8);
    d.targethdrlen = 1234;
  }
  // The last adjustment has the largest magnitude that fits in 31 bits and is stored as
  // 0xffffffff; its length of zero must survive too.
  if (version_digit >= 3) d.offadjs = {{16, -1}, {40, 5}, {0, -0x7fffffff}};
  if (version_digit >= 4 && standard) {
    // The records rebuild a 64-byte target header, diffed against a 50-byte
    // old header that ends the source.
    d.targethdrlen = 64;
    pm::targethdr_ext t;
    // The old header is the last 50 of the 200 source bytes, which leaves 150 for the archive.
    t.oldlen = 50;
    memcpy(t.oldmd5, md5.data(), 16);
    d.targethdr = pm::targethdr_encode(t);
  }
  if (version_digit >= 4) {
    using pm::member_method;
    // Source: two members of 30 stored bytes expand to 90, in an archive
    // of 90 (standard: 150 before the old header) or 140 stored bytes.
    d.srcmembers = {{0, 20, 60, pm::kMemberGzip}, {60, 10, 30, pm::kMemberXz}};
    // Target members lie behind the target header in the output, so their offsets are shifted by
    // its length, 64 or 1234. The first two touch at base + 110, which is allowed, and the last
    // ends at base + 3000, below paylen in both forms.
    const uint32_t base = d.targethdrlen;
    // A gzip header whose flag byte, 8, says that a file name follows: "man" and its zero. The
    // header travels as the member's parameters.
    const Bytes gzhead = {0x1f, 0x8b, 8, 8, 0, 0, 0, 0, 2, 3, 'm', 'a', 'n', 0};
    d.tgtmembers = {
        {base + 10, 100, 40, member_method(pm::kMemberGzip, pm::kEngineZlib, 9, 8), gzhead},
        {base + 110, 1, 37, member_method(pm::kMemberBzip2, pm::kEngineLibbz2, 9, 0), {}},
        {base + 1000, 2000, 300,
         member_method(pm::kMemberXz, pm::kEngineLiblzma, 6, pm::kXzExtreme | 4 << 1), {}}};
  }
  return d;
}

// What the reader must give back for a record written by the writer.
void expect_read_back(const pm::pakmorph& w, const pm::pakmorph& r) {
  // Fields that a version cannot store must come back as their defaults, so several expectations
  // below depend on these two flags.
  const bool v2 = w.version >= PAKMORPH_VERSION(2), v3 = w.version >= PAKMORPH_VERSION(3);
  EXPECT_EQ(r.name, w.name);
  // The file tells the reader the compression type but not the level: 0x601 is read back as 1.
  EXPECT_EQ(r.deltacomp, w.deltacomp & 0xff);
  EXPECT_EQ(0, memcmp(r.rpmlead, w.rpmlead, 96));
  EXPECT_EQ(r.version, w.version);
  EXPECT_EQ(r.old_nevr, w.old_nevr);
  EXPECT_EQ(r.seq, w.seq);
  EXPECT_EQ(r.nevr, w.nevr);
  EXPECT_EQ(0, memcmp(r.targetmd5, w.targetmd5, 16));
  EXPECT_EQ(r.targetsize, v2 ? w.targetsize : 0u);
  // Version 1 takes the target compression from PAYLOADCOMPRESSOR ("xz" is not one it knows).
  EXPECT_EQ(r.targetcomp, v2 ? w.targetcomp : pm::CFILE_Z_GZIP);
  EXPECT_EQ(r.comppara, v2 ? w.comppara : Bytes{});
  EXPECT_EQ(r.targetlead, w.targetlead);
  EXPECT_EQ(r.payformatoff, w.payformatoff);
  EXPECT_EQ(r.paylen, w.paylen);
  // The sizes are asserted because the loop indexes both vectors; a mismatch ends this helper at
  // once, though the calling test goes on.
  ASSERT_EQ(r.in.size(), w.in.size());
  for (size_t i = 0; i < w.in.size(); i++) {
    EXPECT_EQ(r.in[i].copies, w.in[i].copies);
    EXPECT_EQ(r.in[i].datalen, w.in[i].datalen);
  }
  ASSERT_EQ(r.out.size(), w.out.size());
  for (size_t i = 0; i < w.out.size(); i++) {
    EXPECT_EQ(r.out[i].step, w.out[i].step);
    EXPECT_EQ(r.out[i].len, w.out[i].len);
  }
  EXPECT_EQ(r.outlen, w.outlen);
  EXPECT_EQ(r.addblk, w.addblk);
  EXPECT_EQ(r.inlen, w.inlen);
  EXPECT_EQ(r.targethdrlen, v3 ? w.targethdrlen : 0u);
  ASSERT_EQ(r.offadjs.size(), v3 ? w.offadjs.size() : 0u);
  for (size_t i = 0; i < r.offadjs.size(); i++) {
    EXPECT_EQ(r.offadjs[i].len, w.offadjs[i].len);
    EXPECT_EQ(r.offadjs[i].adj, w.offadjs[i].adj);
  }
  ASSERT_EQ(r.srcmembers.size(), w.srcmembers.size());
  for (size_t i = 0; i < r.srcmembers.size(); i++) {
    EXPECT_EQ(r.srcmembers[i].offset, w.srcmembers[i].offset);
    EXPECT_EQ(r.srcmembers[i].complen, w.srcmembers[i].complen);
    EXPECT_EQ(r.srcmembers[i].explen, w.srcmembers[i].explen);
    EXPECT_EQ(r.srcmembers[i].kind, w.srcmembers[i].kind);
  }
  ASSERT_EQ(r.tgtmembers.size(), w.tgtmembers.size());
  for (size_t i = 0; i < r.tgtmembers.size(); i++) {
    EXPECT_EQ(r.tgtmembers[i].offset, w.tgtmembers[i].offset);
    EXPECT_EQ(r.tgtmembers[i].explen, w.tgtmembers[i].explen);
    EXPECT_EQ(r.tgtmembers[i].complen, w.tgtmembers[i].complen);
    EXPECT_EQ(r.tgtmembers[i].method, w.tgtmembers[i].method);
    EXPECT_EQ(r.tgtmembers[i].params, w.tgtmembers[i].params);
  }
  EXPECT_EQ(r.targethdr, w.targethdr);
  ASSERT_EQ(r.head != nullptr, w.head != nullptr);
  if (w.head) {
    // The file's header shows "pmrf" where the record's keeps "cpio".
    Bytes expect(w.head->image(), w.head->image() + w.head->image_len());
    // With five tags and an offset of 10 this is byte 16 + 80 + 10 = 106 of the image.
    memcpy(&expect[16 + 16 * w.head->entrycount + w.payformatoff], "pmrf", 4);
    EXPECT_EQ(Bytes(r.head->image(), r.head->image() + r.head->image_len()), expect);
    // Looks at the record that was written: the writer must put "pmrf" into the file without
    // changing the caller's header.
    EXPECT_STREQ(pm::headgetstr(w.head.get(), pm::TAG_PAYLOADFORMAT), "cpio");
  }
}

struct Form {
  const char* label;
  int version;
  bool standard;
};
// The rpm-only form starts at version 3, because the writer refuses it for versions 1 and 2.
const Form kForms[] = {
    {"standard v1", 1, true},
    {"standard v2", 2, true},
    {"standard v3", 3, true},
    {"rpm-only v3", 3, false},
    {"standard v4", 4, true},
    {"rpm-only v4", 4, false},
};
const int kDeltaComps[] = {pm::CFILE_Z_NONE, pm::CFILE_Z_GZIP, pm::CFILE_Z_BZIP2,
                           pm::CFILE_Z_LZMA, pm::CFILE_Z_XZ,   0x601 /* gzip with a level */};

TEST(PakmorphFormat, RoundTripEveryVersionFormAndCompression) {
  pm::ScopedFatalMode m(pm::FatalMode::kThrow);
  pmtest::ScopedTempDir dir;
  for (const Form& form : kForms) {
    for (int comp : kDeltaComps) {
      SCOPED_TRACE(std::string(form.label) + " comp " + std::to_string(comp));
      std::string path = dir.file("d.pmf");
      pm::pakmorph w = sample_record(path, form.version, form.standard, comp);
      pm::pakmorph_write(w, nullptr);
      // A new record for each round, so nothing from the previous read can hide a field that the
      // reader forgot.
      pm::pakmorph r;
      pm::pakmorph_read(path.c_str(), r, nullptr);
      expect_read_back(w, r);
      EXPECT_EQ(r.indata, w.indata);
    }
  }
}

// Covers the two ways around d.indata: the writer takes the data from one pointer per in record,
// and the reader stops in front of the data and hands out its open stream.
TEST(PakmorphFormat, IndataFromPiecesAndStreamHandedOut) {
  pm::ScopedFatalMode m(pm::FatalMode::kThrow);
  pmtest::ScopedTempDir dir;
  for (const Form& form : kForms) {
    SCOPED_TRACE(form.label);
    std::string path = dir.file("d.pmf");
    pm::pakmorph w = sample_record(path, form.version, form.standard, pm::CFILE_Z_BZIP2);
    Bytes all = w.indata;
    std::vector<const unsigned char*> pieces;
    size_t at = 0;
    for (const auto& r : w.in) {
      // The empty record gets a null pointer but still takes a place, since pieces are matched to
      // in records by index.
      pieces.push_back(r.datalen ? all.data() + at : nullptr);
      at += r.datalen;
    }
    // With indata empty, the right bytes can only have come from the pieces.
    w.indata.clear();
    pm::pakmorph_write(w, &pieces);

    pm::pakmorph r;
    pm::cfile* f = nullptr;
    // Asking for the stream makes the reader leave indata empty; the caller then reads inlen bytes
    // itself and closes both the stream and its descriptor.
    pm::pakmorph_read(path.c_str(), r, &f);
    ASSERT_NE(f, nullptr);
    expect_read_back(w, r);
    EXPECT_TRUE(r.indata.empty());
    // One byte more than expected, so surplus data at the end of the stream would show up as a
    // difference in size.
    Bytes rest(r.inlen + 1);
    int got = 0, n;
    while ((n = f->read(f, rest.data() + got, int(rest.size()) - got)) > 0) got += n;
    rest.resize(size_t(got));
    EXPECT_EQ(rest, all);
    // Taken before the stream is closed, because f must not be used afterwards.
    int fd = f->src;
    f->close(f);
    EXPECT_EQ(close(fd), 0);  // the descriptor was left open for the caller
  }
}

TEST(PakmorphFormat, ReadsStandardInputAndLeavesItOpen) {
  pm::ScopedFatalMode m(pm::FatalMode::kThrow);
  pmtest::ScopedTempDir dir;
  for (bool standard : {true, false}) {
    SCOPED_TRACE(standard ? "standard" : "rpm-only");
    std::string path = dir.file("d.pmf");
    pm::pakmorph w = sample_record(path, 3, standard, pm::CFILE_Z_XZ);
    pm::pakmorph_write(w, nullptr);
    // The record was already written under its path; the reader is given "-" and stores that as
    // the name.
    w.name = "-";
    pm::pakmorph r;
    {
      // Limited to this block so that the real standard input is back before the comparisons run.
      StdinFrom in(path);
      pm::pakmorph_read("-", r, nullptr);
      // Checked while the file is still on descriptor 0; after the block the destructor would have
      // reopened it and hidden a wrong close.
      EXPECT_NE(fcntl(0, F_GETFD), -1);
    }
    expect_read_back(w, r);
    EXPECT_EQ(r.indata, w.indata);
  }
}

// Fields that the writer must produce for a record (uncompressed stream).
Fields fields_of(const pm::pakmorph& d) {
  Fields f;
  // The low byte of the version is the digit as a character, the same one that serialize()
  // branches on.
  f.version = "PMF" + std::string(1, char(d.version & 0xff));
  f.old_nevr = text_bytes(d.old_nevr, true);
  f.seq = d.seq;
  f.md5 = Bytes(d.targetmd5, d.targetmd5 + 16);
  f.targetsize = d.targetsize;
  f.targetcomp = uint32_t(d.targetcomp);
  f.comppara = d.comppara;
  f.targethdrlen = d.targethdrlen;
  // The defaults of Fields must go first, or the record's values would be appended to them.
  f.adj_steps.clear(), f.adj_values.clear();
  for (const auto& a : d.offadjs)
    f.adj_steps.push_back(a.len), f.adj_values.push_back(sign_magnitude(a.adj));
  f.lead = d.targetlead;
  f.payformatoff = d.payformatoff;
  f.in_first.clear(), f.in_len.clear(), f.out_step.clear(), f.out_len.clear();
  for (const auto& r : d.in) f.in_first.push_back(r.copies), f.in_len.push_back(r.datalen);
  for (const auto& r : d.out)
    f.out_step.push_back(sign_magnitude(r.step)), f.out_len.push_back(r.len);
  f.outlen = d.outlen;
  // An rpm-only file carries its add block in the file head, so the stream gets an empty one.
  f.addblk = d.head ? d.addblk : Bytes{};
  f.indata = d.indata;
  return f;
}

TEST(PakmorphFormat, RpmOnlyFileBytes) {
  pm::ScopedFatalMode m(pm::FatalMode::kThrow);
  pmtest::ScopedTempDir dir;
  std::string path = dir.file("d.pmf");
  pm::pakmorph w = sample_record(path, 3, false, pm::CFILE_Z_NONE);
  pm::pakmorph_write(w, nullptr);
  Fields f = fields_of(w);
  // Adjustments -1 and 5 as stored.
  EXPECT_EQ(f.adj_values[0], 0x80000001u);
  EXPECT_EQ(f.adj_values[1], 5u);
  Bytes expect = rpmonly_head(w.nevr, w.addblk);
  append(expect, serialize(f));
  EXPECT_EQ(pmtest::read_file(path), expect);
}

TEST(PakmorphFormat, StandardFileBytesAndSignature) {
  pm::ScopedFatalMode m(pm::FatalMode::kThrow);
  pmtest::ScopedTempDir dir;
  std::string path = dir.file("d.pmf");
  for (int version : {1, 2, 3}) {
    SCOPED_TRACE(version);
    pm::pakmorph w = sample_record(path, version, true, pm::CFILE_Z_NONE);
    pm::pakmorph_write(w, nullptr);
    // With an uncompressed delta stream the whole file is predictable. The signature is checked
    // first, and then the rest is compared with an image built by hand.
    Bytes file = pmtest::read_file(path);
    ASSERT_GT(file.size(), 200u);

    // 96 bytes of lead and 104 of signature come first. The signature's size and MD5 cover
    // everything behind them, header and delta stream alike.
    Bytes after_sig(file.begin() + 200, file.end());
    Bytes md5(16);
    {
      pm::md5_ctx c;
      pm::md5_init(&c);
      pm::md5_update(&c, after_sig.data(), after_sig.size());
      pm::md5_final(md5.data(), &c);
    }
    // Region tag 62, SIZE and MD5 in a 36-byte store padded to 104 bytes.
    Bytes sig;
    // Four words of header, three index entries of four words, then the store, which opens with
    // the payload size. Its 36 bytes are 4 for the size, 16 for the MD5 and 16 for the region
    // trailer; 16 + 48 + 36 = 100, and four zero bytes pad that to 104.
    for (uint32_t v : {0x8eade801u, 0u, 3u, 36u, 62u, 7u, 20u, 16u, 1000u, 4u, 0u, 1u, 1004u, 7u,
                       4u, 16u, uint32_t(file.size() - 96 - 104)})
      append32(sig, v);
    append(sig, md5);
    // The region trailer repeats tag and type and points back over the index: 0xffffffd0 is -48,
    // three entries of 16 bytes. The last zero is the padding.
    for (uint32_t v : {62u, 7u, 0xffffffd0u, 16u, 0u}) append32(sig, v);
    EXPECT_EQ(Bytes(file.begin(), file.begin() + 96), Bytes(w.rpmlead, w.rpmlead + 96));
    EXPECT_EQ(Bytes(file.begin() + 96, file.begin() + 200), sig);

    // Lead and signature were verified above, so they are taken from the file itself; only what
    // follows is built independently.
    Bytes expect(file.begin(), file.begin() + 200);
    Bytes image(w.head->image(), w.head->image() + w.head->image_len());
    memcpy(&image[16 + 16 * w.head->entrycount + w.payformatoff], "pmrf", 4);
    append(expect, image);
    append(expect, serialize(fields_of(w)));
    EXPECT_EQ(file, expect);
  }
}

TEST(PakmorphFormat, ZeroPayformatOffsetLeavesHeaderAlone) {
  pm::ScopedFatalMode m(pm::FatalMode::kThrow);
  pmtest::ScopedTempDir dir;
  pm::pakmorph w = sample_record(dir.file("d.pmf"), 3, true, pm::CFILE_Z_GZIP);
  // Store offset 0 holds the name "new". If zero were treated as a real offset, the writer would
  // put "pmrf" over it, and the images compared below would differ.
  w.payformatoff = 0;
  pm::pakmorph_write(w, nullptr);
  pm::pakmorph r;
  pm::pakmorph_read(w.name.c_str(), r, nullptr);
  EXPECT_EQ(Bytes(r.head->image(), r.head->image() + r.head->image_len()),
            Bytes(w.head->image(), w.head->image() + w.head->image_len()));
}

TEST(PakmorphFormat, WriterRefusals) {
  pmtest::ScopedTempDir dir;
  std::string path = dir.file("d.pmf");
  pm::pakmorph w = sample_record(path, 2, false, pm::CFILE_Z_NONE);
  EXPECT_EQ(write_message(w), path + ": rpm only pakmorph not supported in V1 or V2 pakmorphs\n");
  // The refusal must not leave an output file behind, not even an empty one.
  EXPECT_NE(access(path.c_str(), F_OK), 0);

  w = sample_record(dir.file("nodir/d.pmf"), 3, false, pm::CFILE_Z_NONE);
  // Only the start is compared, since the rest is the system's own error text for the missing
  // directory.
  EXPECT_EQ(write_message(w).rfind(w.name + ": ", 0), 0u);

  w = sample_record(path, 3, false, pm::CFILE_Z_GZIP_RSYNC);
  EXPECT_EQ(write_message(w), "payload open failed\n");

  w = sample_record(path, 3, false, pm::CFILE_Z_NONE);
  // One byte less than inlen promises, 5006 in place of 5007, which the writer has to notice
  // instead of writing a short file.
  w.indata.pop_back();
  EXPECT_EQ(write_message(w), "data write failed\n");

  // Members that a version 3 reader would not see are not dropped.
  w = sample_record(path, 3, true, pm::CFILE_Z_NONE);
  // Borrows the members of a version 4 record for a version 3 one, which has no field to store
  // them.
  w.tgtmembers = sample_record(path, 4, true, pm::CFILE_Z_NONE).tgtmembers;
  EXPECT_EQ(write_message(w), path + ": compressed members and extensions need version 4\n");

  // Two million repeats of one copy compress to a few kilobytes, below what a
  // reader grants their records; the file is not left behind. 200,000 fit
  // in the budget's fixed part.
  for (uint32_t n : {2000000u, 200000u}) {
    SCOPED_TRACE(n);
    w = sample_record(path, 3, true, pm::CFILE_Z_GZIP);
    // A single in record without data uses all n copies. Each copy takes one byte with a step of
    // 0, so they walk through the source from 0 to n and stay in range.
    w.in = {{n, 0}};
    w.out.assign(n, pm::outpair{0, 1});
    w.indata.clear();
    w.inlen = 0;
    w.paylen = n;
    w.outlen = n;
    if (n == 2000000u) {
      EXPECT_EQ(write_message(w),
                path + ": too many instructions for a delta of its size (readers would refuse it)\n");
      // The size is only known after compression, so the file was already being written when this
      // refusal came and has to be removed again.
      EXPECT_NE(access(path.c_str(), F_OK), 0);
    } else {
      EXPECT_EQ(write_message(w), "");
      pm::pakmorph r;
      pm::pakmorph_read(path.c_str(), r, nullptr);
      EXPECT_EQ(r.out.size(), n);
    }
  }
}

// ---- damaged files ----

struct BadCase {
  const char* label;
  bool standard;
  // Null when the fields stay valid and the damage is done to the finished bytes.
  std::function<void(Fields&)> edit;
  // A message that does not end in a newline is compared as a prefix only.
  std::string message;                              // "%s" stands for the file name
  std::function<void(Bytes&)> edit_file = nullptr;  // applied to the finished file
};

// Makes a file from the fields in the chosen form; the standard header's
// store is 18 bytes long, so 14 is the last good payload-format offset.
Bytes build_file(bool standard, const Fields& f, const Bytes& head_addblk = {}) {
  // head_addblk matters for the rpm-only head alone; the standard form ignores it.
  Bytes file = standard ? standard_head(target_header()) : rpmonly_head("new-2.0-1", head_addblk);
  append(file, serialize(f));
  return file;
}

// Rows that patch the file use fixed positions. In the rpm-only form the version is at bytes 4 to
// 7, the nevr length at 8 and the add block length at 22; in the standard form the signature
// starts at 96 and the target header at 112. Several length fields come in pairs: a value at the
// cap passes the limit and fails on the missing data, and a larger one is refused before reading.
// For the sequence these are 4194304 and 4194305.
const BadCase kBadCases[] = {
    {"empty file", false, nullptr, "%s: not a pakmorph\n", [](Bytes& b) { b.clear(); }},
    {"11 bytes", false, nullptr, "%s: not a pakmorph\n", [](Bytes& b) { b.resize(11); }},
    {"unknown magic", false, nullptr, "%s: not a pakmorph\n", [](Bytes& b) { b[0] = 'x'; }},
    {"outer version letters", false, nullptr, "%s: not a pakmorph\n", [](Bytes& b) { b[6] = 'X'; }},
    {"outer version 5", false, nullptr, "%s: unsupported version: 5\n",
     [](Bytes& b) { b[7] = '5'; }},
    {"nevr length past the end", false, nullptr, "%s: read error add data\n",
     [](Bytes& b) { pm::put_be32(&b[8], 4096); }},
    {"nevr length over its cap", false, nullptr, "%s: corrupt delta: nevr longer than 4096 bytes\n",
     [](Bytes& b) { pm::put_be32(&b[8], 0xfffffff0u); }},
    {"head add block past the end", false, nullptr, "%s: read error add data\n",
     [](Bytes& b) { pm::put_be32(&b[22], 0x7fffffffu); }},
    {"short lead", true, nullptr, "%s: not a pakmorph\n", [](Bytes& b) { b.resize(50); }},
    {"lead major 4", true, nullptr, "%s: not a v3 rpm or not new header styles\n",
     [](Bytes& b) { b[4] = 4; }},
    {"lead signature type 4", true, nullptr, "%s: not a v3 rpm or not new header styles\n",
     [](Bytes& b) { b[79] = 4; }},
    {"no signature", true, nullptr, "%s: could not read signature header\n",
     [](Bytes& b) { b.resize(96); }},
    {"bad header magic", true, nullptr, "%s: could not read header\n",
     [](Bytes& b) { b[112] = 0; }},
    {"stream version letters", true, [](Fields& f) { f.version = "PMX3"; }, "%s: not a pakmorph\n"},
    {"stream version 0", true, [](Fields& f) { f.version = "PMF0"; },
     "%s: unsupported version: 0\n"},
    {"rpm-only with stream version 2", false, [](Fields& f) { f.version = "PMF2"; },
     "%s: rpm only pakmorph with old version\n"},
    {"number cut short", true,
     [](Fields& f) {
       // Two bytes where the nevr length needs four. The reader adds the system's error text here,
       // so the expected message is a prefix.
       f.stop_before = kOldNevr;
       f.tail = {0, 0};
     },
     "bzread4 error: "},
    {"source nevr past the end", true, [](Fields& f) { f.old_nevr_len = 4096; },
     "%s: read error nevr\n"},
    {"source nevr over its cap", true, [](Fields& f) { f.old_nevr_len = 4097; },
     "%s: corrupt delta: nevr longer than 4096 bytes\n"},
    {"sequence of 15 bytes", true, [](Fields& f) { f.seq.resize(15); }, "%s: corrupt delta\n"},
    {"sequence past the end", true, [](Fields& f) { f.seq_len = 4u << 20; },
     "%s: read error seq\n"},
    {"sequence over its cap", true, [](Fields& f) { f.seq_len = (4u << 20) + 1; },
     "%s: corrupt delta: seq longer than 4194304 bytes\n"},
    {"short md5", true,
     [](Fields& f) {
       // Five of the 16 digest bytes.
       f.stop_before = kMd5;
       f.tail = Bytes(5);
     },
     "%s: read error md5\n"},
    {"parameters past the end", false, [](Fields& f) { f.comppara_len = 4096; },
     "%s: read error comppara\n"},
    {"parameters over their cap", false, [](Fields& f) { f.comppara_len = 0x10000000u; },
     "%s: corrupt delta: comppara longer than 4096 bytes\n"},
    {"adjustment count past the end", false,
     [](Fields& f) {
       // A count of 4096 with a single word behind it: small enough for the budget, so the reader
       // starts on the steps and runs out of data.
       f.stop_before = kAdjusts;
       f.tail = {0, 0, 0x10, 0, 0, 0, 0, 1};
     },
     "bzread4 error: "},
    // Counts that no file of this size can hold take no memory.
    {"adjustment count over the budget", false,
     [](Fields& f) {
       // A count of 2147483647, refused by the budget before any step is read.
       f.stop_before = kAdjusts;
       f.tail = {0x7f, 0xff, 0xff, 0xff, 0, 0, 0, 1};
     },
     "%s: corrupt delta: offset adjustments larger than the delta can hold\n"},
    {"lead of 111 bytes", true, [](Fields& f) { f.lead.resize(111); }, "%s: corrupt delta\n"},
    {"lead past the end", true, [](Fields& f) { f.lead_len = 1u << 20; },
     "%s: read error lead\n"},
    {"lead over its cap", true, [](Fields& f) { f.lead_len = 0xfffffff0u; },
     "%s: corrupt delta: lead longer than 1048576 bytes\n"},
    {"payformat offset past the store", true, [](Fields& f) { f.payformatoff = 15; },
     "%s: bad payformat offset\n"},
    {"record counts past the end", true, [](Fields& f) { f.in_count = 0x1000; },
     "bzread4 error: "},
    {"record counts over the budget", true, [](Fields& f) { f.in_count = 0x40000000u; },
     "%s: corrupt delta: instructions larger than the delta can hold\n"},
    {"source payload over 4GB", true, [](Fields& f) { f.outlen_high = 1; },
     "%s: pakmorph needs support for archives > 4GB\n"},
    {"indata over 4GB", false, [](Fields& f) { f.inlen_high = 1; },
     "%s: pakmorph needs support for archives > 4GB\n"},
    {"add block past the end", true, [](Fields& f) { f.addblk_len = 100000; },
     "%s: read error add data\n"},
    {"add block over the budget", true, [](Fields& f) { f.addblk_len = 0xfffffff0u; },
     "%s: corrupt delta: add data larger than the delta can hold\n"},
    {"indata beyond the target payload", true, [](Fields& f) { f.inlen = 100; },
     "%s: corrupt delta instructions\n"},
    {"indata cut short", true, [](Fields& f) { f.inlen = 6; }, "%s: read error pakmorph data\n"},
    {"in lengths past inlen", true,
     [](Fields& f) {
       // The lengths add up to 6 while inlen says 5.
       f.in_len = {3, 3};
     },
     "%s: corrupt delta instructions\n"},
    {"first copy before 0", true, [](Fields& f) { f.out_step = {0x80000001u}, f.out_len = {1}; },
     "corrupt delta instructions (outdata off 4294967295 > 10)\n"},
    {"step past outlen", true, [](Fields& f) { f.out_step = {11}, f.out_len = {0}; },
     "corrupt delta instructions (outdata off 11 > 10)\n"},
    {"copy one byte past outlen", true,
     [](Fields& f) {
       // The second copy starts at 2 + 4 - 1 = 5, so 6 bytes end at 11. A length of 5 is still
       // good and is tested among the accepted edges.
       f.out_len = {4, 6};
     },
     "corrupt delta instructions (outdata off + len 11 > 10)\n"},
    {"copy length wrapping 32 bits", true,
     [](Fields& f) {
       // Starting at 5, the copy would end at 5 + 4294967280 = 4294967285, the number in the
       // message. The payload total, 9 more than the length, still fits in 32 bits, so the 4GB
       // check does not answer first.
       f.out_len = {4, 0xfffffff0u};
     },
     "corrupt delta instructions (outdata off + len 4294967285 > 10)\n"},
    {"target payload over 4GB", true,
     [](Fields& f) {
       // The total is 5 + 4 + 4294967295 = 4294967304, which needs more than 32 bits, so the size
       // check reports it and not the range check.
       f.out_len = {4, 0xffffffffu};
     },
     "%s: pakmorph needs support for archives > 4GB\n"},
};

std::string with_name(std::string msg, const std::string& name) {
  // Messages about copy ranges and short numbers carry no file name and pass through unchanged.
  if (auto at = msg.find("%s"); at != std::string::npos) msg.replace(at, 2, name);
  return msg;
}

TEST(PakmorphFormat, DamagedFiles) {
  pmtest::ScopedTempDir dir;
  std::string path = dir.file("bad.pmf");
  for (const BadCase& c : kBadCases) {
    SCOPED_TRACE(c.label);
    Fields f;
    if (c.edit) c.edit(f);
    // The edits come in two stages: fields are changed before serialization, raw bytes after it. A
    // row may use either one.
    Bytes file = build_file(c.standard, f);
    if (c.edit_file) c.edit_file(file);
    pmtest::write_file(path, file);
    std::string expect = with_name(c.message, path);
    std::string got = read_message(path);
    // The trailing newline decides between an exact comparison and a prefix.
    if (expect.back() == '\n')
      EXPECT_EQ(got, expect);
    else
      EXPECT_EQ(got.rfind(expect, 0), 0u) << got;  // perror text follows
  }
}

// The add block may stand in the rpm-only head or in the stream, but not in both. Once the
// stream's block is empty, the same head is accepted and its block ends up in the record.
TEST(PakmorphFormat, TwoAddBlocks) {
  pmtest::ScopedTempDir dir;
  std::string path = dir.file("bad.pmf");
  Fields f;
  f.addblk = {1, 2, 3, 4, 5};
  pmtest::write_file(path, build_file(false, f, {9, 9}));
  EXPECT_EQ(read_message(path), path + ": two add data blocks\n");
  f.addblk.clear();
  pmtest::write_file(path, build_file(false, f, {9, 9}));
  pm::pakmorph r;
  EXPECT_EQ(read_message(path, &r), "");
  EXPECT_EQ(r.addblk, (Bytes{9, 9}));
}

// ---- version 4 extensions ----

Bytes ext_entry(uint32_t type, const Bytes& body) {
  // An entry is its type, the length of its body and the body. The length is always true here;
  // cases that need a cut entry trim the finished bytes.
  Bytes b;
  append32(b, type);
  append32(b, uint32_t(body.size()));
  append(b, body);
  return b;
}
Bytes words_of(std::initializer_list<uint32_t> ws) {
  Bytes b;
  for (uint32_t w : ws) append32(b, w);
  return b;
}
// A source member table: (offset, complen, explen, kind) each.
Bytes source_members(std::initializer_list<std::array<uint32_t, 4>> ms) {
  // The table starts with the number of members, which the reader has to check against the bytes
  // that follow.
  Bytes b = words_of({uint32_t(ms.size())});
  for (const auto& m : ms) append(b, words_of({m[0], m[1], m[2], m[3]}));
  return b;
}
// The unmodified method is valid; one case below clears its level byte to get level 0.
const uint32_t kBz9 = pm::member_method(pm::kMemberBzip2, pm::kEngineLibbz2, 9, 0);
// A target member table of bzip2 members: (offset, explen, complen) each.
Bytes target_members(std::initializer_list<std::array<uint32_t, 3>> ms, uint32_t method = kBz9,
                     const Bytes& params = {}) {
  // All members of one table share the same method and parameters, which is enough for cases that
  // damage one of the two.
  Bytes b = words_of({uint32_t(ms.size())});
  for (const auto& m : ms) {
    append(b, words_of({m[0], m[1], m[2], method, uint32_t(params.size())}));
    append(b, params);
  }
  return b;
}

// The fields' records give 12 bytes of output from 10 source bytes.
TEST(PakmorphFormat, DamagedExtensions) {
  pmtest::ScopedTempDir dir;
  std::string path = dir.file("bad.pmf");
  // With a flag byte of 0 the gzip header is exactly these 10 bytes, so one byte less or one more
  // must be refused.
  const Bytes gzhead = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 2, 3};
  const uint32_t zlib9 = pm::member_method(pm::kMemberGzip, pm::kEngineZlib, 9, 8);
  // Five stored bytes at offset 0 that expand to 7. The canonical source is then 10 - 7 + 5 = 8
  // bytes long.
  Bytes good_src = ext_entry(1, source_members({{0, 5, 7, pm::kMemberGzip}}));
  // Source members are measured against the canonical source: offset 1 with 5 stored bytes ends at
  // 6, past the 5 that remain in that case. Target members are measured against the 12 output
  // bytes: offset 6 with 7 expanded bytes ends at 13. Entry types must rise strictly, so a
  // repeated type counts as out of order, and so does type 0.
  const struct {
    const char* label;
    Bytes ext;
    std::string message;  // after "<name>: corrupt delta: "
  } kCases[] = {
      {"unknown type", ext_entry(4, {}), "unknown extension 4"},
      {"type 0", ext_entry(0, {}), "extensions out of order"},
      {"out of order", [&] { Bytes b = ext_entry(2, target_members({})); append(b, good_src); return b; }(),
       "extensions out of order"},
      {"a type twice", [&] { Bytes b = good_src; append(b, good_src); return b; }(),
       "extensions out of order"},
      {"entry past the block", Bytes(good_src.begin(), good_src.end() - 1), "extension cut short"},
      {"entry head cut", Bytes(good_src.begin(), good_src.begin() + 6), "extension cut short"},
      {"body too long", ext_entry(1, [&] { Bytes b = source_members({}); b.push_back(0); return b; }()),
       "extension 1 too long"},
      {"member count past the body", ext_entry(1, words_of({0x10000000u})), "source members cut short"},
      {"source kind unknown", ext_entry(1, source_members({{0, 5, 7, 5}})), "unknown source member kind"},
      {"source member empty", ext_entry(1, source_members({{0, 0, 7, 1}})), "empty source members"},
      {"source members overlap", ext_entry(1, source_members({{0, 5, 6, 1}, {4, 1, 2, 1}})),
       "overlapping source members"},
      // Expanded to 10 bytes, the 5 stored bytes leave a canonical source of 5.
      {"source member past the canonical source", ext_entry(1, source_members({{1, 5, 10, 1}})),
       "source member out of range"},
      {"source members larger than the source", ext_entry(1, source_members({{0, 1, 100, 1}})),
       "source member out of range"},
      {"target member past the output", ext_entry(2, target_members({{6, 7, 10}})),
       "target member out of range"},
      {"target members overlap", ext_entry(2, target_members({{0, 5, 10}, {4, 1, 10}})),
       "overlapping target members"},
      {"target member empty", ext_entry(2, target_members({{0, 0, 10}})), "empty target members"},
      {"method unknown", ext_entry(2, target_members({{0, 5, 10}}, 0x0909)),
       "unknown target member method"},
      {"bzip2 level 0", ext_entry(2, target_members({{0, 5, 10}}, kBz9 & 0xff00ffff)),
       "unknown target member method"},
      {"xz check 2", ext_entry(2, target_members({{0, 5, 10}}, pm::member_method(3, 1, 6, 2 << 1))),
       "unknown target member method"},
      {"gzip header cut", ext_entry(2, target_members({{0, 5, 10}}, zlib9, Bytes(gzhead.begin(), gzhead.end() - 1))),
       "unknown target member method"},
      {"gzip header with bytes behind", ext_entry(2, target_members({{0, 5, 10}}, zlib9, [&] { Bytes b = gzhead; b.push_back(0); return b; }())),
       "unknown target member method"},
      {"gzip name without its end", ext_entry(2, target_members({{0, 5, 10}}, zlib9, {0x1f, 0x8b, 8, 8, 0, 0, 0, 0, 2, 3, 'x'})),
       "unknown target member method"},
      {"params over their cap", ext_entry(2, words_of({1, 0, 5, 10, zlib9, 0x10001})),
       "target members cut short"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    Fields f;
    // The extension block exists from version 4 on; under the default version serialize() would
    // leave it out.
    f.version = "PMF4";
    f.ext = c.ext;
    pmtest::write_file(path, build_file(true, f));
    EXPECT_EQ(read_message(path), path + ": corrupt delta: " + c.message + "\n");
  }
  // The target header's body against the record: a target header in the
  // records, an old header inside the source, the standard form only.
  const struct {
    const char* label;
    bool standard;
    uint32_t targethdrlen;
    // The right size is 20 bytes: four for the old header's length and 16 for its MD5.
    Bytes body;
    std::string message;
  } kHeaderCases[] = {
      {"body short", true, 4, Bytes(19), "target header extension of 19 bytes"},
      {"body long", true, 4, Bytes(21), "target header extension of 21 bytes"},
      {"no header in the records", true, 0, Bytes(20), "target header of 0 bytes in an output of 12"},
      {"header past the output", true, 13, Bytes(20), "target header of 13 bytes in an output of 12"},
      {"old header past the source", true, 4, words_of({11, 0, 0, 0, 0}),
       "old header of 11 bytes in a source of 10"},
      {"rpm-only delta", false, 4, Bytes(20), "target header extension in an rpm-only delta"},
  };
  for (const auto& c : kHeaderCases) {
    SCOPED_TRACE(c.label);
    Fields hf;
    hf.version = "PMF4";
    // Set in the stream and not in the extension; the reader has to check one against the other
    // and against the output of 12 bytes.
    hf.targethdrlen = c.targethdrlen;
    hf.ext = ext_entry(3, c.body);
    pmtest::write_file(path, build_file(c.standard, hf));
    EXPECT_EQ(read_message(path), path + ": corrupt delta: " + c.message + "\n");
  }
  {
    // At its edges: the whole source is the old header, the whole output the
    // target header.
    Fields hf;
    hf.version = "PMF4";
    hf.targethdrlen = 12;
    hf.ext = ext_entry(3, words_of({10, 0, 0, 0, 0}));
    pmtest::write_file(path, build_file(true, hf));
    EXPECT_EQ(read_message(path), "");
  }

  // The block itself is held to the stream and to the budget.
  Fields f;
  f.version = "PMF4";
  // Small enough for the budget, so the failure comes from the stream running out; the larger
  // claim below is refused before any read.
  f.ext_len = 100000;
  pmtest::write_file(path, build_file(true, f));
  EXPECT_EQ(read_message(path), path + ": read error extensions\n");
  f.ext_len = 0xfffffff0u;
  pmtest::write_file(path, build_file(true, f));
  EXPECT_EQ(read_message(path), path + ": corrupt delta: extensions larger than the delta can hold\n");

  // Good tables at their edges: a member ending at the output's end, a
  // source member ending at the canonical source's end.
  f = Fields{};
  // Starting from fresh fields also clears the false ext_len set above.
  f.version = "PMF4";
  f.ext = good_src;
  // The members cover 0 to 5 and 5 to 12: touching is not overlapping, and 12 is the last allowed
  // end.
  append(f.ext, ext_entry(2, target_members({{0, 5, 10}, {5, 7, 1}})));
  pmtest::write_file(path, build_file(true, f));
  pm::pakmorph r;
  ASSERT_EQ(read_message(path, &r), "");
  EXPECT_EQ(r.srcmembers.size(), 1u);
  EXPECT_EQ(r.tgtmembers.size(), 2u);
  // 3 + 5 = 8, exactly the length of the canonical source when 5 stored bytes expand to 7.
  f.ext = ext_entry(1, source_members({{3, 5, 7, pm::kMemberXz}}));
  pmtest::write_file(path, build_file(true, f));
  EXPECT_EQ(read_message(path), "");
}

// Files at the edge of what is allowed.
TEST(PakmorphFormat, AcceptedEdges) {
  pmtest::ScopedTempDir dir;
  std::string path = dir.file("edge.pmf");
  const struct {
    const char* label;
    std::function<void(Fields&)> edit;
  } kCases[] = {
      {"sequence of exactly 16 bytes", [](Fields& f) { f.seq.resize(16); }},
      {"first copy of nothing at 0", [](Fields& f) { f.out_step = {0}, f.out_len = {0}; }},
      {"last copy ends at outlen",
       [](Fields& f) {
         // The copy starts at 5 and ends at 10, equal to outlen.
         f.out_len = {4, 5};
       }},
      {"payformat offset at the last 4 bytes", [](Fields& f) { f.payformatoff = 14; }},
      {"no records",
       [](Fields& f) {
         // Without records the indata must be empty as well, because its length has to match the
         // sum of the in lengths. The target payload is then 0 bytes long.
         f.in_first.clear(), f.in_len.clear(), f.out_step.clear(), f.out_len.clear();
         f.indata.clear();
       }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    Fields f;
    c.edit(f);
    pmtest::write_file(path, build_file(true, f));
    pm::pakmorph r;
    ASSERT_EQ(read_message(path, &r), "");
    EXPECT_EQ(r.seq, f.seq);
    uint32_t paylen = 0;
    // The file has no field for the payload length; the reader must derive it from both kinds of
    // records. The default fields give 3 + 2 + 4 + 3 = 12.
    for (uint32_t v : f.in_len) paylen += v;
    for (uint32_t v : f.out_len) paylen += v;
    EXPECT_EQ(r.paylen, paylen);
  }
  // A step whose top bit is set is negative.
  Fields f;
  pmtest::write_file(path, build_file(true, f));
  pm::pakmorph r;
  ASSERT_EQ(read_message(path, &r), "");
  ASSERT_EQ(r.out.size(), 2u);
  EXPECT_EQ(r.out[1].step, -1);
}

// A version 1 stream has no field for the target's compression, so the reader derives it from the
// header's compressor tag. An unknown name such as "xz" and a missing tag both end up as gzip,
// code 1.
TEST(PakmorphFormat, Version1TargetCompressionFromHeader) {
  pmtest::ScopedTempDir dir;
  std::string path = dir.file("v1.pmf");
  const struct {
    const char* compressor;
    int comp;
  } kCases[] = {{"xz", 1}, {"lzma", 5}, {"bzip2", 2}, {"gzip", 1}, {nullptr, 1}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.compressor ? c.compressor : "none");
    Fields f;
    f.version = "PMF1";
    Bytes file = standard_head(target_header(c.compressor));
    append(file, serialize(f));
    pmtest::write_file(path, file);
    pm::pakmorph r;
    ASSERT_EQ(read_message(path, &r), "");
    EXPECT_EQ(r.targetcomp, c.comp);
    EXPECT_EQ(r.targetsize, 0u);
    EXPECT_EQ(r.version, PAKMORPH_VERSION(1));
  }
}

// Every strict prefix of a good file (uncompressed delta stream) fails cleanly.
TEST(PakmorphFormat, EveryTruncationFails) {
  pm::ScopedFatalMode m(pm::FatalMode::kThrow);
  pmtest::ScopedTempDir dir;
  for (const Form& form : kForms) {
    // The standard forms of versions 1 and 2 are left out; the remaining four forms cover both
    // file heads and the extension block.
    if (form.version < 3) continue;
    SCOPED_TRACE(form.label);
    const bool standard = form.standard;
    std::string good = dir.file("good.pmf"), cut = dir.file("cut.pmf");
    pm::pakmorph w = sample_record(good, form.version, standard, pm::CFILE_Z_NONE);
    // Shrinks the data, because each prefix of the file is written and read once and the cost
    // grows with the square of its length.
    w.indata.resize(40);
    w.inlen = 40;
    // One record now uses all three copies, which keeps the instructions consistent with the
    // shorter data.
    w.in = {{3, 40}};
    // The output is now 40 + 150 = 190 bytes, and members beyond it would make the whole file
    // invalid. The standard form keeps the two that end at 174 and 175; the rpm-only form, whose
    // members start after 1234, keeps none.
    std::erase_if(w.tgtmembers, [](const pm::tgtmember& m) { return m.offset + m.explen > 190; });
    pm::pakmorph_write(w, nullptr);
    Bytes file = pmtest::read_file(good);
    // The whole file has to be readable, otherwise the failures below would prove nothing about
    // truncation.
    ASSERT_EQ(read_message(good), "");
    for (size_t n = 0; n < file.size(); n++) {
      pmtest::write_file(cut, Bytes(file.begin(), file.begin() + long(n)));
      EXPECT_NE(read_message(cut), "") << "length " << n;
    }
  }
}

#if !defined(__SANITIZE_ADDRESS__)
// Reads with the address space capped far below what the file claims.
void read_with_small_address_space(const std::string& path) {
  // Lowers the hard limit too, which an ordinary process cannot raise again, so this may only run
  // in the child process of a death test.
  struct rlimit lim = {256u << 20, 256u << 20};
  setrlimit(RLIMIT_AS, &lim);
  pm::pakmorph r;
  pm::pakmorph_read(path.c_str(), r, nullptr);
  // Reached only if the reader accepts the file; status 0 then fails the test, which expects 1.
  exit(0);
}

// Length fields are not trusted: a hostile length fails on the short read
// without first allocating what it claims.
TEST(PakmorphFormatDeathTest, HugeLengthsDoNotAllocate) {
  pmtest::ScopedTempDir dir;
  std::string path = dir.file("huge.pmf");
  Fields f;
  // Claims almost 4GB, far above the 256MB that the child may map. Allocating before checking
  // would end in an out of memory message, which the expected text does not match.
  f.seq_len = 0xfffffff0u;
  pmtest::write_file(path, build_file(false, f));
  // No throwing mode is set here, so the fatal error ends the child with status 1 and its message
  // goes to standard error, where the pattern is looked for.
  EXPECT_EXIT(read_with_small_address_space(path), ::testing::ExitedWithCode(1), "seq longer than");
}
#endif

}  // namespace
