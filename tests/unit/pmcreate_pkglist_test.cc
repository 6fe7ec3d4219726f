// Package lists: lists written by tests/fixtures/mkpkglist.py read back
// record for record, every truncation of a list, and file records taken from
// the headers of real packages.
#include "pkglist.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "fatal.h"
#include "rpmhead.h"
#include "test_util.h"
#include "util.h"

namespace {

using pmtest::Bytes;

// Two full-length digests that differ from each other and from zero, so a record with its
// neighbour's digest shows and hex_of turns neither into "".
const char kMd5A[] = "0123456789abcdef0123456789abcdef";
const char kMd5B[] = "fedcba9876543210fedcba9876543210";

// Writes the JSON description with the fixture writer; returns the list.
Bytes make_list(const pmtest::ScopedTempDir& dir, const std::string& json) {
  pmtest::write_file(dir.file("list.json"), json);
  std::string cmd = "python3 " + pmtest::source_path("tests/fixtures/mkpkglist.py") + " " +
                    dir.file("list.json") + " " + dir.file("list");
  // An EXPECT, since ASSERT macros return without a value. A second call with the same dir
  // overwrites the first list, which has been read into memory by then.
  EXPECT_EQ(pmtest::run(cmd), 0) << cmd;
  return pmtest::read_file(dir.file("list"));
}

struct Rec {
  std::string name;
  int mode;
  int flags;
  std::string md5;  // hex, "" for zero
  bool operator==(const Rec&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Rec& r) {
  return os << "{" << r.name << " " << std::oct << r.mode << std::dec << " " << r.flags << " "
            << r.md5 << "}";
}

std::string hex_of(const unsigned char* p, size_t n) {
  static const unsigned char kZero[16] = {};
  if (n == 16 && memcmp(p, kZero, 16) == 0) return "";
  return pmtest::hex(p, n);
}

std::vector<Rec> records(const std::vector<pm::rpmlfile>& files) {
  std::vector<Rec> out;
  for (const pm::rpmlfile& f : files) out.push_back({f.name, f.mode, f.flags, hex_of(f.md5, 16)});
  return out;
}

// Reads `data` as a list file; with consumed the magic is taken first.
std::string read_list(const Bytes& data, std::vector<pm::rpmlfile>& files, bool consumed = false) {
  // Mode "r" never writes through the cast-away const. The stream reads data in place; owner
  // closes it on return, also when pkglist_read throws.
  FILE* fp = fmemopen(const_cast<unsigned char*>(data.data()), data.size(), "r");
  EXPECT_NE(fp, nullptr);
  pm::UniqueFile owner(fp);
  if (consumed) {
    EXPECT_EQ(fseek(fp, 4, SEEK_SET), 0);
  }
  return pm::pkglist_read(fp, "the.list", consumed, files);
}

// The result is n bytes long with "opt/" counted in; n below 4 would wrap the unsigned n - 4.
std::string long_name(char fill, size_t n) { return "opt/" + std::string(n - 4, fill); }

TEST(PmcreatePkglist, WriterEncodesNamesAsTheReaderExpects) {
  pmtest::ScopedTempDir dir;
  Bytes l = make_list(dir, R"({"name": "n", "evr": "1-2", "entries": [
      {"name": "usr/bin/a", "mode": 0}, {"name": "usr/bin/b", "mode": 0}]})");
  // magic, "n", "1-2", "", number, k = 0, then the entries and the end mark.
  Bytes head = {'R', 'P', 'M', 'L', 1, 'n', 3, '1', '-', '2', 0, 0, 0, 0, 0, 0, 0};
  // Each entry is the count of bytes kept from the name before, the count of new bytes, those
  // bytes and the mode. "usr/bin/b" keeps the 8 bytes "usr/bin/" and adds only "b"; zero for both
  // counts ends the list.
  Bytes entries = {0, 9, 'u', 's', 'r', '/', 'b', 'i', 'n', '/', 'a', 0, 0,
                   8, 1, 'b', 0, 0, 0, 0};
  Bytes want = head;
  want.insert(want.end(), entries.begin(), entries.end());
  EXPECT_EQ(l, want);
}

