// A stream writer into a growing heap buffer, with the buffer's ownership:
// the stream layer's CFILE_SRC_GROWBUF writer, whose buffer would otherwise
// be left to whoever remembers to free it.
#ifndef PAKMORPH_LIB_GROWBUF_H_
#define PAKMORPH_LIB_GROWBUF_H_

#include <cstdint>
#include <vector>

#include "cfile.h"
#include "util.h"

namespace pm {

class growbuf_writer {
 public:
  // Opens a writer compressing with comp. Stops the program with `failed`
  // (a message, kept for later failures too) when it cannot be opened.
  growbuf_writer(int comp, const char* failed);
  ~growbuf_writer();
  growbuf_writer(const growbuf_writer&) = delete;
  growbuf_writer& operator=(const growbuf_writer&) = delete;

  // Writes all n bytes or stops the program with the message.
  void write(const unsigned char* p, size_t n);

  // Ends the stream and hands out what was written (*len bytes). Stops the
  // program with the message when the stream cannot be ended.
  malloc_bytes finish(uint32_t* len);
  std::vector<unsigned char> finish_vector();

 private:
  cfile_ptr f_;
  unsigned char* block_ = nullptr;  // the writer's buffer, malloc'd
  const char* failed_;
};

}  // namespace pm

#endif  // PAKMORPH_LIB_GROWBUF_H_
