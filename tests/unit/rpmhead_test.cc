/*
 * Checks rpm header reading, tag lookups and cpio helpers, both on fixture packages and on images
 * built byte by byte. HeaderImage collects an index and a store, and image() joins them behind a
 * 16-byte intro. The same bytes can then go to headreadbuf from memory and to headread from a
 * temporary file, with stderr captured so that the two readers' messages can be compared. For
 * packages, the signature header and the main header are read in that order from one descriptor,
 * and the rpm command supplies most of the expected values.
 */
#include "rpmhead.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "fatal.h"
#include "test_util.h"
#include "util.h"

namespace {

using pmtest::Bytes;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// ---- hand-made headers ----

// Builds a header image: values are appended to the store, each with an
// index entry; raw() adds an entry that points anywhere.
class HeaderImage {
 public:
  HeaderImage& add(uint32_t tag, uint32_t type, uint32_t count, const Bytes& value) {
    // The entry must be written first: its offset is the store size before the value is appended.
    // No alignment is added, so an integer after the string "name" starts at offset 5.
    raw(tag, type, uint32_t(store_.size()), count);
    store_.insert(store_.end(), value.begin(), value.end());
    return *this;
  }
  // Nothing is checked here, which lets tests describe entries that no valid header has. Mind the
  // argument order: offset comes before count, while add() takes the count third.
  HeaderImage& raw(uint32_t tag, uint32_t type, uint32_t offset, uint32_t count) {
    unsigned char e[16];
    pm::put_be32(e, tag);
    pm::put_be32(e + 4, type);
    pm::put_be32(e + 8, offset);
    pm::put_be32(e + 12, count);
    index_.insert(index_.end(), e, e + 16);
    return *this;
  }
  HeaderImage& str(uint32_t tag, const std::string& s, uint32_t type = pm::TYPE_STRING) {
    // The extra byte copied is the terminating NUL; a test that wants an unterminated string has
    // to use add() with explicit bytes.
    return add(tag, type, 1, Bytes(s.c_str(), s.c_str() + s.size() + 1));
  }
  // The count comes from the vector, so an empty one gives an entry with count 0 and no store
  // bytes.
  HeaderImage& strs(uint32_t tag, const std::vector<std::string>& v) {
    Bytes b;
    for (auto& s : v) b.insert(b.end(), s.c_str(), s.c_str() + s.size() + 1);
    return add(tag, pm::TYPE_STRING_ARRAY, uint32_t(v.size()), b);
  }
  HeaderImage& ints(uint32_t tag, const std::vector<uint32_t>& v, uint32_t type = pm::TYPE_INT32) {
    size_t w = type == pm::TYPE_INT16 ? 2 : 4;
    Bytes b(v.size() * w);
    for (size_t i = 0; i < v.size(); i++) {
      unsigned char t[4];
      pm::put_be32(t, v[i]);
      // The value is big-endian, so its low bytes come last. For TYPE_INT16, 0x81ed becomes 00 00
      // 81 ed in t and the copy starts at t + 2, storing 81 ed; higher bits are dropped.
      memcpy(b.data() + i * w, t + 4 - w, w);
    }
    return add(tag, type, uint32_t(v.size()), b);
  }
  // Use it to give a raw() entry something to point at, or to bring the store to a wanted length.
  HeaderImage& bytes(const Bytes& b) {  // store bytes without an entry
    store_.insert(store_.end(), b.begin(), b.end());
    return *this;
  }
  // The file image; padding bytes (zeros) are appended but not counted.
  Bytes image(size_t padding = 0) const {
    Bytes b = {0x8e, 0xad, 0xe8, 0x01, 0, 0, 0, 0};
    b.resize(16);
    // Entries are 16 bytes each, so the index size divided by 16 is the entry count. Bytes 8 to 11
    // of the intro hold that count and bytes 12 to 15 the store size; MalformedHeaders overwrites
    // both by these offsets.
    pm::put_be32(b.data() + 8, uint32_t(index_.size() / 16));
    pm::put_be32(b.data() + 12, uint32_t(store_.size()));
    b.insert(b.end(), index_.begin(), index_.end());
    b.insert(b.end(), store_.begin(), store_.end());
    b.resize(b.size() + padding);
    return b;
  }
  std::unique_ptr<pm::rpmheader> read() const {
    // The image dies when this returns while callers go on using the header, so this relies on
    // headreadbuf keeping no pointer into the buffer.
    Bytes b = image();
    return pm::headreadbuf(b.data(), b.size(), 0);
  }

