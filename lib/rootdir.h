// A directory that stands for the root of another system's file tree (what
// rpm's --root names): that system's files are opened by the names they have
// there, every step of a name, symbolic links included, resolved inside the
// directory. An absolute link or a ".." goes no higher than the directory, as
// it would after chroot(2), so no link in the tree can lead a reader to a file
// outside it.
#ifndef PAKMORPH_LIB_ROOTDIR_H_
#define PAKMORPH_LIB_ROOTDIR_H_

#include <string>

#include "util.h"

namespace pm {

class rootdir {
 public:
  // The system's own root: names are opened as they are, with open(2).
  rootdir() = default;

  // Takes dir as the root. Returns false and sets *why (one line, without the
  // name) when dir is no directory that can be opened, or when the kernel
  // cannot resolve names inside one (openat2(2), Linux 5.6 and later).
  bool open(const char* dir, std::string* why);

  bool is_set() const { return bool(fd_); }

  // The name as messages show it: the root directory as given, then name.
  std::string shown(const std::string& name) const { return prefix_ + name; }

  // Opens name, a path as the tree's own system sees it, with the open(2)
  // flags (O_CREAT and O_TMPFILE are not for this). With a root, name is
  // resolved inside it (RESOLVE_IN_ROOT, no /proc magic links); O_NOFOLLOW
  // keeps its meaning for the last component. Returns an empty owner with
  // errno set on failure: EXDEV when the name is missing inside the root
  // and a symbolic link on its way points out of it (absolute, or with ".."
  // past the root). Safe to call from several threads.
  UniqueFd open_file(const char* name, int flags) const;

  // The text for a failure of open_file: strerror(err), or for EXDEV the
  // link out of the root.
  static std::string reason(int err);

 private:
  UniqueFd fd_;
  std::string prefix_;
};

// A name under which this process (a library it calls, say) reaches the file
// or directory open at fd without resolving its name again
// ("/proc/self/fd/N"); valid while fd stays open.
std::string fd_path(int fd);

// Opens the package database's directory dbpath (an absolute name, rpm's
// %_dbpath) inside the root directory root, as rpm --root does, for librpm to
// read through fd_path. Returns an empty owner and sets *why to a message
// line (with its newline) naming what failed.
UniqueFd open_dbdir_in_root(const char* root, const std::string& dbpath, std::string* why);

}  // namespace pm

#endif  // PAKMORPH_LIB_ROOTDIR_H_
