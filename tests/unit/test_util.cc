/*
 * Gives the unit tests scratch directories, whole-file I/O, shell commands, compressed blocks,
 * cpio entries and a reference applier for diff instructions. Setup problems such as an unreadable
 * file or a failing fixture script throw std::runtime_error, while bad results from a stream or an
 * instruction list are recorded as gtest failures. Compressed data passes through pm::cfile in
 * both directions: a writer fills a growing buffer that the helper copies into Bytes and frees,
 * and decompress reads such a block back from memory.
 */
#include "test_util.h"

#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

#include <gtest/gtest.h>

#include "cfile.h"
#include "util.h"

namespace pmtest {

ScopedTempDir::ScopedTempDir() {
  std::string tmpl = std::string(pm::tmpdir()) + "/pmtest.XXXXXX";
  // mkdtemp replaces the X's in place, so the template has to be a writable string, and path_ is
  // taken only after the call.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

ScopedTempDir::~ScopedTempDir() {
  // With an error_code remove_all reports file system errors there; an exception leaving the
  // destructor would end the whole test program.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

Bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, const Bytes& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

void write_file(const std::string& path, const std::string& data) {
  write_file(path, Bytes(data.begin(), data.end()));
}

int run(const std::string& cmd, std::string* out) {
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return -1;
  char buf[4096];
  size_t n;
  // The pipe is drained even when out is null, so a command with much output neither blocks nor is
  // cut off.
  while ((n = fread(buf, 1, sizeof buf, p)) > 0)
    if (out) out->append(buf, n);
  int st = pclose(p);
  // pclose returns a wait status: a shell that exits with 3 gives 3 through WEXITSTATUS, one
  // killed by a signal gives -1.
  if (st == -1 || !WIFEXITED(st)) return -1;
  return WEXITSTATUS(st);
}

Bytes compress_block(const Bytes& raw, int comp) {
  unsigned char* block = nullptr;
  pm::cfile* f = pm::cfile_open('w', pm::CFILE_SRC_GROWBUF, &block, comp, pm::CFILE_NOLIMIT, nullptr, nullptr);
  if (!f) throw std::runtime_error("cannot open a writer for " + std::to_string(comp));
  // A short write is only remembered here, so that the stream is still closed and the buffer freed
  // before the throw below.
  bool ok = f->write(f, raw.data(), int(raw.size())) == int(raw.size());
  int n = f->close(f);
  Bytes out = n > 0 ? Bytes(block, block + n) : Bytes();
  free(block);
  if (!ok || n < 0) throw std::runtime_error("compression failed");
  return out;
}

Bytes random_bytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  Bytes b(n);
  for (auto& c : b) c = static_cast<unsigned char>(gen());
  return b;
}

std::string md5_hex(const Bytes& data) {
  pm::md5_ctx ctx;
  pm::md5_init(&ctx);
  pm::md5_update(&ctx, data.data(), data.size());
  unsigned char d[16];
  pm::md5_final(d, &ctx);
  return hex(d, sizeof d);
}

void cpio_entry(Bytes& out, const std::string& name, uint32_t mode, const std::string& data,
                uint32_t size_field) {
  // Another size_field makes the header disagree with the data that follows, for tests of
  // malformed archives.
  uint32_t size = size_field == UINT32_MAX ? uint32_t(data.size()) : size_field;
  // Six magic characters and 13 fields of 8 digits make 110 bytes; the last byte is snprintf's
  // terminator, which is not copied out.
  char hdr[111];
  snprintf(hdr, sizeof hdr, "070701%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X", 1234u,
           mode, 0u, 0u, 1u, 1700000000u, size, 8u, 1u, 0u, 0u, uint32_t(name.size() + 1), 0u);
  out.insert(out.end(), hdr, hdr + 110);
  out.insert(out.end(), name.begin(), name.end());
  // Padding counts from the start of out, so an entry must begin at a multiple of 4. The name "ab"
  // ends at 110 + 3 = 113 and gets three zero bytes.
  out.push_back(0);
  while (out.size() % 4) out.push_back(0);
  out.insert(out.end(), data.begin(), data.end());
  while (out.size() % 4) out.push_back(0);
}

Bytes decompress(const Bytes& block) {
  Bytes out;
  if (block.empty()) return out;
  pm::cfile_ptr in(pm::cfile_open('r', pm::CFILE_SRC_MEMORY, const_cast<unsigned char*>(block.data()),
                                  pm::CFILE_Z_DETECT, uint32_t(block.size()), nullptr, nullptr));
  EXPECT_TRUE(in);
  unsigned char buf[8192];
  int n;
  while (in && (n = in->read(in.get(), buf, sizeof buf)) > 0) out.insert(out.end(), buf, buf + n);
  return out;
}

Bytes damaged_bzip2(const Bytes& data) {
  unsigned char* block = nullptr;
  pm::cfile_ptr w(pm::cfile_open('w', pm::CFILE_SRC_GROWBUF, &block, pm::CFILE_Z_BZIP2,
                                 pm::CFILE_NOLIMIT, nullptr, nullptr));
  EXPECT_TRUE(w);
  if (!w) return {};
  EXPECT_EQ(w->write(w.get(), data.data(), int(data.size())), int(data.size()));
  // Ownership is released first because close is called by hand here, for the length it returns.
  pm::cfile* raw = w.release();
  int n = raw->close(raw);
  EXPECT_GT(n, 1000);
  Bytes bad(block, block + std::max(n, 0));
  free(block);
  // Starting at 100 spares the stream header; a 1001-byte stream gets 19 bytes changed, at 100,
  // 150 and so on to 1000.
  for (size_t i = 100; i < bad.size(); i += 50) bad[i] ^= 0x5a;
  return bad;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes apply_instructions(const Bytes& old, const std::vector<pm::diffinstr>& instr,
                         const Bytes& add, const Bytes& indata, bool exact) {
  Bytes out;
  size_t addpos = 0, inpos = 0;
  for (const pm::diffinstr& d : instr) {
    // extraoff is where the literal bytes start in the output: with 10 bytes written and a copylen
    // of 5 it must be 15.
    EXPECT_EQ(size_t(d.extraoff) - d.copylen, out.size()) << "instructions not contiguous";
    EXPECT_LE(uint64_t(d.copyoff) + d.copylen, old.size());
    // EXPECT_LE only records the failure, so this return is what prevents reading past old.
    if (uint64_t(d.copyoff) + d.copylen > old.size()) return out;
    if (!exact && addpos + d.copylen > add.size()) {
      ADD_FAILURE() << "add data used up";
      return out;
    }
    for (uint32_t k = 0; k < d.copylen; k++) {
      unsigned char a = exact ? 0 : add[addpos++];
      // The sum wraps modulo 256: old 0xff plus add 0x02 gives 0x01.
      out.push_back(static_cast<unsigned char>(old[d.copyoff + k] + a));
    }
    if (inpos + d.extralen > indata.size()) {
      ADD_FAILURE() << "literal bytes used up";
      return out;
    }
    out.insert(out.end(), indata.begin() + ptrdiff_t(inpos),
               indata.begin() + ptrdiff_t(inpos + d.extralen));
    inpos += d.extralen;
  }
  EXPECT_EQ(addpos, exact ? 0 : add.size());
  EXPECT_EQ(inpos, indata.size());
  return out;
}

std::string hex(const unsigned char* p, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  s.reserve(2 * n);
  for (size_t i = 0; i < n; i++) {
    s.push_back(digits[p[i] >> 4]);
    s.push_back(digits[p[i] & 15]);
  }
  return s;
}

std::string fixture_rpm(const std::string& args) {
  std::string cache = std::string(PM_BINARY_DIR) + "/fixtures";
  std::string out;
  std::string cmd = "bash " + source_path("tests/fixtures/mkrpm.sh") + " -o " + cache + " " + args;
  if (run(cmd, &out) != 0) throw std::runtime_error("fixture build failed: " + cmd);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  // The path is the last line the script prints: "building\n/x/a.rpm\n" gives "/x/a.rpm".
  auto nl = out.rfind('\n');
  return nl == std::string::npos ? out : out.substr(nl + 1);
}

std::string bin_path(const std::string& program) {
  return std::string(PM_BINARY_DIR) + "/bin/" + program;
}

std::string source_path(const std::string& rel) { return std::string(PM_SOURCE_DIR) + "/" + rel; }

}  // namespace pmtest
