// Writing the new package: stored lead and signature, target header, and the
// payload produced by the delta's instructions from source blocks (block
// store), add data and internal data, recompressed like the new package.
#ifndef PAKMORPH_TOOLS_PMRESTORE_APPLY_H_
#define PAKMORPH_TOOLS_PMRESTORE_APPLY_H_

#include <cstdint>
#include <cstdio>
#include <memory>
#include <span>

#include "blockstore.h"
#include "cfile.h"
#include "pakmorph.h"
#include "rootdir.h"
#include "rpmhead.h"
#include "seq.h"
#include "util.h"

namespace pm {

class read_ahead;

// The payload of the old package file given with -r, decompressed ahead
// from the start of the run, beside the reading of the delta: on a
// descriptor of its own, behind the lead and headers found by their lengths
// alone. Applying uses it only when the old package, once checked, is that
// file with its payload at that place.
class early_payload {
 public:
  // Null when the file is too small to gain from it (or cannot be opened:
  // the program's own open says why); always: whatever its size.
  static std::unique_ptr<early_payload> start(const char* path, bool always);
  early_payload() = default;  // reads nothing: made by start()
  ~early_payload();
  // The reader of the payload when fd is the file the object reads,
  // positioned at its payload; null otherwise (once only).
  std::unique_ptr<read_ahead> take(int fd);

 private:
  UniqueFd fd_;
  off_t payload_ = -1;  // set by the reader's thread before it opens
  std::unique_ptr<read_ahead> ahead_;
};

struct apply_job {
  pakmorph* pm = nullptr;       // the delta; its target header is patched in place
  cfile* delta = nullptr;       // delta stream positioned at the internal data (not owned)
  std::span<const seqentry> entries;  // canonical payload layout (standard deltas)
  const fileinfo* files = nullptr;
  const rpmheader* oldhead = nullptr;  // the old package's header
  // Version 4: the old header image that ends the source (proven against the
  // delta's extension 3); empty when the delta names none.
  std::span<const unsigned char> oldhdr;
  int oldfd = -1;               // old package file behind its header; -1: installed mode
  early_payload* early = nullptr;  // its payload read ahead from the start, if any
  const char* oldpath = nullptr;
  const rootdir* root = nullptr;  // installed mode: the installed files' root (null: the system's)
  const char* outname = nullptr;  // "-" = standard output
  int addcomp = 0;              // compression of the add data (addblk_compression)
  int verbose = 0;
  int progress = 0;
  FILE* msg = nullptr;          // verbose and progress lines
};

// Writes the new package and checks its MD5, with the block store bs, which
// the caller owns (one per run; see blockstore.h). Returns 0 after a verified
// result; stops the program on every failure.
int apply_delta(const apply_job& job, blockstore& bs);

}  // namespace pm

#endif  // PAKMORPH_TOOLS_PMRESTORE_APPLY_H_
