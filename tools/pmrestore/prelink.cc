// Recognising prelinked executables and undoing prelinking with the system's
// tool.
#include "prelink.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fatal.h"
#include "util.h"

namespace pm {

namespace {

// The section that the prelink tool adds; its name with the terminating NUL.
constexpr char kUndoSection[] = ".gnu.prelink_undo";
constexpr size_t kUndoSectionLen = sizeof kUndoSection;  // 18
constexpr uint32_t kSectionStringTable = 3;
constexpr uint32_t kMaxEntrySize = 0x7fff;

// Reads the multi-byte fields of one ELF file in its own byte order.
struct ElfFields {
  bool big_endian;

  uint32_t u16(const unsigned char* p) const {
    return big_endian ? get_be16(p) : uint32_t(p[0]) | (uint32_t(p[1]) << 8);
  }
  uint32_t u32(const unsigned char* p) const { return big_endian ? get_be32(p) : get_le32(p); }
  // 64-bit offsets and sizes beyond 32 bits count as 0xffffffff.
  uint32_t u64_clamped(const unsigned char* p) const {
    uint64_t v = big_endian ? get_be64(p)
                            : (uint64_t(get_le32(p + 4)) << 32) | get_le32(p);
    return v > 0xffffffffu ? 0xffffffffu : uint32_t(v);
  }
};

// The len bytes at off of a file of filesize bytes, or an empty result when
// they do not all lie inside the file or cannot be read.
bool read_range(int fd, uint64_t filesize, uint64_t off, uint64_t len,
                std::vector<unsigned char>& out) {
  if (off > filesize || len > filesize - off) return false;
  out.resize(size_t(len));
  return pread_exact(fd, out.data(), out.size(), off);
}

}  // namespace

int is_prelinked(int fd, const unsigned char* head, size_t len) {
  if (len < 52 || memcmp(head, "\177ELF", 4) != 0) return 0;
  const bool is64 = head[4] == 2;
  if (is64 && len < 64) return 0;
  const ElfFields e{head[5] == 2};

  const uint64_t shoff = is64 ? e.u64_clamped(head + 0x28) : e.u32(head + 0x20);
  const uint32_t entsize = e.u16(head + (is64 ? 0x3a : 0x2e));
  const uint32_t count = e.u16(head + (is64 ? 0x3c : 0x30));
  const uint32_t strndx = e.u16(head + (is64 ? 0x3e : 0x32));
  if (entsize < (is64 ? 64u : 40u) || entsize > kMaxEntrySize || strndx >= count) return 0;

  struct stat st;
  if (fstat(fd, &st) != 0 || st.st_size < 0) return 0;
  const uint64_t filesize = uint64_t(st.st_size);
  std::vector<unsigned char> sections;
  if (!read_range(fd, filesize, shoff, uint64_t(count) * entsize, sections)) return 0;

  const unsigned char* strsec = sections.data() + size_t(strndx) * entsize;
  if (e.u32(strsec + 4) != kSectionStringTable) return 0;
  const uint64_t stroff = is64 ? e.u64_clamped(strsec + 0x18) : e.u32(strsec + 0x10);
  const uint64_t strsize = is64 ? e.u64_clamped(strsec + 0x20) : e.u32(strsec + 0x14);
  std::vector<unsigned char> names;
  if (!read_range(fd, filesize, stroff, strsize, names)) return 0;

  for (uint32_t i = 0; i < count; i++) {
    uint64_t name = e.u32(sections.data() + size_t(i) * entsize);
    if (name + kUndoSectionLen <= strsize &&
        memcmp(names.data() + name, kUndoSection, kUndoSectionLen) == 0)
      return 1;
  }
  return 0;
}

int prelink_undo(const char* path) {
  const char* tool = prelink_tool();
  struct stat st;
  if (stat(tool, &st) != 0) {
    errmsg("%s: %s\n", tool, strerror(errno));
    fatal("prelink not installed, cannot undo prelinking\n");
  }

  std::string tmp = std::string(tmpdir()) + "/pakmorph.XXXXXX";
  int made = mkstemp(tmp.data());
  if (made < 0) fatal_perror("mkstemp");
  close(made);
  // Every way out below removes the temporary name first.
  auto fail = [&tmp](const char* tag) {
    int err = errno;
    unlink(tmp.c_str());
    errno = err;
    fatal_perror(tag);
  };

  pid_t pid = fork();
  if (pid < 0) fail("fork");
  if (pid == 0) {
    execl(tool, "prelink", "-o", tmp.c_str(), "-u", path, static_cast<char*>(nullptr));
    perror(tool);
    _exit(1);
  }
  while (waitpid(pid, nullptr, 0) < 0) {
    if (errno != EINTR) fail("waitpid");
  }

  int fd = open(tmp.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail(tmp.c_str());
  unlink(tmp.c_str());
  return fd;
}

}  // namespace pm
