// The two byte strings that pmcreate diffs, the old data and the new data.
// Both grow by appending only; every append goes through bufappend, so that a
// buffer can later be switched to feed a window instead of holding the bytes.
#ifndef PAKMORPH_TOOLS_PMCREATE_DATABUF_H_
#define PAKMORPH_TOOLS_PMCREATE_DATABUF_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace pm {

constexpr size_t kDataBufStep = 65536;

struct databuf {
  std::vector<unsigned char> data;  // the bytes (stays empty while feeding)
  uint64_t len = 0;                 // bytes appended so far
  // When set, appended bytes are handed here instead of being kept.
  std::function<void(const unsigned char*, size_t)> feed;

  const unsigned char* bytes() const { return data.data(); }
};

// Appends len bytes. The allocation grows in whole multiples of kDataBufStep,
// at least doubling each time. A total beyond 32 bits stops the program with
// "cpio archive to big\n".
void bufappend(databuf& b, const void* p, size_t len);

// Appends n zero bytes (n < 4, cpio padding).
void bufappend_zeros(databuf& b, size_t n);

}  // namespace pm

#endif  // PAKMORPH_TOOLS_PMCREATE_DATABUF_H_
