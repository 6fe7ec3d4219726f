// pmrestore driven in-process: start-up messages, the info report, sequence
// mode, and applying hand-made deltas to a real old package (instructions,
// add data, head writer, progress lines, MD5 checks).
#include "restore.h"

#include <bzlib.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "apply.h"
#include "blockstore.h"
#include "cfile.h"
#include "fatal.h"
#include "pakmorph.h"
#include "pdeflate.h"
#include "rpmhead.h"
#include "sink.h"
#include "test_util.h"
#include "util.h"

namespace {

using pmtest::Bytes;

// Runs pmrestore's entry point inside the test process and compares status, fatal message,
// standard output and the written package with values worked out here. load_package splits a real
// package into the parts deltas refer to, and old_package shares one such package between tests.
// Hand-made deltas start in rpmonly_delta, get their instructions from set_instructions and their
// MD5 from seal; apply then writes the delta and runs it through run_captured and run_restore. The
// sink tests drive the payload writer directly, and the last tests apply deltas made by pmcreate.
struct Outcome {
  // Stays -1 if the run stops with an empty message, which matches neither the 0 nor the 1 that
  // tests expect.
  int status = -1;
  std::string message;  // the fatal message, if the run stopped
};

// The arguments are taken by value because argv points into these very strings, which must stay
// alive and writable during the call. Without a blockstore the entry point is called in its
// two-argument form; tests pass one to set limits beforehand or to read its counters afterwards.
Outcome run_restore(std::vector<std::string> args, pm::blockstore* bs = nullptr) {
  args.insert(args.begin(), "pmrestore");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  // Ends the array with a null pointer as for a real main. The count passed on comes from args, so
  // it leaves this entry out.
  argv.push_back(nullptr);
  Outcome o;
  o.message = pmtest::fatal_message([&] {
    o.status = bs ? pm::restore_main(int(args.size()), argv.data(), *bs)
                  : pm::restore_main(int(args.size()), argv.data());
  });
  // A fatal stop leaves the lambda before status is assigned, so the exit status it stands for is
  // filled in here.
  if (!o.message.empty()) o.status = 1;
  return o;
}

// Runs pmrestore with standard output captured.
Outcome run_captured(const std::vector<std::string>& args, std::string* out,
                     pm::blockstore* bs = nullptr) {
  testing::internal::CaptureStdout();
  Outcome o = run_restore(args, bs);
  // Text still held in the stdio buffer has to reach the captured descriptor before it is read
  // back.
  fflush(stdout);
  *out = testing::internal::GetCapturedStdout();
  return o;
}

std::string hex(const Bytes& b) {
  std::string s;
  // Two digits and the terminating zero; 0x0a becomes "0a", so the result has two characters for
  // each byte.
  char two[3];
  for (unsigned char c : b) {
    snprintf(two, sizeof two, "%02x", c);
    s += two;
  }
  return s;
}

void append(Bytes& b, const void* p, size_t n) {
  auto* c = static_cast<const unsigned char*>(p);
  b.insert(b.end(), c, c + n);
}
// Big-endian, as rpm headers store their numbers: 5000 is appended as 00 00 13 88.
void append32(Bytes& b, uint32_t v) {
  unsigned char w[4];
  pm::put_be32(w, v);
  append(b, w, 4);
}

// A signature header with an optional SIZE and an optional MD5 entry.
Bytes make_signature(const uint32_t* size, const unsigned char* md5) {
  // The index and the data grow side by side. An index entry is 16 bytes: tag, type, offset into
  // the data, and count, so the offset must be taken from store.size() before the value is
  // appended. With both entries SIZE lies at offset 0 and MD5 at offset 4, and the 20 data bytes
  // are padded to 24. SIZE goes first, which keeps its 32-bit value aligned.
  Bytes index, store;
  int n = 0;
  if (size) {
    append32(index, pm::SIGTAG_SIZE), append32(index, pm::TYPE_INT32);
    append32(index, uint32_t(store.size())), append32(index, 1);
    append32(store, *size);
    n++;
  }
  if (md5) {
    append32(index, pm::SIGTAG_MD5), append32(index, pm::TYPE_BIN);
    // For a binary entry the count is the number of bytes, where the SIZE entry above counts one
    // integer.
    append32(index, uint32_t(store.size())), append32(index, 16);
    append(store, md5, 16);
    n++;
  }
  while (store.size() % 8) store.push_back(0);
  Bytes h = {0x8e, 0xad, 0xe8, 0x01, 0, 0, 0, 0};
  append32(h, uint32_t(n));
  // Written after the padding, so the stored length covers the padding too and a reader ends up
  // exactly behind the header.
  append32(h, uint32_t(store.size()));
  append(h, index.data(), index.size());
  append(h, store.data(), store.size());
  return h;
}

// The lengths are fixed by the entries asked for: 96 + 16 = 112 bytes with none, 136 with a SIZE,
// 144 with an MD5. Passing null leaves the entry out, which is how tests make a delta without a
// size or a checksum.
Bytes make_targetlead(const uint32_t* size, const unsigned char* md5) {
  Bytes lead(96, 0);
  const unsigned char magic[] = {0xed, 0xab, 0xee, 0xdb, 3, 0};
  memcpy(lead.data(), magic, sizeof magic);
  lead[79] = 5;
  Bytes sig = make_signature(size, md5);
  lead.insert(lead.end(), sig.begin(), sig.end());
  return lead;
}

// The pieces of a real package file.
struct Package {
  std::string path;
  Bytes file;
  size_t leadsig = 0;   // lead and signature header
  Bytes header;         // header image
  Bytes payload;        // decompressed payload
  std::string nevr;
  Bytes sigmd5;
  std::unique_ptr<pm::rpmheader> head;
  // Copy offsets in the instructions count from the start of this concatenation, so small offsets
  // fall into the header and later ones into the unpacked payload.
  Bytes source() const {  // what an rpm-only delta copies from
    Bytes s = header;
    s.insert(s.end(), payload.begin(), payload.end());
    return s;
  }
};

// Walks through the file on one descriptor whose position is the only cursor: past the 96-byte
// lead, through the signature header, through the main header, and then into the compressed
// payload. The reads therefore cannot change places.
Package load_package(const std::string& path) {
  Package p;
  p.path = path;
  p.file = pmtest::read_file(path);
  pm::UniqueFd fd(open(path.c_str(), O_RDONLY));
  lseek(fd.get(), 96, SEEK_SET);
  auto sig = pm::headread(fd.get(), 1);
  // Where the main header starts; the no-diff test cuts the file here to get the lead and
  // signature as they stand.
  p.leadsig = 96 + sig->image_len();
  p.sigmd5.assign(pm::headgetbin(sig.get(), pm::SIGTAG_MD5, 16),
                  pm::headgetbin(sig.get(), pm::SIGTAG_MD5, 16) + 16);
  p.head = pm::headread(fd.get(), 0);
  p.header.assign(p.head->image(), p.head->image() + p.head->image_len());
  p.nevr = pm::headtonevr(p.head.get());
  pm::cfile_ptr in(pm::cfile_open('r', fd.get(), nullptr, pm::CFILE_Z_DETECT, pm::CFILE_NOLIMIT,
                                  nullptr, nullptr));
  unsigned char buf[8192];
  int n;
  while ((n = in->read(in.get(), buf, sizeof buf)) > 0) append(p.payload, buf, size_t(n));
  return p;
}

const Package& old_package() {
  // Built at the first call and kept for the whole process. Tests share the object through a const
  // reference and copy what they want to change.
  static Package p = load_package(pmtest::fixture_rpm("-n pmrtest -v 1.0"));
  return p;
}

// An rpm-only delta for the old package: its sequence is the signature MD5.
pm::pakmorph rpmonly_delta(const std::string& path, const Package& old) {
  // Gives a delta with no instructions and no MD5 of its result. A caller has to add both, or
  // clear outlen for a delta that copies the old package as it is.
  pm::pakmorph d;
  d.name = path;
  d.version = pm::PAKMORPH_VERSION(3);
  d.deltacomp = pm::CFILE_Z_GZIP;
  d.old_nevr = old.nevr;
  d.seq = old.sigmd5;
  d.nevr = "pmrnew-1-1";
  d.targetlead = make_targetlead(nullptr, nullptr);
  // The length of the old data the copies read from, not of the result. Zero here makes an
  // rpm-only delta one of the "no diff" kind.
  d.outlen = uint32_t(old.source().size());
  return d;
}

void set_instructions(pm::pakmorph& d, std::vector<pm::inpair> in, std::vector<pm::outpair> out,
                      const Bytes& indata) {
  d.in = std::move(in);
  d.out = std::move(out);
  d.indata = indata;
  d.inlen = uint32_t(indata.size());
  // The payload length is the sum of what the instructions produce, internal data plus copies. For
  // the instructions in RestoreApplyTest that is 10 + 0 + 100 + 0 + 50 + 30 = 190.
  d.paylen = 0;
  for (auto& i : d.in) d.paylen += i.datalen;
  for (auto& o : d.out) d.paylen += o.len;
}

Bytes bzip2_block(const Bytes& raw) {
  // bzlib asks for room of the input plus one percent plus 600 bytes in the worst case; 180 bytes
  // of input get 180 + 1 + 600 = 781.
  Bytes out(raw.size() + raw.size() / 100 + 600);
  unsigned len = unsigned(out.size());
  EXPECT_EQ(BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(out.data()), &len,
                                     reinterpret_cast<char*>(const_cast<unsigned char*>(raw.data())),
                                     unsigned(raw.size()), 9, 0, 30),
            BZ_OK);
  // The call takes the capacity in len and returns the length used, so the unused tail is cut off
  // here.
  out.resize(len);
  return out;
}

