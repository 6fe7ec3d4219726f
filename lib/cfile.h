// The compressed-stream layer. A cfile is opened over one source (descriptor,
// stdio stream, parent cfile, caller memory, growing heap buffer, nothing) for
// reading or writing with one compression kind, and carries its operations as
// function pointers so that callers treat every kind alike.
//
// Ownership: cfile_open allocates the object and its close operation frees it.
// A cfile never closes the descriptor, stdio stream, parent or memory it works
// on (the internal detection chain object excepted). Operations print nothing;
// they report failure with -1 (or null from cfile_open).
#ifndef PAKMORPH_LIB_CFILE_H_
#define PAKMORPH_LIB_CFILE_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace pm {

class codec_stream;  // the started codec of a compressing object (opaque)

// Compression kinds: the low byte of a compression code; the next byte is the
// level (0 = the kind's default). The bits above describe a package
// payload's encoder settings beyond the level (CFILE_P_*); the writers
// reproduce them, nothing else looks at them.
constexpr int CFILE_Z_NONE = 0;
constexpr int CFILE_Z_GZIP = 1;
constexpr int CFILE_Z_BZIP2 = 2;
constexpr int CFILE_Z_GZIP_RSYNC = 3;
constexpr int CFILE_Z_LZMA = 5;
constexpr int CFILE_Z_XZ = 6;
constexpr int CFILE_Z_ZSTD = 7;
constexpr int CFILE_Z_DETECT = 255;

// The level byte's 0 is level 0 itself, not the default (gzip, lzma, xz).
constexpr int CFILE_P_LEVEL0 = 1 << 16;
// The multithreaded encoder (xz: liblzma's block-splitting encoder; zstd:
// worker threads). Its output does not depend on the number of threads, so
// the writer uses every core.
constexpr int CFILE_P_THREADS = 1 << 17;
// zstd long-distance matching: the window log in bits 24-29 (0: off).
constexpr int CFILE_P_LDM_SHIFT = 24;
constexpr int CFILE_P_LDM_MASK = 0x3f << CFILE_P_LDM_SHIFT;
// xz for byte differences (a delta's add data): the level's preset without
// literal context (lc=0, lp=0, pb=0), matches searched up to 128 bytes
// (the preset's 64 stop early in long runs of zeros), a CRC32 check, and
// a dictionary of 2^n bytes with n in bits 18-22 (0: the preset's);
// CFILE_P_XZ_EXTREME takes the preset's extreme form instead of the longer
// search. Never part of a payload's description.
constexpr int CFILE_P_XZ_DIFF = 1 << 23;
constexpr int CFILE_P_XZ_EXTREME = 1 << 30;
constexpr int CFILE_P_XZ_DICT_SHIFT = 18;
constexpr int CFILE_P_XZ_DICT_MASK = 0x1f << CFILE_P_XZ_DICT_SHIFT;

// Source kinds (a value >= 0 is a file descriptor).
constexpr int CFILE_SRC_STDIO = -2;
constexpr int CFILE_SRC_STREAM = -3;
constexpr int CFILE_SRC_MEMORY = -4;
constexpr int CFILE_SRC_GROWBUF = -5;
constexpr int CFILE_SRC_DISCARD = -6;
constexpr int CFILE_SRC_REUSE = -99;
constexpr int CFILE_SRC_CHAIN = -100;

constexpr uint32_t CFILE_NOLIMIT = 0xffffffffu;
constexpr int CFILE_BUFLEN = 4096;

using cfile_progress_fn = void (*)(void* data, const void* buf, size_t len);

