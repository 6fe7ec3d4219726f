// Windowed delta creation (-m): the old and the new data pass through two
// windows of equal size instead of being held whole. The incremental diff
// runs inside the windows, and its results leave as they arise: add data
// into one compressed stream, literal bytes (the in-data) into another, and
// the instructions, with absolute offsets, into an array.
//
// The old data is pushed in by the main flow (every append to the old-data
// buffer reaches windowfeed); the new data is pulled from the new payload
// reader whenever the new window has room. Matches are found only between
// the bytes that are in the two windows at the same time.
#ifndef PAKMORPH_TOOLS_PMCREATE_WINDOW_H_
#define PAKMORPH_TOOLS_PMCREATE_WINDOW_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "cfile.h"
#include "growbuf.h"
#include "mkdiff.h"
#include "util.h"

namespace pm {

// -m n gives windows of n * kWindowUnit bytes.
constexpr uint32_t kWindowUnit = 262144;
// Larger n are taken as this one: a window must stay below 2^31 bytes, the
// most that one read of the payload reader can ask for.
constexpr int kMaxWindowUnits = 8191;

struct MkdiffStateFree {
  void operator()(mkdiff_state* st) const { mkdiff_stepfree(st); }
};

// The window state. Set up once with window_setup, fed with windowfeed,
// ended with window_finish. Neither copied nor moved.
struct windowstate {
  uint32_t size = 0;  // W

  malloc_bytes oldwin;
  uint32_t oldfill = 0;  // OF
  uint32_t oldbase = 0;  // OB: old-data offset of oldwin[0]
  bool oldend = false;   // the main flow has delivered all old data

  malloc_bytes newwin;
  uint32_t newfill = 0;  // NF
  uint32_t newbase = 0;  // NB: new-data offset of newwin[0]
  bool newend = false;   // the new payload reader reported its end

  cfile* newsrc = nullptr;  // the new payload reader (not owned)
  const unsigned char* pending = nullptr;  // new data consumed before newsrc
  size_t pendinglen = 0;

  std::unique_ptr<mkdiff_state, MkdiffStateFree> diff;
  uint32_t scan = 0, lastpos = 0, lastscan = 0;  // window-relative

  std::optional<growbuf_writer> addw;  // none in exact mode
  std::optional<growbuf_writer> inw;

  std::vector<diffinstr> instr;  // absolute offsets

  windowstate() = default;
  windowstate(const windowstate&) = delete;
  windowstate& operator=(const windowstate&) = delete;
};

// What window_finish hands to the main flow.
struct windowresult {
  std::vector<diffinstr> instr;
  std::vector<unsigned char> addblk;  // compressed add data; empty in exact mode
  malloc_bytes indata;                // inlen literal bytes in instruction order
  uint32_t inlen = 0;
};

// Prepares ws for windows of `size` bytes (at least 16).
// New data comes first from the `pendinglen` bytes at `pending` (which must
// stay valid until window_finish), then from newsrc, which must stay open
// until then. Without exact the add data is written compressed with
// addcomp. A writer that cannot be opened stops the program with "could not
// create compressed add block\n" or "could not create indata block\n".
void window_setup(windowstate& ws, uint32_t size, cfile* newsrc, const unsigned char* pending,
                  size_t pendinglen, bool exact, int addcomp);

// Takes the next len bytes of old data and runs the diff as far as the
// windows allow. Stops the program with "payload read failed\n", "could not
// create indata block\n", "could not create compressed add block\n", "out of
// memory\n" or a failure of the diff step.
void windowfeed(windowstate& ws, const unsigned char* bytes, size_t len);

// Marks the old data complete, diffs the rest of the new data and closes
// the writers (a failing close stops the program with the writer's message).
// The new payload reader has then been read to its end.
void window_finish(windowstate& ws, windowresult& r);

}  // namespace pm

#endif  // PAKMORPH_TOOLS_PMCREATE_WINDOW_H_
