/*
 * Reads an old cpio payload entry by entry, turns the entries that can be used into canonical old
 * data and discards the rest. cpio_walk runs a Walk: entry() parses a header and name, then use()
 * decides, writes the entry and updates the records shared through walkoutput, namely the MD5, the
 * sequence of runs, the offset adjustments and the counts. Names are looked up in the index of
 * oldfiles, so oldfiles_from_header or oldfiles_index must have run before the walk.
 */
#include "oldfiles.h"

#include <cstdarg>
#include <cstring>

#include "fatal.h"
#include "reader.h"
#include "seq.h"

namespace pm {

namespace {


constexpr size_t kChunk = 4096;
// Names in an archive are path names; anything longer is not an archive.
constexpr uint64_t kMaxNameSize = 1 << 20;
// The longest step put into one signed 32-bit field of an offadj; offadj_record splits anything
// longer.
constexpr int64_t kMaxStep = 0x7fffffff;



// Borrows its input, lists and outputs, so they must outlive run(). The data of an entry are
// consumed exactly once: by use() when it returns true, by entry() otherwise.
class Walk {
 public:
  Walk(cfile* in, const walkinput& w, databuf& old, walkoutput& out)
      : in_(in), w_(w), files_(*w.files), old_(old), out_(out) {
    if (w.list1 && w.list2) {
      index_list(*w.list1, list1_);
      index_list(*w.list2, list2_);
    }
  }

  void run() {
    // Bytes already in old_ are not a difference between old data and payload, so the payload
    // position starts at their end.
    out_.adj.pos = int64_t(old_.len);
    while (entry()) {
    }
    bufappend(old_, kCpioTrailer, kCpioTrailerLen - 4);
    bufappend_zeros(old_, 4);
    if (w_.verbose >= 1) print_walkstats(w_.vout, out_.stats);
    // Writes out the last run, which seqadd still holds back; the hex dump below would miss it
    // otherwise.
    seqadd(out_.seq, -1);
    if (w_.verbose >= 2) {
      fprintf(w_.vout, "sequence: %s\n", hexstr(seqbytes(out_.seq)).c_str());
    }
  }

 private:
  static void index_list(const std::vector<rpmlfile>& l,
                         std::unordered_map<std::string_view, int>& m) {
    // emplace keeps the first record of a repeated name. pkglist_read stores the unpatched names
    // ahead of the ordinary entries, so for a name in both, the record with RPMLFILE_UNPATCHED is
    // found. The keys are views into the list's strings.
    for (size_t i = 0; i < l.size(); i++) m.emplace(l[i].name, int(i));
  }

  void vlog(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
    if (w_.verbose < 2) return;
    va_list ap;
    va_start(ap, fmt);
    vfprintf(w_.vout, fmt, ap);
    va_end(ap);
  }

  void skip(int& reason) {
    reason++;
    out_.stats.skipped++;
  }

  // Every array a file needs must reach its index; a header whose arrays
  // are short does not describe the file.
  bool described(int i) const {
    // Index 4 needs arrays of at least 5 elements. Only colors may be missing altogether, but when
    // present it must be long enough too.
    size_t need = size_t(i) + 1;
    auto covers = [need](const auto& a) { return a && a->size() >= need; };
    return covers(files_.modes) && covers(files_.sizes) && covers(files_.flags) &&
           covers(files_.verifyflags) && covers(files_.md5s) && covers(files_.linktos) &&
           covers(files_.rdevs) && (!files_.colors || files_.colors->size() >= need);
  }

  // A file that the patch package does not patch and whose old contents
  // differ from what list1 knows cannot be trusted on the installed system.
  bool unpatched_but_different(const char* name, int i) const {
    // Only a name that list2 marks as unpatched can be refused. If list1 lacks it, it counts as
    // different; otherwise the header's MD5 must equal the one in list1.
    auto p = list2_.find(name);
    if (p == list2_.end()) return false;
    if (!((*w_.list2)[size_t(p->second)].flags & RPMLFILE_UNPATCHED)) return false;
    auto q = list1_.find(name);
    if (q == list1_.end()) return true;
    unsigned char md5[16];
    parsemd5((*files_.md5s)[size_t(i)], md5);
    return memcmp(md5, (*w_.list1)[size_t(q->second)].md5, 16) != 0;
  }

