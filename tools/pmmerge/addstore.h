// The raw add data of a chain's deltas while they are combined: one byte per
// copied byte, up to 4 GiB a delta, in bounded memory.
//
// A delta behind which others follow is read at offsets that follow the later
// deltas' copies, so its add data is kept whole, in pages: a page of zeros
// takes no room, the others stay in core within the pool's budget and are
// parked beyond it in the page area, an unlinked temporary file under
// $TMPDIR that all stores of one pool share. The chain's last delta is read in
// rising order only, so its add data is decompressed as it is consumed and
// never kept.
#ifndef PAKMORPH_TOOLS_PMMERGE_ADDSTORE_H_
#define PAKMORPH_TOOLS_PMMERGE_ADDSTORE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "cfile.h"
#include "util.h"

namespace pm {

constexpr size_t kAddPage = 64 << 10;
// Core pages of a pool in the program: 32 MiB.
constexpr size_t kAddPoolPages = 512;

class addstore;

// The core pages and the page area shared by the stores of one chain. It must
// outlive every store made with it.
class addpool {
 public:
  explicit addpool(size_t core_pages = kAddPoolPages);
  addpool(const addpool&) = delete;
  addpool& operator=(const addpool&) = delete;

  // Page-area slots written so far (for the tests).
  uint64_t slots_written() const { return slots_written_; }

 private:
  friend class addstore;
  struct frame {
    addstore* owner = nullptr;  // null: free
    size_t page = 0;            // the owner's page held
    uint64_t used = 0;          // tick of the last use
    std::vector<unsigned char> data;
  };

  // A frame for page `page` of `owner`: a free one, a new one within the
  // budget, or the one used longest ago, whose page is parked or dropped.
  size_t take(addstore* owner, size_t page);
  void touch(size_t f) { frames_[f].used = ++tick_; }
  void release(size_t f) { frames_[f].owner = nullptr; }
  uint64_t new_slot();
  void free_slot(uint64_t slot) { free_slots_.push_back(slot); }
  void write_slot(uint64_t slot, const unsigned char* data);
  void read_slot(uint64_t slot, unsigned char* data);

  size_t limit_;
  std::vector<frame> frames_;
  uint64_t tick_ = 0;
  UniqueFd fd_;  // the page area; created at the first park
  uint64_t slots_ = 0;
  std::vector<uint64_t> free_slots_;
  uint64_t slots_written_ = 0;
};

// Add data that is consumed by offset: add_to() adds bytes [off, off + n) of
// it to buf. Stops with "internal error\n" for a range beyond its size.
class addsource {
 public:
  virtual ~addsource() = default;
  virtual uint64_t size() const = 0;
  virtual void add_to(uint64_t off, unsigned char* buf, size_t n) = 0;
};

// Add data kept whole for reading at any offset: filled by append() and
// finish(), then read.
class addstore : public addsource {
 public:
  explicit addstore(addpool& pool) : pool_(pool) {}
  ~addstore() override;
  addstore(const addstore&) = delete;
  addstore& operator=(const addstore&) = delete;

  // Adds n bytes at the end; no reading before finish().
  void append(const unsigned char* bytes, size_t n);
  void finish();

  uint64_t size() const override { return size_; }
  void add_to(uint64_t off, unsigned char* buf, size_t n) override;

 private:
  friend class addpool;
  static constexpr int64_t kNone = -1;
  struct pageref {
    bool zero = false;
    int64_t frame = kNone;  // core page holding it
    int64_t slot = kNone;   // page area slot holding it
  };
  // The page's bytes in core, brought back from the page area when parked.
  const unsigned char* page_data(size_t page);
  void commit_tail();
  // The pool takes frame f away: the page is parked unless the area has it.
  void evicted(size_t page, const unsigned char* data);

  addpool& pool_;
  std::vector<pageref> pages_;
  std::vector<unsigned char> tail_;  // the page being filled
  uint64_t size_ = 0;
  bool finished_ = false;
};

// Add data read in rising order straight from its compressed block (which
// must outlive the stream), total bytes in all. Stops with "%s:
// expandaddblk open error\n" or "%s: expandaddblk read error\n" (name), and
// with "internal error\n" when asked for an offset it has passed.
class addstream : public addsource {
 public:
  addstream(const std::vector<unsigned char>& block, uint64_t total, const std::string& name);
  uint64_t size() const override { return total_; }
  void add_to(uint64_t off, unsigned char* buf, size_t n) override;

 private:
  cfile_ptr f_;
  uint64_t total_;
  std::string name_;
  std::vector<unsigned char> window_;
  uint64_t base_ = 0;  // offset of window_[0]
  size_t len_ = 0;     // bytes of the window filled
};

}  // namespace pm

#endif  // PAKMORPH_TOOLS_PMMERGE_ADDSTORE_H_
