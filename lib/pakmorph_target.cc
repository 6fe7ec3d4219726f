// What a delta says about its target and its source, read from its records.
#include "cfile.h"
#include "fatal.h"
#include "pakmorph.h"
#include "util.h"

namespace pm {

bool pakmorph_is_nodiff(const pakmorph& pm) {
  return !pm.head && pm.targetcomp == 0 && pm.in.empty() && pm.out.empty();
}

// Null when targetlead ends within or right after the fixed-size rpm lead, because the signature
// header starts behind it.
std::unique_ptr<rpmheader> pakmorph_target_sig(const pakmorph& pm) {
  if (pm.targetlead.size() <= size_t(RPMLEAD_SIZE)) return nullptr;
  return headreadbuf(pm.targetlead.data() + RPMLEAD_SIZE, pm.targetlead.size() - RPMLEAD_SIZE, 0);
}

// The parsed header is handed over through sig, which is replaced even when the result is null;
// keep it while reading the digest.
const unsigned char* pakmorph_target_sigmd5(const pakmorph& pm, std::unique_ptr<rpmheader>& sig) {
  sig = pakmorph_target_sig(pm);
  return sig ? headgetbin(sig.get(), SIGTAG_MD5, 16) : nullptr;
}

// A recorded size wins. Otherwise the signature's SIZE is added to the lead: 440 lead bytes and
// SIZE 1000 give 1440. 0 means unknown.
uint64_t pakmorph_target_size(const pakmorph& pm) {
  if (pm.targetsize != 0) return pm.targetsize;
  auto sig = pakmorph_target_sig(pm);
  auto size = sig ? headgetint32(sig.get(), SIGTAG_SIZE) : std::nullopt;
  if (!size || size->empty()) return 0;
  return uint64_t(pm.targetlead.size()) + (*size)[0];
}

int pakmorph_addcomp(const pakmorph& pm) {
  const std::vector<unsigned char>& a = pm.addblk;
  int kind = cfile_sniff(a.data(), a.size());
  if (kind != CFILE_Z_NONE || a.empty()) return kind == CFILE_Z_NONE ? CFILE_Z_BZIP2 : kind;
  uint64_t copied = 0;
  for (const outpair& o : pm.out) copied += o.len;
  // Unrecognised bytes count as raw only if the out records use exactly that many: lengths 100 and
  // 50 need 150 bytes.
  return copied == a.size() ? CFILE_Z_NONE : CFILE_Z_BZIP2;
}

// Stops when pakmorph_addcomp would mistake raw add data for a compressed block.
void refuse_ambiguous_addblk(const std::vector<unsigned char>& addblk, int comp) {
  if (comp == CFILE_Z_NONE && cfile_sniff(addblk.data(), addblk.size()) != CFILE_Z_NONE)
    fatal("uncompressed add data would read as compressed, choose a compression for them\n");
}

std::string pakmorph_seqtext(const pakmorph& pm) { return pm.old_nevr + "-" + hexstr(pm.seq); }

}  // namespace pm
