// What a delta says about its target and its source, read from its records.
#include "pakmorph.h"
#include "util.h"

namespace pm {

bool pakmorph_is_nodiff(const pakmorph& pm) {
  return !pm.head && pm.targetcomp == 0 && pm.in.empty() && pm.out.empty();
}

std::unique_ptr<rpmheader> pakmorph_target_sig(const pakmorph& pm) {
  if (pm.targetlead.size() <= size_t(RPMLEAD_SIZE)) return nullptr;
  return headreadbuf(pm.targetlead.data() + RPMLEAD_SIZE, pm.targetlead.size() - RPMLEAD_SIZE, 0);
}

const unsigned char* pakmorph_target_sigmd5(const pakmorph& pm, std::unique_ptr<rpmheader>& sig) {
  sig = pakmorph_target_sig(pm);
  return sig ? headgetbin(sig.get(), SIGTAG_MD5, 16) : nullptr;
}

uint64_t pakmorph_target_size(const pakmorph& pm) {
  if (pm.targetsize != 0) return pm.targetsize;
  auto sig = pakmorph_target_sig(pm);
  auto size = sig ? headgetint32(sig.get(), SIGTAG_SIZE) : std::nullopt;
  if (!size || size->empty()) return 0;
  return uint64_t(pm.targetlead.size()) + (*size)[0];
}

std::string pakmorph_seqtext(const pakmorph& pm) { return pm.old_nevr + "-" + hexstr(pm.seq); }

}  // namespace pm