 private:
  Bytes index_, store_;
};

// The image is taken by value, so one good image can serve for many broken variants. The caller
// must leave at least four bytes from at onwards.
Bytes with_be32(Bytes b, size_t at, uint32_t v) {
  pm::put_be32(b.data() + at, v);
  return b;
}

// A descriptor reading the given bytes.
pm::UniqueFd fd_with(const Bytes& b) {
  FILE* f = tmpfile();
  if (!f) return pm::UniqueFd();
  if (!b.empty()) fwrite(b.data(), 1, b.size(), f);
  fflush(f);
  pm::UniqueFd fd(dup(fileno(f)));
  fclose(f);  // the unlinked file lives on through the duplicate
  // A duplicate shares its file offset with the original, which the writes left at the end.
  // Without the rewind the first read would see end of file.
  lseek(fd.get(), 0, SEEK_SET);
  return fd;
}

// What one read attempt gave: the header, null on failure, and all that was printed to stderr
// meanwhile.
struct ReadResult {
  std::unique_ptr<pm::rpmheader> h;
  std::string err;
};

// len may be less than b.size(), to present a truncated buffer, but must not be more.
ReadResult read_buf(const Bytes& b, size_t len, int pad) {
  CaptureStderr();
  auto h = pm::headreadbuf(b.data(), len, pad);
  // Braced initializers are evaluated left to right, and the capture has to be ended on every
  // path, since a second CaptureStderr() without it would abort.
  return {std::move(h), GetCapturedStderr()};
}

ReadResult read_fd(const Bytes& b, size_t len, int pad) {
  // Only the first len bytes reach the file, so the reader meets a real end of file at the cut.
  pm::UniqueFd fd = fd_with(Bytes(b.begin(), b.begin() + ptrdiff_t(len)));
  CaptureStderr();
  auto h = pm::headread(fd.get(), pad);
  return {std::move(h), GetCapturedStderr()};
}

using pmtest::fatal_message;

// ---- real packages ----

std::string qf(const std::string& pkg, const std::string& format) {
  // The format is passed within single quotes and so cannot contain one. A newline is written as
  // \\n in the C++ source, for rpm itself to expand.
  std::string out;
  EXPECT_EQ(pmtest::run("rpm -qp --nosignature --qf '" + format + "' '" + pkg + "' 2>/dev/null", &out), 0);
  return out;
}

// Each element is followed by a newline, the same shape as rpm's "[%{TAG}\n]" output, so whole
// arrays compare as one string.
template <typename T>
std::string lines(const std::vector<T>& v) {
  std::ostringstream s;
  for (auto& x : v) s << x << "\n";
  return s.str();
}

// head_off is where reading the signature ended and payload_off where reading the main header
// ended, both counted from the start of the file.
struct Package {
  Bytes file;
  std::unique_ptr<pm::rpmheader> sig, head;
  off_t head_off = 0, payload_off = 0;
};

Package read_package(const std::string& path) {
  Package p;
  p.file = pmtest::read_file(path);
  pm::UniqueFd fd(open(path.c_str(), O_RDONLY));
  EXPECT_TRUE(fd);
  EXPECT_EQ(lseek(fd.get(), pm::RPMLEAD_SIZE, SEEK_SET), pm::RPMLEAD_SIZE);
  // Padding is requested for the signature only, because the main header starts at the next
  // multiple of 8. If it were left unread, the second headread would start on padding bytes. The
  // offsets are also right only if headread consumes no byte beyond its header.
  p.sig = pm::headread(fd.get(), 1);
  p.head_off = lseek(fd.get(), 0, SEEK_CUR);
  p.head = pm::headread(fd.get(), 0);
  p.payload_off = lseek(fd.get(), 0, SEEK_CUR);
  return p;
}

// The parameter is the argument string given to fixture_rpm. Instantiated tests get the prefix
// Fixtures/, so the plain TESTs below can share the suite name.
class RealPackage : public testing::TestWithParam<const char*> {};

TEST_P(RealPackage, AgreesWithRpm) {
  std::string path = pmtest::fixture_rpm(GetParam());
  Package p = read_package(path);
  ASSERT_TRUE(p.sig);
  ASSERT_TRUE(p.head);
  const pm::rpmheader* h = p.head.get();

  // Images are the file's bytes; the signature's includes its padding.
  EXPECT_EQ(p.sig->image_len() % 8, 0u);
  EXPECT_EQ(off_t(pm::RPMLEAD_SIZE + p.sig->image_len()), p.head_off);
  EXPECT_EQ(p.head_off + off_t(h->image_len()), p.payload_off);
  EXPECT_TRUE(std::equal(h->image(), h->image() + h->image_len(), p.file.begin() + p.head_off));
  // The buffer runs on through the payload, so this also shows that bytes after the header are
  // accepted and ignored.
  auto again = pm::headreadbuf(p.file.data() + p.head_off, p.file.size() - size_t(p.head_off), 0);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->data, h->data);