  void read_or_stop(unsigned char* buf, size_t len, const char* msg) {
    if (in_.exact(buf, len) != ReadStatus::kOk) fatal("%s", msg);
  }

  // Reads len bytes of entry data, appending them to the old data if keep.
  void pass_data(uint64_t len, bool keep, const char* msg) {
    // Works in pieces, so that dropping a file of any size needs no more memory than this buffer.
    unsigned char buf[kChunk];
    while (len > 0) {
      size_t n = len < kChunk ? size_t(len) : kChunk;
      read_or_stop(buf, n, msg);
      if (keep) bufappend(old_, buf, n);
      len -= n;
    }
  }

  void bad_magic(const unsigned char* h) {
    if (w_.verbose >= 2) {
      errmsg("bad cpio archive in old pakmorph\n");
      errmsg("cph.magic: %02x%02x %02x%02x %02x%02x\n", h[0], h[1], h[2], h[3], h[4], h[5]);
      fatal("Expected: 3037 3037 3031\n");
    }
    fatal("bad cpio archive in old pakmorph\n");
  }

  // One archive entry; false at the trailer.
  bool entry() {
    unsigned char hdr[kCpioHeaderLen];
    read_or_stop(hdr, sizeof hdr, "payload read failed (header)\n");
    cpio_header ch;
    if (!cpio_parse_header(hdr, ch)) bad_magic(hdr);
    cpiohex(reinterpret_cast<const char*>(hdr) + 38);  // link count: checked, not used
    uint32_t filesize = ch.filesize;
    uint64_t namelen = cpio_padded_namelen(ch.namesize);
    // Bounds the allocation below, as the length is taken from the archive.
    if (namelen > kMaxNameSize) fatal("payload read failed (name)\n");
    std::vector<unsigned char> namebuf(namelen);
    read_or_stop(namebuf.data(), namelen, "payload read failed (name)\n");
    // The archive need not end the name with a zero byte, but strcmp and the lookups in use() rely
    // on one.
    namebuf.back() = 0;
    const char* name = reinterpret_cast<const char*>(namebuf.data());
    if (strcmp(name, "TRAILER!!!") == 0) return false;

    out_.stats.seen++;
    if (name[0] == '.' && name[1] == '/') name += 2;
    // Data are padded to a multiple of 4: 5 bytes take 3 more, 8 bytes take none.
    uint64_t pad = (4 - filesize % 4) % 4;
    int64_t entrylen = int64_t(kCpioHeaderLen + namelen + filesize + pad);

    bool keep = use(name, filesize);
    if (!keep) {
      pass_data(filesize, false, "payload read failed (data)\n");
      pass_data(pad, false, "payload read failed (pad)\n");
    }
    // Skipped entries count as well, so pos runs ahead of old_ until the next used entry records
    // the gap.
    out_.adj.pos += entrylen;
    return true;
  }