// The member is put together by hand so that tests can choose the flag and extra-flag bytes of its
// header. Setting a flag does not add the field it announces: with 0x08 no file name follows,
// which is enough to see the header refused.
Bytes gzip_block(const Bytes& raw, unsigned char flags = 0, unsigned char xfl = 0) {
  Bytes out = {0x1f, 0x8b, 0x08, flags, 0, 0, 0, 0, xfl, 0x03};
  z_stream z{};
  // Negative window bits make zlib write bare deflate data; its own wrapper would clash with the
  // gzip header already in out.
  deflateInit2(&z, 9, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  Bytes buf(raw.size() + 1024);
  z.next_in = const_cast<unsigned char*>(raw.data());
  z.avail_in = uInt(raw.size());
  z.next_out = buf.data();
  z.avail_out = uInt(buf.size());
  deflate(&z, Z_FINISH);
  append(out, buf.data(), buf.size() - z.avail_out);
  deflateEnd(&z);
  // The trailer: CRC-32 and size, little-endian.
  uint32_t crc = uint32_t(crc32(0, raw.data(), uInt(raw.size())));
  // Least significant byte first, the reverse of append32: a length of 180 becomes b4 00 00 00.
  for (uint32_t v : {crc, uint32_t(raw.size())})
    for (int i = 0; i < 4; i++) out.push_back(uint8_t(v >> (8 * i)));
  return out;
}

// ---- start-up ----

TEST(RestoreStartup, MessagesBeforeAnythingIsRead) {
  // The sequences sit at the edge of the check: "a-" with 32 digits is accepted as a sequence and
  // gets as far as opening the rpm, one digit less is refused, and 40 digits without a dash are
  // refused despite their length. The files named here do not exist, so a message other than "No
  // such file" shows that the run stopped before opening them.
  std::string seq34 = "a-" + std::string(32, '0');
  std::string seq33 = "a-" + std::string(31, '0');
  std::string nodash(40, '0');
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{}, "usage: pmrestore [-r <rpm>] pakmorph rpm\n"},
      {{"-x", "d", "o"}, "usage: pmrestore [-r <rpm>] pakmorph rpm\n"},
      {{"d"}, "usage: pmrestore [-r <rpm>] pakmorph rpm\n"},
      {{"d", "o", "x"}, "usage: pmrestore [-r <rpm>] pakmorph rpm\n"},
      {{"-c", "d", "o"}, "usage: pmrestore [-r <rpm>] pakmorph rpm\n"},
      {{"-i", "d", "o"}, "usage: pmrestore [-r <rpm>] pakmorph rpm\n"},
      {{"-r"}, "usage: pmrestore [-r <rpm>] pakmorph rpm\n"},
      {{"-c", "-r", "/nonexistent.rpm", "d"}, "on-disk checking does not work with the -r option.\n"},
      {{"-C", "-r", "/nonexistent.rpm", "d"}, "on-disk checking does not work with the -r option.\n"},
      {{"-s", "-i", seq34}, "need real pakmorph for info\n"},
      {{"-s", seq33}, seq33 + ": bad sequence\n"},
      {{"-s", nodash}, nodash + ": bad sequence\n"},
      {{"-s", "-r", "/nonexistent.rpm", seq34}, "/nonexistent.rpm: No such file or directory\n"},
      {{"-i", "/nonexistent.pmr"}, "/nonexistent.pmr: No such file or directory\n"},
  };
  for (const Case& c : cases) {
    Outcome o = run_restore(c.args);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.message, c.message) << testing::PrintToString(c.args);
  }
}

