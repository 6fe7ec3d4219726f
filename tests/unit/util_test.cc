/*
 * Checks the allocation wrappers, readall, hex digest parsing, the choice of temporary directory,
 * MD5 and SHA-256, and the escaping of text for output. Many tests loop over a table of cases.
 * Calls that should stop the program go through fatal_message, which turns the stop into a string,
 * so one process can check many failures; a single death test covers the real exit. The digests
 * are compared with fixed strings and also with the system's own tools, run on files in a scratch
 * directory.
 */
#include "util.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fatal.h"
#include "test_util.h"

namespace {

using pmtest::Bytes;

using pmtest::hex;

using pmtest::fatal_message;

// Allocator failures that really reach the system allocator abort under the
// address sanitizer instead of returning null.
bool sanitized() {
#ifdef __SANITIZE_ADDRESS__
  return true;
#else
  return false;
#endif
}

// ---- allocation ----

TEST(Alloc, ZeroSizesGiveUsableBlocks) {
  void* a = pm::memalloc(0);
  void* b = pm::memrealloc(pm::memalloc(16), 0);
  void* c = pm::memcalloc(0, 8);
  void* d = pm::memalloc2(0, 8);
  for (void* p : {a, b, c, d}) {
    // The write below needs at least one byte of storage, which a plain malloc(0) does not promise
    // even when it returns a pointer.
    ASSERT_NE(p, nullptr);
    *static_cast<unsigned char*>(p) = 1;
  }
  // memfree returns null for a live block as well as for null, so a caller can free and clear a
  // pointer in one statement.
  for (void* p : {a, b, c, d}) EXPECT_EQ(pm::memfree(p), nullptr);
  EXPECT_EQ(pm::memfree(nullptr), nullptr);
}

TEST(Alloc, ReallocKeepsContentsAndAcceptsNull) {
  auto* p = static_cast<unsigned char*>(pm::memrealloc(nullptr, 4));
  memcpy(p, "abcd", 4);
  p = static_cast<unsigned char*>(pm::memrealloc2(p, 1000, 1000));
  EXPECT_EQ(memcmp(p, "abcd", 4), 0);
  pm::memfree(p);

  auto* z = static_cast<unsigned char*>(pm::memcalloc(1000, 3));
  // Counting all 1000 * 3 bytes shows that the whole product was allocated and cleared, not just
  // the first factor's worth.
  EXPECT_EQ(std::count(z, z + 3000, 0), 3000);
  pm::memfree(z);
}

TEST(Alloc, FailuresStopWithTheirMessages) {
  const size_t half = SIZE_MAX / 2 + 1;  // half * 2 wraps to 0, half * 3 to half
  struct Case {
    const char* what;
    std::function<void()> call;
    std::string message;
    // Set for rows where no multiplication overflows, so the message appears only if the allocator
    // itself refuses the size.
    bool needs_allocator_failure;
  };
  void* block = pm::memalloc(8);
  // The wrapped products would mostly look like modest requests: half * 2 and half * 4 become 0,
  // and (half + 1) * 2 becomes 2. Without the overflow check such calls could return a block far
  // smaller than asked for. The expected messages show both factors in argument order, never the
  // wrapped product.
  const Case cases[] = {
      {"memalloc2 overflow", [&] { pm::memalloc2(half, 2); },
       std::to_string(half).insert(0, "Out of memory allocating ") + "*2 bytes!\n", false},
      {"memalloc2 overflow, small wrap", [&] { pm::memalloc2(half + 1, 2); },
       "Out of memory allocating " + std::to_string(half + 1) + "*2 bytes!\n", false},
      {"memrealloc2 overflow", [&] { pm::memrealloc2(block, 3, half); },
       "Out of memory allocating 3*" + std::to_string(half) + " bytes!\n", false},
      {"memcalloc overflow", [&] { pm::memcalloc(half, 4); },
       "Out of memory allocating " + std::to_string(half) + "*4 bytes!\n", false},
      {"memalloc huge", [&] { pm::memalloc(SIZE_MAX - 4096); },
       "Out of memory allocating " + std::to_string(SIZE_MAX - 4096) + " bytes!\n", true},
      {"memrealloc huge", [&] { pm::memrealloc(block, SIZE_MAX - 4096); },
       "Out of memory reallocating " + std::to_string(SIZE_MAX - 4096) + " bytes!\n", true},
  };
  for (const Case& c : cases) {
    if (c.needs_allocator_failure && sanitized()) continue;
    // block is passed to two of these calls and must survive both, since it is used again by later
    // rows and freed after the loop.
    EXPECT_EQ(fatal_message(c.call), c.message) << c.what;
  }
  pm::memfree(block);  // still valid: a failed realloc leaves it alone
}

TEST(Alloc, DefaultModeExitsWithStatusOne) {
  // The call runs in a child process, whose exit status and standard error are checked. The number
  // is SIZE_MAX for a 64-bit size_t, and the star is escaped because the text is a regular
  // expression.
  EXPECT_EXIT(pm::memalloc2(SIZE_MAX, 16), testing::ExitedWithCode(1),
              "^Out of memory allocating 18446744073709551615\\*16 bytes!\n$");
}

// ---- readall ----

TEST(Readall, CollectsSmallPiecesFromAPipe) {
  Bytes data = pmtest::random_bytes(100000, 7);
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  // rd owns the read end, while the write end belongs to the thread, which closes it.
  pm::UniqueFd rd(p[0]);
  std::thread writer([&, wfd = p[1]] {
    size_t off = 0;
    // Piece sizes go 1, 2, up to 97 and then back to 1, so a single read may well return less than
    // requested and readall has to keep going.
    for (size_t step = 1; off < data.size(); step = step % 97 + 1) {
      size_t n = std::min(step, data.size() - off);
      // A failed or partial write leaves the loop but still reaches close, so the reader sees end
      // of file instead of waiting forever.
      if (write(wfd, data.data() + off, n) != ssize_t(n)) break;
      off += n;
    }
    close(wfd);
  });
  Bytes got(data.size() + 10);
  EXPECT_EQ(pm::readall(rd.get(), got.data(), data.size()), ssize_t(data.size()));
  // Joining must come after the read: 100000 bytes exceed the usual pipe capacity, so the writer
  // could block until someone reads.
  writer.join();
  got.resize(data.size());
  EXPECT_EQ(got, data);
}

TEST(Readall, ShortFileEofAndErrors) {
  pmtest::ScopedTempDir dir;
  pmtest::write_file(dir.file("f"), std::string("0123456789"));
  pm::UniqueFd fd(open(dir.file("f").c_str(), O_RDONLY));
  ASSERT_TRUE(fd);
  char buf[32];
  EXPECT_EQ(pm::readall(fd.get(), buf, 4), 4);
  EXPECT_EQ(pm::readall(fd.get(), buf, 0), 0);
  // The file position carries over between calls: 4 of the 10 bytes are gone, so a request for 32
  // returns the remaining 6. A short count means end of file, and the next call returns 0.
  EXPECT_EQ(pm::readall(fd.get(), buf, sizeof buf), 6);
  EXPECT_EQ(memcmp(buf, "456789", 6), 0);
  EXPECT_EQ(pm::readall(fd.get(), buf, sizeof buf), 0);
  // A read error comes back as -1 and does not take the fatal path.
  EXPECT_EQ(pm::readall(-1, buf, sizeof buf), -1);
}

// ---- hex digest strings ----

TEST(Parsehex, Cases) {
  struct Case {
    const char* in;
    // Capacity of the output in bytes, not digits: "0102" is too long for 1.
    int max;
    const char* bytes_hex;  // expected output, or null when it stops
    const char* message;
  };
  const Case cases[] = {
      {"", 4, "", nullptr},
      {"0A", 4, "0a", nullptr},
      {"0a", 4, "0a", nullptr},
      {"fF0019aB", 4, "ff0019ab", nullptr},
      {"abc", 4, nullptr, "parsehex: bad string\n"},
      {"0g", 4, nullptr, "parsehex: bad string\n"},
      {" 01", 4, nullptr, "parsehex: bad string\n"},
      {"0102", 1, nullptr, "parsehex: string too long\n"},
      // The length check comes before the character is examined.
      {"01zz", 1, nullptr, "parsehex: string too long\n"},
  };
  for (const Case& c : cases) {
    unsigned char out[8] = {};
    int n = -1;
    std::string msg = fatal_message([&] { n = pm::parsehex(c.in, out, c.max); });
    if (c.bytes_hex) {
      EXPECT_EQ(msg, "") << c.in;
      // Formatting n bytes checks the count and the contents together: "0A" must give n = 1 and
      // the byte 0x0a.
      EXPECT_EQ(hex(out, size_t(n)), c.bytes_hex) << c.in;
    } else {
      EXPECT_EQ(msg, c.message) << c.in;
    }
  }
}

TEST(Parsehex, DigestStrings) {
  const std::string d32 = "d41d8cd98f00b204e9800998ecf8427e";
  const std::string d64 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  struct Case {
    bool sha;
    std::string in;
    int result;
    const char* message;
  };
  // Each wrong length fails at a different point. 31 digits leave half a byte, which parsehex
  // rejects; 30 digits parse cleanly to 15 bytes, so only the digest's own length check stops
  // them; 34 digits exceed the 16-byte limit. In the last row the 65th digit is reported as too
  // long, not as half a byte, because the limit is checked first.
  const Case cases[] = {
      {false, "", 0, nullptr},
      {false, d32, 16, nullptr},
      {false, d32.substr(0, 31), 0, "parsehex: bad string\n"},
      {false, d32.substr(0, 30), 0, "parsemd5: bad md5\n"},
      {false, d32 + "00", 0, "parsehex: string too long\n"},
      {true, "", 0, nullptr},
      {true, d64, 32, nullptr},
      {true, d64.substr(0, 62), 0, "parsesha256: bad sha256\n"},
      {true, d64 + "0", 0, "parsehex: string too long\n"},
  };
  for (const Case& c : cases) {
    unsigned char out[32];
    // The filler makes untouched output visible: an empty string returns 0 but must still set all
    // 16 or 32 bytes to zero, which the last check of the loop verifies.
    memset(out, 0x55, sizeof out);
    int n = -1;
    std::string msg = fatal_message(
        [&] { n = c.sha ? pm::parsesha256(c.in.c_str(), out) : pm::parsemd5(c.in.c_str(), out); });
    size_t len = c.sha ? 32 : 16;
    if (c.message) {
      EXPECT_EQ(msg, c.message) << c.in;
      continue;
    }
    EXPECT_EQ(msg, "") << c.in;
    EXPECT_EQ(n, c.result) << c.in;
    EXPECT_EQ(hex(out, len), c.in.empty() ? std::string(2 * len, '0') : c.in);
  }
}

TEST(Tmpdir, FollowsTmpdirVariable) {
  const char* saved = getenv("TMPDIR");
  // The value is copied because setenv may invalidate the pointer from getenv; afterwards saved
  // only tells whether the variable was set.
  std::string keep = saved ? saved : "";
  setenv("TMPDIR", "/var/tmp/x", 1);
  EXPECT_STREQ(pm::tmpdir(), "/var/tmp/x");
  // An empty variable counts as unset; otherwise paths built from it would start at the root
  // directory.
  setenv("TMPDIR", "", 1);
  EXPECT_STREQ(pm::tmpdir(), "/tmp");
  unsetenv("TMPDIR");
  EXPECT_STREQ(pm::tmpdir(), "/tmp");
  // Later tests in this process create their ScopedTempDir under pm::tmpdir(), so the variable is
  // put back. If it was unset before, unsetenv has already restored that state.
  if (saved) setenv("TMPDIR", keep.c_str(), 1);
}

// ---- digests ----

std::string md5_of(const std::string& s) {
  pm::md5_ctx ctx;
  pm::md5_init(&ctx);
  pm::md5_update(&ctx, s.data(), s.size());
  unsigned char d[16];
  pm::md5_final(d, &ctx);
  return hex(d, 16);
}

std::string sha256_of(const std::string& s) {
  pm::sha256_ctx ctx;
  pm::sha256_init(&ctx);
  pm::sha256_update(&ctx, s.data(), s.size());
  unsigned char d[32];
  // The argument order is the reverse of md5_final, which takes the digest first.
  pm::sha256_final(&ctx, d);
  return hex(d, 32);
}

TEST(Digest, PublishedVectors) {
  const std::pair<std::string, const char*> md5[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (auto& [in, want] : md5) EXPECT_EQ(md5_of(in), want) << in;

  const std::pair<std::string, const char*> sha[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  // Only the first 20 characters label a failure, as one input is a million bytes long.
  for (auto& [in, want] : sha) EXPECT_EQ(sha256_of(in), want) << in.substr(0, 20);
}

TEST(Digest, Update32IsBigEndian) {
  pm::md5_ctx a, b;
  pm::md5_init(&a);
  pm::md5_init(&b);
  // The value must be hashed as the bytes 1, 2, 3, 4 on any host; hashing the integer's memory on
  // a little-endian machine would feed 4, 3, 2, 1.
  pm::md5_update32(&a, 0x01020304);
  const unsigned char bytes[4] = {1, 2, 3, 4};
  pm::md5_progress(&b, bytes, 4);
  unsigned char da[16], db[16];
  pm::md5_final(da, &a);
  pm::md5_final(db, &b);
  EXPECT_EQ(hex(da, 16), hex(db, 16));
}

// Runs a digest tool over files and returns the digests in order.
std::vector<std::string> tool_digests(const std::string& tool, const std::vector<std::string>& files) {
  // Names are wrapped in single quotes for the shell, so they must not contain one.
  std::string cmd = tool;
  for (auto& f : files) cmd += " '" + f + "'";
  std::string out;
  EXPECT_EQ(pmtest::run(cmd, &out), 0) << cmd;
  std::vector<std::string> sums;
  // The tools print one line per file in argument order, with the digest before the first space.
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) sums.push_back(line.substr(0, line.find(' ')));
  return sums;
}

// Lengths around the padding boundaries and a large input fed in odd pieces,
// against the system's md5sum and sha256sum.
TEST(Digest, MatchesSystemTools) {
  pmtest::ScopedTempDir dir;
  // Padding takes one byte plus an 8-byte length: 55 bytes just fill a 64-byte block (55 + 1 + 8),
  // while 56 need a second one. 119 and 120 are the same pair one block later.
  std::vector<size_t> lengths = {1, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 129, 3 * 1048576 + 17};
  std::vector<std::string> files, md5s, shas;
  for (size_t len : lengths) {
    Bytes data = pmtest::random_bytes(len, unsigned(len));
    files.push_back(dir.file("in" + std::to_string(len)));
    pmtest::write_file(files.back(), data);
    pm::md5_ctx m;
    pm::sha256_ctx s;
    pm::md5_init(&m);
    pm::sha256_init(&s);
    size_t off = 0;
    // Steps run 1, 10, 73, 514, 539 and on, always below 1531, so pieces cross the 64-byte blocks
    // at shifting offsets. A step of 0 would be followed by 3, so the loop cannot stall.
    for (size_t step = 1; off < len; step = (step * 7 + 3) % 1531) {
      size_t n = std::min(step, len - off);
      pm::md5_update(&m, data.data() + off, n);
      pm::sha256_update(&s, data.data() + off, n);
      pm::md5_update(&m, nullptr, 0);  // empty pieces change nothing
      pm::sha256_update(&s, nullptr, 0);
      off += n;
    }
    unsigned char dm[16], ds[32];
    pm::md5_final(dm, &m);
    pm::sha256_final(&s, ds);
    md5s.push_back(hex(dm, 16));
    shas.push_back(hex(ds, 32));
  }
  // Each tool runs once over all files, so files, md5s and shas must stay in the same order.
  EXPECT_EQ(tool_digests("md5sum", files), md5s);
  EXPECT_EQ(tool_digests("sha256sum", files), shas);
}

// Text from inputs reaches a terminal only with its control characters
// escaped; printable ASCII and valid UTF-8 stay as they are.
TEST(Escaped, ControlCharactersAndBadUtf8) {
  // Escapes work byte by byte, as \x and two lower-case digits. A backslash is doubled so that
  // literal text such as \x1b in the input stays distinct from an escaped control byte. Some
  // literals are split in two because a C++ hex escape would otherwise take in a following digit
  // or letter, as in \x9f before e.
  const struct {
    // These are std::string so that the row with an embedded NUL keeps all 6 bytes; it passes its
    // length explicitly.
    std::string in, out;
  } cases[] = {
      {"pkg-1.0-1.x86_64", "pkg-1.0-1.x86_64"},
      {"\x1b[2J\x1b]0;title\x07", "\\x1b[2J\\x1b]0;title\\x07"},
      {"a\nb\rc\td", "a\\x0ab\\x0dc\\x09d"},
      {std::string("nul\0in", 6), "nul\\x00in"},
      {"back\\slash", "back\\\\slash"},
      {"del\x7f", "del\\x7f"},
      {"gr\xc3\xbc\xc3\x9f" "e \xe2\x82\xac \xf0\x9f\x93\xa6", "gr\xc3\xbc\xc3\x9f" "e \xe2\x82\xac \xf0\x9f\x93\xa6"},
      {"csi\xc2\x9b" "2J", "csi\\xc2\\x9b2J"},      // U+009B, a C1 control
      {"raw\x9b", "raw\\x9b"},                    // a lone continuation byte
      {"cut\xe2\x82", "cut\\xe2\\x82"},            // a sequence cut short
      {"long\xc0\xaf", "long\\xc0\\xaf"},          // an overlong form
      {"surrogate\xed\xa0\x80", "surrogate\\xed\\xa0\\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(pm::escaped(c.in), c.out) << c.in;
}

}  // namespace
