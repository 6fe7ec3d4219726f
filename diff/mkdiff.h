// The diff engine: turns an old and a new byte string into copy/literal
// instructions and (optionally) a bzip2-compressed add block.
//
// Instruction model: copy `copylen` bytes from old at `copyoff`, each byte
// corrected by the next add byte (new - old mod 256), then take `extralen`
// literal bytes from new at `extraoff`. Instructions follow each other in the
// new string.
#ifndef PAKMORPH_DIFF_MKDIFF_H_
#define PAKMORPH_DIFF_MKDIFF_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "cfile.h"

namespace pm {

// A mode word: the low byte names the match-search method (a diffmethod id),
// the bits above it are flags.
constexpr int MKDIFF_HASH = 1;
constexpr int MKDIFF_SUFSORT = 2;  // suffix array of the old string
constexpr int MKDIFF_METHOD_MASK = 0xff;
constexpr int MKDIFF_EXACT = 0x100;

struct diffinstr {
  uint32_t copylen;
  uint32_t extralen;
  uint32_t extraoff;
  uint32_t copyoff;
};

// The block-hash index of an old string (four slots per 16-byte block).
struct blockhash {
  std::vector<uint32_t> slots;  // 0 empty, else 1 + old offset of a block
  uint32_t size = 0;
};

extern const uint32_t blockhash_bytetab[256];
extern const uint32_t blockhash_sizes[26];

// Null when no table size fits or memory cannot be had.
blockhash* blockhash_create(const unsigned char* old, uint32_t oldlen);
// Returns the new-string position of the next acceptable match (pos/len set),
// or newlen with pos = len = 0.
uint32_t blockhash_findnext(blockhash* bh, const unsigned char* old, uint32_t oldlen,
                            const unsigned char* new_, uint32_t newlen, uint32_t lastoffset,
                            uint32_t scan, uint32_t* pos, uint32_t* len);
void blockhash_free(blockhash* bh);

// The match-search method record.
struct diffmethod {
  int id;
  void* (*create)(const unsigned char* old, uint32_t oldlen);
  uint32_t (*findnext)(void* index, const unsigned char* old, uint32_t oldlen,
                       const unsigned char* new_, uint32_t newlen, uint32_t lastoffset,
                       uint32_t scan, uint32_t* pos, uint32_t* len);
  void (*free)(void* index);
};
extern const diffmethod diffmethod_blockhash;
extern const diffmethod diffmethod_sufsort;

// The method record of an index type whose create, findnext and free have the
// record's shapes with Index* in place of void*.
template <class Index, Index* (*Create)(const unsigned char*, uint32_t),
          uint32_t (*Find)(Index*, const unsigned char*, uint32_t, const unsigned char*, uint32_t,
                           uint32_t, uint32_t, uint32_t*, uint32_t*),
          void (*Free)(Index*)>
constexpr diffmethod make_diffmethod(int id) {
  return diffmethod{
      id, [](const unsigned char* old, uint32_t oldlen) -> void* { return Create(old, oldlen); },
      [](void* index, const unsigned char* old, uint32_t oldlen, const unsigned char* nw,
         uint32_t newlen, uint32_t lastoffset, uint32_t scan, uint32_t* pos, uint32_t* len) {
        return Find(static_cast<Index*>(index), old, oldlen, nw, newlen, lastoffset, scan, pos,
                    len);
      },
      [](void* index) { Free(static_cast<Index*>(index)); }};
}

// The add data of one copy, (new - old) mod 256 over its n bytes, handed to
// put(bytes, count) in pieces of at most 4096 bytes.
template <class Put>
void mkdiff_add_bytes(const unsigned char* old, const unsigned char* nw, size_t n, Put&& put) {
  unsigned char buf[4096];
  for (size_t done = 0; done < n;) {
    const size_t k = std::min(sizeof buf, n - done);
    for (size_t j = 0; j < k; j++) buf[j] = static_cast<unsigned char>(nw[done + j] - old[done + j]);
    put(static_cast<const unsigned char*>(buf), k);
    done += k;
  }
}

// The method for a whole diff of an old string of oldlen bytes against a new
// one when only one runs: the suffix sort where its index (4 bytes per old
// byte) stays within kSufsortMaxOld, else the block hash.
constexpr uint64_t kSufsortMaxOld = uint64_t{64} << 20;
int mkdiff_choose(uint64_t oldlen, uint64_t newlen);

// What a delta made of instr takes, nearly enough to rank two diffs of the
// same strings: the records, the literal bytes and, without addsize, the add
// bytes compressed together by a fast coder (zstd), plus addsize (the size
// of an add block compressed already, or 0 when there is none).
uint64_t mkdiff_estimate(const std::vector<diffinstr>& instr, const unsigned char* old,
                         const unsigned char* new_, std::optional<uint64_t> addsize);

// mkdiff with the method chosen by merit: where the suffix sort's index fits
// (oldlen <= kSufsortMaxOld) both methods run and the diff with the smaller
// estimate is kept (the suffix sort's on a tie), else the block hash runs.
// flags: the mode word's flags (MKDIFF_EXACT). refine (may be empty) is
// applied to each diff's instructions before it is estimated, as the caller
// would apply it to the one kept (mkdiff_literal_runs); with refine, addblk
// must be null. Returns the method used.
int mkdiff_auto(int flags, const unsigned char* old, uint32_t oldlen, const unsigned char* new_,
                uint32_t newlen, std::vector<diffinstr>& instr, std::vector<unsigned char>* addblk,
                const std::function<void(std::vector<diffinstr>&)>& refine = {});

// A method's name on a command line ("hash", "sufsort", or "auto" for 0:
// chosen by mkdiff_auto) as its mode word. Stops with
// "unknown diff method: %s\n".
int parse_methodname(const char* name);

// The suffix array of an old string (libdivsufsort), 4 bytes per old byte,
// and for every two-byte prefix the range of the array that starts with it.
// It also keeps, for the new string it was last searched with, which blocks
// of that string do not compress (see sufindex_findnext).
struct sufindex {
  std::vector<int32_t> sa;
  std::vector<uint32_t> first, last;  // 65536 each; first == last: none
  const unsigned char* dense_of = nullptr;  // the new string dense describes
  uint32_t dense_len = 0;
  std::vector<bool> dense;  // per kDenseBlock bytes of it: deflate gains nothing
};

// The block size of sufindex's new-string classes; the last block takes the
// remainder, so no block but a whole short string is smaller.
constexpr uint32_t kDenseBlock = 4096;

// Null when the old string is longer than 2^31 - 1 bytes or memory cannot
// be had.
sufindex* sufindex_create(const unsigned char* old, uint32_t oldlen);
// The longest prefix of pat that occurs in old: its length, and its old
// position in pos (0 when the length is 0).
uint32_t sufindex_longest(const sufindex* ix, const unsigned char* old, uint32_t oldlen,
                          const unsigned char* pat, uint32_t patlen, uint32_t* pos);
// The contract of blockhash_findnext, with the longest match at each new
// position taken once it brings more than 8 bytes that the alignment
// lastoffset does not reproduce, or more than 3 inside a block of new data
// that deflate (level 1) cannot shrink below 95 %: there a literal byte
// costs a whole byte, so short copies pay. The first search with a new
// string classifies its blocks (one pass of deflate); a search with another
// string does so again.
uint32_t sufindex_findnext(sufindex* ix, const unsigned char* old, uint32_t oldlen,
                           const unsigned char* new_, uint32_t newlen, uint32_t lastoffset,
                           uint32_t scan, uint32_t* pos, uint32_t* len);
void sufindex_free(sufindex* ix);

// Turns every stretch of a copy in which the new bytes mostly disagree with
// the old ones into literal bytes: such add data compresses worse than the
// new bytes themselves (digests, rebuilt compressed data). A stretch becomes
// literal when, counting each disagreeing byte 1 and each agreeing byte -2,
// it scores at least 16; a disagreeing byte whose difference (new - old)
// equals the one before counts as agreeing, since a run of one add value
// costs next to nothing. The instructions still tile the new string; any
// add data must be made from the result. Each instruction is taken where
// its own offsets put it, so a part of a walk (one step) can be given.
void mkdiff_literal_runs(std::vector<diffinstr>& instr, const unsigned char* old, uint32_t oldlen,
                         const unsigned char* new_, uint32_t newlen);

// The method that the mode word's low byte names, or null when no method has
// that id. A new method is one more diffmethod record in the table behind it.
const diffmethod* diffmethod_find(int mode);

// An in-memory bzip2 output block (block size 9, verbosity 0, work factor 30):
// a bzip2 writer of the stream layer appending to buf, of which len bytes
// have been written so far.
struct bzblock {
  unsigned char* buf = nullptr;
  int len = 0;
  cfile_ptr strm;
  ~bzblock();
};
bzblock* bzblock_new();
int bzblock_append(bzblock* bzf, const unsigned char* buf, int len);  // len or -1
// Hands out the finished stream (a malloc'd block that the caller frees) and
// frees the record. 0 or -1.
int bzblock_close(bzblock* bzf, unsigned char** bufp, int* lenp);

// Runs the whole walk with the method the mode names (an unknown one stops
// with "mkdiff: unknown diff method\n"). instr receives the instructions; when addblk is not
// null and the mode is not exact, it receives one complete bzip2 stream of
// add data (else it is left empty). Stops the program on failure.
void mkdiff(int mode, const unsigned char* old, uint32_t oldlen, const unsigned char* new_,
            uint32_t newlen, std::vector<diffinstr>& instr, std::vector<unsigned char>* addblk);

// Incremental form.
// mkdiff_stepinit returns null when memory cannot be had or the mode names no
// method.
struct mkdiff_state {
  const diffmethod* method;
  void* index;  // null until first needed
  int exact;
};
mkdiff_state* mkdiff_stepinit(int mode);
void mkdiff_step(mkdiff_state* st, const unsigned char* old, uint32_t oldlen,
                 const unsigned char* new_, uint32_t newlen, diffinstr* d, uint32_t* scanp,
                 uint32_t* lastposp, uint32_t* lastscanp);
void mkdiff_stepreset(mkdiff_state* st);
void mkdiff_stepfree(mkdiff_state* st);

}  // namespace pm

#endif  // PAKMORPH_DIFF_MKDIFF_H_