  // The conditional prints the epoch and its colon only if the tag exists, so an epoch of 0 still
  // shows as "0:".
  EXPECT_EQ(pm::headtonevr(h), qf(path, "%{NAME}-%|EPOCH?{%{EPOCH}:}|%{VERSION}-%{RELEASE}"));
  const std::pair<int, const char*> strings[] = {
      {pm::TAG_ARCH, "ARCH"},
      {pm::TAG_SOURCERPM, "SOURCERPM"},
      {pm::TAG_PAYLOADFORMAT, "PAYLOADFORMAT"},
      {pm::TAG_PAYLOADCOMPRESSOR, "PAYLOADCOMPRESSOR"},
      {pm::TAG_PAYLOADFLAGS, "PAYLOADFLAGS"},
  };
  for (auto [tag, name] : strings) {
    const char* s = pm::headgetstr(h, tag);
    ASSERT_NE(s, nullptr) << name;
    EXPECT_EQ(s, qf(path, std::string("%{") + name + "}")) << name;
  }

  auto names = pm::headfilelist(h);
  ASSERT_TRUE(names);
  EXPECT_EQ(lines(*names), qf(path, "[%{FILENAMES}\\n]"));
  // With no old-style list in the package, the names above must have been joined from directory
  // names, base names and indexes.
  EXPECT_FALSE(pm::headgetstrarray(h, pm::TAG_OLDFILENAMES));
  auto modes = pm::headgetint16(h, pm::TAG_FILEMODES);
  auto rdevs = pm::headgetint16(h, pm::TAG_FILERDEVS);
  auto sizes = pm::headgetint32(h, pm::TAG_FILESIZES);
  auto flags = pm::headgetint32(h, pm::TAG_FILEFLAGS);
  auto digests = pm::headgetstrarray(h, pm::TAG_FILEMD5S);
  auto links = pm::headgetstrarray(h, pm::TAG_FILELINKTOS);
  // All of these are dereferenced below, so a missing one has to stop the test here.
  ASSERT_TRUE(modes && rdevs && sizes && flags && digests && links);
  EXPECT_EQ(lines(*modes), qf(path, "[%{FILEMODES}\\n]"));
  EXPECT_EQ(lines(*rdevs), qf(path, "[%{FILERDEVS}\\n]"));
  EXPECT_EQ(lines(*sizes), qf(path, "[%{FILESIZES}\\n]"));
  EXPECT_EQ(lines(*flags), qf(path, "[%{FILEFLAGS}\\n]"));
  EXPECT_EQ(lines(*digests), qf(path, "[%{FILEDIGESTS}\\n]"));
  EXPECT_EQ(lines(*links), qf(path, "[%{FILELINKTOS}\\n]"));
  // Packages with MD5 file digests leave the algorithm out.
  auto algo = pm::headgetint32(h, pm::TAG_FILEDIGESTALGO);
  EXPECT_EQ(algo ? lines(*algo) : "(none)\n", qf(path, "%{FILEDIGESTALGO}\\n"));

