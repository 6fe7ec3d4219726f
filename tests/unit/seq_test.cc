// Sequences: decoding of the file order, the digest over the listed files of
// real packages (MD5 and SHA-256 file digests), the canonical entry layout
// and cpio headers, and headers that lack what a listed file needs.
#include "seq.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <functional>
#include <sstream>

#include "fatal.h"
#include "rpmhead.h"
#include "test_util.h"
#include "util.h"

namespace {

using pmtest::Bytes;

// ---- an independent account of the files and their digest ----

struct File {
  std::string name;  // full path
  uint32_t mode = 0, size = 0, rdev = 0;
  std::string linkto, digest;
  // All bits set means that every attribute is verified, which a file needs to be listed in a
  // sequence.
  uint32_t flags = 0, verify = 0xffffffff;
};

// The top four bits of the mode hold the file type.
bool is_reg(const File& f) { return (f.mode & 0xf000) == 0x8000; }
bool is_link(const File& f) { return (f.mode & 0xf000) == 0xa000; }
// The mask leaves out bit 0x4000, so that character devices (0x2000) and block devices (0x6000)
// both match.
bool is_dev(const File& f) { return (f.mode & 0xb000) == 0x2000; }

// Takes two digits at a time; an odd last digit is dropped and an empty string gives no bytes.
Bytes hex_bytes(const std::string& h) {
  Bytes out;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(uint8_t(std::stoul(h.substr(i, 2), nullptr, 16)));
  return out;
}

// Collects the MD5 input piece by piece. The order of the calls is the order of the hashed bytes,
// and final() comes last, once.
class Digest {
 public:
  Digest() { pm::md5_init(&ctx_); }
  void bytes(const void* p, size_t n) { pm::md5_update(&ctx_, p, n); }
  // The size + 1 takes in the terminating zero, which separates a name from the fields that
  // follow.
  void text0(const std::string& s) { bytes(s.c_str(), s.size() + 1); }
  void be32(uint32_t v) {
    unsigned char b[4];
    pm::put_be32(b, v);
    bytes(b, 4);
  }
  void hex(const std::string& h) {
    Bytes b = hex_bytes(h);
    bytes(b.data(), b.size());
  }
  Bytes final() {
    Bytes d(16);
    pm::md5_final(d.data(), &ctx_);
    return d;
  }

