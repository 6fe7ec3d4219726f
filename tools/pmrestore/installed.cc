// The installed package's header through pminstquery, and the on-disk checks
// of -c and -C.
#include "installed.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fatal.h"
#include "fill_disk.h"
#include "prelink.h"
#include "util.h"

namespace pm {


namespace {

// Size of each read in FileDigest::update_from; copy_file uses a buffer of 16 chunks, 64 KiB, on
// the stack.
constexpr size_t kChunk = 4096;
// Enough of a file's start for is_prelinked to see the ELF header.
constexpr size_t kElfHeadLen = 128;
constexpr int kDigestMd5 = 1;
constexpr int kDigestSha256 = 8;

// Like the two helpers below, returns -1 so that a check can report and fail in one return
// statement.
int changed(const std::string& shown) {
  errmsg("%s: contents have been changed\n", escaped(shown).c_str());
  return -1;
}

// Reads errno when it prints, so it belongs directly behind the call that failed.
int system_error(const std::string& shown) {
  errmsg("%s: %s\n", escaped(shown).c_str(), strerror(errno));
  return -1;
}

int refused(const std::string& shown, const std::string& why) {
  errmsg("%s: %s\n", escaped(shown).c_str(), why.c_str());
  return -1;
}

// The file at path is larger than expected and prelinked: compare the
// contents from before prelinking.
int check_prelinked(const rootdir& root, const char* path, int algo, const unsigned char* digest,
                    uint32_t size) {
  // fd owns the descriptor that undo_prelink returns. If it yields fewer than size bytes, the
  // digest covers just those.
  UniqueFd fd(undo_prelink(root, path));
  if (!fd) return system_error(root.shown(path));
  FileDigest d(algo);
  d.update_from(fd.get(), size);
  fd.reset();
  return d.matches(digest) ? 0 : changed(root.shown(path));
}

// Copies the rest of the file open at in to out; false (errno set) when a
// read or write fails.
bool copy_file(int in, int out) {
  unsigned char buf[kChunk * 16];
  for (;;) {
    ssize_t n = readall(in, buf, sizeof buf);
    if (n < 0) return false;
    if (n == 0) return true;
    // write may take less than it is offered. If 65536 bytes were read and 40000 written, the next
    // turn offers the remaining 25536. An interrupted write is repeated without moving done.
    for (ssize_t done = 0; done < n;) {
      ssize_t w = write(out, buf + done, size_t(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      done += w;
    }
  }
}

}  // namespace

FileDigest::FileDigest(int algo) : algo_(algo) {
  // An algo that is neither kind leaves both contexts uninitialized; update and matches test algo_
  // the same way and so never touch them.
  if (algo_ == kDigestMd5) md5_init(&md5_);
  else if (algo_ == kDigestSha256) sha256_init(&sha_);
}

void FileDigest::update(const void* data, size_t len) {
  if (algo_ == kDigestMd5) md5_update(&md5_, data, len);
  else if (algo_ == kDigestSha256) sha256_update(&sha_, data, len);
}

void FileDigest::update_from(int fd, uint64_t left) {
  unsigned char buf[kChunk];
  while (left > 0) {
    // The minimum is taken in 64 bits, before the conversion to size_t. With left = 10000 the
    // reads ask for 4096, 4096 and 1808 bytes. A read error ends the loop just as the end of the
    // file does, without telling the caller.
    ssize_t r = readall(fd, buf, size_t(std::min<uint64_t>(left, sizeof buf)));
    if (r <= 0) break;
    update(buf, size_t(r));
    left -= uint64_t(r);
  }
}

// Finalizing uses up the context, so call this once per object, after the last update. The two
// final functions take their arguments in opposite order.
bool FileDigest::matches(const unsigned char* expected) {
  unsigned char got[32];
  if (algo_ == kDigestMd5) {
    md5_final(got, &md5_);
    return memcmp(got, expected, 16) == 0;
  }
  if (algo_ == kDigestSha256) {
    sha256_final(&sha_, got);
    return memcmp(got, expected, 32) == 0;
  }
  return true;
}

const rootdir& system_root() {
  static const rootdir kSystem;
  return kSystem;
}

UniqueFd open_installed_file(const rootdir& root, const char* path, struct stat* st,
                             std::string* why) {
  UniqueFd fd = root.open_file(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  // With O_NOFOLLOW, open fails with ELOOP when the last component is a symlink, hence the same
  // wording as for other files that are not regular.
  if (!fd) {
    *why = errno == ELOOP ? "not a regular file" : rootdir::reason(errno);
    return fd;
  }
  // Asks the open descriptor, not the path, so type and size belong to the file that will be read
  // even if the name is replaced meanwhile.
  if (fstat(fd.get(), st) != 0) {
    *why = strerror(errno);
    return UniqueFd();
  }
  if (!S_ISREG(st->st_mode)) {
    *why = "not a regular file";
    return UniqueFd();
  }
  return fd;
}

int undo_prelink(const rootdir& root, const char* path) {
  if (!root.is_set()) return prelink_undo(path);
  struct stat st;
  std::string why;
  UniqueFd in = open_installed_file(root, path, &st, &why);
  if (!in) fatal("%s: %s\n", escaped(root.shown(path)).c_str(), why.c_str());
  std::string copy = std::string(tmpdir()) + "/pakmorph.XXXXXX";
  // mkstemp writes the chosen name over the X's in copy, so from here on copy names the real file.
  UniqueFd out(mkstemp(copy.data()));
  if (!out) fatal_perror("mkstemp");
  // Removed however this ends (a fatal error in a test throws through here).
  struct Unlink {
    // A reference is enough: remove_copy is declared after copy and therefore destroyed before it.
    const std::string& name;
    ~Unlink() { unlink(name.c_str()); }
  } remove_copy{copy};
  if (!copy_file(in.get(), out.get())) fatal_perror(copy.c_str());
  out.reset();
  return prelink_undo(copy.c_str());
}

std::unique_ptr<rpmheader> read_installed_header(const installed_query& q, const char* nevr,
                                                 int* fd_out, pid_t* pid_out) {
  const std::string prog = program_dir() + "/pminstquery";
  // Holds borrowed pointers into prog, q and nevr, which must outlive the execv. With arch
  // "x86_64", no dbpath and root "/mnt" the arguments become -a x86_64 -R /mnt, then nevr and the
  // closing null.
  std::vector<const char*> argv{prog.c_str()};
  for (auto [opt, value] : {std::pair{"-a", q.arch}, {"-D", q.dbpath}, {"-R", q.root}}) {
    if (!value) continue;
    argv.push_back(opt);
    argv.push_back(value);
  }
  argv.push_back(nevr);
  argv.push_back(nullptr);

  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) fatal_perror("pipe");
  UniqueFd ours(sv[0]), theirs(sv[1]);
  fcntl(ours.get(), F_SETFD, FD_CLOEXEC);
  // Writes out buffered output first, so that it appears ahead of anything the child prints.
  fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) fatal_perror("fork");
  if (pid == 0) {
    close(sv[0]);
    // The socket can already be descriptor 1 if the program was started with standard output
    // closed; closing it then would take away the child's output.
    if (sv[1] != STDOUT_FILENO) {
      dup2(sv[1], STDOUT_FILENO);
      close(sv[1]);
    }
    execv(prog.c_str(), const_cast<char* const*>(argv.data()));
    // Reached only when execv failed. _exit skips the exit handlers and stdio buffers inherited
    // from the parent.
    perror(prog.c_str());
    _exit(1);
  }
  // While the parent held this end open, headread would not see the end of the stream when the
  // child exits.
  theirs.reset();
  std::unique_ptr<rpmheader> h = headread(ours.get(), 0);
  *fd_out = ours.release();
  *pid_out = pid;
  return h;
}

void refuse_files_not_installed(const rootdir& root, const fileinfo& files,
                                std::span<const seqentry> entries) {
  constexpr uint32_t kStateNotInstalled = 2;
  auto states = headgetchar(files.head, TAG_FILESTATES);
  if (!states) return;
  for (const seqentry& se : entries) {
    // Entries without a file have a negative index; those beyond the state list have no state to
    // test.
    if (se.fileindex < 0 || size_t(se.fileindex) >= states->size()) continue;
    size_t i = size_t(se.fileindex);
    // The mask keeps the file type: 0100644 gives 0100000, a regular file, while a symlink's
    // 0120777 gives 0120000.
    bool regular = i < files.modes.size() && (files.modes[i] & 0170000) == 0100000;
    if (regular && (*states)[i] == kStateNotInstalled)
      fatal("%s: not installed (the package was installed without this file), "
            "cannot reconstruct rpm from disk files\n",
            escaped(root.shown(files.names[i])).c_str());
  }
}

int check_full(const rootdir& root, const char* path, int algo, const unsigned char* digest,
               uint32_t size) {
  struct stat st;
  std::string why;
  UniqueFd fd = open_installed_file(root, path, &st, &why);
  if (!fd) return refused(root.shown(path), why);
  if (uint64_t(st.st_size) != size) {
    unsigned char head[kElfHeadLen];
    // Only a larger file is examined for prelinking; for a smaller one n stays 0 and it counts as
    // changed.
    ssize_t n = uint64_t(st.st_size) > size ? readall(fd.get(), head, sizeof head) : 0;
    if (n > 0 && is_prelinked(fd.get(), head, size_t(n))) {
      fd.reset();
      return check_prelinked(root, path, algo, digest, size);
    }
    return changed(root.shown(path));
  }
  // Sizes are equal here and nothing has been read yet, so the digest starts at the first byte.
  FileDigest d(algo);
  d.update_from(fd.get(), size);
  fd.reset();
  return d.matches(digest) ? 0 : changed(root.shown(path));
}

int check_size(const rootdir& root, const char* path, int algo, const unsigned char* digest,
               uint32_t size) {
  struct stat st;
  std::string why;
  UniqueFd fd = open_installed_file(root, path, &st, &why);
  if (!fd) return refused(root.shown(path), why);
  // An equal size is accepted without reading the contents; algo and digest matter only for a
  // prelinked file.
  if (uint64_t(st.st_size) == size) return 0;
  if (uint64_t(st.st_size) < size) return changed(root.shown(path));
  unsigned char head[kElfHeadLen];
  ssize_t n = readall(fd.get(), head, sizeof head);
  bool prelinked = n > 0 && is_prelinked(fd.get(), head, size_t(n));
  fd.reset();
  if (!prelinked) return changed(root.shown(path));
  // The file's present size says nothing about its size before prelinking, so here even the size
  // check compares contents.
  return check_prelinked(root, path, algo, digest, size);
}

}  // namespace pm
