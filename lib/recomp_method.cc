// Which rebuild methods a delta may name.
#include "recomp_method.h"

#include "gzip_header.h"

namespace pm {

// Engine numbers repeat across kinds (1 is zlib, libbz2, liblzma or bitstream), so each case
// checks the engine itself; fields a kind has no use for must be zero.
bool member_method_valid(uint32_t method, const unsigned char* params, size_t paramlen) {
  const uint32_t level = method_level(method), extra = method_extra(method);
  switch (method_kind(method)) {
    case kMemberGzip:
      // The header must fill params exactly, so bytes left over behind it are refused.
      if (gzip_header_len(params, paramlen) != paramlen) return false;
      if (method_engine(method) == kEngineZlib)
        return level >= 1 && level <= 9 && extra >= 1 && extra <= 9;
      return method_engine(method) == kEngineGzip && level >= 1 && level <= 9 && extra == 0;
    case kMemberBzip2:
      return method_engine(method) == kEngineLibbz2 && level >= 1 && level <= 9 && extra == 0 &&
             paramlen == 0;
    case kMemberXz: {
      const uint32_t check = extra >> 1;
      // Preset 0 is valid here, unlike level 0 for gzip and bzip2. Extra 9 passes: extreme, with
      // check 4 (CRC64).
      return method_engine(method) == kEngineLiblzma && level <= 9 && extra < 32 &&
             (check == 0 || check == 1 || check == 4 || check == 10) && paramlen == 0;
    }
    case kMemberBitcode:
      return method_engine(method) == kEngineBitstream && level == 0 && extra == 0 && paramlen == 0;
    default: return false;
  }
}

}  // namespace pm