// ---- info report ----

TEST(RestoreInfo, ReportLinesForEachKindOfDelta) {
  pmtest::ScopedTempDir dir;
  const Package& pkg = old_package();
  uint32_t sigsize = 5000;
  Bytes md5(16);
  for (int i = 0; i < 16; i++) md5[size_t(i)] = uint8_t(i + 1);

  // Standard: the package's own header as target header.
  pm::pakmorph std_d;
  std_d.name = dir.file("std.pmr");
  std_d.version = pm::PAKMORPH_VERSION(3);
  memcpy(std_d.rpmlead, make_targetlead(nullptr, nullptr).data(), 96);
  std_d.deltacomp = pm::CFILE_Z_BZIP2;
  std_d.head = pm::headreadbuf(pkg.header.data(), pkg.header.size(), 0);
  std_d.nevr = pkg.nevr;
  std_d.old_nevr = "pmrold-0.9-1";
  std_d.seq = Bytes(16, 0x11);
  // The sequence of a standard delta goes on after the 16 MD5 bytes; the extra byte shows up as
  // the final "30" in the report.
  std_d.seq.push_back(0x30);
  memcpy(std_d.targetmd5, md5.data(), 16);
  // The signature made below says 5000, yet the report must show 12345: a size stored in the delta
  // goes before the one from the signature.
  std_d.targetsize = 12345;
  // The low byte is the kind of compression and the next one the level, so 0x601 is level 6 of
  // kind 1 and is reported as gzip.6.
  std_d.targetcomp = 0x601;
  std_d.targetlead = make_targetlead(&sigsize, nullptr);
  // Three bytes of internal data and a copy of 10 give the reported payload size of 13, and one
  // pair of each sort gives the 2 instructions.
  set_instructions(std_d, {{1, 3}}, {{0, 10}}, {'x', 'y', 'z'});
  std_d.outlen = 100;
  std_d.addblk = gzip_block(Bytes(10, 0));

  // rpm-only; its size comes from the stored signature.
  pm::pakmorph ro = rpmonly_delta(dir.file("ro.pmr"), pkg);
  ro.targetlead = make_targetlead(&sigsize, nullptr);
  ro.targetcomp = pm::CFILE_Z_XZ;
  ro.targethdrlen = 40;
  set_instructions(ro, {{1, 0}}, {{0, 50}}, {});
  ro.addblk = bzip2_block(Bytes(50, 1));

  // No diff, and no size anywhere.
  pm::pakmorph nd = rpmonly_delta(dir.file("nd.pmr"), pkg);
  // With no old data length and no instructions the report leaves out the payload, size and
  // instruction lines.
  nd.outlen = 0;

  for (pm::pakmorph* d : {&std_d, &ro, &nd}) pm::pakmorph_write(*d, nullptr);

  std::string seqhex = hex(pkg.sigmd5);
  std::string zero_md5(32, '0');
  // The SIZE entry counts only what follows the signature, so the lead and signature are added:
  // 136 + 5000 = 5136.
  std::string ro_size = std::to_string(ro.targetlead.size() + 5000);
  struct Case {
    std::string file;
    std::string report;
  } cases[] = {
      {std_d.name,
       "pakmorph version: 3\n"
       "pakmorph type: standard\n"
       "pakmorph compression: bzip\n"
       "sequence: pmrold-0.9-1-1111111111111111111111111111111130\n"
       "source rpm: pmrold-0.9-1\n"
       "source payload size: 100\n"
       "target rpm: " + pkg.nevr + "\n"
       "target payload size: 13\n"
       "target payload compression: gzip.6\n"
       "target size: 12345\n"
       "target md5: 0102030405060708090a0b0c0d0e0f10\n"
       "internal data size: 3\n"
       "compressed add data size: " + std::to_string(std_d.addblk.size()) + "\n"
       "compressed add data compression: gzip\n"
       "instructions: 2\n"},
      {ro.name,
       "pakmorph version: 3\n"
       "pakmorph type: rpm-only\n"
       "pakmorph compression: gzip\n"
       "sequence: " + pkg.nevr + "-" + seqhex + "\n"
       "source rpm: " + pkg.nevr + "\n"
       "source payload size: " + std::to_string(ro.outlen) + "\n"
       "target rpm: pmrnew-1-1\n"
       "target payload size: 50\n"
       "target payload compression: xz\n"
       "target size: " + ro_size + "\n"
       "target md5: " + zero_md5 + "\n"
       "internal data size: 0\n"
       "compressed add data size: " + std::to_string(ro.addblk.size()) + "\n"
       "compressed add data compression: bzip\n"
       "instructions: 2\n"},
      {nd.name,
       "pakmorph version: 3\n"
       "pakmorph type: rpm-only, no diff\n"
       "pakmorph compression: gzip\n"
       "sequence: " + pkg.nevr + "-" + seqhex + "\n"
       "source rpm: " + pkg.nevr + "\n"
       "target rpm: pmrnew-1-1\n"
       "target md5: " + zero_md5 + "\n"},
  };
  for (const Case& c : cases) {
    std::string out;
    Outcome o = run_captured({"-i", c.file}, &out);
    EXPECT_EQ(o.status, 0) << o.message;
    EXPECT_EQ(out, c.report);
    // -c with -i takes one operand and still only reports.
    o = run_captured({"-i", "-c", c.file}, &out);
    EXPECT_EQ(out, c.report);
  }
}

// Each format is recognised only if enough bytes are there: nine bytes starting like gzip are not
// gzip, and three of the lzma start are not lzma. Whatever is not recognised, empty data included,
// counts as bzip2.
TEST(RestoreInfo, AddDataCompressionFromFirstBytes) {
  struct Case {
    Bytes start;
    int code;
  } cases[] = {
      {{0x1f, 0x8b, 0, 0, 0, 0, 0, 0, 0, 0}, pm::CFILE_Z_GZIP},
      {{0x1f, 0x8b, 0, 0, 0, 0, 0, 0, 0}, pm::CFILE_Z_BZIP2},  // too short for gzip
      {{0x1f, 0x00, 0, 0, 0, 0, 0, 0, 0, 0}, pm::CFILE_Z_BZIP2},
      {{0xff, 'L', 'Z', 0}, pm::CFILE_Z_LZMA},
      {{0xff, 'L', 'Z'}, pm::CFILE_Z_BZIP2},
      {{0xfd, '7', 'z', 'X', 'Z', 0, 0}, pm::CFILE_Z_XZ},
      {{0xfd, '7', 'z', 'X', 'Y', 0, 0}, pm::CFILE_Z_BZIP2},
      {{'B', 'Z', 'h', '9'}, pm::CFILE_Z_BZIP2},
      {{0x28, 0xb5, 0x2f, 0xfd}, pm::CFILE_Z_ZSTD},
      {{}, pm::CFILE_Z_BZIP2},
  };
  for (const Case& c : cases) {
    pm::pakmorph d;
    d.addblk = c.start;
    EXPECT_EQ(pm::addblk_compression(d), c.code) << testing::PrintToString(c.start);
  }
}

