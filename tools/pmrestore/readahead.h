// A stream read ahead on a thread of its own: the thread opens a reader
// (decompressing, say) and reads it into a bounded queue of chunks while the
// program's thread goes on with other work; reads then take the bytes from
// the queue. Nothing is reported on that thread: what the reader returned
// (bytes, end, failure) reaches the program's thread in order, so that its
// checks and messages stay where they were when it read in line.
#ifndef PAKMORPH_TOOLS_PMRESTORE_READAHEAD_H_
#define PAKMORPH_TOOLS_PMRESTORE_READAHEAD_H_

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "cfile.h"
#include "worker.h"

namespace pm {

class read_ahead {
 public:
  // Calls open() on the thread (null: the reader could not be opened) and
  // reads what it opened in chunks of `chunk` bytes, at most `most` bytes
  // ahead. Whatever open() reads from must outlive the object. Without
  // `threaded`, or without a thread, open() runs here and reads happen in
  // line (for little work a thread's start costs more than it saves).
  read_ahead(std::function<cfile*()> open, size_t chunk, size_t most, bool threaded = true);
  // Stops the thread and closes the reader.
  ~read_ahead();
  read_ahead(const read_ahead&) = delete;
  read_ahead& operator=(const read_ahead&) = delete;

  // Waits for open(): whether it gave a reader.
  bool opened();
  // Like the reader's read: len bytes, fewer only at its end (0 there), or
  // -1 when the reader failed before len bytes came.
  int read(void* buf, int len);
  // A plain reader over read(), with push-back; owned by the object.
  cfile* stream() { return stream_.get(); }

 private:
  void work();
  // The next chunk into cur_; false at the reader's end or failure.
  bool next_chunk();
  static int parent_read(cfile* f, void* buf, int len);

  std::function<cfile*()> open_;
  size_t chunk_;
  size_t most_chunks_;
  cfile_ptr reader_;
  std::mutex mutex_;
  std::condition_variable ready_, room_;
  std::deque<std::vector<unsigned char>> queue_;
  std::vector<std::vector<unsigned char>> spare_;
  bool open_done_ = false;
  bool ended_ = false;   // no more chunks come
  bool failed_ = false;  // ... because the reader failed
  bool stopping_ = false;
  std::vector<unsigned char> cur_;
  size_t cur_at_ = 0;
  cfile parent_{};  // what stream_ reads from
  cfile_ptr stream_;
  std::unique_ptr<worker_thread> worker_;
};

}  // namespace pm

#endif  // PAKMORPH_TOOLS_PMRESTORE_READAHEAD_H_
