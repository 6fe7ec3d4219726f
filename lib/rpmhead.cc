// Reading signature and main headers, tag lookups, NEVRs and file lists.
//
// Everything taken from the file is bounded before it is used: the entry count
// and store length against kMaxHeaderEntries / kMaxHeaderStore before any
// allocation, string values against the end of the store when the header is
// read, and every lookup's offset and size against the store again, so a
// lookup never reads outside the header object.
#include "rpmhead.h"

#include <algorithm>
#include <cstring>

#include "fatal.h"
#include "util.h"

namespace pm {

const char kCpioTrailer[] =
    "07070100000000000000000000000000000000000000010000000000000000000000000000000000000000000000000000000b00000000"
    "TRAILER!!!";
static_assert(sizeof kCpioTrailer - 1 == kCpioTrailerLen - 4);

namespace {

constexpr size_t kIntroLen = 16;
constexpr size_t kEntryLen = 16;
// headread grows its buffer in steps of this size, so that a header claiming
// a large store costs memory only as its bytes actually arrive.
constexpr size_t kReadStep = 1 << 20;

struct IndexEntry {
  uint32_t tag, type, offset, count;
};

// The parts of a header object, checked against the object's size.
struct HeaderView {
  const unsigned char* index = nullptr;
  const unsigned char* store = nullptr;
  uint32_t entries = 0;
  uint32_t storelen = 0;

