// pmrestore's window on the installed system: the installed package's header
// (read from pminstquery), the on-disk file checks of -c and -C, prelink undo
// and the filler that rebuilds the canonical payload from installed files.
#ifndef PAKMORPH_TOOLS_PMRESTORE_INSTALLED_H_
#define PAKMORPH_TOOLS_PMRESTORE_INSTALLED_H_

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <span>

#include "blockstore.h"
#include "rpmhead.h"
#include "seq.h"

namespace pm {

// Starts pminstquery for the package nevr (with "-a arch" when arch is not
// null) and reads the installed header from it. Returns null when no header
// arrived (pminstquery has said why). On return *fd_out is the reading end of
// the pipe and *pid_out the child; the caller closes the one and waits for
// the other. Stops the program when the pipe or the child cannot be made.
std::unique_ptr<rpmheader> read_installed_header(const char* arch, const char* nevr, int* fd_out,
                                                 pid_t* pid_out);

// On-disk checks in the shape of seqcheck_fn: 0 when the installed file at
// path can serve as the old file with the given digest and size, -1 (after a
// message) otherwise. check_full compares contents (-c), check_size sizes (-C).
int check_full(const char* path, int algo, const unsigned char* digest, uint32_t size);
int check_size(const char* path, int algo, const unsigned char* digest, uint32_t size);

// Fill operation for installed mode (see fill_fn): produces block b from the
// installed files; refillable blocks, or kept ones when prelink undo was needed.
void fillblock_disk(page* p, int b, std::span<const seqentry> entries, const fileinfo& files,
                    int c);

// Number of prelink undo runs ("had to call prelink %d times").
extern int prelink_count;

}  // namespace pm

#endif  // PAKMORPH_TOOLS_PMRESTORE_INSTALLED_H_