TEST(PmcreatePkglist, Records) {
  const std::string n300 = long_name('x', 300);
  // n600a and n600b are 601 bytes long and share 600, more than the 255 a prefix may keep. For
  // n600b 346 bytes are therefore written out again, a count that is itself beyond 255.
  const std::string n600a = long_name('y', 600) + "a";
  const std::string n600b = long_name('y', 600) + "b";
  const struct {
    const char* what;
    // Sizes, rdevs and skips are not in Rec, but they still count: the entry behind them comes out
    // right only if the reader steps over exactly their bytes.
    std::string json;
    std::string nevr;
    // JSON has no octal, so modes there are decimal: 33261 comes back as 0100755. Entries lose a
    // leading "./", unpatched names keep it and come back with mode 0x8000 and flags 0x400.
    std::vector<Rec> recs;
  } kCases[] = {
      {"no unpatched group (k = 0), every kind of entry",
       std::string(R"({"name": "pkg", "evr": "2:1.0-3", "third": "ignored", "number": 77,
           "entries": [
             {"name": "./usr/bin/a", "mode": 33261, "size": 5, "md5": ")") + kMd5A + R"("},
             {"name": "./usr/bin/b", "mode": 33188, "size": 0, "sizebytes": 2},
             {"name": "usr/share", "mode": 16877},
             {"name": "./dev/null", "mode": 8630, "rdev": 259},
             {"name": "./dev/sda", "mode": 25008, "rdev": 2048, "skip": [2, 0]},
             {"name": "lnk", "mode": 41471, "size": 3, "md5": ")" + kMd5B + R"("},
             {"name": "zero", "mode": 0},
             {"name": "skips", "mode": 33188, "size": 70000, "md5": ")" + kMd5A + R"(",
              "skip": [3, 8]},
             {"name": "longform", "mode": 33188, "size": 1, "md5": ")" + kMd5B + R"(",
              "longskip": [2, 64]},
             {"name": "longform2", "mode": 33188, "size": 4000000000, "md5": ")" + kMd5A + R"(",
              "longskip": [256, 0]},
             {"name": "socket", "mode": 49645, "skip": [8, 2]}
           ]})",
       "pkg-2:1.0-3",
       {{"usr/bin/a", 0100755, 0, kMd5A},
        {"usr/bin/b", 0100644, 0, ""},
        {"usr/share", 040755, 0, ""},
        {"dev/null", 020666, 0, ""},
        {"dev/sda", 060660, 0, ""},
        {"lnk", 0120777, 0, kMd5B},
        {"zero", 0, 0, ""},
        {"skips", 0100644, 0, kMd5A},
        {"longform", 0100644, 0, kMd5B},
        {"longform2", 0100644, 0, kMd5A},
        {"socket", 0140755, 0, ""}}},
      {"unpatched names, kept as written, compressed together with the entries",
       std::string(R"({"name": "p", "evr": "1-1", "strings": ["s1", "s2"],
           "unpatched": ["./opt/x", "opt/y"],
           "entries": [{"name": "opt/y2", "mode": 33188, "size": 1, "md5": ")") + kMd5A +
           R"("}]})",
       "p-1-1",
       {{"./opt/x", 0x8000, 0x400, ""}, {"opt/y", 0x8000, 0x400, ""},
        {"opt/y2", 0100644, 0, kMd5A}}},
      {"k != 0 with no unpatched names",
       R"({"name": "p", "evr": "1-1", "strings": ["s"], "entries": [{"name": "a", "mode": 0}]})",
       "p-1-1",
       {{"a", 0, 0, ""}}},
      {"names of 255 bytes and more, prefixes capped at 255",
       R"({"name": "p", "evr": "1-1", "entries": [
           {"name": ")" + n300 + R"(", "mode": 0},
           {"name": ")" + n600a + R"(", "mode": 0},
           {"name": ")" + n600b + R"(", "mode": 0},
           {"name": "short", "mode": 0}]})",
       "p-1-1",
       {{n300, 0, 0, ""}, {n600a, 0, 0, ""}, {n600b, 0, 0, ""}, {"short", 0, 0, ""}}},
      {"empty list", R"({"name": "", "evr": ""})", "-", {}},
  };
  pmtest::ScopedTempDir dir;
  for (const auto& c : kCases) {
    Bytes l = make_list(dir, c.json);
    // Both reads of a case fill this one vector, so the second check also holds the reader to
    // replacing old records; appending would give them twice.
    std::vector<pm::rpmlfile> files;
    EXPECT_EQ(read_list(l, files), c.nevr) << c.what;
    EXPECT_EQ(records(files), c.recs) << c.what;
    // The same list with its magic taken by the caller.
    Bytes other = l;
    // With the magic overwritten, the second read succeeds only if the reader does not ask for it
    // again; read_list seeks past these four bytes.
    memcpy(other.data(), "xxxx", 4);
    EXPECT_EQ(read_list(other, files, true), c.nevr) << c.what;
    EXPECT_EQ(records(files), c.recs) << c.what;
  }
}