// ---- sequence mode ----

TEST(RestoreSequence, IdentityOfAnOldPackage) {
  const Package& pkg = old_package();
  std::string md5 = hex(pkg.sigmd5);
  std::string wrong = md5;
  // Changes the first digit to another valid one whatever it was, so the sequence still parses and
  // only the comparison can fail.
  wrong[0] = wrong[0] == '0' ? '1' : '0';
  struct Case {
    std::string seq;
    int status;
    std::string message;
  } cases[] = {
      {pkg.nevr + "-" + md5, 0, ""},
      {pkg.nevr + "-" + wrong, 1, "delta does not match installed data\n"},
      {"other-1-1-" + md5, 1, "pakmorph made for other-1-1, not " + pkg.nevr + "\n"},
      {pkg.nevr + "-" + md5.substr(0, 31), 1, "parsehex: bad string\n"},
  };
  // The package name is compared before the digest, which is why the right MD5 under another name
  // gives the name message. The 31 digits fail later than in the start-up test: behind this longer
  // name they get past the first check and are refused when the hex is parsed.
  for (const Case& c : cases) {
    Outcome o = run_restore({"-s", "-r", pkg.path, c.seq});
    EXPECT_EQ(o.status, c.status) << c.seq;
    EXPECT_EQ(o.message, c.message) << c.seq;
  }
}

// ---- applying hand-made rpm-only deltas ----

// Applies d (written to its name) to the old package; returns the outcome and
// the written file.
Outcome apply(pm::pakmorph& d, const std::string& outpath, Bytes* result,
              std::vector<std::string> opts = {}, std::string* msgs = nullptr) {
  // The delta is written anew on every call, so a test can change d between calls and reuse the
  // same path.
  pm::pakmorph_write(d, nullptr);
  opts.insert(opts.end(), {"-r", old_package().path, d.name, outpath});
  std::string out;
  Outcome o = run_captured(opts, &out);
  if (msgs) *msgs = out;
  // Tests that expect a failure pass null here, since a refused delta need not leave a result to
  // read.
  if (result) *result = pmtest::read_file(outpath);
  return o;
}

// Each test gets a fresh delta d_ with the same instructions and a matching MD5. A test that
// changes something the result depends on, such as the add data, the lead or the target
// compression, has to call seal again with the new result, or the run ends in an MD5 mismatch.
class RestoreApplyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The first number of a copy is relative to the end of the copy before it. From 0 the first
    // ends at 100; +50 moves to 150 and copies nothing; -20 goes back to 130 and ends at 180; 8182
    // - 180 lands on 8182, and 30 bytes from there run to 8212, over the block border at 8192.
    src_ = old_package().source();
    d_ = rpmonly_delta(dir_.file("d.pmr"), old_package());
    // copy 100 bytes at 0, 10 new bytes, an empty copy 50 further on, 50
    // bytes from 130; the second block of the source is crossed by a copy
    // starting 10 bytes before its end.
    set_instructions(d_, {{1, 10}, {3, 0}}, {{0, 100}, {50, 0}, {-20, 50}, {8182 - 180, 30}},
                     Bytes(10, 'N'));
    // expected() reads src_ and d_.targetlead, so both must be set by now. It repeats the copies
    // by hand and does not look at d_.in or d_.out; a change to the instructions above needs the
    // same change there.
    seal(d_, expected());
  }

  // Stores the MD5 of the result the delta must give (nothing is applied
  // without one).
  static void seal(pm::pakmorph& d, const Bytes& result) {
    // The MD5 is taken over the whole file, lead and signature included, unlike the one stored in
    // a signature.
    pm::md5_ctx ctx;
    pm::md5_init(&ctx);
    pm::md5_update(&ctx, result.data(), result.size());
    pm::md5_final(d.targetmd5, &ctx);
  }

  // The result file for a compressed target: the lead, `raw` bytes of the
  // payload as they are, the rest compressed by the writer of kind `kind`.
  Bytes compressed(int kind, const Bytes& payload, size_t raw) const {
    // A temporary file takes the output of the same stream writer the program uses, so the
    // expected bytes match it exactly and not just after unpacking.
    pm::UniqueFile tmp(tmpfile());
    pm::cfile* c = pm::cfile_open('w', pm::CFILE_SRC_STDIO, tmp.get(), kind, pm::CFILE_NOLIMIT,
                                  nullptr, nullptr);
    EXPECT_NE(c, nullptr);
    // If the raw head covers the whole payload nothing is written, but closing still produces the
    // empty stream that the result must hold.
    if (payload.size() > raw) c->write(c, payload.data() + raw, int(payload.size() - raw));
    // Closing writes out the end of the compressed stream and leaves the temporary file open. It
    // has to come before the flush and rewind, or the part read back would be cut short.
    c->close(c);
    fflush(tmp.get());
    rewind(tmp.get());
    Bytes file = d_.targetlead;
    file.insert(file.end(), payload.begin(), payload.begin() + long(std::min(raw, payload.size())));
    for (int ch; (ch = fgetc(tmp.get())) != EOF;) file.push_back(uint8_t(ch));
    return file;
  }

  Bytes payload_of(const Bytes& file) const {
    // Assumes that the file begins with the current d_.targetlead, so call it before that lead is
    // replaced by one of another length.
    return Bytes(file.begin() + long(d_.targetlead.size()), file.end());
  }

  Bytes expected(const Bytes& add = {}) const {
    Bytes payload;
    auto copy = [&](size_t from, size_t n) {
      payload.insert(payload.end(), src_.begin() + long(from), src_.begin() + long(from + n));
    };
    copy(0, 100);
    payload.insert(payload.end(), 10, 'N');
    copy(130, 50);
    copy(8182, 30);
    // Add bytes go over the copied bytes only, in order.
    size_t k = 0;
    for (size_t i = 0; i < payload.size() && !add.empty(); i++) {
      // The ten bytes of internal data use up no add byte, so k falls behind i: payload byte 110
      // takes add byte 100. That is why the add data must have 100 + 50 + 30 = 180 bytes and not
      // 190.
      if (i >= 100 && i < 110) continue;
      // The sum wraps at 256: an old byte 0xf0 with an add byte 0x20 gives 0x10.
      payload[i] = uint8_t(payload[i] + add[k++]);
    }
    Bytes file = d_.targetlead;
    file.insert(file.end(), payload.begin(), payload.end());
    return file;
  }

  pmtest::ScopedTempDir dir_;
  Bytes src_;
  pm::pakmorph d_;
};