 private:
  pm::md5_ctx ctx_;
};

// Computes the expected digest without the code under test, over the files in the order listed. An
// empty order gives the MD5 of no input, as a sequence without files needs.
Bytes files_digest(const std::vector<File>& files, const std::vector<int>& order) {
  Digest d;
  for (int i : order) {
    const File& f = files[size_t(i)];
    // Names are hashed without their leading slash: /etc/a goes in as etc/a.
    d.text0(f.name.substr(1));
    d.be32(f.mode);
    // For a symlink the length of the target counts, not the size in the header; directories and
    // devices count as 0.
    d.be32(is_reg(f) ? f.size : is_link(f) ? uint32_t(f.linkto.size()) : 0);
    d.be32(is_dev(f) ? f.rdev : 0);
    if (is_link(f)) d.text0(f.linkto);
    if (is_reg(f) && f.size > 0) d.hex(f.digest);
  }
  return d.final();
}

// Numbers in 4-bit units, three value bits each, least significant first.
Bytes encode(const std::vector<uint32_t>& numbers) {
  std::vector<unsigned> units;
  for (uint32_t n : numbers) {
    // A do loop, so that 0 still yields one unit. For 100 the low bits are 4, 4 and 1; the first
    // two get the continuation bit 8, which gives 0xc, 0xc, 1.
    do {
      unsigned u = n & 7;
      n >>= 3;
      units.push_back(n ? u | 8 : u);
    } while (n);
  }
  // Fills the last byte; the decoder has to accept a single 0 unit at the end as padding.
  if (units.size() % 2) units.push_back(0);
  Bytes b;
  // The earlier unit goes into the high half of the byte.
  for (size_t i = 0; i < units.size(); i += 2) b.push_back(uint8_t(units[i] << 4 | units[i + 1]));
  return b;
}

// The numbers that list increasing file indexes: run lengths and gaps, with
// a first index above 0 given as 0 and the index.
std::vector<uint32_t> order_numbers(const std::vector<int>& idx) {
  std::vector<uint32_t> n;
  // The value -1 marks that nothing was listed yet, which decides between a gap and an absolute
  // start. The indexes must increase strictly, or the unsigned gap below would wrap.
  int last = -1;
  for (size_t k = 0; k < idx.size();) {
    size_t e = k;
    while (e + 1 < idx.size() && idx[e + 1] == idx[e] + 1) e++;
    // Counts the files left out between two runs. For 0, 1, 3, 4 the numbers are 2, 1, 2: take
    // two, skip one, take two. A list of 5 alone gives 0, 5, 1.
    if (last >= 0) n.push_back(uint32_t(idx[k] - last - 1));
    else if (idx[k] != 0) n.insert(n.end(), {0, uint32_t(idx[k])});
    n.push_back(uint32_t(e - k + 1));
    last = idx[e];
    k = e + 1;
  }
  return n;
}

// A sequence is the 16-byte digest followed directly by the packed numbers.
Bytes make_seq(const Bytes& digest, const Bytes& order) {
  Bytes s = digest;
  s.insert(s.end(), order.begin(), order.end());
  return s;
}

// A fileinfo over hand-made files; the strings live in the object.
struct FileSet {
  explicit FileSet(const std::vector<File>& list) : files(list) {
    for (const File& f : files) {
      fi.names.push_back(f.name);
      fi.modes.push_back(f.mode);
      fi.sizes.push_back(f.size);
      fi.rdevs.push_back(f.rdev);
      fi.linktos.push_back(strings.emplace_back(f.linkto).c_str());
      fi.digests.push_back(strings.emplace_back(f.digest).c_str());
      // No flags and full verification make each file acceptable to seqexpand, so these tests can
      // fail only for the reason under test.
      fi.flags.push_back(0);
      fi.verifyflags.push_back(0xffffffff);
    }
    fi.count = int(files.size());
  }
  std::vector<File> files;
  // A deque keeps its elements in place while it grows, so the c_str() pointers taken earlier stay
  // valid; a growing vector could move the strings.
  std::deque<std::string> strings;
  pm::fileinfo fi;
};

FileSet directories(int n) {
  std::vector<File> list;
  // Directories carry no data, so entry offsets grow by header lengths alone.
  for (int i = 0; i < n; i++) list.push_back({"/d/" + std::to_string(i), 040755, 0, 0, "", ""});
  return FileSet(list);
}

// Runs seqexpand; returns its message, "" on success.
std::string expand(const Bytes& seq, const pm::fileinfo& fi,
                   std::vector<pm::seqentry>* out = nullptr, pm::seqcheck_fn check = nullptr) {
  pm::ScopedFatalMode m(pm::FatalMode::kThrowQuiet);
  try {
    auto entries = pm::seqexpand(seq.data(), seq.size(), fi, check);
    // Filled on success only; after a fatal stop the caller's vector is unchanged.
    if (out) *out = std::move(entries);
  } catch (const pm::FatalError& e) {
    return e.what();
  }
  return "";
}

// Reported when the numbers cannot be decoded or the header lacks what a listed file needs. The
// next message is for a sequence that decodes, but whose digest or installed files differ.
const char kBadSequence[] = "corrupt delta: bad sequence\n";
const char kNoMatch[] = "delta does not match installed data\n";

TEST(Seq, DecodesTheFileOrder) {
  // The numbers alternate between files to take and files to skip, and a 0 announces an absolute
  // index. The bytes 03 10 11 are the units 0, 3, 1, 0, 1, 1: go to 3, take one, go to 1, take
  // one. In the row with too many entries, a1 takes 2 + 1*8 = 10 files, then a jump to 0 asks for
  // an eleventh.
  const struct {
    const char* label;
    Bytes units;
    std::vector<int> order;  // empty with bad set: fails
    bool bad = false;
  } kCases[] = {
      {"take 3 and a padding unit", {0x30}, {0, 1, 2}},
      {"take, skip, take", {0x21, 0x20}, {0, 1, 3, 4}},
      {"continuation unit: 1 + 1*8", {0x91}, {0, 1, 2, 3, 4, 5, 6, 7, 8}},
      {"absolute jump", {0x05, 0x10}, {5}},
      {"jump backwards", {0x03, 0x10, 0x11}, {3, 1}},
      {"skip twice", {0x12, 0x31, 0x10}, {0, 3, 4, 5, 7}},
      {"digest only", {}, {}},
      {"take run past the last file", {0x08, 0x13}, {}, true},
      {"stream ends inside a number", {0x98}, {}, true},
      {"more entries than files", {0xa1, 0x00, 0x10}, {}, true},
      {"jump far beyond the list",
       {0x0f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x71},
       {},
       true},
  };
  FileSet set = directories(10);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    // The failing rows carry the digest of an empty order and still expect a bad sequence, so
    // decoding errors must be reported before the digests are compared.
    Bytes seq = make_seq(files_digest(set.files, c.order), c.units);
    std::vector<pm::seqentry> entries;
    std::string msg = expand(seq, set.fi, &entries);
    if (c.bad) {
      EXPECT_EQ(msg, kBadSequence);
      continue;
    }
    ASSERT_EQ(msg, "");
    // One entry more than the files listed: the archive trailer closes the list.
    ASSERT_EQ(entries.size(), c.order.size() + 1);
    uint32_t offset = 0;
    for (size_t k = 0; k < c.order.size(); k++) {
      EXPECT_EQ(entries[k].fileindex, c.order[k]);
      EXPECT_EQ(entries[k].hdrlen, 116u);  // "./d/N" and its zero byte
      EXPECT_EQ(entries[k].datalen, 0u);
      EXPECT_EQ(entries[k].offset, offset);
      offset += 116;
    }
    EXPECT_EQ(entries.back().fileindex, -1);
    // The fixed part of 110 bytes and the trailer name with its zero, 11 bytes, make 121, rounded
    // up to 124.
    EXPECT_EQ(entries.back().hdrlen, 124u);
    EXPECT_EQ(entries.back().offset, offset);
  }
}

