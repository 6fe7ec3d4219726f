// The codecs behind the stream layer: one table row per compression kind and
// one live stream object per compressing cfile. Private to the layer (the
// cfile_* units and the codec_* units); callers use cfile.h.
//
// Adding a codec is one new codec_<name>.cc with its row and one entry in
// the table of codec_table.cc.
#ifndef PAKMORPH_LIB_CODEC_H_
#define PAKMORPH_LIB_CODEC_H_

#include <cstddef>
#include <memory>

#include "cfile.h"

namespace pm {

enum class CodecStep { kOk, kEnd, kError };

// A started codec (encoder or decoder). The layer points in/out at its
// buffers, calls step, and reads back how far both moved; each unit
// translates its library's buffers and return codes here and nowhere else.
// The destructor ends the library stream.
class codec_stream {
 public:
  virtual ~codec_stream() = default;

  // One library call. Decoder: finish is false; kEnd means the end marker
  // was seen. Encoder: finish asks to flush everything and end the stream;
  // kEnd means it has ended, kOk that more output room is needed (or, when
  // not finishing, that the input was taken).
  virtual CodecStep step(bool finish) = 0;

  // Decoder hook after the end marker: what the format keeps behind the
  // compressed data (gzip's trailer), read with cfile_rawread and passed to
  // the progress callback. False when it cannot be had.
  virtual bool read_trailer(cfile*) { return true; }
  // The uncompressed bytes that passed: taken by an encoder, produced by a
  // decoder (checked against the trailer).
  virtual void took(const unsigned char*, size_t) {}
  // Encoder hook: what follows the finished stream (written with
  // cfile_rawwrite).
  virtual bool write_trailer(cfile*) { return true; }

  const unsigned char* in = nullptr;
  size_t in_len = 0;
  unsigned char* out = nullptr;
  size_t out_len = 0;
};

using codec_stream_ptr = std::unique_ptr<codec_stream>;

// One compression kind.
struct codec_kind {
  int kind;                // CFILE_Z_*
  const char* display;     // cfile_compname's name
  const char* cliname;     // the name command lines accept ("-z"), or null
  int nominal;             // cfile_withlevel: the level that gives the bare kind
  int deflevel;            // the writer's level for level 0; 0: no writer
  // The kind's signature at the start of b (n bytes delivered); null for a
  // kind that is never detected.
  bool (*magic)(const unsigned char* b, size_t n);
  // The shortest block that cfile_sniff takes as this kind.
  size_t sniffmin;
  // The highest level a name may give ("zstd.19").
  int maxlevel;
  // cfile_payloadflags for a non-empty text; null: no payload of this kind
  // can be reproduced.
  int (*payloadflags)(int kind, const char* flags);
  // Starts a decoder on a reader whose detection bytes (if any) are in
  // f->buf (f->buffill of them, or -1 when nothing was read); a format
  // header is read here. The decoder's input is left pointing at the first
  // compressed byte held. Null on failure.
  codec_stream_ptr (*reader)(cfile* f);
  // Starts an encoder at f->level (already the default when 0 was asked
  // for) and writes any header. Null on failure (also for kinds without a
  // writer).
  codec_stream_ptr (*writer)(cfile* f);
};

// rpm's reading of a mode text for the zlib, libbz2 and liblzma encoders:
// every digit sets the level (the last one wins); without digits the level
// is rpmdefault. "T" with or without digits is refused (tmode 0), ignored
// (tmode 1) or asks for the multithreaded encoder (tmode 2). A level below
// minlevel is refused. Returns the code or -1.
int codec_digit_flags(int kind, const char* flags, int rpmdefault, int minlevel, int tmode);

// The code of kind at level: cfile_withlevel, except that level 0 is kept
// as level 0 (CFILE_P_LEVEL0) for a kind where it is a level of its own.
int codec_level_code(int kind, int level);

// The row of a kind, or null for a kind the layer does not know.
const codec_kind* codec_find(int kind);
// The rows, in detection order.
const codec_kind* const* codec_rows(size_t* n);

// Memory for an encoder's tables (liblzma's and libzstd's allocators):
// blocks of 2 MiB and more are mapped apart and use transparent huge pages,
// which spares their page faults and TLB misses; smaller ones come from
// malloc. Thread-safe (the multithreaded encoders allocate in their
// threads). codec_table_alloc returns null when out of memory; the memory
// is not cleared. codec_huge_tables() tells whether the system offers huge
// pages at all; without them the encoders keep the libraries' allocation.
bool codec_huge_tables();
void* codec_table_alloc(size_t size);
void codec_table_free(void* p);

// The rows of the units.
extern const codec_kind codec_none_row;
extern const codec_kind codec_gzip_row;
extern const codec_kind codec_gzip_rsync_row;
extern const codec_kind codec_bzip2_row;
extern const codec_kind codec_lzma_row;
extern const codec_kind codec_xz_row;
extern const codec_kind codec_zstd_row;

}  // namespace pm

#endif  // PAKMORPH_LIB_CODEC_H_
