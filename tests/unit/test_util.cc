#include "test_util.h"

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

#include "util.h"

namespace pmtest {

ScopedTempDir::ScopedTempDir() {
  std::string tmpl = std::string(pm::tmpdir()) + "/pmtest.XXXXXX";
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

ScopedTempDir::~ScopedTempDir() {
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
  while ((n = fread(buf, 1, sizeof buf, p)) > 0)
    if (out) out->append(buf, n);
  int st = pclose(p);
  if (st == -1 || !WIFEXITED(st)) return -1;
  return WEXITSTATUS(st);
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
  uint32_t size = size_field == UINT32_MAX ? uint32_t(data.size()) : size_field;
  char hdr[111];
  snprintf(hdr, sizeof hdr, "070701%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X", 1234u,
           mode, 0u, 0u, 1u, 1700000000u, size, 8u, 1u, 0u, 0u, uint32_t(name.size() + 1), 0u);
  out.insert(out.end(), hdr, hdr + 110);
  out.insert(out.end(), name.begin(), name.end());
  out.push_back(0);
  while (out.size() % 4) out.push_back(0);
  out.insert(out.end(), data.begin(), data.end());
  while (out.size() % 4) out.push_back(0);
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
  auto nl = out.rfind('\n');
  return nl == std::string::npos ? out : out.substr(nl + 1);
}

std::string bin_path(const std::string& program) {
  return std::string(PM_BINARY_DIR) + "/bin/" + program;
}

std::string source_path(const std::string& rel) { return std::string(PM_SOURCE_DIR) + "/" + rel; }

}  // namespace pmtest