TEST(Seq, EncodingOfLargeNumbers) {
  // 8 is the units 8, 1; 100 is 0xc, 0xc, 1 (the skip of 100 leaves the list).
  EXPECT_EQ(encode({8}), (Bytes{0x81}));
  EXPECT_EQ(encode({1, 100}), (Bytes{0x1c, 0xc1}));
  // The ten files used above would be too few: after file 0, a skip of 100 passes files 1 to 100
  // and lands on 101.
  FileSet set = directories(120);
  Bytes seq = make_seq(files_digest(set.files, {0, 101}), encode({1, 100, 1}));
  std::vector<pm::seqentry> entries;
  ASSERT_EQ(expand(seq, set.fi, &entries), "");
  EXPECT_EQ(entries[1].fileindex, 101);
}

// One file of each kind, with the sizes that the archive layout gives them.
FileSet mixed_files() {
  // The tests below refer to these files by position, so a new one belongs at the end, along with
  // new expected values.
  return FileSet({
      {"/usr/lib/libx.so", 0120777, 9, 0, "libx.so.1", ""},
      {"/etc/a", 0100644, 5, 0, "", "0123456789abcdef0123456789abcdef"},
      {"/dev/null0", 020644, 0, 0x0103, "", ""},
      {"/d", 040755, 0, 0, "", ""},
      {"/etc/empty", 0100644, 0, 0, "", ""},
  });
}

