// Command line, reading and checking the chain, -S, and writing the result.
#include "merge.h"

#include <fcntl.h>
#include <getopt.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "addblock.h"
#include "cfile.h"
#include "delta_header.h"
#include "fatal.h"
#include "outfile.h"
#include "pakmorph_ext.h"
#include "rpmhead.h"
#include "rpmpkg.h"
#include "seq.h"
#include "util.h"

namespace pm {

namespace {

// The chain is combined early once its target payloads exceed this (MiB).
constexpr unsigned kEarlyCombineMiB = 100;
constexpr uint32_t kMaxPairLen = 0x7fffffff;

[[noreturn]] void usage() { fatal("usage: pmmerge [-v] [-S rpm] pakmorphs... newpakmorph\n"); }

struct options {
  int verbose = 0;
  const char* lead_rpm = nullptr;
  const char* zarg = nullptr;
  int version = 0;  // 0: keep
};

int compression_by_name(const std::string& name) {
  int code = cfile_byname(name.c_str());
  if (code < 0) fatal("unknown compression type: %s\n", name.c_str());
  return code;
}

// A package-only delta names its source by the MD5 of the source's header
// and payload, which is the MD5 in the source's signature.
void check_follows_package(const pakmorph& d, const pakmorph& prev) {
  std::unique_ptr<rpmheader> sig;
  const unsigned char* md5 = pakmorph_target_sigmd5(prev, sig);
  if (d.seq.size() != 16 || !md5 || memcmp(d.seq.data(), md5, 16) != 0)
    fatal("pakmorph %s does not apply to %s\n", d.name.c_str(), prev.name.c_str());
}

// The target header of a delta whose records rebuild it: the first
// targethdrlen bytes of its output, from its internal data and from copies
// out of the old header (oldimage, proven by the caller) with their add
// bytes, which lead the add data. Empty when a copy reads anything else,
// or the old header is not known.
std::vector<unsigned char> rebuild_target_header(const pakmorph& pm,
                                                 std::span<const unsigned char> oldimage) {
  const uint32_t canon = pakmorph_canonlen(pm);
  const uint32_t want = pm.targethdrlen;
  std::vector<unsigned char> image;
  image.reserve(want);
  cfile_ptr add;
  const int addcomp = pm.addblk.empty() ? CFILE_Z_NONE : pakmorph_addcomp(pm);
  if (addcomp != CFILE_Z_NONE) {
    add.reset(cfile_open('r', CFILE_SRC_MEMORY, const_cast<unsigned char*>(pm.addblk.data()),
                         addcomp, pm.addblklen(), nullptr, nullptr));
    if (!add) fatal("%s: expandaddblk open error\n", pm.name.c_str());
  }
  size_t addpos = 0;  // uncompressed add data
  uint32_t s = 0, q = 0;
  size_t outidx = 0;
  for (const inpair& ip : pm.in) {
    for (uint32_t k = 0; k < ip.copies && image.size() < want; k++, outidx++) {
      if (outidx >= pm.out.size()) fatal("%s: corrupt delta instructions\n", pm.name.c_str());
      const outpair& op = pm.out[outidx];
      s += uint32_t(op.step);
      const uint32_t n = std::min<uint32_t>(op.len, uint32_t(want - image.size()));
      if (s < canon || n > pm.outlen - s || oldimage.size() != pm.outlen - canon) return {};
      const size_t at = image.size();
      image.insert(image.end(), oldimage.begin() + (s - canon), oldimage.begin() + (s - canon + n));
      if (!pm.addblk.empty()) {
        std::vector<unsigned char> a(n);
        if (add) {
          if (n && add->read(add.get(), a.data(), int(n)) != int(n))
            fatal("%s: expandaddblk read error\n", pm.name.c_str());
        } else {
          if (pm.addblk.size() - addpos < n) fatal("%s: expandaddblk read error\n", pm.name.c_str());
          std::copy_n(pm.addblk.begin() + long(addpos), n, a.begin());
          addpos += n;
        }
        for (uint32_t i = 0; i < n; i++) image[at + i] = uint8_t(image[at + i] + a[i]);
      }
      s += op.len;
    }
    if (image.size() >= want) break;
    const uint32_t n = std::min<uint32_t>(ip.datalen, uint32_t(want - image.size()));
    image.insert(image.end(), pm.indata.begin() + q, pm.indata.begin() + q + n);
    q += ip.datalen;
  }
  if (image.size() != want) return {};
  return image;
}

// Rebuilds d's target header when its records carry it and the chain holds
// the old header they diff against (prev's target header, the first old
// package's header, or none at all).
void take_target_header(chaindelta& d, const chaindelta* prev, const firstold* first) {
  auto t = pakmorph_targethdr(d.pm);
  if (!t || (t->oldlen && !prev && !first)) return;
  std::span<const unsigned char> old;
  if (t->oldlen && prev) {
    old = prev->targetimage;
  } else if (t->oldlen) {
    targethdr_prove_old(d.pm, *t, first->image, first->name.c_str());
    old = first->image;
  }
  d.targetimage = rebuild_target_header(d.pm, old);
  if (d.targetimage.empty()) return;
  d.targethead = headreadbuf(d.targetimage.data(), d.targetimage.size(), 0);
  if (!d.targethead) fatal("%s: corrupt delta: bad target header\n", d.pm.name.c_str());
}

}  // namespace

compchoice parse_compchoice(const char* arg) {
  compchoice c;
  if (!arg) return c;
  std::string s(arg);
  size_t comma = s.find(',');
  std::string filepart = comma == std::string::npos ? s : s.substr(0, comma);
  if (!filepart.empty() && filepart != "last") {
    c.file_default = false;
    c.file = compression_by_name(filepart);
  }
  if (comma != std::string::npos) {
    c.add_default = false;
    c.add = compression_by_name(s.substr(comma + 1));
  }
  return c;
}

int detect_addcomp(const pakmorph& pm) { return pakmorph_addcomp(pm); }

void close_offadjs(chaindelta& d) {
  d.segments.clear();
  if (d.pm.offadjs.empty()) return;
  uint64_t remaining = d.entries.back().offset;  // the trailer entry's
  uint64_t end = 0;
  int64_t shift = 0;
  for (const offadj& a : d.pm.offadjs) {
    if (a.len > remaining) fatal("bad offadjs\n");
    remaining -= a.len;
    end += a.len;
    d.segments.push_back({end, shift});
    shift += a.adj;
  }
  // The closing pair(s): what remains, without adjustment.
  while (remaining >= uint64_t(1) << 31) {
    end += kMaxPairLen;
    remaining -= kMaxPairLen;
    d.segments.push_back({end, shift});
  }
  d.segments.push_back({end + remaining, shift});
}

void link_delta(deltachain& chain, std::unique_ptr<chaindelta> d, const firstold* first) {
  if (!chain.empty()) {
    chaindelta& prev = chain.last();
    if (bool(d->pm.head) != bool(prev.pm.head) || d->pm.targethdr.empty() != prev.pm.targethdr.empty())
      fatal("cannot combine pakmorph of different types\n");
    if (!d->pm.head) {
      check_follows_package(d->pm, prev.pm);
    } else {
      const rpmheader* prevtarget = prev.pm.head.get();
      if (auto t = pakmorph_targethdr(d->pm)) {
        // The files of prev's target are in its rebuilt header, which must
        // be the old header d was made against.
        if (!prev.targethead)
          fatal("%s: cannot combine: the target header of %s is diffed against an old header "
                "that the chain does not hold (give the first old package with -O, or make the "
                "first delta with --header compress)\n",
                d->pm.name.c_str(), prev.pm.name.c_str());
        if (t->oldlen) targethdr_prove_old(d->pm, *t, prev.targetimage, prev.pm.name.c_str());
        prevtarget = prev.targethead.get();
      }
      headfileinfo(prevtarget, d->files);
      d->entries = seqexpand(d->pm.seq.data(), d->pm.seq.size(), d->files, nullptr);
      uint32_t largest = 124;
      for (const seqentry& e : d->entries) largest = std::max(largest, e.hdrlen);
      d->hdrbuf.assign(size_t(largest) + 4, 0);
      close_offadjs(*d);
    }
  }
  take_target_header(*d, chain.empty() ? nullptr : &chain.last(), chain.empty() ? first : nullptr);
  chain.append(std::move(d));
}

void fold_nodiff(deltachain& chain, const pakmorph& nodiff) {
  if (chain.empty()) fatal("no diff pakmorph must not be first\n");
  pakmorph& prev = chain.last().pm;
  check_follows_package(nodiff, prev);
  memcpy(prev.targetmd5, nodiff.targetmd5, 16);
  prev.targetlead = nodiff.targetlead;
  if (nodiff.targetsize) prev.targetsize = nodiff.targetsize;
}

void take_lead_from(pakmorph& pm, const char* path) {
  const bool is_stdin = strcmp(path, "-") == 0;
  UniqueFd owned;
  int fd = 0;
  if (!is_stdin) {
    owned.reset(open(path, O_RDONLY));
    if (!owned) fatal_perror(path);
    fd = owned.get();
  }
  rpmpkg pkg;
  rpmpkg_read_or_stop(fd, path, pkg, 0, false, true);
  const rpmheader* sig = pkg.sig.get();

  std::unique_ptr<rpmheader> oldsig;
  const unsigned char* oldmd5 = pakmorph_target_sigmd5(pm, oldsig);
  const unsigned char* newmd5 = headgetbin(sig, SIGTAG_MD5, 16);
  if (oldmd5 && newmd5 && memcmp(oldmd5, newmd5, 16) != 0)
    fatal("%s: rpm does not match pakmorph\n", path);

  std::vector<unsigned char> block = pkg.lead_and_sig();
  if (block == pm.targetlead) return;

  md5_ctx ctx;
  md5_init(&ctx);
  md5_update(&ctx, block.data(), block.size());
  uint64_t rest = 0;
  unsigned char buf[4096];
  for (;;) {
    ssize_t r = readall(fd, buf, sizeof buf);
    if (r < 0) fatal_perror(path);
    if (r == 0) break;
    md5_update(&ctx, buf, size_t(r));
    rest += uint64_t(r);
  }
  if (auto size = headgetint32(sig, SIGTAG_SIZE); size && !size->empty() && rest != (*size)[0])
    fatal("%s: truncated rpm\n", path);
  md5_final(pm.targetmd5, &ctx);
  pm.targetsize = uint32_t(block.size() + rest);
  pm.targetlead = std::move(block);
}

void recompress_addblk(pakmorph& pm, int comp) {
  const char* kFailed = "could not re-compress add data\n";
  cfile_ptr in(cfile_open('r', CFILE_SRC_MEMORY, pm.addblk.data(), CFILE_Z_DETECT, pm.addblklen(),
                          nullptr, nullptr));
  unsigned char* block = nullptr;
  cfile_ptr out(cfile_open('w', CFILE_SRC_GROWBUF, &block, comp, CFILE_NOLIMIT, nullptr, nullptr));
  if (!in || !out) fatal("%s", kFailed);
  // Closes both streams.
  int r = cfile_copy(in.release(), out.release(), 3);
  std::vector<unsigned char> data;
  if (r >= 0) data.assign(block, block + r);
  std::free(block);
  if (r < 0) fatal("%s", kFailed);
  pm.addblk = std::move(data);
}

void compress_addblk_smallest(chaindelta& d) {
  if (!d.add) return;
  addsource& raw = *d.add;
  // The pages are read in turn by the two encodings (the pool serves one
  // reader at a time).
  d.pm.addblk = addblock_smallest(raw.size(), [&](cfile* out) {
    std::vector<unsigned char> buf(kAddPage);
    for (uint64_t at = 0; at < raw.size();) {
      const size_t k = size_t(std::min<uint64_t>(raw.size() - at, buf.size()));
      std::fill_n(buf.begin(), k, 0);
      raw.add_to(at, buf.data(), k);
      if (out->write(out, buf.data(), int(k)) != int(k)) fatal("could not re-compress add data\n");
      at += k;
    }
  }, false);
  d.add.reset();
}

int merge_main(int argc, char** argv) {
  options o;
  optind = 0;  // full re-initialisation, so that the parser can run again
  opterr = 0;
  int c;
  const char* oldrpm = nullptr;
  while ((c = getopt(argc, argv, "xvS:z:V:O:")) != -1) {
    switch (c) {
      case 'v': o.verbose++; break;
      case 'S': o.lead_rpm = optarg; break;
      case 'O': oldrpm = optarg; break;
      case 'z': o.zarg = optarg; break;
      case 'V': {
        long v;
        if (!parse_long(optarg, 1, 4, v)) fatal("illegal version: %s\n", optarg);
        o.version = int(v);
        break;
      }
      default: usage();
    }
  }
  if (argc - optind < 2) usage();
  const compchoice choice = parse_compchoice(o.zarg);
  const char* outname = argv[argc - 1];
  FILE* msg = strcmp(outname, "-") == 0 ? stderr : stdout;
  std::vector<const char*> inputs(argv + optind, argv + argc - 1);
  inputs.push_back(o.lead_rpm);
  inputs.push_back(oldrpm);
  refuse_output_as_input(outname, inputs);
  // -O: the first delta's old package, whose header a version 4 first delta
  // may diff its target header against.
  firstold first;
  if (oldrpm) {
    UniqueFd fd(open(oldrpm, O_RDONLY));
    if (!fd) fatal_perror(oldrpm);
    rpmpkg pkg;
    rpmpkg_read_or_stop(fd.get(), oldrpm, pkg, 0, true, true);
    first.image.assign(pkg.head->image(), pkg.head->image() + pkg.head->image_len());
    first.name = oldrpm;
  }

  deltachain chain;
  unsigned total = 0;  // MiB of target payload held in the chain
  for (int i = optind; i < argc - 1; i++) {
    if (o.verbose) fprintf(msg, "reading %s\n", argv[i]);
    auto d = std::make_unique<chaindelta>();
    pakmorph_read(argv[i], d->pm, nullptr);
    if (d->pm.version < PAKMORPH_VERSION(3))
      fatal("%s: version lacks support for pakmorph combining\n", argv[i]);
    if (pakmorph_is_nodiff(d->pm)) {
      fold_nodiff(chain, d->pm);
      continue;
    }
    total += d->pm.paylen >> 20;
    if (chain.size() >= 2 && total > kEarlyCombineMiB) {
      if (o.verbose) fprintf(msg, "combining deltas (%u MB)\n", total);
      // Intermediate add data stays in pages for the next combination.
      combine_early(chain);
      total = (chain.last().pm.paylen >> 20) + (d->pm.paylen >> 20);
    }
    link_delta(chain, std::move(d), oldrpm ? &first : nullptr);
  }

  chaindelta& last = chain.last();
  pakmorph& pm = last.pm;
  // Version 1 has no field for the target compression: a reader takes it
  // from the header, which must then tell the right one.
  if (o.version == 1 && pm.targetcomp != pakmorph_v1_targetcomp(pm.head.get()))
    fatal("%s: version 1 cannot describe the target compression %s\n", outname,
          cfile_compname(pm.targetcomp));
  const int detected = detect_addcomp(pm);
  const int filecomp = choice.file_default ? pm.deltacomp : choice.file;
  const uint32_t outversion = o.version ? PAKMORPH_VERSION(o.version) : pm.version;
  int addcomp = choice.add_default ? detected : choice.add;
  // Without a choice, version 4 add data of a combination are compressed as
  // pmcreate compresses them; an older version's readers decode them only
  // as bzip2 or gzip.
  if (choice.add_default && outversion >= PAKMORPH_VERSION(4) && chain.size() > 1)
    addcomp = kAddSmallest;
  else if (choice.add_default && outversion < PAKMORPH_VERSION(4) && detected != CFILE_Z_NONE &&
           detected != CFILE_Z_BZIP2 && detected != CFILE_Z_GZIP)
    addcomp = CFILE_Z_BZIP2;
  if (o.lead_rpm) take_lead_from(pm, o.lead_rpm);
  if (chain.size() > 1) {
    if (o.verbose) fprintf(msg, "combining deltas\n");
    if (addcomp == kAddSmallest) {
      // The combined add data wait in the chain's pages, not in memory whole.
      combine_early(chain);
      compress_addblk_smallest(chain.last());
    } else {
      combine(chain, addcomp);
    }
  } else if (!pm.addblk.empty() && addcomp != detected) {
    recompress_addblk(pm, addcomp);
  }
  chaindelta& result = chain.last();
  refuse_ambiguous_addblk(result.pm.addblk, addcomp);
  if (o.version) result.pm.version = PAKMORPH_VERSION(o.version);
  // Compressed members of the first delta's source need version 4 even when
  // the last delta is older.
  else if (!ext_encode(result.pm).empty())
    result.pm.version = std::max(result.pm.version, PAKMORPH_VERSION(4));
  result.pm.name = outname;
  result.pm.deltacomp = filecomp;
  if (o.verbose) fprintf(msg, "writing %s\n", outname);
  fflush(msg);
  pakmorph_write(result.pm, nullptr);
  return 0;
}

}  // namespace pm