  // Signature: SIZE and MD5 describe header plus payload.
  const pm::rpmheader* s = p.sig.get();
  auto size = pm::headgetint32(s, pm::SIGTAG_SIZE);
  ASSERT_TRUE(size && size->size() == 1);
  EXPECT_EQ((*size)[0], p.file.size() - size_t(p.head_off));
  const unsigned char* md5 = pm::headgetbin(s, pm::SIGTAG_MD5, 16);
  ASSERT_NE(md5, nullptr);
  // The requested length must match the stored count: the 16-byte digest is not returned when 20
  // bytes are asked for.
  EXPECT_EQ(pm::headgetbin(s, pm::SIGTAG_MD5, 20), nullptr);
  // Two digits for each of 16 bytes plus the NUL. Each snprintf writes its own NUL, which the next
  // one overwrites.
  char md5hex[33];
  for (int i = 0; i < 16; i++) snprintf(md5hex + 2 * i, 3, "%02x", md5[i]);
  EXPECT_EQ(md5hex, qf(path, "%{SIGMD5}"));
  EXPECT_EQ(md5hex, pmtest::md5_hex(Bytes(p.file.begin() + p.head_off, p.file.end())));
}

INSTANTIATE_TEST_SUITE_P(Fixtures, RealPackage,
                         testing::Values("-n pmhead -v 2.5 -r 7", "-n pmhead -e 0",
                                         "-n pmhead -v 3 -e 12 -d md5 -c w6.xzdio -x many=40"));

TEST(RealPackage, EpochShapesTheNevr) {
  struct Case {
    const char* args;
    const char* nevr;
  };
  // No epoch and epoch 0 must give different names, and 4000000000 is above the signed 32-bit
  // maximum of 2147483647, so the epoch has to be printed as unsigned.
  const Case cases[] = {
      {"-n pmnevr -v 1.0 -r 2", "pmnevr-1.0-2"},
      {"-n pmnevr -v 1.0 -r 2 -e 0", "pmnevr-0:1.0-2"},
      {"-n pmnevr -v 1.0 -r 2 -e 4000000000", "pmnevr-4000000000:1.0-2"},
  };
  for (const Case& c : cases) {
    Package p = read_package(pmtest::fixture_rpm(c.args));
    ASSERT_TRUE(p.head) << c.args;
    EXPECT_EQ(pm::headtonevr(p.head.get()), c.nevr);
  }
}

// Every truncation of a real header fails cleanly with the message of its
// reader; a cut signature header is also refused with padding on.
TEST(RealPackage, TruncationSweep) {
  Package p = read_package(pmtest::fixture_rpm("-n pmhead -v 2.5 -r 7"));
  ASSERT_TRUE(p.sig && p.head);
  for (auto* h : {p.sig.get(), p.head.get()}) {
    int pad = h == p.sig.get();
    // For the signature the image includes any padding, so cuts that lose only padding bytes must
    // fail as well.
    Bytes img(h->image(), h->image() + h->image_len());
    for (size_t len = 0; len < img.size(); len++) {
      ReadResult b = read_buf(img, len, pad);
      EXPECT_FALSE(b.h) << len;
      EXPECT_EQ(b.err, "bad header\n") << len;
      ReadResult f = read_fd(img, len, pad);
      EXPECT_FALSE(f.h) << len;
      // A descriptor with nothing to read counts as end of input and gives null silently, whereas
      // an empty buffer is reported as a bad header.
      EXPECT_EQ(f.err, len == 0 ? "" : "header read error\n") << len;
    }
    // The uncut image must pass, otherwise the failures above would prove nothing.
    EXPECT_TRUE(read_buf(img, img.size(), pad).h);
    EXPECT_TRUE(read_fd(img, img.size(), pad).h);
  }
}

