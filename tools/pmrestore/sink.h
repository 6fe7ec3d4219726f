// The one way out of pmrestore's rebuild: every byte of the new package
// passes a package_sink in file order, so that what happens to the payload on
// its way to the file lives here. The payload is compressed in a thread of
// its own, fed through a short queue, so that rebuilding the next bytes and
// compressing the last ones overlap. That thread sets the compressor up
// (large encoders take milliseconds to map their tables) while the program's
// thread rebuilds the first bytes, and it also ends the stream, so that all
// of the encoder's work stays in one thread. The first pieces handed over
// are small, so that compressing starts on the first bytes rebuilt rather
// than after a whole piece. The file's bytes are the same as when
// compressing in line.
#ifndef PAKMORPH_TOOLS_PMRESTORE_SINK_H_
#define PAKMORPH_TOOLS_PMRESTORE_SINK_H_

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "cfile.h"
#include "util.h"
#include "worker.h"

namespace pm {

// Writes to `out` (not owned) and digests into `md5` (not owned; both must
// outlive the sink) every byte it writes, except those put with digest false.
// Failures stop the program: "write error"; "payload write error" when the
// compressor cannot be set up ("payload re-open error" behind a raw head).
class package_sink {
 public:
  package_sink(FILE* out, md5_ctx* md5) : out_(out), md5_(md5) {}
  // Stops the compressor's thread, dropping what it has not compressed (a
  // run that ends early).
  ~package_sink();
  package_sink(const package_sink&) = delete;
  package_sink& operator=(const package_sink&) = delete;

  // Bytes written as they are: the stored lead and signature, the header.
  void raw(const void* buf, size_t len, bool digest = true);

  // Starts the payload: of the bytes handed to payload() the first `rawlen`
  // are written as they are (the header that an rpm-only delta rebuilds in
  // front of its payload), the rest is compressed with the code `comp`.
  void start_payload(int comp, uint32_t rawlen);
  // Uncompressed payload bytes, in order.
  void payload(const void* buf, size_t len);
  // Ends the compressed stream (nothing when none was started).
  void finish_payload();

  // Holds the file to `limit` bytes: a write beyond it stops the program with
  // "<name>: rebuilt package larger than the N bytes the delta declares".
  // With exact, check_size() then also wants all of them.
  void set_limit(uint64_t limit, bool exact, const char* name);
  // Stops the program when an exact limit was not reached.
  void check_size() const;

 private:
  void open_compressor(const char* failed);
  bool open_writer(uint32_t limit);
  void compress(const unsigned char* p, size_t len);  // in line, or by the worker
  void hand_over(std::vector<unsigned char> piece);
  std::vector<unsigned char> take_spare();
  // Stops the program when the worker could not open the compressor or a
  // write of it failed or would have passed the limit.
  void check_worker();
  void work(uint32_t limit);
  // Hands over what is gathered and joins the worker; with finish, the
  // worker ends the compressed stream (and closes writer_) after the last
  // piece unless a write failed.
  void end_worker(bool finish = false);
  void count(size_t len);
  // After len more bytes of compressed payload: every kWriteback bytes the
  // disk is asked to start writing what the file holds so far, so that the
  // output's final sync finds little left to do (regular files only).
  void start_writeback(size_t len);
  [[noreturn]] void too_large() const;
  [[noreturn]] void write_failed() const;
  static void written(void* self, const void* data, size_t len);

  FILE* out_;
  md5_ctx* md5_;
  int comp_ = 0;
  uint32_t rawleft_ = 0;
  uint64_t total_ = 0;           // bytes written to the file
  uint64_t limit_ = UINT64_MAX;
  bool exact_ = false;
  const char* name_ = "";
  cfile_ptr writer_;
  static constexpr size_t kWriteback = 64u << 10;
  int writeback_fd_ = -1;  // the output's descriptor when it is a regular file
  size_t unsynced_ = 0;    // payload bytes written since the last start

  // The compressor's thread (none when it could not be started: then the
  // payload is compressed in line). Until end_worker() only the worker uses
  // writer_, out_ and md5_. Pieces grow from kFirstPiece to kPiece bytes;
  // at most kQueueDepth wait, and emptied ones come back for reuse, so the
  // queue holds a few MiB at most.
  static constexpr size_t kFirstPiece = 4u << 10;
  static constexpr size_t kPiece = 256u << 10;
  static constexpr size_t kQueueDepth = 16;
  std::vector<unsigned char> filling_;  // the piece being gathered
  size_t piece_size_ = kFirstPiece;     // the size at which it is handed over
  std::mutex mutex_;
  std::condition_variable more_, room_;
  std::deque<std::vector<unsigned char>> queue_;
  std::vector<std::vector<unsigned char>> spare_;  // emptied pieces
  bool ending_ = false;
  bool finishing_ = false;  // the worker ends the stream once the queue is empty
  bool threaded_ = false;  // set while the worker runs (before it starts, cleared after the join)
  const char* open_failed_msg_ = "";  // the message when the compressor cannot be set up
  std::atomic<bool> open_failed_{false};    // the worker could not set it up
  std::atomic<bool> worker_failed_{false};  // a write of the compressor failed
  std::atomic<bool> overflow_{false};       // it would have passed the limit
  std::unique_ptr<worker_thread> worker_;
};

}  // namespace pm

#endif  // PAKMORPH_TOOLS_PMRESTORE_SINK_H_
