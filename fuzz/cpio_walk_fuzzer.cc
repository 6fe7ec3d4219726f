// pmcreate's walk over an old payload, against the fixed old package's
// header.
//
// Input: one option byte, then the payload (compressed or not; its kind is
// detected as pmcreate detects it). Option bits 0-1: verbosity; bit 2: a
// prune list naming one file; bit 3: the package lists of fuzz/data, as
// with pmcreate -p.
//
// What the walk produces must be what the applier rebuilds: the sequence it
// records expands, against the same header, to a layout whose entries start
// with exactly the canonical headers found in the old data at their offsets,
// and whose end is the old data's end.
#include <cstring>
#include <vector>

#include "cfile.h"
#include "databuf.h"
#include "fatal.h"
#include "fuzz_util.h"
#include "old_package.h"
#include "oldfiles.h"
#include "pkglist.h"
#include "seq.h"

namespace {

using namespace pm;

struct Fixed {
  oldfiles files;
  fileinfo info;
  prunelist prune;
  std::vector<rpmlfile> list1, list2;
};

const Fixed& fixed() {
  static Fixed* f = [] {
    auto* x = new Fixed;
    const rpmheader* h = fuzz::fixed_old_package().head.get();
    oldfiles_from_header(h, x->files);
    headfileinfo(h, x->info);
    x->prune.names = {"opt/pmfuzz/share/data.txt"};
    for (auto [name, list] : {std::pair{"list1.rpml", &x->list1}, std::pair{"list2.rpml", &x->list2}}) {
      std::string path = fuzz::data_path(name);
      FILE* fp = fopen(path.c_str(), "r");
      fuzz::check(fp != nullptr, "package list in fuzz/data");
      pkglist_read(fp, name, false, *list);
      fclose(fp);
    }
    return x;
  }();
  return *f;
}

// The walk's result against the applier's expansion of its sequence.
void check_walk(walkoutput& out, const databuf& old) {
  const Fixed& f = fixed();
  std::vector<unsigned char> seq(16);
  md5_final(seq.data(), &out.seqmd5);
  std::vector<unsigned char> order = seqbytes(out.seq);
  seq.insert(seq.end(), order.begin(), order.end());
  // An archive may name a file more than once; the format lists at most as
  // many files as the header has.
  if (out.stats.seen - out.stats.skipped > f.info.count) return;
  std::vector<seqentry> entries;
  try {
    entries = seqexpand(seq.data(), seq.size(), f.info, nullptr);
  } catch (const FatalError&) {
    fuzz::fail("the walk's sequence does not expand");
  }
  const seqentry& trailer = entries.back();
  fuzz::check(uint64_t(trailer.offset) + trailer.hdrlen == old.len, "layout length differs from the old data");
  std::vector<unsigned char> hdr;
  for (const seqentry& se : entries) {
    hdr.assign(se.hdrlen, 0);
    format_seqentry_header(hdr.data(), se, f.info);
    fuzz::check(uint64_t(se.offset) + se.hdrlen <= old.data.size() &&
                    memcmp(old.data.data() + se.offset, hdr.data(), se.hdrlen) == 0,
                "old data does not hold the canonical header at the entry's offset");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::init_quiet();
  const Fixed& f = fixed();
  if (size < 1) return 0;
  const int opt = data[0];
  walkinput w;
  w.files = &f.files;
  w.verbose = opt & 3;
  w.vout = stdout;
  if (opt & 4) w.prune = &f.prune;
  if (opt & 8) {
    w.list1 = &f.list1;
    w.list2 = &f.list2;
  }
  cfile* in = cfile_open('r', CFILE_SRC_MEMORY, const_cast<uint8_t*>(data + 1), CFILE_Z_DETECT,
                         uint32_t(size - 1), nullptr, nullptr);
  if (!in) return 0;
  databuf old;
  walkoutput out;
  md5_init(&out.seqmd5);
  bool walked = false;
  try {
    cpio_walk(in, w, old, out);
    walked = true;
  } catch (const FatalError&) {
  }
  in->close(in);
  if (walked) check_walk(out, old);
  return 0;
}