  // Decides about one entry; for a used one writes its canonical form and
  // consumes its data. Returns false (data not consumed) for a skipped one.
  bool use(const char* name, uint32_t filesize) {
    walkstats& st = out_.stats;
    auto it = files_.index.find(name);
    int i = it == files_.index.end() ? -1 : it->second;
    // Each test from here on returns at its first failure, so a skipped entry is counted under one
    // reason only. Nothing goes to old_, the MD5 or the sequence before all tests have passed.
    if (i < 0 || !described(i)) {
      skip(st.notfound);
      vlog("%s not found in rpm header\n", name);
      return false;
    }
    if (w_.prune && !w_.prune->names.empty() && ispruned(*w_.prune, name)) {
      skip(st.pruned);
      vlog("skipping %s: pruned\n", name);
      return false;
    }
    uint32_t mode = (*files_.modes)[size_t(i)];
    uint32_t type = mode & kModeTypeMask;
    if (w_.list1 && w_.list2 && type == kModeRegular && unpatched_but_different(name, i)) {
      skip(st.unpatched);
      vlog("skipping %s: unpatched but different\n", name);
      return false;
    }
    uint32_t size = 0, rdev = 0;
    if (type == kModeRegular) {
      size = (*files_.sizes)[size_t(i)];
      uint32_t verify = (*files_.verifyflags)[size_t(i)];
      // The header's size goes into the canonical entry while filesize governs how many bytes are
      // copied, so the two must agree for a regular file.
      if (size != filesize) {
        skip(st.badsize);
        vlog("skipping %s: size missmatch\n", name);
        return false;
      }
      if ((*files_.flags)[size_t(i)] & kFileFlagsNotUsable) {
        skip(st.fileflags);
        vlog("skipping %s: bad file flags\n", name);
        return false;
      }
      if ((verify & kVerifyDigestAndSize) != kVerifyDigestAndSize) {
        skip(st.verifyflags);
        vlog("skipping %s: bad verify flags %x\n", name, verify);
        return false;
      }
      if (files_.colors && !color_usable((*files_.colors)[size_t(i)], name,
                                         w_.strict_colors ? 0 : files_.prefcolor)) {
        skip(st.colored);
        vlog("skipping %s: colored file in non-multilib dir\n", name);
        return false;
      }
      vlog("USING FILE %s\n", name);
    } else if (type == kModeSymlink) {
      // The link target comes from the header; what the archive stores for it is read and dropped
      // further down.
      size = uint32_t(strlen((*files_.linktos)[size_t(i)]));
      vlog("USING SYMLINK %s\n", name);
    } else {
      vlog("USING ELEMENT %s\n", name);
      // Matches character devices (0x2000) and block devices (0x6000, since 0x6000 & 0xb000 is
      // 0x2000). Other types keep rdev 0.
      if ((mode & 0xb000) == 0x2000) rdev = (*files_.rdevs)[size_t(i)];
    }

    // Must come before the header is appended: old_.len is still the offset where this entry will
    // start, which is what the adjustment refers to.
    if (out_.adj.pos != int64_t(old_.len)) offadj_record(out_.adj, old_.len);
    const std::string& full = files_.names[size_t(i)];
    std::vector<unsigned char> hdr(112 + full.size() + 4);
    uint32_t hdrlen = format_canonical_header(hdr.data(), mode, size, rdev, full.c_str());
    bufappend(old_, hdr.data(), hdrlen);

    md5_ctx* md5 = &out_.seqmd5;
    // The terminating zero is hashed too, which separates the name from the numbers that follow.
    md5_update(md5, name, strlen(name) + 1);
    md5_update32(md5, mode);
    md5_update32(md5, size);
    md5_update32(md5, rdev);

    uint32_t filepad = (4 - filesize % 4) % 4;
    if (type == kModeSymlink) {
      const char* target = (*files_.linktos)[size_t(i)];
      bufappend(old_, target, size);
      bufappend_zeros(old_, (4 - size % 4) % 4);
      md5_update(md5, target, size + 1);
      pass_data(filesize, false, "payload read failed (data)\n");
      pass_data(filepad, false, "payload read failed (pad)\n");
    } else if (type == kModeRegular) {
      // An empty file adds no digest; its size of 0 is already in the MD5.
      if (size > 0) {
        unsigned char digest[32];
        const char* hex = (*files_.md5s)[size_t(i)];
        // oldfiles_from_header lets only 1 (MD5) and 8 (SHA-256) through, so the other branch
        // takes a 32-byte digest.
        if (files_.digestalgo == 1) {
          parsemd5(hex, digest);
          md5_update(md5, digest, 16);
        } else {
          parsesha256(hex, digest);
          md5_update(md5, digest, 32);
        }
      }
      pass_data(filesize, true, "payload read failed (data)\n");
      // The archive's own padding is dropped and zeros are written in its place, so stray bytes
      // there do not reach the old data.
      pass_data(filepad, false, "payload read failed (pad)\n");
      bufappend_zeros(old_, filepad);
    } else {
      // The canonical entry of anything else carries no data, whatever the
      // archive holds.
      pass_data(filesize, false, "payload read failed (data)\n");
      pass_data(filepad, false, "payload read failed (pad)\n");
    }
    seqadd(out_.seq, i);
    return true;
  }