TEST_F(RestoreApplyTest, CopiesInternalDataAndAddData) {
  Bytes add(180);
  // Gives values that differ from byte to byte and wrap around, for example 20 * 13 + 1 = 261
  // becomes 5, so that an add byte used at the wrong place changes the result.
  for (size_t i = 0; i < add.size(); i++) add[i] = uint8_t(i * 13 + 1);
  struct Case {
    const char* what;
    Bytes addblk;
    Bytes add;
  } cases[] = {
      {"exact copies", {}, {}},
      {"bzip2 add data", bzip2_block(add), add},
      {"gzip add data", gzip_block(add), add},
      // What our own gzip writer makes at levels 9 and 1.
      {"gzip add data, level 9 header", gzip_block(add, 0, 2), add},
      {"gzip add data, level 1 header", gzip_block(add, 0, 4), add},
      // Every compression pmcreate and pmmerge write.
      {"xz add data", pmtest::compress_block(add, pm::CFILE_Z_XZ), add},
      {"lzma add data", pmtest::compress_block(add, pm::CFILE_Z_LZMA), add},
      {"zstd add data", pmtest::compress_block(add, 19 << 8 | pm::CFILE_Z_ZSTD), add},
      {"uncompressed add data", add, add},
  };
  for (const Case& c : cases) {
    d_.addblk = c.addblk;
    // The add data changes the result, so the stored MD5 has to follow it in each round.
    seal(d_, expected(c.add));
    Bytes got;
    Outcome o = apply(d_, dir_.file("out.rpm"), &got);
    EXPECT_EQ(o.status, 0) << c.what << ": " << o.message;
    EXPECT_EQ(got, expected(c.add)) << c.what;
  }
}

// Each run hands the delta's descriptor back: nothing stays open.
TEST_F(RestoreApplyTest, LeavesNoDescriptorOpen) {
  auto open_fds = [] {
    size_t n = 0;
    // The listing opens a descriptor of its own, but it does so in both counts and cancels out.
    // The test on the path is true for each entry and merely makes use of e.
    for (auto& e : std::filesystem::directory_iterator("/proc/self/fd")) n += !e.path().empty();
    return n;
  };
  size_t before = open_fds();
  // Several runs make a leak add up: one descriptor lost per run would show as before + 3.
  for (int i = 0; i < 3; i++) {
    Bytes got;
    EXPECT_EQ(apply(d_, dir_.file("out.rpm"), &got).status, 0);
  }
  EXPECT_EQ(open_fds(), before);
}

// Each case damages one thing in an otherwise good delta and expects the exact message. In the
// first case the pairs claim 1 + 4 = 5 copies where only four exist. The short add data has 179
// bytes for 180 copied ones, so the decoder runs dry on the last.
TEST_F(RestoreApplyTest, FailuresOfTheInstructionLoop) {
  Bytes add(180, 1);
  // The first byte is enough to make it a stored MD5, since one of sixteen zero bytes counts as
  // none.
  unsigned char wrong_md5[16] = {1};
  struct Case {
    const char* what;
    std::function<void(pm::pakmorph&)> change;
    std::string message;
  } cases[] = {
      {"more copies claimed than left", [](pm::pakmorph& d) { d.in[1].copies = 4; },
       "corrupt delta instructions\n"},
      {"gzip add data with a name", [&](pm::pakmorph& d) { d.addblk = gzip_block(add, 0x08); },
       "addblk: unsupported gz stream\n"},
      {"bzip2 add data too short",
       [&](pm::pakmorph& d) { d.addblk = bzip2_block(Bytes(add.begin(), add.end() - 1)); },
       "addblk: BZ2_bzDecompress error\n"},
      {"gzip add data too short",
       [&](pm::pakmorph& d) { d.addblk = gzip_block(Bytes(add.begin(), add.end() - 1)); },
       "addblk: inflate error\n"},
      {"damaged lzma add data", [](pm::pakmorph& d) { d.addblk = {0xff, 'L', 'Z', 'M', 'A', 0}; },
       "addblk: lzma decode error\n"},
      {"xz add data too short",
       [&](pm::pakmorph& d) { d.addblk = pmtest::compress_block(Bytes(add.begin(), add.end() - 1), pm::CFILE_Z_XZ); },
       "addblk: xz decode error\n"},
      {"rsync gzip target", [](pm::pakmorph& d) { d.targetcomp = pm::CFILE_Z_GZIP_RSYNC; },
       "payload write error\n"},
      {"rsync gzip after the head",
       [](pm::pakmorph& d) {
         d.targetcomp = pm::CFILE_Z_GZIP_RSYNC;
         // With a raw head the compressor is opened only once those 20 bytes are out, so the same
         // unusable compression is reported with another message than in the case before.
         d.targethdrlen = 20;
       },
       "payload re-open error\n"},
      {"stored md5 differs", [&](pm::pakmorph& d) { memcpy(d.targetmd5, wrong_md5, 16); },
       "%s: md5 mismatch of result\n"},
      {"signature md5 differs",
       [&](pm::pakmorph& d) {
         d.targetlead = make_targetlead(nullptr, wrong_md5);
         // With the delta's own MD5 cleared, the one in the signature is what the result is
         // checked against.
         memset(d.targetmd5, 0, 16);
       },
       "%s: md5 mismatch of result\n"},
      // Nothing to verify the result against: refused before anything is written.
      {"no md5 at all", [&](pm::pakmorph& d) { memset(d.targetmd5, 0, 16); },
       "%s: delta has no md5 of its result, refusing to apply it\n"},
  };
  for (const Case& c : cases) {
    // A new delta for each case keeps one case's damage out of the next. It takes over the
    // instructions and the MD5 of d_, and the change is made last so that neither overwrites it.
    pm::pakmorph d = rpmonly_delta(dir_.file("bad.pmr"), old_package());
    set_instructions(d, d_.in, d_.out, d_.indata);
    memcpy(d.targetmd5, d_.targetmd5, 16);
    c.change(d);
    std::string want = c.message;
    // The path of the delta is known only at run time, so the table holds a placeholder for it.
    if (auto p = want.find("%s"); p != std::string::npos) want.replace(p, 2, d.name);
    Outcome o = apply(d, dir_.file("out.rpm"), nullptr);
    EXPECT_EQ(o.status, 1) << c.what;
    EXPECT_EQ(o.message, want) << c.what;
  }
}

