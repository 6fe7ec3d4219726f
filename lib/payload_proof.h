// The proof that a package payload can be rebuilt: compressing its
// uncompressed bytes with the compression a delta records must give back the
// stored bytes exactly, or a delta that rebuilds the package by recompressing
// would be refused by its own MD5 check on the client.
//
// The proof streams: the stored and the uncompressed bytes are handed over as
// they pass (in any interleaving of the two), a thread of the proof's own
// compresses and compares them, and only the bytes not yet compared are held.
#ifndef PAKMORPH_LIB_PAYLOAD_PROOF_H_
#define PAKMORPH_LIB_PAYLOAD_PROOF_H_

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <memory>
#include <vector>

#include "cfile.h"
#include "worker.h"

namespace pm {

class payload_proof {
 public:
  // Bytes handed over but not yet taken by the worker, by default; a caller
  // that gets further ahead waits.
  static constexpr size_t kMaxQueued = 1u << 20;
  // Compared bytes may lag on one side by at most this much (a compressor
  // holds far less); more means the streams are not the same.
  static constexpr size_t kMaxLag = 256u << 20;

  // Starts the proof for the compression code comp (kind and level, as a
  // delta records them). max_queued bounds the copied bytes waiting for the
  // worker (stored bytes not counted when stored_unbounded: a caller that
  // holds the whole payload anyway need not wait for the compressor).
  explicit payload_proof(int comp, size_t max_queued = kMaxQueued, bool stored_unbounded = false);
  // Stops the worker; an unfinished proof is dropped.
  ~payload_proof();
  payload_proof(const payload_proof&) = delete;
  payload_proof& operator=(const payload_proof&) = delete;

  // The stored (compressed) payload bytes, in order. The bytes are copied.
  void stored(const void* buf, size_t len);
  // The uncompressed payload bytes, in order. The bytes are copied.
  void plain(const void* buf, size_t len);
  // The same for bytes that the caller keeps unchanged until result() has
  // returned (or the proof is destroyed): they are not copied.
  void plain_held(const unsigned char* buf, size_t len);
  // True once the proof is known to fail (does not wait).
  bool failed() const { return failed_; }
  // Ends both streams and waits for the worker. Returns "" when compressing
  // gave exactly the stored bytes, else why not (one line, no newline).
  std::string result();

  // The cfile progress-callback form of stored() (data = payload_proof*).
  static void stored_progress(void* proof, const void* buf, size_t len);
  static void plain_progress(void* proof, const void* buf, size_t len);

 private:
  struct chunk {
    bool stored;
    std::vector<unsigned char> bytes;
    const unsigned char* held = nullptr;  // plain_held: the caller's bytes
    size_t heldlen = 0;
  };
  void put(bool stored, const void* buf, size_t len);
  void work();
  void fail(std::string why);
  void compare();
  static void compressed_progress(void* proof, const void* buf, size_t len);

  const int comp_;
  const size_t max_queued_;
  const bool stored_unbounded_;
  std::mutex mutex_;
  std::condition_variable more_, room_;
  std::deque<chunk> queue_;
  size_t queued_ = 0;
  bool ended_ = false;
  bool done_ = false;
  std::atomic<bool> failed_{false};
  std::string why_;

  // The worker's own: the compressor and the bytes not yet compared.
  cfile_ptr writer_;
  std::vector<unsigned char> stored_, made_;
  size_t stored_pos_ = 0, made_pos_ = 0;
  uint64_t matched_ = 0;

  std::unique_ptr<worker_thread> worker_;  // last: started once the rest exists
};

// A proof's verdict for the pieces of a payload held in memory: the stored
// bytes and the uncompressed ones. "" when they match (see result()).
std::string prove_payload(int comp, const unsigned char* stored, size_t storedlen,
                          const unsigned char* plain, size_t plainlen);

}  // namespace pm

#endif  // PAKMORPH_LIB_PAYLOAD_PROOF_H_
