// Version 4's compressed members on pmcreate's side: the gzip, bzip2 and xz
// files of an archive that the finder reproduces, replaced by their contents.
#ifndef PAKMORPH_TOOLS_PMCREATE_MEMBERS_H_
#define PAKMORPH_TOOLS_PMCREATE_MEMBERS_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "cfile.h"
#include "databuf.h"
#include "pakmorph.h"
#include "recomp.h"
#include "seq.h"

namespace pm {

struct member_expansion {
  databuf data;                 // the input with every member expanded
  std::vector<srcmember> src;   // the members by their offsets in the input
  std::vector<tgtmember> tgt;   // the members by their offsets in data
};

// Walks the cpio archive that starts at `start` in `in` (the bytes before
// it are copied as they are) and expands the data of every regular file that
// the finder reproduces, within the budget; an archive it cannot walk gives
// no members (its files stay bytes). The same archive gives the same
// members whichever side of a delta it is on, so that deltas chain.
member_expansion expand_members(const databuf& in, size_t start, finder_budget& budget);

// The streaming form of expand_members, for the windowed and bounded
// diffs: the bytes of an archive pass through put() and leave through the
// sink with the members expanded. A regular file is held whole only while
// the finder looks at it and only when its stored length is at most
// max_member; it is expanded when its contents are at most max_member too,
// so that the walk holds at most three times max_member (the stored file,
// its contents, and the contents again in a sink that keeps them). The first
// `prefix` bytes pass as they are. Where the archive stops making sense the
// rest passes as it is, and members found before stay.
class member_streamer {
 public:
  using sink_fn = std::function<void(const unsigned char*, size_t)>;
  member_streamer(uint64_t prefix, uint64_t max_member, sink_fn sink);

  // Takes the next n bytes of the archive. Stops with "expanded compressed
  // files exceed 4 GiB\n" when the output would exceed 32-bit offsets.
  void put(const unsigned char* p, size_t n);
  // The input ended: what is held (a cut-off archive's last entry) leaves
  // as it is.
  void finish();

  // Called, when set, before the header of a file that is expanded leaves:
  // the header's offset in the output and how much longer (or shorter) the
  // file's data are than the header says.
  std::function<void(uint64_t start, int64_t by)> on_grow;

  // The members, with their offsets in the input (src) and the output (tgt).
  std::vector<srcmember> src;
  std::vector<tgtmember> tgt;
  uint64_t in_len() const { return in_; }
  uint64_t out_len() const { return out_; }

 private:
  enum class state { kPrefix, kHeader, kName, kData, kHold, kPass };
  void emit(const unsigned char* p, size_t n);
  void header_done();
  void file_done();

  state st_ = state::kPrefix;
  uint64_t left_;         // bytes of the current part still to come
  uint64_t max_member_;
  sink_fn sink_;
  finder_budget budget_;
  std::vector<unsigned char> hold_;  // header and name, or a held file
  std::vector<unsigned char> head_;  // a held file's header and name
  cpio_header ch_;
  uint64_t in_ = 0, out_ = 0;
};

// The new payload as the windowed and bounded diffs read it: src's bytes
// through a member_streamer. as_cfile() is a reader of which only read()
// works (all that the diffs call); src must stay open while it is read.
// Holds, beside the streamer, one member's contents at most.
class expanding_reader {
 public:
  expanding_reader(cfile* src, uint64_t max_member);
  expanding_reader(const expanding_reader&) = delete;
  expanding_reader& operator=(const expanding_reader&) = delete;

  cfile* as_cfile() { return &face_; }
  const member_streamer& streamer() const { return streamer_; }
  member_streamer& streamer() { return streamer_; }

 private:
  static int read(cfile* f, void* buf, int len);

  cfile face_{};
  cfile* src_;
  std::vector<unsigned char> out_;
  size_t outpos_ = 0;
  bool end_ = false;
  member_streamer streamer_;
};

}  // namespace pm

#endif  // PAKMORPH_TOOLS_PMCREATE_MEMBERS_H_
