// RPM package reading: the lead, signature and main header structures, the
// header object with its tag lookups, NEVRs, file lists and cpio fields.
//
// Package layout: 96-byte lead (magic ed ab ee db, major 3, signature type 5),
// signature header (store padded to 8), main header, compressed cpio payload.
#ifndef PAKMORPH_LIB_RPMHEAD_H_
#define PAKMORPH_LIB_RPMHEAD_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pm {

constexpr int RPMLEAD_SIZE = 96;

// Header tags used by the suite.
constexpr int TAG_NAME = 1000;
constexpr int TAG_VERSION = 1001;
constexpr int TAG_RELEASE = 1002;
constexpr int TAG_EPOCH = 1003;
constexpr int TAG_ARCH = 1022;
constexpr int TAG_OLDFILENAMES = 1027;
constexpr int TAG_SIZE = 1009;  // the sum of the file sizes
constexpr int TAG_FILESIZES = 1028;
constexpr int TAG_FILESTATES = 1029;  // installed headers only
constexpr int TAG_FILEMODES = 1030;
constexpr int TAG_FILERDEVS = 1033;
constexpr int TAG_FILEMD5S = 1035;
constexpr int TAG_FILELINKTOS = 1036;
constexpr int TAG_FILEFLAGS = 1037;
constexpr int TAG_SOURCERPM = 1044;
constexpr int TAG_FILEVERIFYFLAGS = 1045;
constexpr int TAG_NOSOURCE = 1051;
constexpr int TAG_NOPATCH = 1052;
constexpr int TAG_DIRINDEXES = 1116;
constexpr int TAG_BASENAMES = 1117;
constexpr int TAG_DIRNAMES = 1118;
constexpr int TAG_PAYLOADFORMAT = 1124;
constexpr int TAG_PAYLOADCOMPRESSOR = 1125;
constexpr int TAG_PAYLOADFLAGS = 1126;
constexpr int TAG_FILECOLORS = 1140;
constexpr int TAG_FILEDIGESTALGO = 5011;
constexpr int SIGTAG_SIZE = 1000;
constexpr int SIGTAG_MD5 = 1004;

constexpr int TYPE_CHAR = 1;
constexpr int TYPE_INT16 = 3;
constexpr int TYPE_INT32 = 4;
constexpr int TYPE_STRING = 6;
constexpr int TYPE_BIN = 7;
constexpr int TYPE_STRING_ARRAY = 8;
constexpr int TYPE_I18NSTRING = 9;

// Limits that the real rpm also enforces; larger headers are refused before
// anything is allocated.
constexpr uint32_t kMaxHeaderEntries = 65535;
constexpr uint32_t kMaxHeaderStore = 256u << 20;

// One signature or main header. image() is the header exactly as in the file:
// 16-byte intro (magic, version, reserved, the two counts as stored), the
// index entries, then the data store (with padding when read with pad set).
struct rpmheader {
  int entrycount = 0;
  int storelen = 0;          // rounded up to 8 when read with padding
  unsigned char* store = nullptr;  // points into data
  std::vector<unsigned char> data;  // intro + index + store

  rpmheader() = default;
  // Copies keep `store` pointing into their own data.
  rpmheader(const rpmheader& o)
      : entrycount(o.entrycount), storelen(o.storelen), data(o.data) {
    if (o.store) store = data.data() + (o.store - o.data.data());
  }
  // Moves keep the buffer, so `store` stays valid.
  rpmheader(rpmheader&&) noexcept = default;
  rpmheader& operator=(rpmheader&&) noexcept = default;
  rpmheader& operator=(const rpmheader& o) {
    if (this != &o) {
      entrycount = o.entrycount;
      storelen = o.storelen;
      data = o.data;
      store = o.store ? data.data() + (o.store - o.data.data()) : nullptr;
    }
    return *this;
  }

  unsigned char* prefix() { return data.data(); }
  const unsigned char* prefix() const { return data.data(); }
  unsigned char* body() { return data.data() + 16; }
  const unsigned char* body() const { return data.data() + 16; }
  const unsigned char* image() const { return data.data(); }
  size_t image_len() const { return data.size(); }
};

// Reads a header from fd. End of file before any byte: null, silently.
// Otherwise prints "header read error\n" or "bad header\n" on failure and
// returns null. The descriptor is left just after the header (and padding).
std::unique_ptr<rpmheader> headread(int fd, int pad);
// Same checks on a memory block; the bytes are copied.
std::unique_ptr<rpmheader> headreadbuf(const unsigned char* buf, size_t len, int pad);

// Lookups: the first index entry with the tag decides; wrong type or data
// outside the store gives nullopt / null.
std::optional<std::vector<uint32_t>> headgetint32(const rpmheader* h, int tag);
std::optional<std::vector<uint32_t>> headgetint16(const rpmheader* h, int tag);
std::optional<std::vector<uint32_t>> headgetchar(const rpmheader* h, int tag);
std::optional<std::vector<const char*>> headgetstrarray(const rpmheader* h, int tag);
const char* headgetstr(const rpmheader* h, int tag);
const unsigned char* headgetbin(const rpmheader* h, int tag, int len);
int headgettype(const rpmheader* h, int tag);

// Full path names of the header's files (OLDFILENAMES, or DIRNAMES/BASENAMES/
// DIRINDEXES joined); nullopt when there is no usable list.
std::optional<std::vector<std::string>> headfilelist(const rpmheader* h);

// "name-version-release" or "name-epoch:version-release"; stops the program
// with "headtonevr: bad rpm header\n" when a part is missing.
std::string headtonevr(const rpmheader* h);

// The first 8 characters as hexadecimal; stops with "bad cpio archive\n".
uint32_t cpiohex(const char* s);
// The same into v, false (and no stop) when one is not a hexadecimal digit.
bool cpiohex_read(const char* s, uint32_t& v);

// The cpio trailer entry that the suite writes: 120 characters, then four zero
// bytes make the 124-byte entry.
extern const char kCpioTrailer[];
constexpr int kCpioTrailerLen = 124;

}  // namespace pm

#endif  // PAKMORPH_LIB_RPMHEAD_H_
