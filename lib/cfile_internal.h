// Pieces of the stream layer shared by cfile.cc and cfile_util.cc; not for
// callers outside the layer.
#ifndef PAKMORPH_LIB_CFILE_INTERNAL_H_
#define PAKMORPH_LIB_CFILE_INTERNAL_H_

#include "cfile.h"

namespace pm {

// One read from the object's source into buf: the length is cut to the
// remaining limit, the limit is reduced and buffill set. Neither counts nor
// calls the progress callback. Returns the bytes read, 0 at the end, -1 on
// failure.
int cfile_rawread(cfile* f, void* buf, int len);

// One write of len bytes to the object's source (a write beyond the
// remaining limit writes nothing and returns 0); counts them and passes them
// to the progress callback. Returns the bytes written or -1.
int cfile_rawwrite(cfile* f, const void* buf, int len);

// Counts n raw bytes that crossed the object and passes them to the
// progress callback.
void cfile_pass(cfile* f, const void* p, size_t n);

// Makes the malloc'ed block (len waiting bytes, cap allocated) the push-back
// buffer of the reader f, which must have none; f owns the block afterwards.
void cfile_adoptback(cfile* f, unsigned char* block, int len, int cap);

}  // namespace pm

#endif  // PAKMORPH_LIB_CFILE_INTERNAL_H_
