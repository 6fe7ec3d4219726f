/*
 * Turns diff instructions into delta records and add data. convert_instructions walks them once,
 * keeping the end of the last copy and a count of out pairs that no in pair covers yet.
 * make_addblock checks every copy against both buffers before an encoder is given a byte.
 */
#include "convert.h"

#include <cstdlib>
#include <memory>

#include "addblock.h"
#include "cfile.h"
#include "fatal.h"
#include "util.h"

namespace pm {

namespace {

constexpr int64_t kMaxPart = 0x7fffffff;
// Splitting starts one above kMaxPart, so a remainder is never empty: a length of 2^31 becomes
// 0x7fffffff and 1.
constexpr int64_t kSplitAt = int64_t(1) << 31;

}  // namespace

void convert_instructions(const std::vector<diffinstr>& instr, convresult& r) {
  r = convresult{};
  int64_t lastoff = 0;
  uint32_t pending = 0;
  auto emit_out = [&](int64_t step, int64_t len) {
    r.out.push_back(outpair{int32_t(step), uint32_t(len)});
    pending++;
  };
  for (const diffinstr& d : instr) {
    if (d.copylen > 0) {
      int64_t off = d.copyoff;
      int64_t len = d.copylen;
      // A step too long for one record is spread over zero-length copies; lastoff follows each, so
      // the steps still add up to the full distance.
      while (off - lastoff >= kSplitAt) {
        emit_out(kMaxPart, 0);
        lastoff += kMaxPart;
      }
      while (lastoff - off >= kSplitAt) {
        emit_out(-kMaxPart, 0);
        lastoff -= kMaxPart;
      }
      while (len >= kSplitAt) {
        emit_out(off - lastoff, kMaxPart);
        off += kMaxPart;
        lastoff = off;
        len -= kMaxPart;
      }
      emit_out(off - lastoff, len);
      lastoff = off + len;
    }
    if (d.extralen > 0) {
      size_t at = d.extraoff;
      int64_t len = d.extralen;
      while (len >= kSplitAt) {
        r.in.push_back(inpair{pending, uint32_t(kMaxPart)});
        r.inoff.push_back(at);
        pending = 0;
        at += size_t(kMaxPart);
        len -= kMaxPart;
      }
      r.in.push_back(inpair{pending, uint32_t(len)});
      r.inoff.push_back(at);
      pending = 0;
      r.inlen += d.extralen;
    }
  }
  // Copies after the last literal run are counted by no in pair yet; one with literal length 0
  // covers them, and its offset 0 is only a filler.
  if (pending) {
    r.in.push_back(inpair{pending, 0});
    r.inoff.push_back(0);
  }
}

std::vector<unsigned char> make_addblock(const std::vector<diffinstr>& instr,
                                         const unsigned char* old, size_t oldlen,
                                         const unsigned char* new_, size_t newlen, int comp) {
  const char* kFailed = "could not create compressed add block\n";
  uint64_t rawlen = 0;
  size_t newpos = 0;
  for (const diffinstr& d : instr) {
    // Comparing with the room left, after each position is checked, avoids sums that could wrap.
    // fill relies on this and checks no bounds itself.
    if (d.copyoff > oldlen || d.copylen > oldlen - d.copyoff || newpos > newlen ||
        d.copylen > newlen - newpos)
      fatal("%s", kFailed);
    rawlen += d.copylen;
    newpos += size_t(d.copylen) + d.extralen;
  }
  auto fill = [&](cfile* f) {
    size_t pos = 0;
    for (const diffinstr& d : instr) {
      mkdiff_add_bytes(old + d.copyoff, new_ + pos, d.copylen, [&](const unsigned char* p, size_t k) {
        if (f->write(f, p, int(k)) != int(k)) fatal("%s", kFailed);
      });
      pos += size_t(d.copylen) + d.extralen;
    }
  };
  if (comp == kAddSmallest) return addblock_smallest(rawlen, fill);
  if (comp == kAddBzip2Best) return addblock_bzip2_best(fill);
  return addblock_compress(comp, fill);
}

}  // namespace pm
