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

constexpr size_t kChunk = 4096;
// Enough of a file's start for is_prelinked to see the ELF header.
constexpr size_t kElfHeadLen = 128;
constexpr int kDigestMd5 = 1;
constexpr int kDigestSha256 = 8;

int changed(const char* path) {
  errmsg("%s: contents have been changed\n", escaped(path).c_str());
  return -1;
}

int system_error(const char* path) {
  errmsg("%s: %s\n", escaped(path).c_str(), strerror(errno));
  return -1;
}

int refused(const char* path, const std::string& why) {
  errmsg("%s: %s\n", escaped(path).c_str(), why.c_str());
  return -1;
}

// The file at path is larger than expected and prelinked: compare the
// contents from before prelinking.
int check_prelinked(const char* path, int algo, const unsigned char* digest, uint32_t size) {
  UniqueFd fd(prelink_undo(path));
  if (!fd) return system_error(path);
  FileDigest d(algo);
  d.update_from(fd.get(), size);
  fd.reset();
  return d.matches(digest) ? 0 : changed(path);
}

}  // namespace

FileDigest::FileDigest(int algo) : algo_(algo) {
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
    ssize_t r = readall(fd, buf, size_t(std::min<uint64_t>(left, sizeof buf)));
    if (r <= 0) break;
    update(buf, size_t(r));
    left -= uint64_t(r);
  }
}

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

UniqueFd open_installed_file(const char* path, struct stat* st, std::string* why) {
  UniqueFd fd(open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    *why = errno == ELOOP ? "not a regular file" : strerror(errno);
    return fd;
  }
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

std::unique_ptr<rpmheader> read_installed_header(const char* arch, const char* dbpath,
                                                 const char* nevr, int* fd_out, pid_t* pid_out) {
  const std::string prog = program_dir() + "/pminstquery";
  std::vector<const char*> argv{prog.c_str()};
  if (arch) {
    argv.push_back("-a");
    argv.push_back(arch);
  }
  if (dbpath) {
    argv.push_back("-D");
    argv.push_back(dbpath);
  }
  argv.push_back(nevr);
  argv.push_back(nullptr);

  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) fatal_perror("pipe");
  UniqueFd ours(sv[0]), theirs(sv[1]);
  fcntl(ours.get(), F_SETFD, FD_CLOEXEC);
  fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) fatal_perror("fork");
  if (pid == 0) {
    close(sv[0]);
    if (sv[1] != STDOUT_FILENO) {
      dup2(sv[1], STDOUT_FILENO);
      close(sv[1]);
    }
    execv(prog.c_str(), const_cast<char* const*>(argv.data()));
    perror(prog.c_str());
    _exit(1);
  }
  theirs.reset();
  std::unique_ptr<rpmheader> h = headread(ours.get(), 0);
  *fd_out = ours.release();
  *pid_out = pid;
  return h;
}

void refuse_files_not_installed(const fileinfo& files, std::span<const seqentry> entries) {
  constexpr uint32_t kStateNotInstalled = 2;
  auto states = headgetchar(files.head, TAG_FILESTATES);
  if (!states) return;
  for (const seqentry& se : entries) {
    if (se.fileindex < 0 || size_t(se.fileindex) >= states->size()) continue;
    size_t i = size_t(se.fileindex);
    bool regular = i < files.modes.size() && (files.modes[i] & 0170000) == 0100000;
    if (regular && (*states)[i] == kStateNotInstalled)
      fatal("%s: not installed (the package was installed without this file), "
            "cannot reconstruct rpm from disk files\n",
            escaped(files.names[i]).c_str());
  }
}

int check_full(const char* path, int algo, const unsigned char* digest, uint32_t size) {
  struct stat st;
  std::string why;
  UniqueFd fd = open_installed_file(path, &st, &why);
  if (!fd) return refused(path, why);
  if (uint64_t(st.st_size) != size) {
    unsigned char head[kElfHeadLen];
    ssize_t n = uint64_t(st.st_size) > size ? readall(fd.get(), head, sizeof head) : 0;
    if (n > 0 && is_prelinked(fd.get(), head, size_t(n))) {
      fd.reset();
      return check_prelinked(path, algo, digest, size);
    }
    return changed(path);
  }
  FileDigest d(algo);
  d.update_from(fd.get(), size);
  fd.reset();
  return d.matches(digest) ? 0 : changed(path);
}

int check_size(const char* path, int algo, const unsigned char* digest, uint32_t size) {
  struct stat st;
  std::string why;
  UniqueFd fd = open_installed_file(path, &st, &why);
  if (!fd) return refused(path, why);
  if (uint64_t(st.st_size) == size) return 0;
  if (uint64_t(st.st_size) < size) return changed(path);
  unsigned char head[kElfHeadLen];
  ssize_t n = readall(fd.get(), head, sizeof head);
  bool prelinked = n > 0 && is_prelinked(fd.get(), head, size_t(n));
  fd.reset();
  if (!prelinked) return changed(path);
  return check_prelinked(path, algo, digest, size);
}

}  // namespace pm
