// The multithreaded deflate against zlib on real data: for each file given,
// both compress it at a level (default 9), the outputs are compared and the
// times printed. Exit status 1 when any output differs.
//
//   pdeflate_perftest [-l LEVEL] [-t THREADS] [-c CHUNK_KIB] [-m MARGIN_KIB] [-r RUNS] FILE...
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

#include "pdeflate.h"

namespace {

using Bytes = std::vector<unsigned char>;
using Clock = std::chrono::steady_clock;

Bytes zlib_deflate(const Bytes& data, int level) {
  z_stream z{};
  // Window bits of -15 select raw deflate with a 32 KiB window, without zlib header or checksum.
  // The comparison in main needs both sides to use the same format and settings.
  deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  // Sized for the worst case, so that a single Z_FINISH call can write the whole stream.
  Bytes out(deflateBound(&z, uLong(data.size())) + 64);
  // zlib declares next_in without const by default but does not write to the input.
  z.next_in = const_cast<Bytef*>(data.data());
  z.avail_in = uInt(data.size());
  z.next_out = out.data();
  z.avail_out = uInt(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Fed in pieces of 64 KiB, as a writer gets them.
uint64_t reparsed = 0;

Bytes engine_deflate(const Bytes& data, int level, const pm::pdeflate_options& o) {
  // A new engine for each call, so its setup is part of the measured time.
  pm::pdeflate e(level, o);
  Bytes out;
  std::vector<unsigned char> buf(1 << 16);
  for (size_t at = 0; at < data.size(); at += buf.size()) {
    // The last piece may be short: 150000 bytes go in as 65536, 65536 and 18928. Output is drained
    // after each piece.
    e.put(data.data() + at, std::min(buf.size(), data.size() - at));
    while (size_t n = e.take(buf.data(), buf.size())) out.insert(out.end(), buf.data(), buf.data() + n);
  }
  // Ends the input; the loop that follows collects the output still to come.
  e.finish();
  while (size_t n = e.take(buf.data(), buf.size())) out.insert(out.end(), buf.data(), buf.data() + n);
  // Overwritten by each run, so main prints the count of the last one.
  reparsed = e.reruns();
  return out;
}

// Keeps the fastest run, the one least disturbed by other load. runs must be at least 1, or f is
// never called.
template <class F>
double best_ms(int runs, F&& f) {
  double best = 1e30;
  for (int i = 0; i < runs; i++) {
    auto t0 = Clock::now();
    f();
    best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  int level = 9, runs = 3, opt;
  pm::pdeflate_options o;
  while ((opt = getopt(argc, argv, "l:t:c:m:r:")) != -1) {
    switch (opt) {
      case 'l': level = atoi(optarg); break;
      case 't': o.threads = atoi(optarg); break;
      case 'c': o.chunk = uint32_t(atoi(optarg)) << 10; break;
      case 'm': o.margin = uint32_t(atoi(optarg)) << 10; break;
      case 'r': runs = atoi(optarg); break;
      default: fprintf(stderr, "usage: %s [-l LEVEL] [-t THREADS] [-c CHUNK_KIB] [-m MARGIN_KIB] [-r RUNS] FILE...\n", argv[0]); return 2;
    }
  }
  // Usage errors exit with 2, leaving 1 to mean that outputs differ. optind == argc means no file
  // was named.
  if (level < 4 || level > 9 || optind == argc) return 2;
  int status = 0;
  for (int i = optind; i < argc; i++) {
    std::ifstream f(argv[i], std::ios::binary);
    // The extra parentheses keep this from being parsed as a function declaration.
    Bytes data((std::istreambuf_iterator<char>(f)), {});
    Bytes want, got;
    double zt = best_ms(runs, [&] { want = zlib_deflate(data, level); });
    double et = best_ms(runs, [&] { got = engine_deflate(data, level, o); });
    // Compares the results of the last runs, outside the timed part.
    bool same = want == got;
    if (!same) status = 1;
    // Bytes per millisecond divided by 1e3 is MB/s: 10000000 bytes in 50 ms give 200. A final
    // ratio above 1 means the engine was faster.
    printf("%s: %zu -> %zu bytes, %s, %lu reparsed; zlib %.1f ms (%.1f MB/s), engine %.1f ms (%.1f MB/s, %.2fx)\n", argv[i],
           data.size(), want.size(), same ? "same" : "DIFFERENT", (unsigned long)reparsed, zt, data.size() / zt / 1e3, et,
           data.size() / et / 1e3, zt / et);
  }
  return status;
}