// ---- reading hand-made headers ----

TEST(Headread, SignaturePaddingIsConsumed) {
  HeaderImage sig;
  // The integer takes 4 bytes and the loose ones 5, making 9. Rounding up to a multiple of 8 gives
  // 16, hence the 7 bytes of padding in the file image.
  sig.ints(pm::SIGTAG_SIZE, {1234}).bytes({1, 2, 3, 4, 5});  // store of 9 bytes
  HeaderImage head;
  head.str(pm::TAG_NAME, "n");
  Bytes file = sig.image(7);
  Bytes hb = head.image();
  file.insert(file.end(), hb.begin(), hb.end());
  pm::UniqueFd fd = fd_with(file);

  auto s = pm::headread(fd.get(), 1);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->storelen, 16);
  EXPECT_EQ(s->image_len(), 16u + 16 + 16);
  EXPECT_EQ(pm::get_be32(s->prefix() + 12), 9u);  // the intro keeps the count as stored
  EXPECT_EQ(lseek(fd.get(), 0, SEEK_CUR), off_t(s->image_len()));
  auto h = pm::headread(fd.get(), 0);
  ASSERT_TRUE(h);
  EXPECT_STREQ(pm::headgetstr(h.get(), pm::TAG_NAME), "n");
  EXPECT_FALSE(pm::headread(fd.get(), 0));  // end of file: null

  // Without padding the same bytes give a store of 9, so the rounding depends on the argument and
  // not on the data.
  auto nopad = pm::headreadbuf(file.data(), file.size(), 0);
  ASSERT_TRUE(nopad);
  EXPECT_EQ(nopad->storelen, 9);
}

