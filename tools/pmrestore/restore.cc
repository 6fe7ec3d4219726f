// Command line, modes, verification of the old package and the info report.
#include "restore.h"

#include <fcntl.h>
#include <getopt.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "apply.h"
#include "blockstore.h"
#include "cfile.h"
#include "delta_header.h"
#include "fatal.h"
#include "outfile.h"
#include "installed.h"
#include "recomp_method.h"
#include "rpmhead.h"
#include "rpmpkg.h"
#include "seq.h"
#include "util.h"

namespace pm {

namespace {

using Check = restore_request::Check;
using Options = restore_request;

[[noreturn]] void usage() { fatal("usage: pmrestore [-r <rpm>] pakmorph rpm\n"); }

// Returns the index of the first operand.
int parse_options(int argc, char** argv, Options& o) {
  optind = 0;  // full re-initialisation, so that the parser can run again
  opterr = 0;
  int c;
  while ((c = getopt(argc, argv, "cCisvpr:a:D:R:")) != -1) {
    switch (c) {
      case 'c': o.check = Check::kFull; o.nowrite = true; break;
      case 'C': o.check = Check::kSize; o.nowrite = true; break;
      case 'i': o.info = true; break;
      case 's': o.seqmode = true; o.nowrite = true; break;
      case 'v': o.verbose++; break;
      case 'p': o.progress++; break;
      case 'r': o.oldrpm = optarg; break;
      case 'a': o.arch = optarg; break;
      case 'D': o.dbpath = optarg; break;
      case 'R': o.root = optarg; break;
      default: usage();
    }
  }
  int want = (o.nowrite || o.info) ? 1 : 2;
  if (argc - optind != want) usage();
  return optind;
}

// The record of -s: only a source NEVR and a sequence.
void parse_sequence(const char* arg, pakmorph& pm) {
  const char* dash = strrchr(arg, '-');
  if (strlen(arg) <= 33 || !dash) fatal("%s: bad sequence\n", arg);
  pm.name = arg;
  pm.old_nevr.assign(arg, size_t(dash - arg));
  const char* hex = dash + 1;
  size_t n = strlen(hex);
  int want = int((n + 1) / 2);
  pm.seq.assign(size_t(want), 0);
  if (parsehex(hex, pm.seq.data(), want) < want) fatal("bad sequence\n");
  // The digest alone takes 16 bytes; anything shorter names no package.
  if (pm.seq.size() < 16) fatal("%s: bad sequence\n", arg);
}

void print_verbose_sizes(FILE* msg, const pakmorph& pm) {
  fprintf(msg, "%llu bytes source payload size\n", (unsigned long long)pm.outlen);
  fprintf(msg, "%llu bytes target payload size\n", (unsigned long long)pm.paylen);
  fprintf(msg, "%llu bytes internal data size\n", (unsigned long long)pm.inlen);
  fprintf(msg, "%u bytes add data size\n", pm.addblklen());
  fprintf(msg, "%d blocks\n", int((uint64_t(pm.outlen) + kBlockSize - 1) / kBlockSize));
  fprintf(msg, "%d copy instructions\n", int(pm.incnt() + pm.outcnt()));
}

// The old package given with -r, read up to its payload.
struct OldRpm {
  UniqueFd fd;
  rpmpkg pkg;  // lead and signature; the header is read after the match test
};

OldRpm open_old_rpm(const char* path) {
  OldRpm r;
  r.fd.reset(open(path, O_RDONLY));
  if (!r.fd) fatal_perror(path);
  rpmpkg_read_or_stop(r.fd.get(), path, r.pkg, 0, false);
  return r;
}

void wait_child(pid_t pid) {
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

uint32_t kind_of(const srcmember& m) { return m.kind; }
uint32_t kind_of(const tgtmember& m) { return method_kind(m.method); }

// Version 4's compressed members: how many, how much they expand, and how
// many of each kind.
template <class M>
void print_members(FILE* out, const char* what, const std::vector<M>& ms) {
  if (ms.empty()) return;
  static const char* const kKinds[] = {"gzip", "bzip2", "xz", "bitcode"};
  unsigned long long comp = 0, exp = 0;
  size_t count[std::size(kKinds)] = {};
  for (const M& m : ms) {
    comp += m.complen, exp += m.explen;
    const uint32_t k = kind_of(m);
    if (k >= 1 && k <= std::size(kKinds)) count[k - 1]++;
  }
  fprintf(out, "%s: %zu (%llu bytes compressed, %llu expanded;", what, ms.size(), comp, exp);
  const char* sep = " ";
  for (size_t k = 0; k < std::size(kKinds); k++) {
    if (!count[k]) continue;
    fprintf(out, "%s%s %zu", sep, kKinds[k], count[k]);
    sep = ", ";
  }
  fprintf(out, ")\n");
}

void print_extensions(FILE* out, const pakmorph& pm) {
  print_members(out, "source members", pm.srcmembers);
  print_members(out, "target members", pm.tgtmembers);
  if (auto t = pakmorph_targethdr(pm)) {
    if (t->oldlen)
      fprintf(out, "target header: %u bytes, diffed against the old header (%u bytes, md5 %s)\n",
              pm.targethdrlen, t->oldlen, hexstr(t->oldmd5).c_str());
    else
      fprintf(out, "target header: %u bytes, in the internal data\n", pm.targethdrlen);
  }
}

}  // namespace

int addblk_compression(const pakmorph& pm) { return pakmorph_addcomp(pm); }

void print_info(FILE* out, const pakmorph& pm) {
  const bool nodiff = pakmorph_is_nodiff(pm);
  fprintf(out, "pakmorph version: %c\n", char(pm.version & 0xff));
  fprintf(out, "pakmorph type: %s\n", pm.head ? "standard" : nodiff ? "rpm-only, no diff" : "rpm-only");
  fprintf(out, "pakmorph compression: %s\n", cfile_compname(pm.deltacomp));
  fprintf(out, "sequence: %s\n", escaped(pakmorph_seqtext(pm)).c_str());
  fprintf(out, "source rpm: %s\n", escaped(pm.old_nevr).c_str());
  if (!nodiff) fprintf(out, "source payload size: %llu\n", (unsigned long long)pm.outlen);
  fprintf(out, "target rpm: %s\n", escaped(pm.nevr).c_str());
  if (!nodiff) {
    fprintf(out, "target payload size: %llu\n", (unsigned long long)pm.paylen);
    if (pm.targetcomp != CFILE_Z_DETECT)
      fprintf(out, "target payload compression: %s\n", cfile_compname(pm.targetcomp));
  }
  if (uint64_t size = pakmorph_target_size(pm))
    fprintf(out, "target size: %u\n", uint32_t(size));
  fprintf(out, "target md5: %s\n", hexstr(pm.targetmd5).c_str());
  if (!nodiff) {
    fprintf(out, "internal data size: %llu\n", (unsigned long long)pm.inlen);
    fprintf(out, "compressed add data size: %d\n", int(pm.addblklen()));
    if (!pm.addblk.empty())
      fprintf(out, "compressed add data compression: %s\n", cfile_compname(addblk_compression(pm)));
    fprintf(out, "instructions: %d\n", int(pm.incnt() + pm.outcnt()));
  }
  print_extensions(out, pm);
}

int restore_main(int argc, char** argv) {
  blockstore bs;
  return restore_main(argc, argv, bs);
}

int restore_main(int argc, char** argv, blockstore& bs) {
  restore_request o;
  int first = parse_options(argc, argv, o);
  o.delta = argv[first];
  if (!o.nowrite && !o.info) o.out = argv[first + 1];
  return restore_run(o, bs);
}

int restore_run(const restore_request& o, blockstore& bs) {
  if (o.check != Check::kNone && o.oldrpm)
    fatal("on-disk checking does not work with the -r option.\n");
  const char* name = o.delta;
  const bool applying = !o.nowrite && !o.info;
  FILE* msg = applying && strcmp(o.out, "-") == 0 ? stderr : stdout;
  if (o.seqmode && o.info) fatal("need real pakmorph for info\n");
  if (applying) refuse_output_as_input(o.out, {o.seqmode ? nullptr : name, o.oldrpm});

  // The old package's payload starts decompressing now, beside the reading
  // of the delta.
  std::unique_ptr<early_payload> early;
  if (applying && o.oldrpm && !o.seqmode) early = early_payload::start(o.oldrpm, bs.ahead_always);

  pakmorph pm;
  UniqueFd deltafd;  // declared first: closed after the stream over it
  cfile_ptr delta;
  int addcomp = CFILE_Z_BZIP2;
  if (o.seqmode) {
    parse_sequence(name, pm);
  } else {
    if (o.verbose >= 1) fputs("reading pakmorph\n", msg);
    cfile* stream = nullptr;
    pakmorph_read(name, pm, &stream);
    delta.reset(stream);
    // The reader hands the descriptor over with the stream (standard input
    // stays open).
    if (stream->src > 0) deltafd.reset(stream->src);
    // The block store produces the canonical payload; a version 4 old
    // header behind it comes from memory.
    blockstore_init(bs, pakmorph_canonlen(pm), pm.out);
    if (o.verbose >= 2) print_verbose_sizes(msg, pm);
    addcomp = addblk_compression(pm);
    // The payload's encoder settings beyond the level join its code.
    int code = cfile_withparams(pm.targetcomp, std::string(pm.comppara.begin(), pm.comppara.end()));
    if (code >= 0) pm.targetcomp = code;
    if (o.info) {
      print_info(stdout, pm);
      fflush(stdout);
      return 0;
    }
    if (code < 0) fatal("pakmorph contains unknown compression parameters\n");
  }

  OldRpm old;
  rootdir root;  // installed mode: where the installed files are
  UniqueFd instfd;
  pid_t instpid = -1;
  std::unique_ptr<rpmheader> oldhead;
  bool match = true;
  bool expand = pm.head != nullptr;
  if (o.oldrpm) {
    old = open_old_rpm(o.oldrpm);
    if (!pm.head) {
      const unsigned char* md5 = headgetbin(old.pkg.sig.get(), SIGTAG_MD5, 16);
      bool same = md5 && memcmp(md5, pm.seq.data(), 16) == 0;
      if (o.seqmode) expand = !(same && pm.seq.size() == 16);
      else match = same;
    }
    oldhead = headread(old.fd.get(), 0);
    if (!oldhead) fatal("could not read header\n");
  } else {
    if (!o.seqmode) {
      if (!pm.head) fatal("this pakmorph does not work from filesystem, use '-r <oldrpm>'.\n");
      if (!headgetstr(pm.head.get(), TAG_SOURCERPM))
        fatal("cannot reconstruct source rpms from filesystem\n");
    } else {
      expand = true;
    }
    int fd = -1;
    // The NEVR goes to pminstquery, which names it in its messages: one
    // that no terminal may see raw names no installed package either.
    if (escaped(pm.old_nevr) != pm.old_nevr)
      fatal("pakmorph made for %s, which is no package name\n", escaped(pm.old_nevr).c_str());
    if (std::string why; o.root && !root.open(o.root, &why))
      fatal("%s: %s\n", escaped(o.root).c_str(), why.c_str());
    oldhead = read_installed_header({o.arch, o.dbpath, o.root}, pm.old_nevr.c_str(), &fd, &instpid);
    instfd.reset(fd);
    if (!oldhead) fatal("%s", "");
  }

  std::string found = headtonevr(oldhead.get());
  if (found != pm.old_nevr)
    fatal("pakmorph made for %s, not %s\n", escaped(pm.old_nevr).c_str(), escaped(found).c_str());
  if (!match) fatal("rpm does not match the one used for creating the pakmorph\n");

  fileinfo files;
  std::vector<seqentry> entries;
  if (expand) {
    if (headfileinfo(oldhead.get(), files) != 0) fatal("bad header\n");
    seqcheck_fn check;
    if (o.check != Check::kNone) {
      auto* on_disk = o.check == Check::kFull ? check_full : check_size;
      check = [&root, on_disk](const char* path, int algo, const unsigned char* digest, uint32_t size) {
        return on_disk(root, path, algo, digest, size);
      };
    }
    if (!o.oldrpm) {
      // A file that rpm never installed is named before any check reads the
      // disk or anything is written.
      refuse_files_not_installed(root, files, seqexpand(pm.seq.data(), pm.seq.size(), files, nullptr));
    }
    entries = seqexpand(pm.seq.data(), pm.seq.size(), files, check);
  }
  if (!o.oldrpm) {
    instfd.reset();
    if (instpid > 0) wait_child(instpid);
  }
  // Version 4: the old header that ends the source, as the package file has
  // it or as rpm signed it (rebuilt from the installed header).
  std::vector<unsigned char> oldhdr;
  if (auto t = pakmorph_targethdr(pm); t && t->oldlen) {
    if (o.oldrpm) {
      oldhdr.assign(oldhead->image(), oldhead->image() + oldhead->image_len());
    } else if (auto image = header_from_installed(*oldhead)) {
      oldhdr = std::move(*image);
    } else {
      fatal("%s: the installed header of %s has no region to rebuild the old header from\n",
            name, escaped(found).c_str());
    }
    targethdr_prove_old(pm, *t, oldhdr, o.oldrpm ? o.oldrpm : escaped(found).c_str());
  }
  if (o.nowrite) return 0;

  apply_job job;
  job.pm = &pm;
  job.delta = delta.get();
  job.entries = entries;
  job.files = &files;
  job.oldhead = oldhead.get();
  job.oldhdr = oldhdr;
  job.oldfd = old.fd.get();
  job.early = early.get();
  job.oldpath = o.oldrpm;
  job.root = &root;
  job.outname = o.out;
  job.addcomp = addcomp;
  job.verbose = o.verbose;
  job.progress = o.progress;
  job.msg = msg;
  return apply_delta(job, bs);
}

}  // namespace pm
