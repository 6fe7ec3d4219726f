// Version 4 sources: the source payload whose compressed members are held
// expanded. An inner block store produces the canonical source (old header
// and payload, the archive from the old package, or installed files) block
// after block; fillblock_expand decompresses the members of it on the way,
// each stopping at its declared expanded length. With expand_ahead that
// work runs ahead of the instructions on threads of its own, the members
// expanded side by side, and its failures are met where expanding in line
// meets them.
#ifndef PAKMORPH_TOOLS_PMRESTORE_EXPAND_H_
#define PAKMORPH_TOOLS_PMRESTORE_EXPAND_H_

#include <span>

#include "blockstore.h"
#include "pakmorph.h"

namespace pm {

// Sets bs up to produce pm's expanded source with fillblock_expand; the
// canonical one comes from the inner store (returned, owned by bs), which
// the caller sets up with its filler as it would bs itself. pm must outlive
// the run.
blockstore& expand_setup(blockstore& bs, const pakmorph& pm);

// Starts expanding bs's source ahead (nothing when bs does not expand),
// once the inner store is set up; entries and files (not owned) must stay
// until expand_stop(bs), which the caller runs before anything the inner
// store reads from goes. Blocks wanted from bs come from that work.
void expand_ahead(blockstore& bs, std::span<const seqentry> entries, const fileinfo& files);
void expand_stop(blockstore& bs);

// The inner store of an expanding bs, else bs itself.
blockstore& canonical_store(blockstore& bs);

// Fill operation of an expanding store (see fill_fn); its blocks are kept.
void fillblock_expand(blockstore& bs, page* p, int b, std::span<const seqentry> entries,
                      const fileinfo& files, int c);

}  // namespace pm

#endif  // PAKMORPH_TOOLS_PMRESTORE_EXPAND_H_