TEST(Headread, MalformedHeaders) {
  Bytes good = HeaderImage().str(pm::TAG_NAME, "name").ints(pm::TAG_EPOCH, {1}).image();
  struct Case {
    const char* what;
    Bytes image;
    const char* buf_err;  // "" when accepted
    const char* fd_err;
  };
  Bytes bad_magic = good, bad_version = good;
  bad_magic[1] = 0;
  bad_version[3] = 2;
  // The readers differ when bytes are missing: the descriptor reader reports a read error, the
  // buffer reader a bad header. Strings must end within the store for a header to be accepted, but
  // an entry lying outside the store is let through, and the lookups have to refuse it, as the
  // next test checks.
  const Case cases[] = {
      {"short intro", Bytes(good.begin(), good.begin() + 10), "bad header\n", "header read error\n"},
      {"bad magic", bad_magic, "bad header\n", "bad header\n"},
      {"bad version", bad_version, "bad header\n", "bad header\n"},
      // Refused from the intro alone, before anything is allocated or read.
      {"too many entries", with_be32(good, 8, pm::kMaxHeaderEntries + 1), "bad header\n", "bad header\n"},
      {"store too large", with_be32(good, 12, pm::kMaxHeaderStore + 1), "bad header\n", "bad header\n"},
      {"huge counts", with_be32(with_be32(good, 8, 0xffffffff), 12, 0xffffffff), "bad header\n",
       "bad header\n"},
      {"store larger than data", with_be32(good, 12, pm::kMaxHeaderStore), "bad header\n",
       "header read error\n"},
      {"unterminated string", HeaderImage().add(pm::TAG_NAME, pm::TYPE_STRING, 1, {'a', 'b'}).image(),
       "bad header\n", "bad header\n"},
      {"unterminated i18n string",
       HeaderImage().str(pm::TAG_NAME, "x").add(1004, pm::TYPE_I18NSTRING, 1, {'a'}).image(),
       "bad header\n", "bad header\n"},
      {"string array runs out",
       HeaderImage().add(pm::TAG_BASENAMES, pm::TYPE_STRING_ARRAY, 3, {'a', 0, 'b', 0}).image(),
       "bad header\n", "bad header\n"},
      {"string array with huge count",
       HeaderImage().add(pm::TAG_BASENAMES, pm::TYPE_STRING_ARRAY, 0xffffffff, {'a', 0}).image(),
       "bad header\n", "bad header\n"},
      {"string in the unterminated tail",
       HeaderImage().str(pm::TAG_NAME, "n").raw(pm::TAG_VERSION, pm::TYPE_STRING, 2, 1).bytes({'v'}).image(),
       "bad header\n", "bad header\n"},
      {"string offset past the store", HeaderImage().raw(pm::TAG_NAME, pm::TYPE_STRING, 100, 1).image(),
       "", ""},
      {"ints past the store", HeaderImage().raw(pm::TAG_EPOCH, pm::TYPE_INT32, 0, 1000).bytes({0}).image(),
       "", ""},
  };
  for (const Case& c : cases) {
    ReadResult b = read_buf(c.image, c.image.size(), 0);
    EXPECT_EQ(b.err, c.buf_err) << c.what;
    // A header is expected exactly when the expected message is empty.
    EXPECT_EQ(bool(b.h), !*c.buf_err) << c.what;
    ReadResult f = read_fd(c.image, c.image.size(), 0);
    EXPECT_EQ(f.err, c.fd_err) << c.what;
    EXPECT_EQ(bool(f.h), !*c.fd_err) << c.what;
  }
  EXPECT_EQ(read_fd({}, 0, 0).err, "");
}

// ---- lookups ----

