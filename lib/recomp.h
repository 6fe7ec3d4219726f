// Compressed files inside a payload: finding the exact settings that
// reproduce a gzip, bzip2 or xz file, compressing its contents again with
// them, and decompressing such files as a stream. LLVM bitcode files are
// members of the same kind: their bit-packed records are "decompressed" to
// a byte-aligned token form (bitstream.h) and encoded back.
//
// The finder proves a method by compressing the file's contents again and
// comparing byte for byte; the applier's rebuild uses the same encoders, so
// what the finder accepts is what the applier makes (with the same zlib,
// libbz2, liblzma and gzip program).
#ifndef PAKMORPH_LIB_RECOMP_H_
#define PAKMORPH_LIB_RECOMP_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "recomp_method.h"

namespace pm {

// Compresses one member's contents with a method (recomp_method.h). The
// output is the whole compressed file: for gzip the stored header, the
// deflate data and the trailer.
class member_encoder {
 public:
  // Null when the method cannot be started (unknown, or the gzip program
  // missing). params: the stored gzip header. maxout: the most output an
  // encoder that holds its input to the end (bitcode) may make.
  static std::unique_ptr<member_encoder> make(uint32_t method, std::span<const unsigned char> params,
                                              uint64_t maxout = UINT64_MAX);
  virtual ~member_encoder() = default;
  // Takes in, appends what is ready to out; false on failure.
  virtual bool put(std::span<const unsigned char> in, std::vector<unsigned char>& out) = 0;
  // Ends the stream, appending the rest; false on failure.
  virtual bool finish(std::vector<unsigned char>& out) = 0;
  // After a failure: why, when the encoder can tell (else null).
  virtual const char* error() const { return nullptr; }
};

// Decompresses one member of a kind (member_kind), expecting exactly one
// stream of at most `maxlen` expanded bytes.
class member_decoder {
 public:
  static std::unique_ptr<member_decoder> make(uint32_t kind, uint64_t maxlen);
  virtual ~member_decoder() = default;
  // Takes in, appends what it decodes to out; false on corrupt data, on data
  // behind the stream's end, and when the output would pass maxlen.
  virtual bool put(std::span<const unsigned char> in, std::vector<unsigned char>& out) = 0;
  // After the last input: whether the stream ended there.
  virtual bool ended() const = 0;
  // After the last input: appends what a decoder that holds its input to
  // the end (bitcode) makes of it; whether the stream ended there.
  virtual bool finish(std::vector<unsigned char>& out) {
    (void)out;
    return ended();
  }
  uint64_t produced() const { return produced_; }

 protected:
  uint64_t produced_ = 0;
};

// One member of a batch for member_encode_batch: its method and stored
// header, the length it must come out at, its contents, and where its
// compressed bytes go.
struct member_batch_job {
  uint32_t method = 0;
  std::span<const unsigned char> params;
  uint64_t complen = 0;
  std::span<const unsigned char> in;
  std::vector<unsigned char>* out = nullptr;
};

// Whether members of these two methods can share one run of their encoder:
// both made by the gzip program at one level.
bool member_batchable(uint32_t a, uint32_t b);

// Compresses batchable members with one run of the gzip program (each file
// compressed afresh, as its own run would: the program starts every file
// anew). True when every member came out at its length with the trailer of
// its contents; each out then holds exactly what member_encoder would make.
// False on anything else (the outs are then empty): the caller compresses
// the members one by one, which also tells which one fails and why.
bool member_encode_batch(std::span<const member_batch_job> jobs);

// The kind a file's first bytes announce, 0 for none.
uint32_t member_sniff(std::span<const unsigned char> file);

// What the finder may spend on one package: bytes fed to encoders; and
// the longest expansion of one file it may hold (0: kMaxMemberExpanded, or
// kMaxBitcodeMember for bitcode).
struct finder_budget {
  uint64_t bytes_left = uint64_t(2) << 30;
  uint64_t max_expanded = 0;
};

struct member_found {
  uint32_t method = 0;
  std::vector<unsigned char> params;
  std::vector<unsigned char> contents;  // the file decompressed
};

// The method that reproduces `file` byte for byte, trying the likely
// settings first and stopping at the first exact match; nullopt when none
// does, the file is not one compressed stream, its contents exceed the
// budget's max_expanded, or the budget is spent (the package's, or the
// file's own: eight times its contents).
std::optional<member_found> recomp_find(std::span<const unsigned char> file, finder_budget& budget);

// Files of these sizes are left alone: too small to gain, too large to hold.
constexpr size_t kMinMemberLen = 32;
constexpr uint64_t kMaxMemberExpanded = uint64_t(256) << 20;
// A bitcode member's stored and expanded lengths, each: both sides hold
// the whole file.
constexpr uint64_t kMaxBitcodeMember = uint64_t(64) << 20;

}  // namespace pm

#endif  // PAKMORPH_LIB_RECOMP_H_