TEST_F(RestoreApplyTest, ResultCheckedAgainstSignatureMd5) {
  Bytes body = expected();
  // The MD5 in a signature covers only the header and payload behind it, so the lead and signature
  // come off first. This must happen before the lead is replaced below, because the new one is 144
  // bytes long instead of 112.
  body.erase(body.begin(), body.begin() + long(d_.targetlead.size()));
  pm::md5_ctx ctx;
  pm::md5_init(&ctx);
  pm::md5_update(&ctx, body.data(), body.size());
  unsigned char md5[16];
  pm::md5_final(md5, &ctx);
  d_.targetlead = make_targetlead(nullptr, md5);
  memset(d_.targetmd5, 0, 16);
  Bytes got;
  Outcome o = apply(d_, dir_.file("out.rpm"), &got);
  EXPECT_EQ(o.status, 0) << o.message;
  // Called again because expected() now starts with the new lead.
  EXPECT_EQ(got, expected());
}

TEST_F(RestoreApplyTest, ProgressLinesAtBothLevels) {
  // 190 bytes in all: 100 after the first copy, 110 after its data, 160 and
  // 190 after the next copies; the empty copy and the empty data repeat a value.
  struct Case {
    std::vector<std::string> opts;
    std::string want;
  } cases[] = {
      {{}, ""},
      {{"-p"},
       "\r52 percent finished.\r57 percent finished.\r84 percent finished."
       "\r100 percent finished.\r100 percent finished.\n"},
      {{"-p", "-p"},
       "52 percent finished.\n57 percent finished.\n84 percent finished.\n"
       "100 percent finished.\n100 percent finished.\n"},
      {{"-v"}, "reading pakmorph\napplying delta\n"},
  };
  // Percentages are cut, not rounded: 110 of 190 is 57.9 and prints 57. A value equal to the last
  // one printed is left out, so the empty copy adds no line. The second 100 is the closing line,
  // which comes in any case and brings the newline.
  for (const Case& c : cases) {
    std::string msgs;
    Outcome o = apply(d_, dir_.file("out.rpm"), nullptr, c.opts, &msgs);
    EXPECT_EQ(o.status, 0) << o.message;
    EXPECT_EQ(msgs, c.want) << testing::PrintToString(c.opts);
  }
}

TEST_F(RestoreApplyTest, ProgressWithoutInstructionsOrWithEmptyCopies) {
  d_.targetcomp = pm::CFILE_Z_GZIP;  // uncompressed without instructions is "no diff"
  set_instructions(d_, {}, {}, {});
  // Even an empty payload is stored as a complete gzip stream behind the lead.
  seal(d_, compressed(pm::CFILE_Z_GZIP, {}, 0));
  std::string msgs;
  EXPECT_EQ(apply(d_, dir_.file("out.rpm"), nullptr, {"-p"}, &msgs).status, 0);
  EXPECT_EQ(msgs, "\r100 percent finished.\n");
  // Two empty copies leave the payload length at 0, so the percentage must be found without
  // dividing by it. They add nothing to the result, and the MD5 sealed above still holds.
  set_instructions(d_, {{2, 0}}, {{0, 0}, {5, 0}}, {});
  EXPECT_EQ(apply(d_, dir_.file("out.rpm"), nullptr, {"-p"}, &msgs).status, 0);
  EXPECT_EQ(msgs, "\r0 percent finished.\r100 percent finished.\n");
}

TEST_F(RestoreApplyTest, VerboseSizesAndStatistics) {
  std::string msgs;
  Outcome o = apply(d_, dir_.file("out.rpm"), nullptr, {"-v", "-v"}, &msgs);
  EXPECT_EQ(o.status, 0) << o.message;
  // Rounds up to whole blocks of 8192 bytes: 8192 bytes are one block and 8193 are two.
  std::string blocks = std::to_string((src_.size() + 8191) / 8192);
  // The 6 instructions are the two data pairs and the four copies. Two core pages are enough
  // because the copies touch only the first two blocks, the last copy reaching over the border
  // between them.
  EXPECT_EQ(msgs, "reading pakmorph\n" + std::to_string(src_.size()) +
                      " bytes source payload size\n"
                      "190 bytes target payload size\n"
                      "10 bytes internal data size\n"
                      "0 bytes add data size\n" +
                      blocks + " blocks\n"
                      "6 copy instructions\n"
                      "applying delta\n"
                      "used 2 core pages\n"
                      "used 0 swap pages\n"
                      "had to recreate 0 core pages\n");
}

TEST_F(RestoreApplyTest, TargetHeaderLengthWritesThatMuchUncompressed) {
  d_.targetcomp = pm::CFILE_Z_GZIP;
  // Of the 190 payload bytes 120 stay as they are and 70 go through the compressor.
  d_.targethdrlen = 120;
  seal(d_, compressed(pm::CFILE_Z_GZIP, payload_of(expected()), 120));
  Bytes got;
  Outcome o = apply(d_, dir_.file("out.rpm"), &got);
  ASSERT_EQ(o.status, 0) << o.message;
  Bytes want = expected();
  size_t head = d_.targetlead.size() + 120;
  ASSERT_GT(got.size(), head);
  EXPECT_EQ(Bytes(got.begin(), got.begin() + long(head)), Bytes(want.begin(), want.begin() + long(head)));
  // The rest is one gzip member holding the remaining bytes.
  pm::cfile_ptr in(pm::cfile_open('r', pm::CFILE_SRC_MEMORY, got.data() + head, pm::CFILE_Z_DETECT,
                                  uint32_t(got.size() - head), nullptr, nullptr));
  ASSERT_TRUE(in);
  EXPECT_EQ(in->kind, pm::CFILE_Z_GZIP);
  // One byte more than the 70 expected, so that a stream holding too much would be noticed in the
  // comparison.
  Bytes rest(want.size() - head + 1);
  int n = in->read(in.get(), rest.data(), int(rest.size()));
  EXPECT_EQ(Bytes(rest.begin(), rest.begin() + n), Bytes(want.begin() + long(head), want.end()));
}