TEST(Seq, EntriesAndDigestOfEachFileKind) {
  FileSet set = mixed_files();
  // The digest input spelled out: names with a zero byte, mode, size and
  // rdev as big-endian words, link targets, file digests of non-empty files.
  Digest d;
  d.text0("usr/lib/libx.so"), d.be32(0120777), d.be32(9), d.be32(0), d.text0("libx.so.1");
  d.text0("etc/a"), d.be32(0100644), d.be32(5), d.be32(0),
      d.hex("0123456789abcdef0123456789abcdef");
  d.text0("dev/null0"), d.be32(020644), d.be32(0), d.be32(0x0103);
  d.text0("d"), d.be32(040755), d.be32(0), d.be32(0);
  d.text0("etc/empty"), d.be32(0100644), d.be32(0), d.be32(0);
  // A single run of five takes the whole list.
  Bytes seq = make_seq(d.final(), encode({5}));

  std::vector<pm::seqentry> entries;
  ASSERT_EQ(expand(seq, set.fi, &entries), "");
  // Header and data are each padded to a multiple of 4, and the next offset is the sum so far. The
  // link has 110 + 18 = 128 bytes of header and 9 bytes of target, padded to 12, so the second
  // entry starts at 140.
  const uint32_t kLayout[][3] = {
      // hdrlen, datalen, offset
      {128, 12, 0}, {120, 8, 140}, {124, 0, 268}, {116, 0, 392}, {124, 0, 508}, {124, 0, 632}};
  ASSERT_EQ(entries.size(), 6u);
  for (size_t k = 0; k < 6; k++) {
    SCOPED_TRACE(k);
    EXPECT_EQ(entries[k].fileindex, k < 5 ? int(k) : -1);
    EXPECT_EQ(entries[k].hdrlen, kLayout[k][0]);
    EXPECT_EQ(entries[k].datalen, kLayout[k][1]);
    EXPECT_EQ(entries[k].offset, kLayout[k][2]);
    EXPECT_EQ(entries[k].spare, 0u);
  }

  // Each listed field takes part in the digest; rdev only for devices.
  const struct {
    const char* label;
    void (*edit)(pm::fileinfo&);
    // False where the edited field is hashed for that kind of file. Changing the size from 5 to 6
    // leaves the padded length at 8, so only the digest can reveal it.
    bool matches;
  } kEdits[] = {
      {"name", [](pm::fileinfo& fi) { fi.names[3] = "/e"; }, false},
      {"mode", [](pm::fileinfo& fi) { fi.modes[3] = 040700; }, false},
      {"size", [](pm::fileinfo& fi) { fi.sizes[1] = 6; }, false},
      {"device number", [](pm::fileinfo& fi) { fi.rdevs[2] = 0x0104; }, false},
      {"link target", [](pm::fileinfo& fi) { fi.linktos[0] = "libx.so.2"; }, false},
      {"file digest", [](pm::fileinfo& fi) { fi.digests[1] = "ffffff6789abcdef0123456789abcdef"; },
       false},
      {"rdev of a non-device", [](pm::fileinfo& fi) { fi.rdevs[3] = 7; }, true},
      {"size of a symlink", [](pm::fileinfo& fi) { fi.sizes[0] = 99; }, true},
      {"digest of an empty file", [](pm::fileinfo& fi) { fi.digests[4] = "00"; }, true},
  };
  for (const auto& e : kEdits) {
    SCOPED_TRACE(e.label);
    // Each edit starts from fresh files, so that no earlier change can cause the mismatch, while
    // seq keeps the digest of the unedited ones.
    FileSet copy = mixed_files();
    e.edit(copy.fi);
    EXPECT_EQ(expand(seq, copy.fi), e.matches ? "" : kNoMatch);
  }
}

TEST(Seq, CanonicalHeaders) {
  FileSet set = mixed_files();
  unsigned char out[256];
  // After the magic come thirteen fields of eight hex digits: 6 + 13 * 8 = 110 bytes before the
  // name. The zeros at the end are the terminator plus padding: ./etc/a has one and two, which
  // makes 120.
  const struct {
    int index;
    std::string text;  // with its zero padding
  } kCases[] = {
      {0,
       "070701000000000000a1ff000000000000000000000001000000000000000900000000000000000000000000000"
       "00000"
       "00001200000000./usr/lib/libx.so" +
           std::string(1, '\0')},
      {1,
       "07070100000000000081a4000000000000000000000001000000000000000500000000000000000000000000000"
       "00000"
       "00000800000000./etc/a" +
           std::string(3, '\0')},
      {2,
       "07070100000000000021a4000000000000000000000001000000000000000000000000000000000000000100000"
       "00300"
       "00000c00000000./dev/null0" +
           std::string(3, '\0')},
      {-1, std::string(pm::kCpioTrailer) + std::string(4, '\0')},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.index);
    // Only the index is set; the lengths stay 0, so the header text has to come from the file
    // info.
    pm::seqentry se{c.index, 0, 0, 0, 0};
    // A filler other than zero shows up in the comparison if padding bytes are not written.
    memset(out, 0xee, sizeof out);
    uint32_t n = pm::format_seqentry_header(out, se, set.fi);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), n), c.text);
  }
  // rdev split: major (rdev >> 8) & 0xfff, minor low byte plus bits 20 and up.
  uint32_t n = pm::format_canonical_header(out, 060600, 0, 0xabcdef, "/dev/b");
  EXPECT_EQ(n, 120u);
  // Position 78 is 6 + 9 * 8, where the two device fields start. For 0xabcdef the major is 0xabcd
  // & 0xfff = 0xbcd, and the minor joins 0xa00 from the top bits with 0xef.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out) + 78, 16), "00000bcd00000aef");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out) + 110, 8), std::string("./dev/b\0", 8));
}

// ---- headers of real packages ----