TEST(PmcreatePkglist, BadLists) {
  pmtest::ScopedTempDir dir;
  Bytes l = make_list(dir, std::string(R"({"name": "p", "evr": "1-1", "strings": ["s"],
      "unpatched": ["u"], "entries": [
        {"name": "./a", "mode": 33188, "size": 300, "md5": ")") + kMd5A + R"(", "skip": [4, 0]},
        {"name": "./dev/x", "mode": 8630, "rdev": 1},
        {"name": "./b", "mode": 41471, "size": 1, "md5": ")" + kMd5B + R"(",
         "longskip": [3, 5]}]})");
  pm::ScopedFatalMode m(pm::FatalMode::kThrowQuiet);
  // The return type must be spelled out: both returns give a const char*, and a deduced pointer
  // from e.what() would outlive the exception it belongs to.
  auto message = [](const Bytes& data) -> std::string {
    std::vector<pm::rpmlfile> files;
    try {
      read_list(data, files);
    } catch (const pm::FatalError& e) {
      return e.what();
    }
    return "read";
  };
  EXPECT_EQ(message(l), "read");
  // Below 4 bytes the magic itself is incomplete. From 4 on, even a cut inside the end mark must
  // be an error and not pass for a shorter list.
  for (size_t n = 0; n < l.size(); n++) {
    std::string want = n < 4 ? "the.list: not an rpml file\n" : "rpmlgetfn: EOF reached!\n";
    EXPECT_EQ(message(Bytes(l.begin(), l.begin() + ptrdiff_t(n))), want) << "cut at " << n;
  }
  Bytes wrong = l;
  wrong[3] = 'X';
  EXPECT_EQ(message(wrong), "the.list: not an rpml file\n");
  // A name that keeps more bytes than the name before it had.
  Bytes head = make_list(dir, R"({"name": "p", "evr": "1"})");
  // Takes off the two zero bytes of the end mark so that an entry can follow. That entry keeps 2
  // bytes although there is no name before it.
  head.resize(head.size() - 2);
  Bytes bad = head;
  bad.insert(bad.end(), {2, 1, 'a', 0, 0});
  EXPECT_EQ(message(bad), "rpmlgetfn: bad name prefix\n");
}

// ---- records from package headers ----

