// Version 4 targets: the records give each compressed member of the new
// payload as its contents; on their way to the package sink those ranges
// are compressed again with the member's method, and each must come out at
// exactly the compressed length the delta records.
#ifndef PAKMORPH_TOOLS_PMRESTORE_REBUILD_H_
#define PAKMORPH_TOOLS_PMRESTORE_REBUILD_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "pakmorph.h"
#include "recomp.h"
#include "sink.h"

namespace pm {

class member_rebuilder {
 public:
  // sink and pm (not owned) must outlive the object.
  member_rebuilder(package_sink& sink, const pakmorph& pm) : sink_(sink), pm_(pm) {}

  // The records' output, in order; what is not a member passes unchanged.
  // Stops the program when a member cannot be rebuilt or comes out at
  // another length.
  void payload(const void* buf, size_t len);
  // After the last byte: every member was rebuilt.
  void finish() const;

 private:
  void emit(const tgtmember& m);
  [[noreturn]] void failed(const tgtmember& m) const;

  package_sink& sink_;
  const pakmorph& pm_;
  uint64_t pos_ = 0;    // in the records' output
  size_t next_ = 0;     // the member at or after pos_
  std::unique_ptr<member_encoder> enc_;
  uint64_t produced_ = 0;  // compressed bytes of the current member
  std::vector<unsigned char> out_;
};

}  // namespace pm

#endif  // PAKMORPH_TOOLS_PMRESTORE_REBUILD_H_