  IndexEntry entry(uint32_t i) const {
    const unsigned char* p = index + kEntryLen * i;
    return {get_be32(p), get_be32(p + 4), get_be32(p + 8), get_be32(p + 12)};
  }
};

bool view_of(const rpmheader* h, HeaderView* v) {
  if (!h || h->entrycount < 0 || h->storelen < 0 || uint32_t(h->entrycount) > kMaxHeaderEntries)
    return false;
  size_t need = kIntroLen + kEntryLen * size_t(h->entrycount) + size_t(h->storelen);
  if (h->data.size() < need) return false;
  v->index = h->data.data() + kIntroLen;
  v->entries = uint32_t(h->entrycount);
  v->store = v->index + kEntryLen * v->entries;
  v->storelen = uint32_t(h->storelen);
  return true;
}

// The first index entry with the tag.
bool find_entry(const rpmheader* h, int tag, HeaderView* v, IndexEntry* e) {
  if (!view_of(h, v)) return false;
  for (uint32_t i = 0; i < v->entries; i++) {
    *e = v->entry(i);
    if (e->tag == uint32_t(tag)) return true;
  }
  return false;
}

// The first entry with the tag when it has the type and its count values of
// width bytes lie inside the store.
bool find_values(const rpmheader* h, int tag, uint32_t type, size_t width, HeaderView* v,
                 IndexEntry* e) {
  if (!find_entry(h, tag, v, e) || e->type != type) return false;
  return uint64_t(e->offset) + uint64_t(e->count) * width <= v->storelen;
}

// Checks the 16-byte intro and yields the entry count and the store length
// (rounded up to 8 with pad).
bool parse_intro(const unsigned char* p, int pad, uint32_t* entries, uint32_t* storelen) {
  static constexpr unsigned char kMagic[4] = {0x8e, 0xad, 0xe8, 0x01};
  if (memcmp(p, kMagic, 4) != 0) return false;
  *entries = get_be32(p + 8);
  *storelen = get_be32(p + 12);
  if (*entries > kMaxHeaderEntries || *storelen > kMaxHeaderStore) return false;
  if (pad) *storelen = (*storelen + 7) & ~7u;
  return true;
}

// Whether every string value that starts inside the store also ends there:
// an entry at offset o with c strings needs c zero bytes in [o, storelen).
// One backward sweep over the store counts them for all entries.
bool strings_terminated(const HeaderView& v) {
  std::vector<std::pair<uint32_t, uint32_t>> need;  // offset, strings
  for (uint32_t i = 0; i < v.entries; i++) {
    IndexEntry e = v.entry(i);
    if (e.offset >= v.storelen) continue;  // outside: lookups give null
    if (e.type == TYPE_STRING)
      need.emplace_back(e.offset, 1);
    else if (e.type == TYPE_STRING_ARRAY || e.type == TYPE_I18NSTRING)
      need.emplace_back(e.offset, e.count);
  }
  std::sort(need.begin(), need.end(), [](auto& a, auto& b) { return a.first > b.first; });
  uint32_t pos = v.storelen;
  uint64_t zeros = 0;
  for (auto [offset, strings] : need) {
    zeros += uint64_t(std::count(v.store + offset, v.store + pos, 0));
    pos = offset;
    if (zeros < strings) return false;
  }
  return true;
}

// Completes a header whose data holds intro, index and store.
std::unique_ptr<rpmheader> finish(std::unique_ptr<rpmheader> h, uint32_t entries,
                                  uint32_t storelen) {
  h->entrycount = int(entries);
  h->storelen = int(storelen);
  h->store = h->data.data() + kIntroLen + kEntryLen * entries;
  HeaderView v;
  if (!view_of(h.get(), &v) || !strings_terminated(v)) {
    errmsg("bad header\n");
    return nullptr;
  }
  return h;
}

// The zero-terminated string at offset, or null when it does not start and end
// inside the store. *next is set to the offset after its terminator.
const char* string_at(const HeaderView& v, uint32_t offset, uint32_t* next) {
  if (offset >= v.storelen) return nullptr;
  const void* nul = memchr(v.store + offset, 0, v.storelen - offset);
  if (!nul) return nullptr;
  *next = uint32_t(static_cast<const unsigned char*>(nul) - v.store) + 1;
  return reinterpret_cast<const char*>(v.store + offset);
}

std::optional<std::vector<uint32_t>> int_values(const rpmheader* h, int tag, uint32_t type,
                                                size_t width) {
  HeaderView v;
  IndexEntry e;
  if (!find_values(h, tag, type, width, &v, &e)) return std::nullopt;
  std::vector<uint32_t> out(e.count);
  const unsigned char* p = v.store + e.offset;
  for (uint32_t i = 0; i < e.count; i++, p += width)
    out[i] = width == 4 ? get_be32(p) : width == 2 ? get_be16(p) : p[0];
  return out;
}

}  // namespace

std::unique_ptr<rpmheader> headread(int fd, int pad) {
  unsigned char intro[kIntroLen];
  ssize_t r = readall(fd, intro, kIntroLen);
  if (r == 0) return nullptr;
  if (r != ssize_t(kIntroLen)) {
    errmsg("header read error\n");
    return nullptr;
  }
  uint32_t entries, storelen;
  if (!parse_intro(intro, pad, &entries, &storelen)) {
    errmsg("bad header\n");
    return nullptr;
  }
  auto h = std::make_unique<rpmheader>();
  size_t total = kIntroLen + kEntryLen * entries + storelen;
  h->data.assign(intro, intro + kIntroLen);
  while (h->data.size() < total) {
    size_t have = h->data.size();
    size_t step = std::min(kReadStep, total - have);
    h->data.resize(have + step);
    if (readall(fd, h->data.data() + have, step) != ssize_t(step)) {
      errmsg("header read error\n");
      return nullptr;
    }
  }
  return finish(std::move(h), entries, storelen);
}

std::unique_ptr<rpmheader> headreadbuf(const unsigned char* buf, size_t len, int pad) {
  uint32_t entries, storelen;
  if (len < kIntroLen || !parse_intro(buf, pad, &entries, &storelen) ||
      len - kIntroLen < kEntryLen * entries + storelen) {
    errmsg("bad header\n");
    return nullptr;
  }
  auto h = std::make_unique<rpmheader>();
  h->data.assign(buf, buf + kIntroLen + kEntryLen * entries + storelen);
  return finish(std::move(h), entries, storelen);
}

std::optional<std::vector<uint32_t>> headgetint32(const rpmheader* h, int tag) {
  return int_values(h, tag, TYPE_INT32, 4);
}

std::optional<std::vector<uint32_t>> headgetchar(const rpmheader* h, int tag) {
  return int_values(h, tag, TYPE_CHAR, 1);
}

std::optional<std::vector<uint32_t>> headgetint16(const rpmheader* h, int tag) {
  return int_values(h, tag, TYPE_INT16, 2);
}

std::optional<std::vector<const char*>> headgetstrarray(const rpmheader* h, int tag) {
  HeaderView v;
  IndexEntry e;
  if (!find_entry(h, tag, &v, &e) || e.type != TYPE_STRING_ARRAY || e.offset > v.storelen)
    return std::nullopt;
  std::vector<const char*> out;
  // Every string takes at least one byte, which bounds a count from the file.
  out.reserve(std::min<size_t>(e.count, v.storelen - e.offset));
  uint32_t offset = e.offset;
  for (uint32_t i = 0; i < e.count; i++) {
    const char* s = string_at(v, offset, &offset);
    if (!s) return std::nullopt;
    out.push_back(s);
  }
  return out;
}

const char* headgetstr(const rpmheader* h, int tag) {
  HeaderView v;
  IndexEntry e;
  if (!find_entry(h, tag, &v, &e) || e.type != TYPE_STRING) return nullptr;
  uint32_t next;
  return string_at(v, e.offset, &next);
}

const unsigned char* headgetbin(const rpmheader* h, int tag, int len) {
  HeaderView v;
  IndexEntry e;
  if (len < 0 || !find_values(h, tag, TYPE_BIN, 1, &v, &e) || e.count != uint32_t(len))
    return nullptr;
  return v.store + e.offset;
}

int headgettype(const rpmheader* h, int tag) {
  HeaderView v;
  IndexEntry e;
  if (!find_entry(h, tag, &v, &e)) return 0;
  return int(e.type);
}

std::optional<std::vector<std::string>> headfilelist(const rpmheader* h) {
  if (auto old = headgetstrarray(h, TAG_OLDFILENAMES))
    return std::vector<std::string>(old->begin(), old->end());
  auto basenames = headgetstrarray(h, TAG_BASENAMES);
  auto dirnames = headgetstrarray(h, TAG_DIRNAMES);
  auto dirindexes = headgetint32(h, TAG_DIRINDEXES);
  if (!basenames || !dirnames || !dirindexes || dirindexes->size() < basenames->size())
    return std::nullopt;
  std::vector<std::string> names;
  names.reserve(basenames->size());
  for (size_t i = 0; i < basenames->size(); i++) {
    uint32_t d = (*dirindexes)[i];
    if (d >= dirnames->size()) return std::nullopt;
    names.push_back(std::string((*dirnames)[d]) + (*basenames)[i]);
  }
  return names;
}

std::string headtonevr(const rpmheader* h) {
  const char* name = headgetstr(h, TAG_NAME);
  const char* version = headgetstr(h, TAG_VERSION);
  const char* release = headgetstr(h, TAG_RELEASE);
  if (!name || !version || !release) fatal("headtonevr: bad rpm header\n");
  std::string nevr = std::string(name) + "-";
  auto epoch = headgetint32(h, TAG_EPOCH);
  if (epoch && !epoch->empty()) nevr += std::to_string((*epoch)[0]) + ":";
  return nevr + version + "-" + release;
}

bool cpiohex_read(const char* s, uint32_t& v) {
  v = 0;
  for (int i = 0; i < 8; i++) {
    int d = hexval(s[i]);
    if (d < 0) return false;
    v = (v << 4) | uint32_t(d);
  }
  return true;
}

uint32_t cpiohex(const char* s) {
  uint32_t r;
  if (!cpiohex_read(s, r)) fatal("bad cpio archive\n");
  return r;
}

}  // namespace pm