Bytes package_header(const std::string& rpm) {
  pm::UniqueFd fd(open(rpm.c_str(), O_RDONLY));
  EXPECT_TRUE(fd);
  // Skips the lead. The signature has to be read next, even though it is not used, because that
  // leaves the descriptor at the main header.
  EXPECT_EQ(lseek(fd.get(), 96, SEEK_SET), 96);
  EXPECT_NE(pm::headread(fd.get(), 1), nullptr);
  auto h = pm::headread(fd.get(), 0);
  EXPECT_NE(h, nullptr);
  return h ? Bytes(h->image(), h->image() + h->image_len()) : Bytes{};
}

std::vector<File> query_files(const std::string& rpm) {
  std::string out;
  // Asks the rpm program for the same data, so that expectations do not depend on the header code
  // under test.
  EXPECT_EQ(
      pmtest::run("rpm -qp --qf '[%{FILENAMES}\\t%{FILEMODES}\\t%{FILESIZES}\\t%{FILERDEVS}\\t"
                  "%{FILELINKTOS}\\t%{FILEDIGESTS}\\t%{FILEFLAGS}\\t%{FILEVERIFYFLAGS}\\n]' " +
                      rpm + " 2>/dev/null",
                  &out),
      0);
  std::vector<File> files;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> col;
    std::istringstream cols(line);
    for (std::string c; std::getline(cols, c, '\t');) col.push_back(c);
    // Missing columns become empty strings, which keeps the indexing below in range; an empty
    // number column would make stoul throw.
    col.resize(8);
    files.push_back({col[0], uint32_t(std::stoul(col[1])), uint32_t(std::stoul(col[2])),
                     uint32_t(std::stoul(col[3])), col[4], col[5], uint32_t(std::stoul(col[6])),
                     uint32_t(std::stol(col[7]))});
  }
  return files;
}

// Changes the tag of the first index entry with tag `from`.
void retag(Bytes& image, int from, int to) {
  uint32_t n = pm::get_be32(&image[8]);
  for (uint32_t i = 0; i < n; i++) {
    // Entries of 16 bytes follow the 16-byte intro. Only the tag is overwritten; the data stays in
    // the store, but a lookup by the old tag no longer finds it.
    unsigned char* e = &image[16 + 16 * i];
    if (pm::get_be32(e) == uint32_t(from)) return pm::put_be32(e, uint32_t(to));
  }
  ADD_FAILURE() << "no tag " << from;
}

void set_first_int32(Bytes& image, int tag, uint32_t v) {
  uint32_t n = pm::get_be32(&image[8]);
  for (uint32_t i = 0; i < n; i++) {
    unsigned char* e = &image[16 + 16 * i];
    // The entry's offset counts from the start of the store, which lies behind the intro and all n
    // entries.
    if (pm::get_be32(e) == uint32_t(tag))
      return pm::put_be32(&image[16 + 16 * n + pm::get_be32(e + 8)], v);
  }
  ADD_FAILURE() << "no tag " << tag;
}

struct Call {
  std::string path;
  int algo;
  Bytes digest;
  uint32_t size;
};
// The check function has no parameter for a context, so it reports through globals; SetUp clears
// both before each test.
std::vector<Call> g_calls;
std::string g_reject;  // path that the check reports as changed

int record_check(const char* path, int algo, const unsigned char* digest, uint32_t size) {
  // Copies the digest, whose length follows from the algorithm: 32 bytes for type 8, 16 for type
  // 1.
  g_calls.push_back({path, algo, Bytes(digest, digest + (algo == 8 ? 32 : 16)), size});
  // A nonzero result tells seqexpand that the installed file differs. With g_reject empty no path
  // matches, so each file passes.
  return path == g_reject;
}

class SeqPackage : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    rpm_ = pmtest::fixture_rpm(std::string("-d ") + GetParam());
    image_ = package_header(rpm_);
    files_ = query_files(rpm_);
    ASSERT_GT(files_.size(), 5u);
    // The files pmcreate uses: all but configuration files (the fixture's
    // only kind of unusable file).
    for (int i = 0; i < int(files_.size()); i++) {
      all_.push_back(i);
      // Bit 1 of the file flags marks a configuration file.
      if (!(is_reg(files_[size_t(i)]) && files_[size_t(i)].flags & 1)) used_.push_back(i);
    }
    // Makes sure that the fixture has at least one configuration file, as the refusal tests need
    // one to name.
    ASSERT_LT(used_.size(), all_.size());
    seq_ = make_seq(files_digest(files_, used_), encode(order_numbers(used_)));
    g_calls.clear();
    g_reject.clear();
  }
  std::unique_ptr<pm::rpmheader> header(const Bytes& image) {
    return pm::headreadbuf(image.data(), image.size(), 0);
  }
  // Has to agree with the digest length that record_check assumes for each type.
  int algo() const { return std::string(GetParam()) == "md5" ? 1 : 8; }

  std::string rpm_;
  Bytes image_;
  std::vector<File> files_;
  std::vector<int> all_, used_;
  Bytes seq_;
};