TEST(RestoreSink, SwitchesToTheCompressorAfterTheHead) {
  pmtest::ScopedTempDir dir;
  std::string path = dir.file("h");
  pm::UniqueFile f(fopen(path.c_str(), "wb"));
  Bytes data = pmtest::random_bytes(4096, 5);
  pm::md5_ctx md5;
  pm::md5_init(&md5);
  {
    // The block ends the sink's life before the file is flushed and read back. The sink feeds md5
    // while it writes, which is compared with the file at the end.
    pm::package_sink sink(f.get(), &md5);
    sink.start_payload(pm::CFILE_Z_GZIP, 1000);
    sink.payload(data.data(), 0);
    sink.payload(data.data(), 600);  // the head in two pieces, the second runs past it
    // The first 400 of these bytes complete the raw head of 1000, and the other 3096 go to the
    // compressor. The buffer for reading back is larger than that, so the exact count also shows
    // that the stream ends there.
    sink.payload(data.data() + 600, 4096 - 600);
    sink.finish_payload();
  }
  fflush(f.get());
  Bytes got = pmtest::read_file(path);
  ASSERT_GT(got.size(), 1000u);
  EXPECT_EQ(Bytes(got.begin(), got.begin() + 1000), Bytes(data.begin(), data.begin() + 1000));
  pm::cfile_ptr in(pm::cfile_open('r', pm::CFILE_SRC_MEMORY, got.data() + 1000, pm::CFILE_Z_GZIP,
                                  uint32_t(got.size() - 1000), nullptr, nullptr));
  Bytes rest(4000);
  ASSERT_EQ(in->read(in.get(), rest.data(), int(rest.size())), 3096);
  EXPECT_EQ(Bytes(rest.begin(), rest.begin() + 3096), Bytes(data.begin() + 1000, data.end()));
  // The progress callback saw every raw byte of the file.
  pm::md5_ctx whole;
  // The digest gathered during writing must be the digest of the file as stored, raw head and
  // compressed bytes alike, not that of the unpacked payload.
  pm::md5_init(&whole);
  pm::md5_update(&whole, got.data(), got.size());
  unsigned char a[16], b[16];
  pm::md5_final(a, &md5);
  pm::md5_final(b, &whole);
  EXPECT_EQ(0, memcmp(a, b, 16));
}

// The compressor's thread gets the payload in pieces that grow, in reused
// buffers; whatever sizes the payload arrives in, the file holds the one
// stream that compressing it in one go makes (xz: its tables on huge pages;
// multithreaded xz: its block threads of their own, at preset 0 two blocks).
TEST(RestoreSink, PiecesOfAnySizeMakeTheStreamOfOneGo) {
  pmtest::ScopedTempDir dir;
  Bytes data;
  // More than the growing pieces and a few whole ones; repeats make it
  // compressible.
  for (unsigned seed = 0; data.size() < (3u << 19); seed++) {
    // The lengths grow by 37 from one run to the next while the seeds come round every seven, so
    // the runs do not line up with any of the piece sizes below.
    Bytes r = pmtest::random_bytes(5000 + seed * 37, seed % 7);
    data.insert(data.end(), r.begin(), r.end());
  }
  // From single bytes to 1 MiB, of which the data, at least 1.5 MiB long, needs two pieces.
  const size_t chunks[] = {1, 4095, 70001, 1u << 20};
  for (int comp : {pm::CFILE_Z_XZ, pm::CFILE_Z_XZ | 1 << 8 | pm::CFILE_P_THREADS,
                   pm::CFILE_Z_XZ | pm::CFILE_P_LEVEL0 | pm::CFILE_P_THREADS, pm::CFILE_Z_GZIP, pm::CFILE_Z_ZSTD}) {
    SCOPED_TRACE(pm::cfile_compname(comp));
    Bytes want = pmtest::compress_block(data, comp);
    for (size_t chunk : chunks) {
      std::string path = dir.file("p");
      pm::UniqueFile f(fopen(path.c_str(), "wb"));
      pm::md5_ctx md5;
      pm::md5_init(&md5);
      {
        pm::package_sink sink(f.get(), &md5);
        // A head length of 0 sends everything to the compressor, so the file can be compared with
        // the bare stream.
        sink.start_payload(comp, 0);
        for (size_t at = 0; at < data.size(); at += chunk)
          sink.payload(data.data() + at, std::min(chunk, data.size() - at));
        sink.finish_payload();
      }
      fflush(f.get());
      // Compared inside EXPECT_TRUE so that a mismatch does not print both large buffers.
      EXPECT_TRUE(pmtest::read_file(path) == want) << "pieces of " << chunk;
    }
  }
}

TEST(RestoreNoDiff, CopiesOldHeaderAndPayload) {
  pmtest::ScopedTempDir dir;
  const Package& pkg = old_package();
  pm::pakmorph d = rpmonly_delta(dir.file("nd.pmr"), pkg);
  d.outlen = 0;
  // The lead and signature of the old package itself, so the finished file must equal the old one.
  // The signature also supplies the MD5 for the check, which is why this delta needs no call of
  // seal.
  d.targetlead.assign(pkg.file.begin(), pkg.file.begin() + long(pkg.leadsig));
  Bytes got;
  Outcome o = apply(d, dir.file("out.rpm"), &got);
  EXPECT_EQ(o.status, 0) << o.message;
  EXPECT_EQ(got, pkg.file);
}

}  // namespace

// ---- real deltas from pmcreate ----

// A standard delta between two fixture packages, made once and kept beside
// them (big packages take pmcreate a while).
std::string fixture_delta(const std::string& old, const std::string& nw) {
  auto base = [](const std::string& p) { return p.substr(p.rfind('/') + 1); };
  std::string out = std::string(PM_BINARY_DIR) + "/fixtures/" + base(old) + "--" + base(nw) + ".pmr";
  // An existing delta is taken as it is, without a look at its age or at the pmcreate that made
  // it.
  if (access(out.c_str(), R_OK) == 0) return out;
  std::string cmd = pmtest::bin_path("pmcreate") + " " + old + " " + nw + " " + out + ".tmp >/dev/null";
  EXPECT_EQ(pmtest::run(cmd), 0) << cmd;
  // The delta is made under a temporary name and moved into place when done, so a run that is
  // broken off leaves no partial file for the check above to take.
  EXPECT_EQ(rename((out + ".tmp").c_str(), out.c_str()), 0);
  return out;
}

