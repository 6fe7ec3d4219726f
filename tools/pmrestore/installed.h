// pmrestore's window on the installed system: the installed package's header
// (read from pminstquery), the on-disk file checks of -c and -C, prelink undo
// and the filler that rebuilds the canonical payload from installed files.
#ifndef PAKMORPH_TOOLS_PMRESTORE_INSTALLED_H_
#define PAKMORPH_TOOLS_PMRESTORE_INSTALLED_H_

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "blockstore.h"
#include "rootdir.h"
#include "rpmhead.h"
#include "seq.h"

namespace pm {

// Where pminstquery finds the installed package: "-a arch", "-D dbpath" and
// "-R root" for those that are not null (with a root, the database's
// directory is a name inside it, as with rpm --root).
struct installed_query {
  const char* arch = nullptr;
  const char* dbpath = nullptr;
  const char* root = nullptr;
};

// Starts pminstquery for the package nevr and reads the installed header
// from it. Returns null when no header arrived (pminstquery has said why). On
// return *fd_out is the reading end of the pipe and *pid_out the child; the
// caller closes the one and waits for the other. Stops the program when the
// pipe or the child cannot be made.
std::unique_ptr<rpmheader> read_installed_header(const installed_query& q, const char* nevr,
                                                 int* fd_out, pid_t* pid_out);

// The system's own root, for callers without a root directory.
const rootdir& system_root();

// Opens the installed file at path (a name of the package's file list,
// resolved inside root) for reading, never through a symlink as its last
// component and never waiting on a FIFO or device (O_NOFOLLOW | O_NONBLOCK |
// O_CLOEXEC), and fills *st. Anything but a regular file is refused. On
// failure returns an empty owner and sets *why to the one-line reason
// (without the path).
UniqueFd open_installed_file(const rootdir& root, const char* path, struct stat* st,
                             std::string* why);

// prelink_undo (prelink.h) for the installed file at path. Inside a root
// directory the tool, which resolves the name by itself, gets a private copy
// of the file opened as open_installed_file does; stops the program when
// that file cannot be opened.
int undo_prelink(const rootdir& root, const char* path);

// Digest of an installed file's contents in the kind of a package's file
// list (1 MD5, 8 SHA-256; other kinds always match).
class FileDigest {
 public:
  explicit FileDigest(int algo);
  void update(const void* data, size_t len);
  // Feeds at most `left` more bytes read from fd, until they are done or the
  // file gives no more.
  void update_from(int fd, uint64_t left);
  // Ends the digest and compares it with expected (16 or 32 bytes).
  bool matches(const unsigned char* expected);

 private:
  int algo_;
  md5_ctx md5_;
  sha256_ctx sha_;
};

// Stops the program when a regular file that entries use is one that rpm
// recorded as never installed (the installed header's file state "not
// installed": rpm --excludedocs, %_install_langs, tsflags=nodocs), naming
// the first such file (under root). Headers without file states pass.
void refuse_files_not_installed(const rootdir& root, const fileinfo& files,
                                std::span<const seqentry> entries);

// On-disk checks of seqexpand (seqcheck_fn with the root bound): 0 when the
// installed file at path under root can serve as the old file with the given
// digest and size, -1 (after a message) otherwise. check_full compares
// contents (-c), check_size sizes (-C).
int check_full(const rootdir& root, const char* path, int algo, const unsigned char* digest,
               uint32_t size);
int check_size(const rootdir& root, const char* path, int algo, const unsigned char* digest,
               uint32_t size);

// Fill operation for installed mode (see fill_fn): produces block b from the
// installed files under bs.root (the system's own when null); refillable
// blocks, or kept ones when prelink undo was needed.
void fillblock_disk(blockstore& bs, page* p, int b, std::span<const seqentry> entries, const fileinfo& files,
                    int c);

}  // namespace pm

#endif  // PAKMORPH_TOOLS_PMRESTORE_INSTALLED_H_