TEST_P(SeqPackage, AllFilesMatchTheirHeader) {
  auto h = header(image_);
  pm::fileinfo fi;
  pm::headfileinfo(h.get(), fi);
  ASSERT_EQ(fi.count, int(files_.size()));
  EXPECT_EQ(fi.digestalgo, algo());
  std::vector<pm::seqentry> entries;
  ASSERT_EQ(expand(seq_, fi, &entries, record_check), "");
  ASSERT_EQ(entries.size(), used_.size() + 1);

  // The check sees every non-empty regular file, with its full path and digest.
  std::vector<Call> expect;
  for (int i : used_) {
    const File& f = files_[size_t(i)];
    if (!is_reg(f) || f.size == 0) continue;
    expect.push_back({f.name, algo(), hex_bytes(f.digest), f.size});
  }
  // Compared before the loop, which indexes g_calls with the positions of expect.
  ASSERT_EQ(g_calls.size(), expect.size());
  for (size_t i = 0; i < expect.size(); i++) {
    EXPECT_EQ(g_calls[i].path, expect[i].path);
    EXPECT_EQ(g_calls[i].algo, expect[i].algo);
    EXPECT_EQ(g_calls[i].digest, expect[i].digest);
    EXPECT_EQ(g_calls[i].size, expect[i].size);
  }
  for (size_t k = 0; k < used_.size(); k++) {
    const File& f = files_[size_t(used_[k])];
    uint32_t data = is_reg(f) ? f.size : is_link(f) ? uint32_t(f.linkto.size()) : 0;
    EXPECT_EQ(entries[k].fileindex, used_[k]) << f.name;
    // Entries hold the length padded to a multiple of 4, while seq_filesize gives the exact one: 5
    // bytes appear as 8 and 5.
    EXPECT_EQ(entries[k].datalen, (data + 3) & ~3u) << f.name;
    EXPECT_EQ(pm::seq_filesize(fi, used_[k]), data) << f.name;
  }
}

TEST_P(SeqPackage, ChangedInstalledFileIsReportedAfterAllChecks) {
  auto h = header(image_);
  pm::fileinfo fi;
  pm::headfileinfo(h.get(), fi);
  size_t regular = 0;
  for (int i : used_) {
    const File& f = files_[size_t(i)];
    if (!is_reg(f) || f.size == 0) continue;
    // Rejects the first file that is checked. The full count of calls below then proves that
    // checking goes on after a failure.
    if (g_reject.empty()) g_reject = f.name;
    regular++;
  }
  EXPECT_EQ(expand(seq_, fi, nullptr, record_check), kNoMatch);
  EXPECT_EQ(g_calls.size(), regular);
}