TEST(Lookup, FirstEntryDecidesAndBoundsHold) {
  // Two entries aim at 32-bit overflow. For TAG_FILEFLAGS, 0xfffffffc plus 2 * 4 would wrap to 4
  // and seem to fit; for TAG_FILECOLORS, 0x40000000 * 4 would wrap to a size of 0. The entries at
  // 1 << 20 lie plainly past the store.
  auto h = HeaderImage()
               .str(pm::TAG_EPOCH, "not a number")
               .ints(pm::TAG_EPOCH, {5})
               .ints(pm::TAG_FILEMODES, {0x81ed, 0xffff}, pm::TYPE_INT16)
               .ints(pm::TAG_FILESIZES, {})
               .strs(pm::TAG_DIRNAMES, {})
               .strs(pm::TAG_BASENAMES, {"a", "", "c"})
               .add(pm::SIGTAG_MD5, pm::TYPE_BIN, 3, {1, 2, 3})
               .raw(pm::TAG_FILEFLAGS, pm::TYPE_INT32, 0xfffffffc, 2)  // offset + size wraps
               .raw(pm::TAG_FILECOLORS, pm::TYPE_INT32, 0x40000000, 0x40000000)
               .raw(pm::TAG_ARCH, pm::TYPE_STRING, 1 << 20, 1)
               .raw(pm::TAG_DIRINDEXES, pm::TYPE_STRING_ARRAY, 1 << 20, 1)
               .raw(pm::TAG_NOSOURCE, pm::TYPE_BIN, 1 << 20, 4)
               .read();
  ASSERT_TRUE(h);
  // The first TAG_EPOCH entry is a string, so the lookup fails on its type and does not go on to
  // the integer entry behind it.
  EXPECT_FALSE(pm::headgetint32(h.get(), pm::TAG_EPOCH));
  EXPECT_STREQ(pm::headgetstr(h.get(), pm::TAG_EPOCH), "not a number");
  EXPECT_EQ(pm::headgetint16(h.get(), pm::TAG_FILEMODES), (std::vector<uint32_t>{0x81ed, 0xffff}));
  EXPECT_FALSE(pm::headgetint32(h.get(), pm::TAG_FILEMODES));  // wrong type
  // An entry with count 0 is present but empty, which callers can tell from a missing tag.
  auto empty = pm::headgetint32(h.get(), pm::TAG_FILESIZES);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  auto no_dirs = pm::headgetstrarray(h.get(), pm::TAG_DIRNAMES);
  ASSERT_TRUE(no_dirs);
  EXPECT_TRUE(no_dirs->empty());
  auto base = pm::headgetstrarray(h.get(), pm::TAG_BASENAMES);
  ASSERT_TRUE(base && base->size() == 3);
  EXPECT_STREQ((*base)[1], "");
  EXPECT_STREQ((*base)[2], "c");
  EXPECT_NE(pm::headgetbin(h.get(), pm::SIGTAG_MD5, 3), nullptr);
  EXPECT_EQ(pm::headgetbin(h.get(), pm::SIGTAG_MD5, 16), nullptr);
  EXPECT_EQ(pm::headgetbin(h.get(), pm::SIGTAG_MD5, -1), nullptr);
  EXPECT_FALSE(pm::headgetint32(h.get(), pm::TAG_FILEFLAGS));
  EXPECT_FALSE(pm::headgetint32(h.get(), pm::TAG_FILECOLORS));
  EXPECT_EQ(pm::headgetstr(h.get(), pm::TAG_ARCH), nullptr);
  EXPECT_FALSE(pm::headgetstrarray(h.get(), pm::TAG_DIRINDEXES));
  EXPECT_EQ(pm::headgetbin(h.get(), pm::TAG_NOSOURCE, 4), nullptr);
  // The type comes from the index entry alone, so it is reported even though the data is out of
  // bounds; 0 stands for an absent tag or a null header.
  EXPECT_EQ(pm::headgettype(h.get(), pm::TAG_NOSOURCE), pm::TYPE_BIN);
  EXPECT_EQ(pm::headgettype(h.get(), pm::TAG_NOPATCH), 0);
  EXPECT_EQ(pm::headgettype(nullptr, pm::TAG_NOPATCH), 0);
}

TEST(Lookup, FileLists) {
  using Names = std::optional<std::vector<std::string>>;
  // Each index picks the directory for the base name at the same position, so {0, 1} puts "ls" in
  // /usr/bin/ and "passwd" in /etc/.
  auto compressed = [](std::vector<uint32_t> idx) {
    HeaderImage h;
    h.strs(pm::TAG_DIRNAMES, {"/usr/bin/", "/etc/"}).strs(pm::TAG_BASENAMES, {"ls", "passwd"});
    h.ints(pm::TAG_DIRINDEXES, idx);
    return h;
  };
  struct Case {
    const char* what;
    HeaderImage image;
    Names want;
  };
  Case cases[] = {
      {"compressed", compressed({0, 1}), Names({"/usr/bin/ls", "/etc/passwd"})},
      {"old list wins", compressed({0, 1}).strs(pm::TAG_OLDFILENAMES, {"/a", "/b", "/c"}),
       Names({"/a", "/b", "/c"})},
      {"dir index out of range", compressed({0, 2}), std::nullopt},
      {"fewer indexes than names", compressed({0}), std::nullopt},
      // The names decide the count; spare indexes are not looked at.
      {"more indexes than names", compressed({0, 1, 1}), Names({"/usr/bin/ls", "/etc/passwd"})},
      {"no dirnames",
       HeaderImage().strs(pm::TAG_BASENAMES, {"ls"}).ints(pm::TAG_DIRINDEXES, {0}), std::nullopt},
      {"no files", HeaderImage().str(pm::TAG_NAME, "x"), std::nullopt},
  };
  for (Case& c : cases) {
    auto h = c.image.read();
    // Inconsistent file lists still read as valid headers; it is headfilelist that detects them
    // and returns no list at all, not a partial one.
    ASSERT_TRUE(h) << c.what;
    EXPECT_EQ(pm::headfilelist(h.get()), c.want) << c.what;
  }
}