TEST(RestoreRealDelta, BigPackageThroughThePageArea) {
  pmtest::ScopedTempDir dir;
  std::string old = pmtest::fixture_rpm("-n pmrbig -v 1.0 -k 50000");
  std::string nw = pmtest::fixture_rpm("-n pmrbig -v 1.1 -k 50000");
  std::string d = fixture_delta(old, nw);
  Bytes want = pmtest::read_file(nw);
  // Its gzip -9 payload is long enough for the multithreaded deflate.
  uint64_t engine_streams = pm::pdeflate_writer_streams();
  // With one page every block passed over that is needed later goes to the
  // page area; with a few pages most are dropped in time by reclaiming.
  for (int limit : {1, 3, 16}) {
    pm::blockstore bs;
    bs.core_limit = limit;
    std::string msgs;
    Outcome o = run_captured({"-v", "-v", "-r", old, d, dir.file("out.rpm")}, &msgs, &bs);
    ASSERT_EQ(o.status, 0) << o.message;
    EXPECT_EQ(pmtest::read_file(dir.file("out.rpm")), want) << "limit " << limit;
    EXPECT_LE(bs.core_pages, limit);
    if (limit == 1) {
      EXPECT_GT(bs.swap_pages, 0) << msgs;
    }
    EXPECT_NE(msgs.find("used " + std::to_string(bs.swap_pages) + " swap pages\n"),
              std::string::npos);
  }
  if (pm::pdeflate_usable(9)) {
    // One stream for each of the three page limits. The counter belongs to the process, so it is
    // compared with its value from before the loop.
    EXPECT_EQ(pm::pdeflate_writer_streams(), engine_streams + 3);
  }
}

TEST(RestoreRealDelta, DamagedInternalDataFailsTheMd5Check) {
  pmtest::ScopedTempDir dir;
  std::string old = pmtest::fixture_rpm("-n pmrtest -v 1.0");
  std::string nw = pmtest::fixture_rpm("-n pmrtest -v 1.1");
  std::string d = fixture_delta(old, nw);
  // Rewrite the delta with one byte of its internal data changed; the writer
  // gives it a fresh signature, so only the result can notice: by its MD5,
  // or by its size when the changed byte compresses worse.
  pm::pakmorph rec;
  {
    // Makes a failed read throw instead of ending the process. The scope closes before
    // run_restore, which sets up its own catching of fatal messages.
    pm::ScopedFatalMode mode(pm::FatalMode::kThrow);
    pm::pakmorph_read(d.c_str(), rec, nullptr);
  }
  ASSERT_GT(rec.inlen, 0u);
  // Exclusive-or with a nonzero value always changes the byte, and the check above makes sure that
  // there is one at this index.
  rec.indata[rec.inlen / 2] ^= 0x55;
  rec.name = dir.file("bad.pmr");
  pm::pakmorph_write(rec, nullptr);
  Outcome o = run_restore({"-r", old, rec.name, dir.file("out.rpm")});
  EXPECT_EQ(o.status, 1);
  EXPECT_TRUE(o.message == rec.name + ": md5 mismatch of result\n" ||
              o.message.rfind(rec.name + ": rebuilt package larger than the ", 0) == 0)
      << o.message;
}

// Decoding ahead on threads (add data, old payload, old members) gives the
// bytes and the messages of decoding in line, on deltas of both versions and
// forms; a member that does not expand to its declared length stops both
// with the same line.
TEST(RestoreRealDelta, DecodingAheadAsInLine) {
  pmtest::ScopedTempDir dir;
  std::string src = std::string(PM_BINARY_DIR) + "/fixtures/pmrahead";
  std::string pkg[2];
  for (int v = 0; v < 2; v++) {
    std::string d = src + "/" + std::to_string(v);
    // Two manual pages, a few lines changed between the versions.
    ASSERT_EQ(pmtest::run("mkdir -p " + d + " && seq 1 30000 | sed '" + std::to_string(700 + v) +
                          "s/$/ changed/; s/$/ line of a page/' | gzip -9n >" + d + "/a.1.gz && seq 7 3 90000 | sed '" +
                          std::to_string(5000 + v) + "d' | gzip -9n >" + d + "/b.1.gz"),
              0);
    pkg[v] = pmtest::fixture_rpm("-n pmrahead -v 1." + std::to_string(v) + " -f " + d + "/a.1.gz:share/a.1.gz -f " +
                                 d + "/b.1.gz:share/b.1.gz");
  }
  Bytes want = pmtest::read_file(pkg[1]);
  std::vector<std::string> deltas;
  // The order counts: deltas[2] is the version 4 delta of the standard form, which is damaged
  // below.
  for (const char* opts : {"", "-r", "-V 4", "-V 4 -r"}) {
    deltas.push_back(dir.file("d" + std::to_string(deltas.size()) + ".pm"));
    ASSERT_EQ(pmtest::run(pmtest::bin_path("pmcreate") + " " + opts + " " + pkg[0] + " " + pkg[1] + " " +
                          deltas.back() + " >/dev/null"),
              0);
  }
  // The first member claims one byte more, the second one less.
  pm::pakmorph bad;
  {
    pm::ScopedFatalMode mode(pm::FatalMode::kThrow);
    pm::pakmorph_read(deltas[2].c_str(), bad, nullptr);
  }
  // One source member for each of the two compressed pages; without both, the changes below would
  // reach past the end.
  ASSERT_EQ(bad.srcmembers.size(), 2u);
  bad.srcmembers[0].explen++;
  bad.srcmembers[1].explen--;
  bad.name = dir.file("bad.pm");
  pm::pakmorph_write(bad, nullptr);
  deltas.push_back(bad.name);

  for (const std::string& d : deltas) {
    Outcome o[2];
    for (int ahead = 0; ahead < 2; ahead++) {
      // A new blockstore for each run, so that the second one finds nothing kept from the first
      // and differs from it only in ahead_always.
      pm::blockstore bs;
      bs.ahead_always = ahead;
      std::string out;
      std::string result = dir.file("out" + std::to_string(ahead) + ".rpm");
      o[ahead] = run_captured({"-r", pkg[0], d, result}, &out, &bs);
      if (d != bad.name) {
        EXPECT_EQ(o[ahead].status, 0) << d << ": " << o[ahead].message;
        EXPECT_EQ(pmtest::read_file(result), want) << d << " ahead " << ahead;
      }
    }
    if (d == bad.name) {
      EXPECT_EQ(o[0].status, 1);
      EXPECT_NE(o[0].message.find("does not expand to"), std::string::npos) << o[0].message;
      // The in-line run sets the standard: the threads may meet the two bad members in another
      // order, but the message must be the same.
      EXPECT_EQ(o[1].message, o[0].message);
    }
  }
}