// A sequence may only list files whose installed contents are the package's
// own: a crafted one that names a configuration file (whatever its digest
// says), or a file whose digest or size rpm does not verify, is refused
// before any installed file is looked at.
TEST_P(SeqPackage, FilesPmcreateNeverUsesAreRefused) {
  // The digest is correct for the complete list, so a refusal cannot be put down to a mismatch.
  const Bytes all_seq = make_seq(files_digest(files_, all_), encode({uint32_t(files_.size())}));
  std::string conf;
  for (int i : all_)
    if (is_reg(files_[size_t(i)]) && (files_[size_t(i)].flags & 1) && conf.empty())
      conf = files_[size_t(i)].name;
  // The message names the first unusable file in list order, which is why the search above keeps
  // the first hit.
  const std::string refused = "corrupt delta: sequence lists " + conf + ", ";
  struct Case {
    const char* what;
    std::function<void(pm::fileinfo&)> edit;
    std::string message;
  };
  const Case cases[] = {
      {"configuration file", [](pm::fileinfo&) {}, refused + "a configuration, missing-ok or ghost file\n"},
      {"missing-ok file", [](pm::fileinfo& fi) { for (auto& f : fi.flags) f = f & 1 ? 0x08 : f; },
       refused + "a configuration, missing-ok or ghost file\n"},
      {"ghost file", [](pm::fileinfo& fi) { for (auto& f : fi.flags) f = f & 1 ? 0x40 : f; },
       refused + "a configuration, missing-ok or ghost file\n"},
      {"digest not verified", [&](pm::fileinfo& fi) {
         // Clears the configuration flag as well, so that the missing verify bit is the only
         // reason left to refuse the file.
         for (size_t i = 0; i < fi.flags.size(); i++)
           if (fi.flags[i] & 1) fi.flags[i] = 0, fi.verifyflags[i] &= ~1u;
       }, refused + "a file whose digest or size is not verified\n"},
      {"no flags in the header", [](pm::fileinfo& fi) { fi.flags.clear(); }, kBadSequence},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto h = header(image_);
    pm::fileinfo fi;
    pm::headfileinfo(h.get(), fi);
    c.edit(fi);
    g_calls.clear();
    EXPECT_EQ(expand(all_seq, fi, nullptr, record_check), c.message);
  }
}

TEST_P(SeqPackage, MissingArraysAreABadSequence) {
  for (int tag : {pm::TAG_FILEMODES, pm::TAG_FILESIZES, pm::TAG_FILERDEVS, pm::TAG_FILELINKTOS,
                  pm::TAG_FILEMD5S}) {
    SCOPED_TRACE(tag);
    Bytes image = image_;
    // Moves the array to a tag that is not looked up, which makes it absent without shifting other
    // data in the image.
    retag(image, tag, 99999);
    auto h = header(image);
    pm::fileinfo fi;
    pm::headfileinfo(h.get(), fi);
    EXPECT_EQ(expand(seq_, fi), kBadSequence);
    // Nothing listed, nothing needed.
    EXPECT_EQ(expand(make_seq(files_digest(files_, {}), {}), fi), "");
  }
  // A listed regular file without its digest text.
  auto h = header(image_);
  pm::fileinfo fi;
  pm::headfileinfo(h.get(), fi);
  // The digest array is present here, but its texts are empty, which has to be refused just like a
  // missing array.
  for (size_t i = 0; i < files_.size(); i++)
    if (is_reg(files_[i]) && files_[i].size > 0) fi.digests[i] = "";
  EXPECT_EQ(expand(seq_, fi), kBadSequence);
}

TEST_P(SeqPackage, HeaderWithoutFileList) {
  Bytes image = image_;
  retag(image, pm::TAG_BASENAMES, 99999);
  auto h = header(image);
  pm::fileinfo fi;
  pm::headfileinfo(h.get(), fi);
  // Without base names there are no files, whatever the other arrays hold.
  EXPECT_EQ(fi.count, 0);
  std::vector<pm::seqentry> entries;
  Bytes empty_digest = files_digest(files_, {});
  ASSERT_EQ(expand(make_seq(empty_digest, {}), fi, &entries), "");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].fileindex, -1);
  EXPECT_EQ(entries[0].offset, 0u);
  // The units 1, 0 ask for one file from an empty list, so decoding has to fail before any array
  // is indexed.
  EXPECT_EQ(expand(make_seq(empty_digest, {0x10}), fi), kBadSequence);
}

// Each value is both the fixture's digest option and the key by which algo() picks the type
// number.
INSTANTIATE_TEST_SUITE_P(Digests, SeqPackage, ::testing::Values("md5", "sha256"));

TEST(Seq, UnknownDigestType) {
  Bytes image = package_header(pmtest::fixture_rpm("-d sha256"));
  // Keeps the rest of the package intact, so that the digest type is the only thing headfileinfo
  // can object to.
  set_first_int32(image, pm::TAG_FILEDIGESTALGO, 2);
  auto h = pm::headreadbuf(image.data(), image.size(), 0);
  pm::ScopedFatalMode m(pm::FatalMode::kThrowQuiet);
  pm::fileinfo fi;
  try {
    pm::headfileinfo(h.get(), fi);
    // Reached only if no exception came, which would mean that the unsupported type was accepted.
    ADD_FAILURE() << "accepted digest type 2";
  } catch (const pm::FatalError& e) {
    EXPECT_STREQ(e.what(), "Unknown digest type: 2\n");
  }
}

}  // namespace
