// Raw deflate on several threads, byte for byte what zlib 1.2.13 writes for
// deflateInit2(level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) at levels
// 4-9 when it is given the same bytes.
//
// The input is cut into chunks; each is parsed on a worker from its start
// with the 32 KiB before it as history, a little past its end. zlib's parse
// right after a match is a function of the position alone, so a chunk's
// parse is the true one from the first position where it and the true parse
// of the chunk before both end a match; where they never meet, the chunk is
// parsed again from the last match end known true. The joined parse is cut
// into blocks of zlib's symbol count and coded as zlib codes them, with
// zlib's window modelled for its stored-block rule. doc/deflate.md tells
// more.
#ifndef PAKMORPH_LIB_PDEFLATE_H_
#define PAKMORPH_LIB_PDEFLATE_H_

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "deflate_port.h"
#include "worker.h"

namespace pm {

struct pdeflate_options {
  // Bytes a chunk parses as its own (the first two per thread a quarter of
  // it, what is left at the end an eighth), and how far past them it goes
  // to meet the next chunk's parse (at least 4 KiB, at most the chunk).
  uint32_t chunk = 256u << 10;
  uint32_t margin = 16u << 10;
  // Worker threads; 0: one per processor allowed, at most kMaxThreads,
  // and fewer under a data or address space limit.
  int threads = 0;
  // Every chunk after the first is parsed again from the last true match
  // end (the fallback, forced for tests).
  bool force_rerun = false;
};

class pdeflate {
 public:
  static constexpr int kMaxThreads = 8;

  // level 4-9.
  explicit pdeflate(int level, const pdeflate_options& o = {});
  // Stops and joins the workers (also before finish()).
  ~pdeflate();
  pdeflate(const pdeflate&) = delete;
  pdeflate& operator=(const pdeflate&) = delete;

  // Takes n bytes. May wait for the oldest chunks while many are in flight,
  // which keeps memory to a few tens of MiB whatever the stream's length.
  // Throws std::bad_alloc when out of memory.
  void put(const uint8_t* p, size_t n);
  // Ends the stream: every output byte is ready when it returns.
  void finish();
  // Moves up to cap output bytes, in order, to out; returns how many.
  size_t take(uint8_t* out, size_t cap);
  size_t ready() const {
    std::lock_guard<std::mutex> lock(stitch_mu_);
    return bits_.whole().size() - taken_;
  }
  // finish() returned and everything was taken.
  bool done() const {
    std::lock_guard<std::mutex> lock(stitch_mu_);
    return finished_ && bits_.whole().size() == taken_;
  }

  // Chunks parsed again because their parse did not meet the one before.
  uint64_t reruns() const { return reruns_; }

 private:
  struct Chunk;
  void put_chunk(const uint8_t* p, size_t n);
  // Stitches the parsed chunks at the front (stitch_mu_ held).
  void stitch_parsed();
  // A worker that has parsed a chunk stitches what is ready when nobody
  // else does, so that a caller waiting for input (a payload held back
  // behind a file compressed elsewhere) finds it coded.
  void stitch_aside();
  uint32_t next_chunk() const;
  void dispatch(bool at_end);
  void run_chunk(Chunk& c, deflate_parser& parser);
  void worker_loop();
  Chunk& wait_front();
  void stitch(std::unique_ptr<Chunk> c);
  void rerun_from(Chunk& c, uint64_t from);
  void commit(const Chunk& c, uint64_t from, uint64_t to, bool last);
  void add_symbol(deflate_symbol s, uint64_t pos, bool stream_last);
  void top(uint64_t pos);
  void flush_block(bool last);

  int level_;
  pdeflate_options opt_;
  int nthreads_;

  // Input not yet handed to a chunk, from in_base_ on.
  std::vector<uint8_t> in_;
  size_t in_skip_ = 0;
  uint64_t in_base_ = 0;
  uint64_t total_ = 0;
  uint64_t next_start_ = 0;
  uint64_t dispatched_ = 0;
  bool finishing_ = false;
  bool finished_ = false;

  // Chunks in flight, oldest first, and the workers that parse them.
  std::deque<std::unique_ptr<Chunk>> chunks_;
  std::mutex mu_;
  std::condition_variable work_cv_, done_cv_;
  std::deque<Chunk*> queue_;
  bool stop_ = false;
  std::vector<std::unique_ptr<worker_thread>> workers_;
  deflate_parser own_parser_;

  // Held by whoever stitches or touches the input, chunks_ and the output:
  // the caller in put(), finish() and take(), or a worker in stitch_aside().
  mutable std::mutex stitch_mu_;
  bool stitch_failed_ = false;  // a worker ran out of memory stitching

  // The last stitched chunk, true from join_ on.
  std::unique_ptr<Chunk> prev_;
  uint64_t join_ = 0;
  uint64_t reruns_ = 0;

  // zlib's block and window as the true parse passes: the block's symbols,
  // where it started, where the symbols end, the stream position of window
  // index 0, and the input bytes from recent_base_ to pos_.
  std::vector<deflate_symbol> block_;
  uint64_t block_start_ = 0;
  uint64_t pos_ = 0;
  uint64_t window_base_ = 0;
  std::vector<uint8_t> recent_;
  uint64_t recent_base_ = 0;
  deflate_bits bits_;
  size_t taken_ = 0;
};

// The gzip writer's use of the engine: streams of at least `threshold`
// bytes at levels 4-9 go through it when pdeflate_usable() says so (tests
// lower the threshold and the chunk size).
struct pdeflate_writer_settings {
  bool enabled = true;
  size_t threshold = 128u << 10;
  pdeflate_options engine;
};
pdeflate_writer_settings& pdeflate_writer();
// Streams the gzip writer has compressed with the engine so far.
uint64_t pdeflate_writer_streams();
void pdeflate_count_stream();

// The engine reproduces the linked zlib at `level` and has more than one
// thread to run (processors, and room under the process's memory limits).
bool pdeflate_usable(int level);

}  // namespace pm

#endif  // PAKMORPH_LIB_PDEFLATE_H_