TEST(Lookup, Nevr) {
  auto base = [] {
    HeaderImage h;
    h.str(pm::TAG_NAME, "pkg").str(pm::TAG_VERSION, "1.2").str(pm::TAG_RELEASE, "3.el9");
    return h;
  };
  // The temporary header lives until the end of the full statement, so the raw pointer stays valid
  // during the call and the comparison.
  EXPECT_EQ(pm::headtonevr(base().read().get()), "pkg-1.2-3.el9");
  EXPECT_EQ(pm::headtonevr(base().ints(pm::TAG_EPOCH, {}).read().get()), "pkg-1.2-3.el9");
  // Only the first value of the array is used, printed as unsigned; an empty array, as above,
  // counts as no epoch.
  EXPECT_EQ(pm::headtonevr(base().ints(pm::TAG_EPOCH, {0xffffffff, 1}).read().get()),
            "pkg-4294967295:1.2-3.el9");
  auto no_release = HeaderImage().str(pm::TAG_NAME, "pkg").str(pm::TAG_VERSION, "1").read();
  // All three tags are there, but a name stored as TYPE_I18NSTRING does not count as a string, so
  // this fails just like the missing release.
  auto i18n_name = HeaderImage()
                       .str(pm::TAG_NAME, "pkg", pm::TYPE_I18NSTRING)
                       .str(pm::TAG_VERSION, "1")
                       .str(pm::TAG_RELEASE, "1")
                       .read();
  for (auto* h : {no_release.get(), i18n_name.get()})
    EXPECT_EQ(fatal_message([&] { pm::headtonevr(h); }), "headtonevr: bad rpm header\n");
}

// ---- cpio ----

TEST(Cpio, HexFields) {
  struct Case {
    const char* in;
    uint32_t want;
    bool ok;
  };
  // Exactly eight hex digits are read, in either case, and what follows is ignored, since cpio
  // fields have no separator. The sign and the 0x prefix would pass a strtoul-based parser, and
  // the short input must stop at its NUL.
  const Case cases[] = {
      {"0000000A", 10, true},  {"0000000a", 10, true}, {"FFFFFFFFzz", 0xffffffff, true},
      {"1234abcd", 0x1234abcd, true}, {"0000000g", 0, false}, {"1234", 0, false},
      {"+0000001", 0, false},  {"0x000001", 0, false},
  };
  for (const Case& c : cases) {
    uint32_t v = 0;
    std::string msg = fatal_message([&] { v = pm::cpiohex(c.in); });
    if (c.ok) {
      EXPECT_EQ(msg, "") << c.in;
      EXPECT_EQ(v, c.want) << c.in;
    } else {
      EXPECT_EQ(msg, "bad cpio archive\n") << c.in;
    }
  }
}

TEST(Cpio, TrailerEntry) {
  std::string t = pm::kCpioTrailer;
  // The fixed part is 6 magic characters and 13 fields of 8 digits, 110 in all, and the name adds
  // 10. Fields are addressed below as 6 + index * 8, counting from 0.
  ASSERT_EQ(t.size(), 120u);
  EXPECT_EQ(t.substr(0, 6), "070701");
  EXPECT_EQ(pm::cpiohex(t.c_str() + 6 + 4 * 8), 1u);    // nlink
  EXPECT_EQ(pm::cpiohex(t.c_str() + 6 + 6 * 8), 0u);    // file size
  EXPECT_EQ(pm::cpiohex(t.c_str() + 6 + 11 * 8), 11u);  // name size
  EXPECT_EQ(t.substr(110), "TRAILER!!!");
  // The name size of 11 counts the NUL, so the entry has 121 bytes, rounded up to 124 to end on a
  // multiple of 4.
  EXPECT_EQ((110 + 11 + 3) / 4 * 4, pm::kCpioTrailerLen);
}

}  // namespace