  Reader in_;
  const walkinput& w_;
  const oldfiles& files_;
  databuf& old_;
  walkoutput& out_;
  std::unordered_map<std::string_view, int> list1_, list2_;
};

void print_ratio(FILE* f, const char* label, int n, int total) {
  fprintf(f, "%s%4d/%d = %.1f%%\n", label, n, total, total ? 100.0 * n / total : 0.0);
}

}  // namespace

prunelist readprunelist(const char* path) {
  UniqueFile fp(fopen(path, "r"));
  if (!fp) fatal_perror(path);
  prunelist pl;
  std::string line;
  // Runs at each separator and once more at the end of the file, so a last line without a newline
  // still counts.
  auto finish = [&] {
    const char* s = line.c_str();
    if (s[0] == '/') s += 1;
    else if (s[0] == '.' && s[1] == '/') s += 2;
    if (*s) pl.names.emplace_back(s);
    line.clear();
  };
  int c;
  while ((c = getc(fp.get())) != EOF) {
    if (c == '\n' || c == 0) finish();
    else line.push_back(char(c));
  }
  finish();
  return pl;
}

// Compares whole names: pruning a directory's name leaves the files below it in.
bool ispruned(const prunelist& pl, std::string_view name) {
  for (const std::string& n : pl.names)
    if (n == name) return true;
  return false;
}

// Example: 20 is binary 10100. Its low group 100 gives 4 + 8 = 12 and the remaining 10 gives 2, so
// the nibbles are c, 2. The loop body runs at least once, so 0 becomes a single nibble 0.
void seqnum(seqstate& s, uint32_t value) {
  do {
    unsigned nib = value & 7;
    value >>= 3;
    if (value) nib |= 8;
    // The vector grows ahead of use, so its size is not the encoded length; nnibbles is.
    if (s.nnibbles / 2 >= s.nibbles.size()) s.nibbles.resize(s.nibbles.size() + 32, 0);
    unsigned char& byte = s.nibbles[s.nnibbles / 2];
    if (s.nnibbles % 2 == 0) byte = static_cast<unsigned char>(nib << 4);
    else byte |= static_cast<unsigned char>(nib);
    s.nnibbles++;
  } while (value);
}

// Extends the current run, or writes its length and then where the next one starts: the gap when
// moving forward, otherwise 0 and the absolute index. A gap is at least 1, so the 0 is
// unambiguous. Indexes 0, 1, 2, 5 and then -1 give 3 (run), 2 (gap over 3 and 4), 1 (run). A
// sequence starting at 4 begins with 0, 4. Call it with -1 once only, as a second call would write
// another run length.
void seqadd(seqstate& s, int index) {
  if (index >= 0 && index == s.last + 1) {
    s.last = index;
    return;
  }
  if (s.last - s.first + 1 != 0) seqnum(s, uint32_t(s.last - s.first + 1));
  if (index > s.last + 1 && s.last >= 0) {
    seqnum(s, uint32_t(index - s.last - 1));
  } else if (index != -1) {
    seqnum(s, 0);
    seqnum(s, uint32_t(index));
  }
  s.first = s.last = index;
}

std::vector<unsigned char> seqbytes(const seqstate& s) {
  // With an odd count the low half of the last byte is 0, because seqnum assigns the whole byte
  // when it writes the high half.
  size_t n = (s.nnibbles + 1) / 2;
  return std::vector<unsigned char>(s.nibbles.begin(), s.nibbles.begin() + ptrdiff_t(n));
}

void offadj_record(offadjstate& s, uint64_t oldlen) {
  // first is the old data since the previous adjustment, second how far the payload is ahead. With
  // mark 0, pos 500 and oldlen 300 the pair is (300, 200), and mark and pos both become 300.
  uint64_t first = oldlen - s.mark;
  while (first >= uint64_t(1) << 31) {
    s.adjs.push_back(offadj{uint32_t(kMaxStep), 0});
    s.mark += uint64_t(kMaxStep);
    first = oldlen - s.mark;
  }
  int64_t second = s.pos - int64_t(oldlen);
  while (second >= int64_t(1) << 31) {
    // Only the first piece carries the distance; later ones have 0, so that it is counted once. A
    // second of 2147483648 becomes 2147483647 and then 1.
    s.adjs.push_back(offadj{uint32_t(first), int32_t(kMaxStep)});
    second -= kMaxStep;
    first = 0;
  }
  while (second <= -(int64_t(1) << 31)) {
    s.adjs.push_back(offadj{uint32_t(first), int32_t(-kMaxStep)});
    second += kMaxStep;
    first = 0;
  }
  s.adjs.push_back(offadj{uint32_t(first), int32_t(second)});
  s.mark = oldlen;
  s.pos = int64_t(oldlen);
}

// The keys are views into names, so a change to names calls for running this again.
void oldfiles_index(oldfiles& of) {
  of.index.clear();
  for (size_t i = 0; i < of.names.size(); i++)
    of.index.emplace(archive_name(of.names[i].c_str()), int(i));
}

void oldfiles_from_header(const rpmheader* h, oldfiles& of) {
  of = oldfiles{};
  if (auto names = headfilelist(h)) of.names = std::move(*names);
  of.flags = headgetint32(h, TAG_FILEFLAGS);
  of.md5s = headgetstrarray(h, TAG_FILEMD5S);
  of.rdevs = headgetint16(h, TAG_FILERDEVS);
  of.sizes = headgetint32(h, TAG_FILESIZES);
  of.modes = headgetint16(h, TAG_FILEMODES);
  of.verifyflags = headgetint32(h, TAG_FILEVERIFYFLAGS);
  of.linktos = headgetstrarray(h, TAG_FILELINKTOS);
  of.colors = headgetint32(h, TAG_FILECOLORS);
  of.prefcolor = preferred_color(headgetstr(h, TAG_ARCH));
  of.digestalgo = 1;
  // A header without this tag, or with an empty one, keeps the default of MD5.
  if (auto algo = headgetint32(h, TAG_FILEDIGESTALGO); algo && !algo->empty())
    of.digestalgo = int((*algo)[0]);
  if (of.digestalgo != 1 && of.digestalgo != 8) fatal("Unknown digest type: %d\n", of.digestalgo);
  oldfiles_index(of);
}

void cpio_walk(cfile* in, const walkinput& w, databuf& old, walkoutput& out) {
  Walk(in, w, old, out).run();
}

void print_walkstats(FILE* f, const walkstats& st) {
  int used = st.seen - st.skipped;
  print_ratio(f, "files used:    ", used, st.seen);
  print_ratio(f, "files skipped: ", st.skipped, st.seen);
  const struct {
    const char* label;
    int count;
  } reasons[] = {
      {"  not found:    ", st.notfound},   {"  pruned:       ", st.pruned},
      {"  unpatched:    ", st.unpatched},  {"  bad size:     ", st.badsize},
      {"  file flags:   ", st.fileflags},  {"  verify flags: ", st.verifyflags},
      {"  colored-not-in-multidir: ", st.colored},
  };
  // Reasons are shown as shares of the skipped files, not of all files seen, and those that did
  // not occur are left out.
  for (const auto& r : reasons)
    if (r.count) print_ratio(f, r.label, r.count, st.skipped);
}

}  // namespace pm
