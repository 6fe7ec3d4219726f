// Version 4 targets: the records give each compressed member of the new
// payload as its contents; on their way to the package sink those ranges
// are compressed again with the member's method, and each must come out at
// exactly the compressed length the delta records.
//
// gzip and bzip2 members of moderate size are compressed on a few worker
// threads of the rebuilder's own while the records go on: each one's
// contents are gathered whole and handed to a worker, and what comes after
// it waits (bounded, a few MiB in all) until its compressed bytes go to the
// sink in file order. The checks of a member run on the program's thread
// when its turn comes, so that a failure stops the program there with the
// same line as in line. Other members (xz and bitcode, whose encoders are
// large or hold the whole file, and large ones) are compressed in line
// once all before them are out.
#ifndef PAKMORPH_TOOLS_PMRESTORE_REBUILD_H_
#define PAKMORPH_TOOLS_PMRESTORE_REBUILD_H_

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pakmorph.h"
#include "recomp.h"
#include "job_pool.h"
#include "sink.h"

namespace pm {

class member_rebuilder {
 public:
  // Members of at most this many expanded bytes go to the workers.
  static constexpr uint64_t kJobMax = 4u << 20;
  // Bytes held for the sink at most: contents gathered or being compressed
  // (counted twice, for their output) and plain bytes behind them.
  static constexpr uint64_t kInFlight = 16u << 20;

  // sink and pm (not owned) must outlive the object. workers: threads to
  // compress members on (-1: a few, by the machine's processors; 0: all in
  // line).
  member_rebuilder(package_sink& sink, const pakmorph& pm, int workers = -1);
  // Stops the workers, dropping what they have not compressed (a run that
  // ends early).
  ~member_rebuilder();
  member_rebuilder(const member_rebuilder&) = delete;
  member_rebuilder& operator=(const member_rebuilder&) = delete;

  // The records' output, in order; what is not a member passes unchanged.
  // Stops the program when a member cannot be rebuilt or comes out at
  // another length.
  void payload(const void* buf, size_t len);
  // After the last byte: every member was rebuilt and went to the sink.
  void finish();

 private:
  // A stretch of the payload waiting for its turn: plain bytes, or a member
  // whose contents a worker compresses.
  struct item {
    const tgtmember* m = nullptr;  // null for plain bytes
    std::vector<unsigned char> in;   // contents, or the plain bytes
    std::vector<unsigned char> out;  // compressed
    uint64_t weight = 0;             // counted in held_bytes_
    bool queued = false;             // handed to the workers (all contents in)
    bool done = false;               // out is final (plain bytes: always)
    bool no_encoder = false;         // the encoder could not be started
    bool failed = false;             // put/finish failed
    bool overflow = false;           // out passed the member's length
    std::string why;                 // the encoder's reason for failing
  };

  bool pooled(const tgtmember& m);
  // A worker's job: compresses the items (members of one gzip program run
  // where they can share it) and marks them done.
  void work(std::span<item* const> batch);
  static void compress_item(item& it);
  void plain(const unsigned char* p, size_t n);
  // Emits the items at the front in order, up to a member still taking its
  // contents. A member not compressed yet is waited for with all, or while
  // the held bytes leave no room for `more` besides; else emitting stops
  // there.
  void drain(bool all, uint64_t more = 0);
  void emit_item(item& it);
  void emit(const tgtmember& m);
  [[noreturn]] void cannot_start(const tgtmember& m) const;
  [[noreturn]] void failed(const tgtmember& m, const char* why) const;
  [[noreturn]] void too_large(const tgtmember& m) const;
  void check_length(const tgtmember& m, uint64_t produced) const;

  package_sink& sink_;
  const pakmorph& pm_;
  uint64_t pos_ = 0;    // in the records' output
  size_t next_ = 0;     // the member at or after pos_
  // The member being compressed in line.
  std::unique_ptr<member_encoder> enc_;
  uint64_t produced_ = 0;  // compressed bytes of the current member
  std::vector<unsigned char> out_;

  // In file order; the last may be a member still gathering its contents.
  std::deque<std::unique_ptr<item>> held_;
  uint64_t held_bytes_ = 0;
  item* gathering_ = nullptr;  // the member at the back taking its contents
  int want_workers_;  // threads still to start when the first is needed
  std::mutex mutex_;   // guards the items' done flags
  std::condition_variable done_;
  // Members made by the gzip program go to it up to this many at a time:
  // starting the program took more than compressing a manual page.
  static constexpr size_t kBatchMost = 32;
  job_pool<item> workers_{[this](std::span<item* const> b) { work(b); },
                          [](const item& a, const item& b) { return member_batchable(a.m->method, b.m->method); },
                          kBatchMost};  // last: stopped first
};

}  // namespace pm

#endif  // PAKMORPH_TOOLS_PMRESTORE_REBUILD_H_
