// Version 4's compressed members on pmcreate's side: the gzip, bzip2 and xz
// files of an archive that the finder reproduces, replaced by their contents.
#ifndef PAKMORPH_TOOLS_PMCREATE_MEMBERS_H_
#define PAKMORPH_TOOLS_PMCREATE_MEMBERS_H_

#include <cstddef>
#include <vector>

#include "databuf.h"
#include "pakmorph.h"
#include "recomp.h"

namespace pm {

struct member_expansion {
  databuf data;                 // the input with every member expanded
  std::vector<srcmember> src;   // the members by their offsets in the input
  std::vector<tgtmember> tgt;   // the members by their offsets in data
};

// Walks the cpio archive that starts at `start` in `in` (the bytes before
// it are copied as they are) and expands the data of every regular file that
// the finder reproduces, within the budget; an archive it cannot walk gives
// no members (its files stay bytes). The same archive gives the same members whichever side of
// a delta it is on, so that deltas chain.
member_expansion expand_members(const databuf& in, size_t start, finder_budget& budget);

}  // namespace pm

#endif  // PAKMORPH_TOOLS_PMCREATE_MEMBERS_H_
