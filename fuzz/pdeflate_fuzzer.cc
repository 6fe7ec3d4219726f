// The multithreaded deflate against zlib: the same input must give the same
// bytes.
//
// Input: one option byte, then the data. Option bits 0-2: level 4-9 (taken
// modulo 6); bits 3-4: chunk size 4 KiB << n, the margin 4 KiB; bit 5: every
// chunk parsed again from the last true match end; bit 6: the data repeated
// with one byte changed in every copy up to 64 KiB, so that short inputs
// cross chunk boundaries with long matches; bit 7: the data given in pieces
// of 1 to 256 bytes instead of at once.
#include <zlib.h>

#include <vector>

#include "fuzz_util.h"
#include "pdeflate.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes zlib_deflate(const Bytes& data, int level) {
  z_stream z{};
  if (deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) pm::fuzz::fail("deflateInit2");
  Bytes out(deflateBound(&z, uLong(data.size())) + 16);
  z.next_in = const_cast<Bytef*>(data.data());
  z.avail_in = uInt(data.size());
  z.next_out = out.data();
  z.avail_out = uInt(out.size());
  pm::fuzz::check(deflate(&z, Z_FINISH) == Z_STREAM_END, "zlib did not finish");
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* p, size_t n) {
  if (n == 0) return 0;
  unsigned opt = p[0];
  Bytes data(p + 1, p + n);
  if ((opt & 0x40) && !data.empty()) {
    Bytes copy = data;
    for (unsigned k = 0; data.size() < (64u << 10); k++) {
      copy[k * 7919 % copy.size()] ^= uint8_t(k + 1);
      data.insert(data.end(), copy.begin(), copy.end());
    }
  }
  int level = 4 + int(opt & 7) % 6;
  pm::pdeflate_options o;
  o.chunk = 4096u << ((opt >> 3) & 3);
  o.margin = 4096;
  o.threads = 2;
  o.force_rerun = opt & 0x20;
  Bytes got;
  {
    pm::pdeflate e(level, o);
    uint8_t buf[1024];
    size_t piece = (opt & 0x80) ? 1 : data.size() + 1;
    for (size_t at = 0; at < data.size(); at += piece) {
      if (opt & 0x80) piece = 1 + data[at] % 256;
      e.put(data.data() + at, std::min(piece, data.size() - at));
      while (size_t k = e.take(buf, sizeof buf)) got.insert(got.end(), buf, buf + k);
    }
    e.finish();
    while (size_t k = e.take(buf, sizeof buf)) got.insert(got.end(), buf, buf + k);
  }
  pm::fuzz::check(got == zlib_deflate(data, level), "output differs from zlib's");
  return 0;
}
