#include "isodiff.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include "bounded.h"
#include "fatal.h"
#include "payload_proof.h"
#include "rpmlocate.h"

namespace pm {

namespace {

// Longest single write into the delta stream; the piece in which payloads
// are compared and read through.
constexpr size_t kWriteChunk = 1 << 20;

void put_bytes(cfile* f, const unsigned char* p, size_t n, const char* tag) {
  while (n) {
    int c = int(std::min(n, kWriteChunk));
    errno = 0;
    if (f->write(f, p, c) != c) fatal_write_perror(tag);
    p += c;
    n -= size_t(c);
  }
}

void seek_payload(FILE* fp, const iso_entry& e) {
  if (fseeko(fp, off_t(e.off), SEEK_SET) != 0) fatal_perror("fseeko");
}

// A reader of a stored payload of compression `comp`: the bytes as stored
// (CFILE_Z_NONE) or decompressed (CFILE_Z_DETECT). md5, if given, sees the
// stored bytes.
cfile_ptr open_payload(FILE* fp, const iso_entry& e, int comp, md5_ctx* md5) {
  seek_payload(fp, e);
  cfile_ptr in(cfile_open('r', CFILE_SRC_STDIO, fp, comp, e.len, md5 ? md5_progress : nullptr, md5));
  if (!in) fatal("cfile open failed\n");
  return in;
}

// Plain gzip is told from the rsync-friendly kind by recompressing at the
// level that the package header records (9 when it records none).
int payload_kind(cfile* in, const iso_entry& e) {
  if (cfile_detect_rsync_level(in, cfile_rsync_level(cfile_payloadcode(in->kind, e.flags.c_str()))) != 0)
    fatal("detect_rsync failed\n");
  return in->kind;
}

// Ends a payload reader, which must have been read to the payload's end.
void close_payload(cfile_ptr in) {
  cfile* r = in.release();
  int left = r->close(r);
  if (left != 0) fatal("cfile not used up (%d bytes left)\n", left);
}

// Passes every byte of the reader to `take` (null: drops them) in pieces of
// at most kWriteChunk; returns the count, which must stay below 2^31.
template <class Take>
uint32_t read_through(cfile* in, Take take) {
  std::vector<unsigned char> buf(kWriteChunk);
  uint64_t total = 0;
  for (;;) {
    int n = in->read(in, buf.data(), int(buf.size()));
    if (n < 0) fatal("cfile_copy failed\n");
    if (n == 0) break;
    total += uint64_t(n);
    if (total > INT32_MAX) fatal("cfile_copy failed\n");
    take(buf.data(), size_t(n));
  }
  return uint32_t(total);
}

// Whether recompressing payload e of fp, decompressed, with its compression
// (the detected kind at the level its header records, into *code) gives its
// stored bytes back: "" when it does, else why not. One pass over the
// payload; the proof compresses beside it in a thread of its own.
std::string prove_stored(FILE* fp, const iso_entry& e, int* code) {
  struct tap {
    std::vector<unsigned char> early;  // stored bytes seen before the proof starts
    payload_proof* proof = nullptr;
  } t;
  auto on_stored = [](void* data, const void* buf, size_t len) {
    auto* tp = static_cast<tap*>(data);
    const auto* p = static_cast<const unsigned char*>(buf);
    if (tp->proof) tp->proof->stored(p, len);
    else tp->early.insert(tp->early.end(), p, p + len);
  };
  seek_payload(fp, e);
  cfile_ptr in(cfile_open('r', CFILE_SRC_STDIO, fp, CFILE_Z_DETECT, e.len, on_stored, &t));
  if (!in) fatal("cfile open failed\n");
  *code = cfile_payloadcode(payload_kind(in.get(), e), e.flags.c_str());
  if ((*code & 0xff) == CFILE_Z_NONE) return "";
  payload_proof proof(*code);
  proof.stored(t.early.data(), t.early.size());
  t.early = {};
  t.proof = &proof;
  read_through(in.get(), [&](const unsigned char* p, size_t n) { proof.plain(p, n); });
  close_payload(std::move(in));
  return proof.result();
}

// The stored payload read through a reader of compression `comp` (as for
// open_payload) into memory; kind, if given, receives the detected
// compression kind.
malloc_bytes load_payload(FILE* fp, const iso_entry& e, int comp, md5_ctx* md5, int* kind,
                          uint32_t* lenp) {
  cfile_ptr in = open_payload(fp, e, comp, md5);
  if (kind) *kind = payload_kind(in.get(), e);
  unsigned char* block = nullptr;
  cfile* out = cfile_open('w', CFILE_SRC_GROWBUF, &block, CFILE_Z_NONE, CFILE_NOLIMIT, nullptr, nullptr);
  if (!out) fatal("cfile open failed\n");
  int len = cfile_copy(in.get(), out, 2);
  malloc_bytes data(block);
  if (len < 0) fatal("cfile_copy failed\n");
  close_payload(std::move(in));
  *lenp = uint32_t(len);
  return data;
}

// Whether two payloads are stored with the same bytes, compared piece by
// piece. (A reader that returned a short piece early would make them
// differ; they are then diffed, which gives the same image.)
bool same_stored(FILE* fa, const iso_entry& a, FILE* fb, const iso_entry& b) {
  if (a.len != b.len) return false;
  cfile_ptr ina = open_payload(fa, a, CFILE_Z_NONE, nullptr);
  cfile_ptr inb = open_payload(fb, b, CFILE_Z_NONE, nullptr);
  std::vector<unsigned char> bufa(kWriteChunk), bufb(kWriteChunk);
  for (;;) {
    int na = ina->read(ina.get(), bufa.data(), int(bufa.size()));
    int nb = inb->read(inb.get(), bufb.data(), int(bufb.size()));
    if (na < 0 || nb < 0) fatal("cfile_copy failed\n");
    if (na != nb || memcmp(bufa.data(), bufb.data(), size_t(na)) != 0) return false;
    if (na == 0) return true;
  }
}

void print_ratio(isodiff_out& out) {
  out.out_total += out.delta->count;
  out.delta->count = 0;
  printf("%4.1f%%\n", out.out_total * 100 / out.new_total);
}

}  // namespace

bool isodiff_may_code(FILE* fp, const std::vector<iso_entry>& entries, int count) {
  for (int i = 0; i < count; i++) {
    if (!iso_distinct(entries, count, i)) continue;
    const iso_entry& e = entries[size_t(i)];
    unsigned char head[16];
    size_t want = size_t(std::min<uint64_t>(sizeof head, e.len));
    seek_payload(fp, e);
    if (fread(head, 1, want, fp) != want) fatal_perror("fread");
    int code = cfile_payloadcode(cfile_sniff(head, want), e.flags.c_str());
    if (!isodiff_type_fits(code)) return true;
  }
  return false;
}

void put32(cfile* f, uint32_t v) {
  unsigned char b[4];
  put_be32(b, v);
  errno = 0;
  if (f->write(f, b, 4) != 4) fatal_write_perror("bzwrite");
}

bool iso_distinct(const std::vector<iso_entry>& entries, int count, int i) {
  if (i >= count) return true;
  return entries[size_t(i)].off != (i ? entries[size_t(i) - 1].off : 0);
}

uint32_t strip_iso(FILE* fp, std::vector<iso_entry>& entries, int count, malloc_bytes* out) {
  const char* prevname = "<start>";
  int64_t prevoff = 0;
  uint32_t prevlen = 0;
  int64_t skipsum = 0;
  for (int i = 0; i < count; i++) {
    const iso_entry& e = entries[size_t(i)];
    if (e.off == prevoff) {
      if (e.len != prevlen) fatal("files at same pos with different sizes\n");
      continue;
    }
    if (e.off < prevoff + int64_t(prevlen))
      fatal("files overlap %s %s %lld %d %lld\n", escaped(prevname).c_str(), escaped(e.name).c_str(), (long long)prevoff,
            int(prevlen), (long long)e.off);
    skipsum += e.len;
    prevname = e.name.c_str();
    prevoff = e.off;
    prevlen = e.len;
  }
  if (fseeko(fp, 0, SEEK_END) != 0) fatal_perror("fseeko64");
  int64_t isolen = ftello(fp);
  if (isolen < 0) fatal_perror("fseeko64");
  // The last payload must end inside the image too, or the trailing piece
  // would have a negative length.
  if (isolen < skipsum || isolen < prevoff + int64_t(prevlen)) fatal("size < skipsum\n");
  int64_t striplen = isolen - skipsum;
  if (striplen > 0x7fffffff) fatal("remaining size too big: %lld\n", (long long)striplen);
  out->reset(static_cast<unsigned char*>(malloc(size_t(striplen) + 1)));
  if (!*out) fatal("out of mem for iso (%d bytes)", int(striplen));
  entries[size_t(count)].off = isolen;

  if (fseeko(fp, 0, SEEK_SET) != 0) fatal_perror("fseeko64");
  unsigned char* buf = out->get();
  uint32_t fill = 0;
  int64_t pos = 0;  // end of the previous payload
  for (int i = 0; i <= count; i++) {
    iso_entry& e = entries[size_t(i)];
    if (!iso_distinct(entries, count, i)) continue;
    uint32_t piece = uint32_t(e.off - pos);
    if (piece && fread(buf + fill, piece, 1, fp) != 1) fatal("read error\n");
    e.piece_off = fill;
    e.piece_len = piece;
    fill += piece;
    pos = e.off + e.len;
    if (e.len && fseeko(fp, off_t(pos), SEEK_SET) != 0) fatal_perror("fseeko64");
  }
  if (int64_t(fill) != striplen) fatal("internal error %d %d\n", int(fill), int(striplen));
  return fill;
}

void split_instructions(const std::vector<diffinstr>& instr, const std::vector<iso_entry>* entries,
                        int count, std::vector<segment>* segs, std::vector<copyrec>* copies) {
  if (!entries) count = 0;
  uint32_t k = 0;     // copy records of the segment being built
  uint32_t e = 0;     // old-string end of the previous copy record
  int j = 0;          // next package
  uint32_t left = count ? (*entries)[0].piece_len : 0;  // bytes to it; 0: none ahead
  auto close = [segs](uint32_t copies_, uint32_t len, uint32_t where) {
    if (segs->size() == segs->capacity()) segs->reserve(segs->size() + 16);
    segs->push_back({copies_, len, where});
  };
  auto add_copy = [copies, &e](uint32_t d, uint32_t len) {
    if (copies->size() == copies->capacity()) copies->reserve(copies->size() + 16);
    copies->push_back({d >= e ? d - e : (e - d) | kIsoDeltaBackwards, len});
  };
  auto next_package = [&]() {
    if (j == count) {
      left = 0;
      return;
    }
    j++;
    while (j < count && !iso_distinct(*entries, count, j)) j++;
    left = j < count ? (*entries)[size_t(j)].piece_len : 0;
  };
  for (const diffinstr& in : instr) {
    uint32_t a = in.copylen, d = in.copyoff, b = in.extralen, c = in.extraoff;
    while (a > 0) {
      if (left == 0) {
        add_copy(d, a);
        k++;
        e = d + a;
        a = 0;
      } else if (a < left) {
        add_copy(d, a);
        k++;
        d += a;
        e = d;
        left -= a;
        a = 0;
      } else {
        add_copy(d, left);
        d += left;
        e = d;
        a -= left;
        close(k + 1, ISODIFF_PACKAGE, uint32_t(j));
        k = 0;
        next_package();
      }
    }
    while (b > 0) {
      if (left != 0 && b >= left) {
        close(k, left, c);
        c += left;
        b -= left;
        close(0, ISODIFF_PACKAGE, uint32_t(j));
        k = 0;
        next_package();
      } else {
        close(k, b, c);
        if (left != 0) left -= b;
        k = 0;
        b = 0;
      }
    }
  }
  if (left != 0 || j != count) fatal("oops, left = %d %d %d\n", int(left), j, count);
  if (k > 0) close(k, 0, 0);
}

namespace {

// Writes a diff block: the lengths, the segments of instr cut at the package
// positions of entries (none for a payload diff), the copy records and the
// add block. The segments are returned with the copies for the segment data
// that follows.
std::vector<segment> write_diff_block(isodiff_out& out, uint32_t oldlen, uint32_t newlen,
                                      std::vector<diffinstr> instr,
                                      std::vector<unsigned char> addblk,
                                      const std::vector<iso_entry>* entries, int count,
                                      std::vector<copyrec>& copies) {
  std::vector<segment> segs;
  split_instructions(instr, entries, count, &segs, &copies);
  instr = {};

  std::vector<unsigned char> head;
  head.reserve(4 * (5 + 2 * segs.size() + 2 * copies.size()));
  auto num = [&head](uint32_t v) {
    unsigned char b[4];
    put_be32(b, v);
    head.insert(head.end(), b, b + 4);
  };
  num(oldlen);
  num(newlen);
  num(uint32_t(segs.size()));
  num(uint32_t(copies.size()));
  for (const segment& s : segs) num(s.copies);
  for (const segment& s : segs) num(s.len);
  for (const copyrec& c : copies) num(c.delta);
  for (const copyrec& c : copies) num(c.len);
  num(uint32_t(addblk.size()));
  put_bytes(out.delta, head.data(), head.size(), "bzwrite");
  put_bytes(out.delta, addblk.data(), addblk.size(), "bzwrite");
  return segs;
}

// The payload diff of the new payload (read by nin, which has read its
// detection bytes) against old entry o, in bounded memory: the old payload
// is fed to the bounded diff, which then reads the new one; the literal
// segments take their bytes from its literal data, in order.
void write_bounded_diff(isodiff_out& out, uint64_t budget, cfile_ptr nin, const iso_entry& o) {
  boundeddiff bd(budget, nin.get(), nullptr, 0, 0, 0, out.method, CFILE_Z_BZIP2);
  cfile_ptr oin = open_payload(out.oldfp, o, CFILE_Z_DETECT, nullptr);
  uint32_t oldlen =
      read_through(oin.get(), [&](const unsigned char* p, size_t n) { bd.feed(p, n); });
  close_payload(std::move(oin));
  boundedresult r;
  bd.finish(r);
  close_payload(std::move(nin));
  if (r.newlen > INT32_MAX) fatal("cfile_copy failed\n");
  std::vector<copyrec> copies;
  std::vector<segment> segs = write_diff_block(out, oldlen, uint32_t(r.newlen), std::move(r.instr),
                                               std::move(r.addblk), nullptr, 0, copies);
  const unsigned char* lit = r.indata.get();
  for (const segment& s : segs) {
    if (s.len == 0) continue;
    put_bytes(out.delta, lit, s.len, "bzwrite");
    lit += s.len;
  }
}

}  // namespace

void write_isodiff(isodiff_out& out, malloc_bytes old, uint32_t oldlen, const unsigned char* new_,
                   uint32_t newlen, const std::vector<iso_entry>* new_entries, int new_count,
                   md5_ctx* md5) {
  std::vector<diffinstr> instr;
  std::vector<unsigned char> addblk;
  if (out.method) mkdiff(out.method, old.get(), oldlen, new_, newlen, instr, &addblk);
  else mkdiff_auto(0, old.get(), oldlen, new_, newlen, instr, &addblk);
  old.reset();
  std::vector<copyrec> copies;
  std::vector<segment> segs = write_diff_block(out, oldlen, newlen, std::move(instr),
                                               std::move(addblk), new_entries, new_count, copies);

  uint32_t pos = 0;  // in the new string
  size_t ci = 0;
  for (const segment& s : segs) {
    for (uint32_t i = 0; i < s.copies; i++, ci++) {
      if (md5) md5_update(md5, new_ + pos, copies[ci].len);
      pos += copies[ci].len;
    }
    if (s.len == 0) continue;
    if (s.len == ISODIFF_PACKAGE && new_entries) {
      write_rpmrecord(out, (*new_entries)[s.where], md5);
      continue;
    }
    if (md5) {
      if (s.where != pos) fatal("internal error: off mismatch %d %d\n", int(pos), int(s.where));
      md5_update(md5, new_ + pos, s.len);
    }
    pos = s.where + s.len;
    put_bytes(out.delta, new_ + s.where, s.len, "bzwrite");
  }
}

void write_rpmrecord(isodiff_out& out, const iso_entry& n, md5_ctx* md5) {
  const std::vector<iso_entry>& olds = *out.old_entries;
  // An old payload with the same stored bytes, whatever its package, makes
  // an unchanged record; otherwise the most similar old package of the same
  // name is diffed against.
  int same = -1;
  int oi = most_similar_old(olds, out.old_count, n);
  if (oi >= 0 && same_stored(out.newfp, n, out.oldfp, olds[size_t(oi)])) same = oi;
  for (int i = 0; same < 0 && i < out.old_count; i++)
    if (i != oi && iso_distinct(olds, out.old_count, i) &&
        same_stored(out.newfp, n, out.oldfp, olds[size_t(i)]))
      same = i;
  if (same >= 0) oi = same;
  if (oi < 0) oi = out.old_count;
  size_t keylen = std::min<size_t>(n.name.size(), 255);
  out.new_total += n.len;
  auto put_key = [&](int type) {
    unsigned char b[2] = {static_cast<unsigned char>(type), static_cast<unsigned char>(keylen)};
    put_bytes(out.delta, b, 2, "namebuf write");
    put_bytes(out.delta, reinterpret_cast<const unsigned char*>(n.name.data()), keylen,
              "namebuf write");
  };

  if (oi == out.old_count) {
    printf("%s: not found in old iso...", escaped(n.name).c_str());
    fflush(stdout);
    put_key(ISODIFF_TYPE_STORED);
    put32(out.delta, n.len);
    seek_payload(out.newfp, n);
    cfile* in = cfile_open('r', CFILE_SRC_STDIO, out.newfp, CFILE_Z_NONE, n.len,
                           md5 ? md5_progress : nullptr, md5);
    if (!in) fatal("cfile open failed\n");
    if (cfile_copy(in, out.delta, 1) != 0) fatal("cfile_copy failed\n");
    print_ratio(out);
    return;
  }

  const iso_entry& o = olds[size_t(oi)];
  int idx = -1;
  for (int i = 0; i < out.old_count; i++) {
    if (iso_distinct(olds, out.old_count, i)) idx++;
    if (olds[size_t(i)].off == o.off) break;
  }

  if (same >= 0) {
    // Read through for the image digest (and to check the payload).
    cfile_ptr in = open_payload(out.newfp, n, CFILE_Z_DETECT, md5);
    read_through(in.get(), [](const unsigned char*, size_t) {});
    close_payload(std::move(in));
    printf("%s: unchanged...", escaped(n.name).c_str());
    fflush(stdout);
    put_key(ISODIFF_TYPE_UNCHANGED);
    put32(out.delta, uint32_t(idx));
    print_ratio(out);
    return;
  }
  uint64_t budget =
      out.memory ? out.memory : bounded_default(o.datasize, n.datasize, memory_available());
  // The record's compression; a payload that recompressing cannot rebuild is
  // diffed as the bytes it is stored as.
  int code = 0;
  std::string why = prove_stored(out.newfp, n, &code);
  const int comp = why.empty() ? CFILE_Z_DETECT : CFILE_Z_NONE;
  if (!why.empty()) {
    fflush(stdout);
    errmsg("%s: the payload cannot be rebuilt by recompressing (%s); diffing it as stored bytes\n",
           escaped(n.name).c_str(), why.c_str());
    code = CFILE_Z_NONE;
  }
  auto start_delta = [&]() {
    printf("%s (%s): creating delta...", escaped(n.name).c_str(), cfile_compname(code));
    fflush(stdout);
    if (isodiff_type_fits(code)) {
      put_key(isodiff_type_of(code));
    } else {
      put_key(ISODIFF_TYPE_CODED);
      put32(out.delta, uint32_t(code & 0xffff));
      std::string params = cfile_params(code);
      unsigned char len = static_cast<unsigned char>(params.size());
      put_bytes(out.delta, &len, 1, "namebuf write");
      put_bytes(out.delta, reinterpret_cast<const unsigned char*>(params.data()), len, "namebuf write");
    }
    put32(out.delta, uint32_t(idx));
  };
  if (budget > 0) {
    cfile_ptr nin = open_payload(out.newfp, n, comp, md5);
    if (comp == CFILE_Z_DETECT) payload_kind(nin.get(), n);
    start_delta();
    write_bounded_diff(out, budget, std::move(nin), o);
  } else {
    uint32_t nlen, olen;
    malloc_bytes newpl = load_payload(out.newfp, n, comp, md5, nullptr, &nlen);
    malloc_bytes oldpl = load_payload(out.oldfp, o, CFILE_Z_DETECT, nullptr, nullptr, &olen);
    start_delta();
    write_isodiff(out, std::move(oldpl), olen, newpl.get(), nlen, nullptr, 0, nullptr);
  }
  print_ratio(out);
}

}  // namespace pm