std::unique_ptr<pm::rpmheader> package_header(const std::string& rpm) {
  pm::UniqueFd fd(open(rpm.c_str(), O_RDONLY));
  EXPECT_TRUE(fd);
  // The lead in front of the headers is 96 bytes long. The signature header behind it is read only
  // to bring the file position to the main header, which the last call returns.
  EXPECT_EQ(lseek(fd.get(), 96, SEEK_SET), 96);
  EXPECT_NE(pm::headread(fd.get(), 1), nullptr);
  return pm::headread(fd.get(), 0);
}

// The header again, with the first entry of tag `from` renamed to 999999.
std::unique_ptr<pm::rpmheader> without_tag(const pm::rpmheader& h, int from) {
  Bytes image(h.image(), h.image() + h.image_len());
  for (int i = 0; i < h.entrycount; i++) {
    // An index entry is 16 bytes, its tag the first four, behind a 16-byte intro: entry 2 starts
    // at byte 48. Renaming leaves the entry count and the data as they were, so the header just
    // lacks the tag.
    unsigned char* e = &image[16 + 16 * size_t(i)];
    if (pm::get_be32(e) == uint32_t(from)) {
      pm::put_be32(e, 999999);
      break;
    }
  }
  return pm::headreadbuf(image.data(), image.size(), 0);
}

TEST(PmcreatePkglist, RecordsFromAPackageHeader) {
  std::string rpm = pmtest::fixture_rpm("-n pmclist -d md5");
  auto h = package_header(rpm);
  ASSERT_NE(h, nullptr);
  std::vector<pm::rpmlfile> files;
  EXPECT_EQ(pm::headtorpmlfile(h.get(), files), "pmclist-1.0-1");

  std::string out;
  ASSERT_EQ(pmtest::run("rpm -qp --qf '[%{FILENAMES}\\t%{FILEMODES}\\t%{FILEFLAGS}\\t"
                        "%{FILEDIGESTS}\\n]' " + rpm + " 2>/dev/null",
                        &out),
            0);
  std::vector<Rec> want;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> col;
    std::istringstream cols(line);
    for (std::string c; std::getline(cols, c, '\t');) col.push_back(c);
    // getline yields no column after a final tab, so a file without a digest, such as a directory,
    // gives three columns; resize adds the "" that Rec uses for no digest.
    col.resize(4);
    want.push_back({col[0].substr(1), std::stoi(col[1]), std::stoi(col[2]), col[3]});
  }
  // A query that printed next to nothing must not count as agreement.
  ASSERT_GT(want.size(), 5u);
  EXPECT_EQ(records(files), want);

  pm::ScopedFatalMode m(pm::FatalMode::kThrowQuiet);
  for (int tag : {pm::TAG_FILEMODES, pm::TAG_FILEFLAGS, pm::TAG_FILEMD5S}) {
    auto stripped = without_tag(*h, tag);
    ASSERT_NE(stripped, nullptr);
    try {
      pm::headtorpmlfile(stripped.get(), files);
      ADD_FAILURE() << "tag " << tag << " missing was accepted";
    } catch (const pm::FatalError& e) {
      EXPECT_STREQ(e.what(), "headtorpmlfile: bad rpm header\n");
    }
  }
  // No file list at all: no records.
  auto nolist = without_tag(*h, pm::TAG_BASENAMES);
  EXPECT_EQ(pm::headtorpmlfile(nolist.get(), files), "pmclist-1.0-1");
  // The vector has been through the calls above, so it must come back emptied, not merely left
  // alone.
  EXPECT_TRUE(files.empty());

  // SHA-256 file digests cannot be MD5 records.
  auto sha = package_header(pmtest::fixture_rpm("-n pmclist -d sha256"));
  try {
    // A SHA-256 digest has 64 hex digits where an MD5 field takes 32; it is refused, not cut
    // short.
    pm::headtorpmlfile(sha.get(), files);
    ADD_FAILURE() << "SHA-256 digests accepted";
  } catch (const pm::FatalError& e) {
    EXPECT_STREQ(e.what(), "parsehex: string too long\n");
  }
}

}  // namespace
