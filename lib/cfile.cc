// The compressed-stream layer: opening, the raw transfers under every object,
// the codec readers and writers, push-back and closing.
#include "cfile.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "cfile_internal.h"
#include "codec.h"

namespace pm {

namespace {

// Gives plain and compressed streams one interface through function pointers that are set when a
// cfile is opened. Opening finds the kind, from the code or from the first bytes, and installs a
// plain or a codec reader or writer. Codec calls move data between the caller's memory and buf,
// while the raw transfers move it between buf and the source and keep the limit. Push-back puts
// itself in front of the reader and steps aside once it is drained. Closing finishes the codec and
// frees the object, but leaves the source open.
constexpr size_t kGrowStep = 8192;

void cut_limit(cfile* f, size_t n) {
  // The limit counts bytes on the source's side, compressed ones for a codec. Raw writes refuse
  // and raw reads shorten what would exceed it, so it does not go below zero.
  if (f->limit != CFILE_NOLIMIT) f->limit -= static_cast<uint32_t>(n);
}

// Ends the started codec, if any.
void codec_end(cfile* f) {
  codec_stream_ptr owned(f->codec);
  f->codec = nullptr;
}

// Frees the object and its heap push-back block.
void destroy(cfile* f) {
  std::unique_ptr<cfile> owner(f);
  // Frees backbase rather than backbuf, which may point into the middle of the block or into the
  // object's own buf.
  std::free(f->backbase);
}

}  // namespace

// ---- raw transfers ----

void cfile_pass(cfile* f, const void* p, size_t n) {
  if (n == 0) return;
  if (f->progress) f->progress(f->progressdata, p, n);
  // Readers report bytes as they are used, not as they are read ahead, so the count excludes input
  // still waiting in a buffer.
  f->count += static_cast<uint32_t>(n);
}

int cfile_rawwrite(cfile* f, const void* buf, int len) {
  if (len == 0) return 0;
  if (len < 0) return -1;
  // A write beyond the limit is refused whole: nothing is written and 0 comes back, which
  // flush_out takes as a failure.
  if (f->limit != CFILE_NOLIMIT && f->limit < static_cast<uint32_t>(len)) return 0;
  ssize_t n;
  if (f->src >= 0) {
    do n = ::write(f->src, buf, size_t(len));
    while (n < 0 && errno == EINTR);
  } else {
    switch (f->src) {
      case CFILE_SRC_STDIO:
        n = fwrite(buf, 1, size_t(len), static_cast<FILE*>(f->handle)) == size_t(len) ? len : -1;
        break;
      case CFILE_SRC_STREAM: {
        cfile* parent = static_cast<cfile*>(f->handle);
        n = parent->write(parent, buf, len);
        break;
      }
      case CFILE_SRC_MEMORY: {
        auto* cur = static_cast<unsigned char*>(f->handle);
        // The memory belongs to the caller and must have room for all that is written; the handle
        // moves on as the write position.
        std::memcpy(cur, buf, size_t(len));
        f->handle = cur + len;
        n = len;
        break;
      }
      case CFILE_SRC_DISCARD:
        n = len;
        break;
      case CFILE_SRC_GROWBUF: {
        auto** block = static_cast<unsigned char**>(f->handle);
        // Keeps the total length within 32 bits.
        if (f->growlen > UINT32_MAX - size_t(len)) return -1;
        size_t need = f->growlen + size_t(len);
        if (need > f->growcap || !*block) {
          // Rounds up to whole steps, so that small writes do not reallocate each time: 8193 bytes
          // needed give 16384.
          size_t cap = (need + kGrowStep - 1) / kGrowStep * kGrowStep;
          void* p = std::realloc(*block, cap);
          // On failure the old block stays in the caller's pointer and is still the caller's to
          // free.
          if (!p) return -1;
          *block = static_cast<unsigned char*>(p);
          f->growcap = cap;
        }
        std::memcpy(*block + f->growlen, buf, size_t(len));
        f->growlen = need;
        n = len;
        break;
      }
      default:
        return -1;
    }
  }
  if (n < 0) return -1;
  cut_limit(f, size_t(n));
  cfile_pass(f, buf, size_t(n));
  return static_cast<int>(n);
}

int cfile_rawread(cfile* f, void* buf, int len) {
  if (len < 0) return -1;
  if (f->limit != CFILE_NOLIMIT && static_cast<uint32_t>(len) > f->limit) len = static_cast<int>(f->limit);
  if (len == 0) {
    // A buffill of 0 tells codec_read that the source has no more; -1 means that nothing was read
    // yet.
    f->buffill = 0;
    return 0;
  }
  ssize_t n;
  if (f->src >= 0) {
    do n = ::read(f->src, buf, size_t(len));
    while (n < 0 && errno == EINTR);
  } else {
    switch (f->src) {
      case CFILE_SRC_STDIO: {
        FILE* fp = static_cast<FILE*>(f->handle);
        size_t got = fread(buf, 1, size_t(len), fp);
        // With a limit the length is known, so a short read is an error. Without one it is just
        // the end of the file, unless ferror says otherwise.
        if (f->limit != CFILE_NOLIMIT)
          n = got == size_t(len) ? len : -1;
        else
          n = got == 0 && ferror(fp) ? -1 : ssize_t(got);
        break;
      }
      case CFILE_SRC_STREAM: {
        cfile* parent = static_cast<cfile*>(f->handle);
        n = parent->read(parent, buf, len);
        break;
      }
      case CFILE_SRC_MEMORY: {
        auto* cur = static_cast<unsigned char*>(f->handle);
        std::memcpy(buf, cur, size_t(len));
        f->handle = cur + len;
        n = len;
        break;
      }
      case CFILE_SRC_DISCARD:
        n = 0;
        break;
      case CFILE_SRC_CHAIN: {
        // The detection chain: its push-back buffer holds the bytes examined
        // ahead; once they are drained the source is read directly again.
        cfile* chain = static_cast<cfile*>(f->handle);
        n = chain->read(chain, buf, len);
        if (n >= 0 && chain->backlen == 0) {
          // Source and handle are copied before the close, which frees the chain. Since src then
          // no longer says CHAIN, reader_close does not close it a second time.
          f->src = chain->src;
          f->handle = chain->handle;
          chain->close(chain);
        }
        break;
      }
      default:  // the growing buffer and anything unknown cannot be read
        return -1;
    }
  }
  if (n < 0) return -1;
  cut_limit(f, size_t(n));
  f->buffill = static_cast<int>(n);
  return static_cast<int>(n);
}

namespace {

// ---- push-back ----

void free_backbuf(cfile* f) {
  std::free(f->backbase);
  f->backbase = nullptr;
  f->backbuf = nullptr;
  f->backcap = 0;
  f->backlen = 0;
}

// Hands out the held bytes first and, once they are gone, puts the real reader back and lets it
// fill the rest of the request.
int pushback_read(cfile* f, void* out, int len) {
  if (len < 0) return -1;
  int n = std::min(len, f->backlen);
  std::memcpy(out, f->backbuf, size_t(n));
  cfile_pass(f, out, size_t(n));
  f->backlen -= n;
  // Bytes held in buf are moved down, as cfile_unread expects them at its start. In a heap block
  // the pointer advances instead, which leaves room in front for a later push-back.
  if (f->backbuf == f->buf)
    std::memmove(f->buf, f->buf + n, size_t(f->backlen));
  else
    f->backbuf += n;
  if (f->backlen > 0) return n;
  free_backbuf(f);
  f->read = f->savedread;
  f->savedread = nullptr;
  // A request met in full must not touch the source, which could block or fail.
  if (n == len) return n;
  int r = f->read(f, static_cast<unsigned char*>(out) + n, len - n);
  return r < 0 ? -1 : n + r;
}

void install_pushback(cfile* f) {
  // Installing twice would save pushback_read as its own successor, and draining would then call
  // itself.
  if (f->read == pushback_read) return;
  f->savedread = f->read;
  f->read = pushback_read;
}

int cfile_unread(cfile* f, const void* data, int len) {
  // A null pointer with length -2 is a query for the number of bytes held.
  if (!data && len == -2) return f->backlen;
  if (len == 0) return 0;
  if (len < 0 || !data || len > INT_MAX - f->backlen) return -1;
  int total = f->backlen + len;
  // Codec readers cannot use this shortcut, since their buf holds compressed input.
  if (f->kind == CFILE_Z_NONE && !f->backbase && total <= CFILE_BUFLEN) {
    // An uncompressed reader's own buffer is idle after opening.
    std::memmove(f->buf + len, f->buf, size_t(f->backlen));
    std::memmove(f->buf, data, size_t(len));
    f->backbuf = f->buf;
  } else if (f->backbase && f->backbuf - f->backbase >= len) {
    // Earlier reads freed enough room in front, so the bytes go there and nothing held has to
    // move.
    f->backbuf -= len;
    std::memmove(f->backbuf, data, size_t(len));
  } else if (f->backbase) {
    // Taken before realloc, which may move the block. For example, with 5 bytes held at offset 3
    // of a block of 8, pushing back 4 grows it to 9, moves the held bytes to offset 4 and puts the
    // new ones at 0.
    size_t front = size_t(f->backbuf - f->backbase);
    if (total > f->backcap) {
      void* p = std::realloc(f->backbase, size_t(total));
      if (!p) return -1;
      f->backbase = static_cast<unsigned char*>(p);
      f->backcap = total;
    }
    std::memmove(f->backbase + len, f->backbase + front, size_t(f->backlen));
    std::memmove(f->backbase, data, size_t(len));
    f->backbuf = f->backbase;
  } else {
    auto* block = static_cast<unsigned char*>(std::malloc(size_t(total)));
    if (!block) return -1;
    std::memcpy(block, data, size_t(len));
    // The bytes held so far can be in buf, when a plain reader's push-back has outgrown it.
    if (f->backlen) std::memcpy(block + len, f->backbuf, size_t(f->backlen));
    f->backbase = f->backbuf = block;
    f->backcap = total;
  }
  f->backlen = total;
  install_pushback(f);
  return 0;
}

// ---- readers ----

int plain_read(cfile* f, void* out, int len) {
  int n = cfile_rawread(f, out, len);
  if (n > 0) cfile_pass(f, out, size_t(n));
  return n;
}

// Fills the whole request unless the stream ends first, so a short result means the end; later
// calls return 0.
int codec_read(cfile* f, void* out, int len) {
  if (len < 0) return -1;
  if (f->ended || len == 0) return 0;
  codec_stream* c = f->codec;
  c->out = static_cast<unsigned char*>(out);
  c->out_len = size_t(len);
  for (;;) {
    // More input is fetched once the codec has used up what it had. After the source has ended,
    // step still runs, because the codec may hold output it has not delivered.
    if (c->in_len == 0 && f->buffill != 0) {
      int n = cfile_rawread(f, f->buf, CFILE_BUFLEN);
      if (n < 0) return -1;
      c->in = f->buf;
      c->in_len = size_t(n);
    }
    const unsigned char* in = c->in;
    size_t before = c->in_len;
    unsigned char* out_before = c->out;
    CodecStep s = c->step(false);
    cfile_pass(f, in, before - c->in_len);
    c->took(out_before, size_t(c->out - out_before));
    int produced = len - static_cast<int>(c->out_len);
    if (s == CodecStep::kEnd) {
      // The trailer is read together with the last data, so if that fails the call returns -1
      // instead of those bytes.
      if (!c->read_trailer(f)) return -1;
      f->ended = 1;
      return produced;
    }
    if (s == CodecStep::kError) return -1;
    if (produced == len) return len;
    if (f->buffill == 0) return -1;  // the source ended inside the stream
  }
}

int reader_close(cfile* f) {
  size_t buffered = 0;
  const unsigned char* rest = nullptr;
  if (f->codec) {
    // Noted before codec_end frees the codec that holds these fields.
    buffered = f->codec->in_len;
    rest = f->codec->in;
  }
  codec_end(f);
  if (buffered && f->src == CFILE_SRC_STREAM) {
    cfile* parent = static_cast<cfile*>(f->handle);
    // The codec read ahead in the parent; giving back the unused bytes lets the next reader of the
    // parent start right behind this stream.
    if (parent->unread(parent, rest, static_cast<int>(buffered)) == 0) buffered = 0;
  }
  if (f->src == CFILE_SRC_CHAIN) {
    cfile* chain = static_cast<cfile*>(f->handle);
    chain->close(chain);
  }
  // The result is how much of the source was not used: with a limit of 1000, 300 bytes read and 50
  // of them unused by the codec, 750. Bytes given back to the parent are not counted.
  uint64_t left = (f->limit == CFILE_NOLIMIT ? 0 : f->limit) + uint64_t(buffered);
  destroy(f);
  return static_cast<int>(std::min<uint64_t>(left, INT_MAX));
}

// ---- writers ----

int plain_write(cfile* f, const void* data, int len) { return cfile_rawwrite(f, data, len); }

// Points the encoder's output at buf.
void out_to_buf(cfile* f) {
  f->codec->out = f->buf;
  f->codec->out_len = CFILE_BUFLEN;
}

// Writes what the encoder put into buf; false on a short raw write.
bool flush_out(cfile* f) {
  int produced = CFILE_BUFLEN - static_cast<int>(f->codec->out_len);
  return produced == 0 || cfile_rawwrite(f, f->buf, produced) == produced;
}

int codec_write(cfile* f, const void* data, int len) {
  if (len < 0) return -1;
  if (len == 0) return 0;
  codec_stream* c = f->codec;
  c->in = static_cast<const unsigned char*>(data);
  c->in_len = size_t(len);
  do {
    // The output space is renewed for each step and emptied after it, so the encoder does not run
    // out of room while input remains.
    out_to_buf(f);
    if (c->step(false) != CodecStep::kOk || !flush_out(f)) return -1;
  } while (c->in_len > 0);
  // Uses data and len, since the codec's own pointer has moved to the end of the input.
  c->took(static_cast<const unsigned char*>(data), size_t(len));
  return len;
}

bool finish_encoder(cfile* f) {
  f->codec->in_len = 0;
  for (;;) {
    out_to_buf(f);
    CodecStep s = f->codec->step(true);
    // Flushes before looking at kEnd, as the last step may also have produced output.
    if (s == CodecStep::kError || !flush_out(f)) return false;
    if (s == CodecStep::kEnd) return true;
  }
}

int writer_close(cfile* f) {
  bool ok = true;
  if (f->codec) {
    // The trailer must follow the encoder's last bytes, and needs the codec, so the codec is ended
    // afterwards.
    ok = finish_encoder(f) && f->codec->write_trailer(f);
    codec_end(f);
  }
  if (ok && f->src == CFILE_SRC_GROWBUF) {
    auto** block = static_cast<unsigned char**>(f->handle);
    // An empty result leaves a null pointer, which also avoids calling realloc with size 0.
    if (*block && f->growlen == 0) {
      std::free(*block);
      *block = nullptr;
    } else if (*block && f->growlen < f->growcap) {
      // If shrinking fails, the larger block is still valid and stays in place.
      if (void* p = std::realloc(*block, f->growlen)) *block = static_cast<unsigned char*>(p);
    }
  }
  int result = ok ? static_cast<int>(f->count) : -1;
  destroy(f);
  return result;
}

// ---- opening ----

bool valid_source(int src, void* handle) {
  if (src >= 0 || src == CFILE_SRC_DISCARD) return true;
  switch (src) {
    case CFILE_SRC_STDIO:
    case CFILE_SRC_STREAM:
    case CFILE_SRC_MEMORY:
    case CFILE_SRC_GROWBUF:
      return handle != nullptr;
    // CFILE_SRC_CHAIN ends up here too: it is set up inside the layer and cannot be opened by a
    // caller.
    default:
      return false;
  }
}

// The kind from the first bytes of the source, which stay in buf.
bool detect_kind(cfile* f) {
  f->level = 0;
  f->params = 0;
  f->kind = CFILE_Z_NONE;
  // One byte or none is taken as uncompressed without touching the source.
  if (f->limit == 0 || f->limit == 1) return true;
  int n = cfile_rawread(f, f->buf, CFILE_BUFLEN);
  if (n < 0) return false;
  size_t rows;
  const codec_kind* const* table = codec_rows(&rows);
  // The first matching row wins, so the order of the table decides between magics that overlap.
  for (size_t i = 0; i < rows; i++) {
    if (table[i]->magic && table[i]->magic(f->buf, size_t(n))) {
      f->kind = table[i]->kind;
      break;
    }
  }
  return true;
}

bool setup_reader(cfile* f, const codec_kind& row) {
  f->read = codec_read;
  f->unread = cfile_unread;
  f->close = reader_close;
  if (!row.reader) {
    f->read = plain_read;
    // True after detection, when buf holds the first bytes of the data. They become push-back in
    // place, so the caller gets them before anything else is read.
    if (f->buffill > 0) {
      f->backbuf = f->buf;
      f->backlen = f->buffill;
      install_pushback(f);
    }
    return true;
  }
  // The object now owns the codec as a raw pointer, until codec_end takes it back.
  f->codec = row.reader(f).release();
  return f->codec != nullptr;
}

bool setup_writer(cfile* f, const codec_kind& row) {
  f->write = codec_write;
  f->close = writer_close;
  if (row.kind == CFILE_Z_NONE) {
    f->write = plain_write;
    return true;
  }
  // Level 0 stands for "not given" and becomes the default, unless the flag says that 0 itself is
  // meant.
  if (f->level == 0 && !(f->params & CFILE_P_LEVEL0)) f->level = row.deflevel;
  f->codec = row.writer(f).release();
  return f->codec != nullptr;
}

// Sets up f (src and handle already in place) for mode and code.
bool setup(cfile* f, int mode, int comp, uint32_t limit, cfile_progress_fn progress, void* progressdata) {
  f->mode = mode;
  f->count = 0;
  f->limit = limit;
  f->progress = progress;
  f->progressdata = progressdata;
  f->buffill = -1;
  f->ended = 0;
  f->backlen = 0;
  f->backbuf = nullptr;
  f->savedread = nullptr;
  f->read = nullptr;
  f->write = nullptr;
  f->unread = nullptr;
  f->codec = nullptr;
  if (comp == CFILE_Z_DETECT) {
    if (!detect_kind(f)) return false;
  } else {
    // The code packs the kind in the low byte, the level in the next and the parameter flags
    // above: 0x10602 is kind 2, level 6 and flags 0x10000.
    f->kind = comp & 0xff;
    f->level = (comp >> 8) & 0xff;
    f->params = comp & ~0xffff;
  }
  const codec_kind* row = codec_find(f->kind);
  if (!row) return false;
  return mode == 'r' ? setup_reader(f, *row) : setup_writer(f, *row);
}

}  // namespace

void cfile_adoptback(cfile* f, unsigned char* block, int len, int cap) {
  // The object takes over the block, which must come from malloc because it is later freed or
  // reallocated. Bytes pushed back earlier would be lost, so there must be none.
  f->backbase = f->backbuf = block;
  f->backlen = len;
  f->backcap = cap;
  install_pushback(f);
}

cfile* cfile_open(int mode, int src, void* handle, int comp, uint32_t limit, cfile_progress_fn progress,
                  void* progressdata) {
  if (mode != 'r' && mode != 'w') return nullptr;
  if (comp == CFILE_Z_DETECT && mode != 'r') return nullptr;
  if (src == CFILE_SRC_REUSE) {
    // In place: the object keeps its source. It must hold nothing that
    // would have to be released; a failed re-open leaves it as it was.
    auto* f = static_cast<cfile*>(handle);
    if (!f || f->codec || f->backbase) return nullptr;
    // setup overwrites most fields before it can fail, so a copy is needed to restore them.
    cfile saved = *f;
    if (setup(f, mode, comp, limit, progress, progressdata)) return f;
    *f = saved;
    return nullptr;
  }
  if (!valid_source(src, handle)) return nullptr;
  std::unique_ptr<cfile> f;
  try {
    f = std::make_unique<cfile>();
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  f->src = src;
  f->handle = handle;
  // The raw write passes this pointer to realloc, so whatever the caller's variable held before
  // must be cleared.
  if (src == CFILE_SRC_GROWBUF && mode == 'w') *static_cast<unsigned char**>(handle) = nullptr;
  // On failure the smart pointer frees the object; the source stays with the caller.
  if (!setup(f.get(), mode, comp, limit, progress, progressdata)) return nullptr;
  return f.release();
}

}  // namespace pm