struct cfile {
  int src;          // descriptor or CFILE_SRC_*
  void* handle;     // FILE*, parent cfile*, memory cursor (unsigned char*), or unsigned char** of the growing buffer
  int kind;         // compression kind
  int level;        // level byte; replaced by the default when a writer is set up
  int params;       // writer: the code's settings beyond the level (CFILE_P_*)
  uint32_t limit;   // raw bytes that may still pass; CFILE_NOLIMIT for none
  unsigned char buf[CFILE_BUFLEN];
  int buffill;      // bytes of the last raw read; -1 before any; 0 at the source's end
  int ended;        // the codec saw its end marker
  void* progressdata;
  cfile_progress_fn progress;
  uint32_t count;   // raw bytes that passed the object
  int backlen;      // bytes waiting in the push-back buffer
  unsigned char* backbuf;  // null, buf, or the first waiting byte in the heap block backbase
  codec_stream* codec;  // the started codec, or null; owned by the object
  int (*read)(cfile* f, void* buf, int len);
  int (*write)(cfile* f, const void* buf, int len);
  int (*close)(cfile* f);
  int (*unread)(cfile* f, const void* buf, int len);
  int (*savedread)(cfile* f, void* buf, int len);
  // Private to the implementation.
  int mode;         // 'r' or 'w'
  size_t growcap;   // growing buffer: allocated bytes
  int backcap;      // heap push-back buffer: allocated bytes
  unsigned char* backbase;  // heap push-back block (backbuf points at its first waiting byte)
  size_t growlen;   // growing buffer: bytes of the block in use
};

// Opens a stream; returns null on any failure (nothing printed).
//   mode: 'r' or 'w'; src/handle as above; comp: compression code;
//   limit: raw byte budget or CFILE_NOLIMIT; progress/progressdata: callback
//   that sees every raw byte passing between object and source.
cfile* cfile_open(int mode, int src, void* handle, int comp, uint32_t limit,
                  cfile_progress_fn progress, void* progressdata);

// Classifies a freshly opened gzip reader as CFILE_Z_GZIP or
// CFILE_Z_GZIP_RSYNC; other kinds are left untouched. 0 on success, -1 on failure.
int cfile_detect_rsync(cfile* f);
// The same test against recompression at deflate `level` (0-9; anything else
// means 9): a payload that its package header says was written at level 6 is
// plain gzip when recompressing at level 6 reproduces it.
int cfile_detect_rsync_level(cfile* f, int level);

// Pumps in into out. flags bit 1: close in; bit 2: close out. See the close
// rules: with bit 2 the result is out's close result (or -1).
int cfile_copy(cfile* in, cfile* out, int flags);

// Printable name of a compression code ("gzip", "bzip", "gzip.9" ...). A name
// with a level lives in a static buffer overwritten by the next such call.
const char* cfile_compname(int comp);

// Compression code from kind and level (the default level gives the bare kind).
int cfile_withlevel(int comp, int level);

// Compression code of a name as command lines spell it ("gzip", "xz",
// "uncompressed" ...), optionally followed by a dot and one level digit
// ("gzip.6"); -1 for an unknown name.
int cfile_byname(const char* name);

// The kind whose signature starts the n bytes at b, or CFILE_Z_NONE. A block
// shorter than the kind's shortest plausible stream is not taken as it.
int cfile_sniff(const unsigned char* b, size_t n);

// The compression code of a package payload of `kind` whose header's
// PAYLOADFLAGS is `flags` (null or "" when it has none), as rpm's encoder
// reads that text: the level digits, for xz and zstd "T<n>" (the
// multithreaded encoder; "T0" and, for xz, a bare "T" choose the thread
// count automatically) and for zstd "L<n>" (long-distance matching with
// window log n, 27 without a number). Without flags the code is the bare
// kind; flags without digits take rpm's default level. Returns -1 when the
// text holds anything these writers cannot reproduce (an unknown letter, a
// level out of range, a kind without writer).
int cfile_payloadflags(int kind, const char* flags);

// cfile_payloadflags, except that flags it cannot follow give the kind at
// their leading level digit: whether that reproduces the payload is for a
// proof to tell.
int cfile_payloadcode(int kind, const char* flags);
// The deflate level at which cfile_detect_rsync_level examines a gzip
// payload of that code.
int cfile_rsync_level(int comp);

// The settings of a code beyond kind and level as text for the delta's
// compression parameter block ("" when there are none); cfile_withparams is
// its inverse: the code of kind-and-level `comp` with those settings, or -1
// for a text that does not describe them.
std::string cfile_params(int comp);
int cfile_withparams(int comp, const std::string& params);

// Closes a cfile when the owner goes out of scope without an explicit close.
struct CfileCloser {
  void operator()(cfile* f) const {
    if (f) f->close(f);
  }
};
using cfile_ptr = std::unique_ptr<cfile, CfileCloser>;

}  // namespace pm

#endif  // PAKMORPH_LIB_CFILE_H_
