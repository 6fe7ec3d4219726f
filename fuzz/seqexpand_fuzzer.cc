// Sequence expansion against the fixed old package's header.
//
// Input: one option byte, then the sequence (16-byte digest, then the file
// order). Option bit 0 installs a file check that rejects every file whose
// digest's first byte is odd; bit 1 replaces the digest by the right one for
// the files the order lists, so that expansion runs to its end and the
// layout can be checked (the outer check repaired so that the inner ones are
// reached).
//
// The target decodes the order itself and predicts the outcome: a bad order
// must stop with "corrupt delta: bad sequence", a wrong digest or a rejected
// file with "delta does not match installed data", and an accepted sequence
// must lay the listed files out back to back, each entry as long as the
// canonical header that is formatted for it.
#include <cstring>
#include <optional>
#include <vector>

#include "fatal.h"
#include "fuzz_util.h"
#include "old_package.h"
#include "seq.h"
#include "util.h"

namespace {

using namespace pm;

constexpr uint64_t kFar = uint64_t(1) << 62;  // any position beyond every list

uint64_t add_far(uint64_t a, uint64_t b) { return a + b > kFar || a + b < a ? kFar : a + b; }

// The listed file indices, or nullopt when the order is bad.
std::optional<std::vector<int>> decode(std::span<const uint8_t> order, int count) {
  std::vector<uint64_t> numbers;
  uint64_t value = 0;
  unsigned shift = 0;
  bool open = false;
  for (size_t u = 0; u < 2 * order.size(); u++) {
    unsigned unit = (order[u / 2] >> (u % 2 ? 0 : 4)) & 0xf;
    uint64_t bits = unit & 7;
    if (bits) value = shift >= 62 ? kFar : add_far(value, bits << shift);
    shift += 3;
    open = unit & 8;
    if (!open) {
      numbers.push_back(value);
      value = 0;
      shift = 0;
    }
  }
  if (open) return std::nullopt;
  std::vector<int> list;
  uint64_t cursor = 0;
  bool take = true, absolute = false;
  for (uint64_t n : numbers) {
    if (absolute) {
      cursor = n;
      absolute = false;
      take = true;
    } else if (n == 0) {
      absolute = true;
    } else if (take) {
      if (cursor >= uint64_t(count) || n > uint64_t(count) - cursor ||
          list.size() + n > size_t(count))
        return std::nullopt;
      for (uint64_t i = 0; i < n; i++) list.push_back(int(cursor + i));
      cursor += n;
      take = false;
    } else {
      cursor = add_far(cursor, n);
      take = true;
    }
  }
  return list;
}

const char* archive_name(const std::string& path) { return path.c_str() + (path[0] == '/' ? 1 : 0); }

uint32_t file_size(const fileinfo& fi, int i) {
  uint32_t type = fi.modes[i] & 0xf000;
  if (type == 0x8000) return fi.sizes[i];
  if (type == 0xa000) return uint32_t(strlen(fi.linktos[i]));
  return 0;
}

void right_digest(const fileinfo& fi, const std::vector<int>& list, unsigned char out[16]) {
  md5_ctx md5;
  md5_init(&md5);
  for (int i : list) {
    uint32_t mode = fi.modes[i], type = mode & 0xf000, size = file_size(fi, i);
    const char* name = archive_name(fi.names[i]);
    md5_update(&md5, name, strlen(name) + 1);
    md5_update32(&md5, mode);
    md5_update32(&md5, size);
    md5_update32(&md5, type == 0x2000 || type == 0x6000 ? fi.rdevs[i] : 0);
    if (type == 0xa000) {
      md5_update(&md5, fi.linktos[i], strlen(fi.linktos[i]) + 1);
    } else if (type == 0x8000 && size > 0) {
      unsigned char d[32];
      int n = fi.digestalgo == 8 ? parsesha256(fi.digests[i], d) : parsemd5(fi.digests[i], d);
      md5_update(&md5, d, size_t(n));
    }
  }
  md5_final(out, &md5);
}

// Whether pmcreate would have used listed regular file i.
bool usable(const fileinfo& fi, int i) {
  if ((fi.modes[i] & 0xf000) != 0x8000) return true;
  const char* name = fi.names[i].c_str();
  bool colored = !fi.colors.empty() && (fi.colors[i] & 3) && !strstr(name, "lib/") &&
                 !strstr(name, "lib64/") && !strstr(name, "lib32/");
  return !(fi.flags[i] & 0x49) && (fi.verifyflags[i] & 3) == 3 && !colored;
}

int g_checked = 0;
bool g_rejected = false;

int odd_digest_check(const char*, int, const unsigned char* digest, uint32_t) {
  g_checked++;
  if (digest[0] & 1) g_rejected = true;
  return digest[0] & 1;
}

void check_layout(const std::vector<seqentry>& entries, const std::vector<int>& list,
                  const fileinfo& fi) {
  fuzz::check(entries.size() == list.size() + 1, "entry count");
  std::vector<unsigned char> hdr;
  uint32_t total = 0;
  for (size_t k = 0; k < entries.size(); k++) {
    const seqentry& se = entries[k];
    fuzz::check(se.offset == total, "entries not back to back");
    fuzz::check(se.hdrlen % 4 == 0 && se.datalen % 4 == 0, "entry lengths not multiples of 4");
    if (k == list.size()) {
      fuzz::check(se.fileindex == -1 && se.hdrlen == 124 && se.datalen == 0, "trailer entry");
    } else {
      fuzz::check(se.fileindex == list[k], "entry order");
      uint32_t type = fi.modes[se.fileindex] & 0xf000;
      uint32_t size = file_size(fi, se.fileindex);
      fuzz::check(se.datalen == (type == 0x8000 || type == 0xa000 ? (size + 3) & ~3u : 0), "entry data length");
    }
    hdr.assign(se.hdrlen + 4, 0xee);
    uint32_t n = format_seqentry_header(hdr.data(), se, fi);
    fuzz::check(n == se.hdrlen && hdr[se.hdrlen] == 0xee, "formatted header length");
    fuzz::check(memcmp(hdr.data(), "070701", 6) == 0, "formatted header magic");
    total += se.hdrlen + se.datalen;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::init_quiet();
  static const fileinfo* fi = [] {
    auto* f = new fileinfo;
    headfileinfo(fuzz::fixed_old_package().head.get(), *f);
    return f;
  }();
  if (size < 1) return 0;
  const int opt = data[0];
  std::vector<unsigned char> seq(data + 1, data + size);

  std::optional<std::vector<int>> list;
  // At most 17 bytes per listed file (three numbers of 11 units each) and one more.
  if (seq.size() >= 16 && seq.size() - 16 <= 17 * size_t(fi->count) + 1)
    list = decode(std::span(seq).subspan(16), fi->count);
  // The listed files up to the first one pmcreate never uses.
  size_t reached = list ? list->size() : 0;
  for (size_t k = 0; k < reached; k++)
    if (!usable(*fi, (*list)[k])) reached = k;
  const bool refused = list && reached < list->size();
  if (list && (opt & 2)) right_digest(*fi, *list, seq.data());

  g_checked = 0;
  g_rejected = false;
  seqcheck_fn check = (opt & 1) ? odd_digest_check : nullptr;
  try {
    std::vector<seqentry> entries = seqexpand(seq.data(), seq.size(), *fi, check);
    fuzz::check(list.has_value(), "a bad order was accepted");
    fuzz::check(!refused, "a file pmcreate never uses was accepted");
    fuzz::check(!g_rejected, "accepted although the check rejected a file");
    check_layout(entries, *list, *fi);
  } catch (const FatalError& e) {
    std::string msg = e.what();
    if (!list) {
      fuzz::check(msg == "corrupt delta: bad sequence\n", "bad order: wrong message");
    } else if (refused) {
      fuzz::check(msg.rfind("corrupt delta: sequence lists ", 0) == 0, "unusable file: wrong message");
    } else {
      fuzz::check(msg == "delta does not match installed data\n", "good order: wrong message");
      if (opt & 2) fuzz::check(g_rejected, "repaired digest refused");
    }
  }
  if (list && check) {
    int want = 0;
    for (size_t k = 0; k < reached; k++) {
      int i = (*list)[k];
      if ((fi->modes[i] & 0xf000) == 0x8000 && fi->sizes[i] > 0) want++;
    }
    fuzz::check(g_checked == want, "check not called once per listed file with data");
  }
  return 0;
}
