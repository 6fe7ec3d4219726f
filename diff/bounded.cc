#include "bounded.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <deque>
#include <new>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "fatal.h"
#include "growbuf.h"

namespace pm {

namespace {

constexpr size_t kCpioHeader = 110;
constexpr size_t kMaxNameSize = 4096;
constexpr size_t kPageBuf = 1 << 20;
constexpr uint64_t kSlack = 65536;  // old bytes taken beyond a piece's expected place
constexpr uint64_t kDigestMin = 64;  // smaller files are not paired by content
constexpr size_t kLeadCompare = 65536;  // leading bytes compared of a file past the chunk
constexpr int kMaxCandidates = 16;      // files of one length compared with a new one
constexpr uint32_t kAmbiguous = UINT32_MAX;
// Budget bytes per region kept in the tables: an archive of more, smaller
// entries is cut no further.
constexpr uint64_t kRegionCost = 256;
constexpr uint64_t kSufsortFixed = 512 * 1024;  // the suffix sort's prefix tables
constexpr const char* kAddFailed = "could not create compressed add block\n";
constexpr const char* kInFailed = "could not create indata block\n";

uint64_t align4(uint64_t v) { return (v + 3) & ~uint64_t(3); }

bool parse_hex8(const unsigned char* p, uint32_t* out) {
  uint32_t v = 0;
  for (int i = 0; i < 8; i++) {
    int h = hexval(char(p[i]));
    if (h < 0) return false;
    v = v << 4 | uint32_t(h);
  }
  *out = v;
  return true;
}

bool special(const std::string& name) { return !name.empty() && name[0] == '\1'; }

std::string_view basename_of(std::string_view name) {
  size_t slash = name.rfind('/');
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

// The name with every run of digits replaced by one '#': versioned names
// (libfoo.so.1.2.3, share/15/...) of two releases meet here.
std::string without_digits(std::string_view name) {
  std::string s;
  s.reserve(name.size());
  for (size_t i = 0; i < name.size(); i++) {
    bool digit = name[i] >= '0' && name[i] <= '9';
    if (!digit) s += name[i];
    else if (i == 0 || name[i - 1] < '0' || name[i - 1] > '9') s += '#';
  }
  return s;
}

// The old data, written once in order and then read at any offset.
class pagefile {
 public:
  pagefile() {
    std::string tmpl = std::string(tmpdir()) + "/pakmorphdiffXXXXXX";
    int fd = mkstemp(tmpl.data());
    if (fd < 0) fatal("could not create page area\n");
    unlink(tmpl.c_str());
    fd_.reset(fd);
    buf_.reserve(kPageBuf);
  }

  void append(const unsigned char* p, size_t n) {
    while (n > 0) {
      size_t k = std::min(n, kPageBuf - buf_.size());
      buf_.insert(buf_.end(), p, p + k);
      p += k;
      n -= k;
      if (buf_.size() == kPageBuf) flush();
    }
  }

  void flush() {
    const unsigned char* p = buf_.data();
    size_t n = buf_.size();
    while (n > 0) {
      ssize_t w = pwrite(fd_.get(), p, n, off_t(written_));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) fatal_perror("page area write");
      p += w;
      n -= size_t(w);
      written_ += uint64_t(w);
    }
    buf_.clear();
  }

  void read(uint64_t off, unsigned char* dst, size_t n) const {
    while (n > 0) {
      ssize_t r = pread(fd_.get(), dst, n, off_t(off));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) fatal_perror("page area read");
      if (r == 0) fatal("page area read: unexpected end\n");
      dst += r;
      n -= size_t(r);
      off += uint64_t(r);
    }
  }

  uint64_t size() const { return written_ + buf_.size(); }

 private:
  UniqueFd fd_;
  std::vector<unsigned char> buf_;
  uint64_t written_ = 0;
};

struct MkdiffStateFree {
  void operator()(mkdiff_state* st) const { mkdiff_stepfree(st); }
};

// Old bytes to gather; mid is where the new bytes are expected to match,
// and stays when the range must shrink.
struct range {
  uint64_t lo, hi, mid;
};

// Sorts and joins overlapping or touching ranges.
void merge_ranges(std::vector<range>& v) {
  std::sort(v.begin(), v.end(), [](const range& a, const range& b) { return a.lo < b.lo; });
  size_t out = 0;
  for (const range& r : v) {
    if (r.lo >= r.hi) continue;
    if (out > 0 && r.lo <= v[out - 1].hi) {
      range& last = v[out - 1];
      // The middle of the joined range: the middle of the larger part.
      if (r.hi - r.lo > last.hi - last.lo) last.mid = r.mid;
      last.hi = std::max(last.hi, r.hi);
    } else {
      v[out++] = r;
    }
  }
  v.resize(out);
}

// [lo, lo + len) moved as little as needed to lie within [0, total).
range fit(int64_t lo, uint64_t len, uint64_t total) {
  if (len >= total) return {0, total, total / 2};
  if (lo < 0) lo = 0;
  if (uint64_t(lo) + len > total) lo = int64_t(total - len);
  return {uint64_t(lo), uint64_t(lo) + len, uint64_t(lo) + len / 2};
}

}  // namespace

// ---- regions ----

regionscan::regionscan(uint64_t prefix, size_t max_regions)
    : prefix_(prefix), next_(prefix), need_(kCpioHeader),
      max_regions_(std::max<size_t>(max_regions, 2)) {
  if (prefix > 0) regions_.push_back({0, prefix, 0, 0, "\1head"});
}

void regionscan::take(const unsigned char* p, size_t n) {
  while (n > 0) {
    if (blob_) {
      pos_ += n;
      return;
    }
    if (pos_ < next_) {
      size_t k = size_t(std::min<uint64_t>(n, next_ - pos_));
      pos_ += k;
      p += k;
      n -= k;
      continue;
    }
    size_t k = std::min(n, need_ - hdr_.size());
    hdr_.insert(hdr_.end(), p, p + k);
    pos_ += k;
    p += k;
    n -= k;
    if (hdr_.size() == need_) header_done();
  }
}

void regionscan::to_rest(const char* name) {
  regions_.push_back({next_, UINT64_MAX, 0, 0, name});
  blob_ = true;
  hdr_.clear();
  hdr_.shrink_to_fit();
}

void regionscan::header_done() {
  const unsigned char* h = hdr_.data();
  if (regions_.size() + 1 >= max_regions_) {
    to_rest("\1rest");
    return;
  }
  if (need_ == kCpioHeader) {
    uint32_t namesize;
    if ((memcmp(h, "070701", 6) != 0 && memcmp(h, "070702", 6) != 0) ||
        !parse_hex8(h + 94, &namesize) || namesize == 0 || namesize > kMaxNameSize) {
      to_rest("\1rest");
      return;
    }
    need_ = kCpioHeader + namesize;
    return;
  }
  uint32_t filesize;
  if (!parse_hex8(h + 54, &filesize)) {
    to_rest("\1rest");
    return;
  }
  boundedregion r;
  r.start = next_;
  int64_t by = 0;
  while (!grows_.empty() && grows_.front().first < next_) grows_.pop_front();
  if (!grows_.empty() && grows_.front().first == next_) {
    by = grows_.front().second;
    grows_.pop_front();
  }
  // Entries are aligned from the start of the archive as it was stored,
  // before any entry grew.
  const uint64_t base = prefix_ + uint64_t(shift_);
  r.datastart = base + align4(next_ + need_ - base);
  r.datalen = uint64_t(int64_t(filesize) + by);
  r.end = uint64_t(int64_t(base + align4(r.datastart + filesize - base)) + by);
  shift_ += by;
  const char* name = reinterpret_cast<const char*>(h + kCpioHeader);
  r.name.assign(name, strnlen(name, need_ - kCpioHeader));
  bool trailer = r.name == "TRAILER!!!";
  next_ = r.end;
  regions_.push_back(std::move(r));
  hdr_.clear();
  need_ = kCpioHeader;
  if (trailer) to_rest("\1tail");
}

void regionscan::grows(uint64_t start, int64_t by) {
  if (by) grows_.emplace_back(start, by);
}

void regionscan::finish() {
  if (!blob_ && pos_ > next_) to_rest("\1rest");
  blob_ = true;
  for (boundedregion& r : regions_) {
    r.end = std::min(r.end, pos_);
    r.start = std::min(r.start, r.end);
  }
  while (!regions_.empty() && regions_.back().start == regions_.back().end) regions_.pop_back();
}

// ---- the diff ----

struct boundeddiff::impl {
  uint64_t oldcap = 0, newcap = 0;  // gathered old bytes, new chunk bytes
  cfile* newsrc = nullptr;
  const unsigned char* pending = nullptr;
  size_t pendinglen = 0;

  pagefile pages;
  regionscan oldscan, newscan;

  // Pairing: old region indexes by name, base name and both without digits;
  // regions of one data length, for pairing by content.
  std::unordered_map<std::string_view, uint32_t> byname, bybase;
  std::unordered_map<std::string, uint32_t> bynorm, bynormbase;
  std::unordered_multimap<uint64_t, uint32_t> bysize;
  std::vector<std::array<unsigned char, 16>> olddigest;
  std::vector<bool> havedigest;
  std::vector<int64_t> newpair;  // per new region: -2 undecided, -1 none, else old region

  malloc_bytes nbuf, gbuf;
  struct piece {
    uint64_t gstart, old, len;
  };
  std::vector<piece> pieces;

  int mode = 0;     // mkdiff's mode word; method 0: chosen for each chunk
  uint64_t budget = 0;
  std::unique_ptr<mkdiff_state, MkdiffStateFree> st;
  std::optional<growbuf_writer> addw;  // none in exact mode
  std::optional<growbuf_writer> inw;
  // A deque: it grows without copying what it holds (a long payload has
  // millions of instructions), and becomes the result's vector once the
  // buffers are gone.
  std::deque<diffinstr> instr;

  // Where the last copy ended, in the new and the old data.
  bool have_align = false;
  uint64_t align_new = 0, align_old = 0;

  std::vector<unsigned char> scratch;

  impl(uint64_t oldprefix, uint64_t newprefix, size_t max_regions)
      : oldscan(oldprefix, max_regions), newscan(newprefix, max_regions) {}

  void index_old();
  const std::array<unsigned char, 16>& digest_of(uint32_t i);
  int64_t pair_of(size_t ri, uint64_t cs, uint64_t len);
  void want_ranges(uint64_t cs, uint64_t len, std::vector<range>& want);
  void choose(uint64_t cs, std::vector<range>& want);
  void gather(const std::vector<range>& take);
  void diff_chunk(uint64_t cs, uint32_t len);
  void emit(const diffinstr& d, uint64_t cs);
  void record(const diffinstr& d);
  void run();
};

void boundeddiff::impl::index_old() {
  const std::vector<boundedregion>& regs = oldscan.regions();
  auto put = [](auto& map, auto key, uint32_t i) {
    auto [it, fresh] = map.emplace(std::move(key), i);
    if (!fresh && it->second != i) it->second = kAmbiguous;
  };
  for (uint32_t i = 0; i < regs.size(); i++) {
    const std::string& n = regs[i].name;
    byname.emplace(n, i);  // the first of equal names
    if (special(n)) continue;
    std::string_view base = basename_of(n);
    put(bybase, base, i);
    put(bynorm, without_digits(n), i);
    put(bynormbase, without_digits(base), i);
    if (regs[i].datalen >= kDigestMin && regs[i].datastart + regs[i].datalen <= regs[i].end)
      bysize.emplace(regs[i].datalen, i);
  }
  olddigest.resize(regs.size());
  havedigest.assign(regs.size(), false);
}

const std::array<unsigned char, 16>& boundeddiff::impl::digest_of(uint32_t i) {
  if (!havedigest[i]) {
    const boundedregion& r = oldscan.regions()[i];
    md5_ctx md5;
    md5_init(&md5);
    std::vector<unsigned char>& buf = scratch;
    buf.resize(kPageBuf);
    uint64_t total = pages.size();
    uint64_t at = std::min(r.datastart, total), left = std::min(r.datalen, total - at);
    while (left > 0) {
      size_t k = size_t(std::min<uint64_t>(left, buf.size()));
      pages.read(at, buf.data(), k);
      md5_update(&md5, buf.data(), k);
      at += k;
      left -= k;
    }
    md5_final(olddigest[i].data(), &md5);
    havedigest[i] = true;
  }
  return olddigest[i];
}

// The old region paired with new region ri, decided when first asked for
// (the chunk [cs, cs + len) being in the new buffer).
int64_t boundeddiff::impl::pair_of(size_t ri, uint64_t cs, uint64_t len) {
  if (newpair.size() <= ri) newpair.resize(ri + 1, -2);
  if (newpair[ri] != -2) return newpair[ri];
  const boundedregion& r = newscan.regions()[ri];
  int64_t found = -1;
  auto unique = [&](const auto& map, const auto& key) {
    auto it = map.find(key);
    if (found < 0 && it != map.end() && it->second != kAmbiguous) found = it->second;
  };
  if (auto it = byname.find(r.name); it != byname.end()) found = it->second;
  if (found < 0 && !special(r.name)) {
    if (r.datalen >= kDigestMin && r.datastart >= cs && r.datastart + kDigestMin <= cs + len) {
      // Renamed: the same length and digest, or for data that runs past the
      // chunk, the same length and the same leading bytes.
      auto [lo, hi] = bysize.equal_range(r.datalen);
      const unsigned char* data = nbuf.get() + (r.datastart - cs);
      bool whole = r.datastart + r.datalen <= cs + len;
      std::array<unsigned char, 16> dig;
      if (lo != hi && whole) {
        md5_ctx md5;
        md5_init(&md5);
        md5_update(&md5, data, size_t(r.datalen));
        md5_final(dig.data(), &md5);
      }
      size_t lead = size_t(std::min<uint64_t>(kLeadCompare, cs + len - r.datastart));
      int tries = 0;
      for (auto it = lo; it != hi && found < 0 && tries < kMaxCandidates; ++it, ++tries) {
        if (whole) {
          if (digest_of(it->second) == dig) found = it->second;
          continue;
        }
        scratch.resize(lead);
        pages.read(oldscan.regions()[it->second].datastart, scratch.data(), lead);
        if (memcmp(scratch.data(), data, lead) == 0) found = it->second;
      }
    }
    std::string_view base = basename_of(r.name);
    unique(bybase, base);
    unique(bynorm, without_digits(r.name));
    unique(bynormbase, without_digits(base));
  }
  newpair[ri] = found;
  return found;
}

// The old bytes that the paired regions of the chunk point to.
void boundeddiff::impl::want_ranges(uint64_t cs, uint64_t len, std::vector<range>& want) {
  const std::vector<boundedregion>& regs = newscan.regions();
  const std::vector<boundedregion>& olds = oldscan.regions();
  uint64_t ce = cs + len;
  auto it = std::upper_bound(regs.begin(), regs.end(), cs,
                             [](uint64_t v, const boundedregion& r) { return v < r.start; });
  if (it != regs.begin()) --it;
  for (size_t ri = size_t(it - regs.begin()); ri < regs.size() && regs[ri].start < ce; ri++) {
    const boundedregion& r = regs[ri];
    if (r.end <= cs) continue;
    int64_t p = pair_of(ri, cs, len);
    if (p < 0) continue;
    const boundedregion& o = olds[size_t(p)];
    if (r.start >= cs && r.end <= ce) {
      want.push_back({o.start, o.end, o.start + (o.end - o.start) / 2});
      continue;
    }
    // A piece of a region larger than the chunk: the old bytes where the
    // last copy points, or else at the same share of the old region.
    uint64_t a = std::max(r.start, cs), b = std::min(r.end, ce);
    int64_t expect;
    if (have_align && align_new >= r.start && align_new <= a && align_old >= o.start &&
        align_old <= o.end) {
      expect = int64_t(align_old + (a - align_new));
    } else if (r.end != UINT64_MAX && r.end > r.start) {
      long double share = (long double)(a - r.start) / (long double)(r.end - r.start);
      expect = int64_t(o.start + uint64_t(share * (o.end - o.start)));
    } else {
      expect = int64_t(o.start + (a - r.start));
    }
    uint64_t slack = (b - a) / 2 + kSlack;
    int64_t lo = std::max<int64_t>(int64_t(o.start), expect - int64_t(slack));
    int64_t hi = std::min<int64_t>(int64_t(o.end), expect + int64_t(b - a + slack));
    int64_t mid = std::clamp<int64_t>(expect + int64_t(b - a) / 2, lo, hi);
    if (lo < hi) want.push_back({uint64_t(lo), uint64_t(hi), uint64_t(mid)});
  }
}

// Turns the wanted ranges into at most oldcap bytes of old data to gather:
// the whole span when it fits, else the ranges themselves; either grown
// into the room that is left.
void boundeddiff::impl::choose(uint64_t cs, std::vector<range>& want) {
  uint64_t total = pages.size();
  merge_ranges(want);
  if (want.empty()) {
    uint64_t at = have_align ? align_old + (cs - align_new) : cs;
    want.push_back(fit(int64_t(std::min(at, total)) - int64_t(oldcap / 4), oldcap, total));
    return;
  }
  uint64_t span = want.back().hi - want.front().lo;
  if (span <= oldcap) {
    uint64_t lo = want.front().lo;
    want.assign(1, fit(int64_t(lo) - int64_t((oldcap - span) / 2), oldcap, total));
    return;
  }
  uint64_t sum = 0;
  for (const range& r : want) sum += r.hi - r.lo;
  if (sum > oldcap) {
    // Each range keeps its share, around its middle.
    for (range& r : want) {
      uint64_t len = r.hi - r.lo;
      uint64_t keep = uint64_t((long double)len * oldcap / sum);
      uint64_t lo = r.mid - std::min(r.mid - r.lo, keep / 2);
      lo = std::min(lo, r.hi - keep);
      r.lo = lo;
      r.hi = lo + keep;
    }
  } else {
    uint64_t grow = (oldcap - sum) / (2 * want.size());
    for (range& r : want) {
      r.lo = r.lo > grow ? r.lo - grow : 0;
      r.hi = std::min(total, r.hi + grow);
    }
  }
  merge_ranges(want);
  // Rounding and merging never add bytes, but keep the bound plain.
  uint64_t left = oldcap;
  for (range& r : want) {
    r.hi = r.lo + std::min(r.hi - r.lo, left);
    left -= r.hi - r.lo;
  }
  merge_ranges(want);
}

void boundeddiff::impl::gather(const std::vector<range>& take) {
  pieces.clear();
  uint64_t g = 0;
  for (const range& r : take) {
    uint64_t len = r.hi - r.lo;
    pages.read(r.lo, gbuf.get() + g, size_t(len));
    pieces.push_back({g, r.lo, len});
    g += len;
  }
}

void boundeddiff::impl::record(const diffinstr& d) {
  if (!instr.empty()) {
    diffinstr& last = instr.back();
    if (last.extralen == 0 && (d.copylen == 0 || d.copyoff == last.copyoff + last.copylen)) {
      last.copylen += d.copylen;
      last.extralen = d.extralen;
      last.extraoff = d.extraoff;
      return;
    }
    if (d.copylen == 0 && last.extraoff + last.extralen == d.extraoff) {
      last.extralen += d.extralen;
      return;
    }
  }
  if (d.copylen == 0 && d.extralen == 0) return;
  try {
    instr.push_back(d);
  } catch (const std::bad_alloc&) {
    fatal("out of memory\n");
  }
}

// One instruction of a chunk at cs: its add data and literal bytes go out,
// its copy is split where the gathered pieces meet.
void boundeddiff::impl::emit(const diffinstr& d, uint64_t cs) {
  const unsigned char* nw = nbuf.get();
  const unsigned char* old = gbuf.get();
  uint32_t c = d.copylen, e = d.extralen, x = d.extraoff, o = d.copyoff;
  if (e > 0) inw->write(nw + x, e);
  if (c > 0 && addw)
    mkdiff_add_bytes(old + o, nw + x - c, c, [this](const unsigned char* p, size_t k) { addw->write(p, k); });
  if (c == 0) {
    record(diffinstr{0, e, uint32_t(cs + x), 0});
    return;
  }
  auto it = std::upper_bound(pieces.begin(), pieces.end(), uint64_t(o),
                             [](uint64_t v, const piece& p) { return v < p.gstart; });
  --it;
  uint64_t nat = cs + x - c;
  while (c > 0) {
    uint64_t in_piece = it->gstart + it->len - o;
    uint32_t k = uint32_t(std::min<uint64_t>(c, in_piece));
    uint64_t abs = it->old + (o - it->gstart);
    nat += k;
    c -= k;
    o += k;
    record(diffinstr{k, c == 0 ? e : 0, uint32_t(nat), uint32_t(abs)});
    align_new = nat;
    align_old = abs + k;
    have_align = true;
    if (c > 0) ++it;
  }
}

void boundeddiff::impl::diff_chunk(uint64_t cs, uint32_t len) {
  std::vector<range> want;
  want_ranges(cs, len, want);
  choose(cs, want);
  gather(want);
  uint64_t glen = pieces.empty() ? 0 : pieces.back().gstart + pieces.back().len;

  // Continue the last copy where the gathered data holds its old bytes.
  uint32_t lastpos = 0, lastscan = 0, scan = 0;
  if (have_align) {
    uint64_t at = align_old + (cs - align_new);
    for (const piece& p : pieces)
      if (at >= p.old && at < p.old + p.len) lastpos = uint32_t(p.gstart + (at - p.old));
  }
  // The suffix sort where its index (4 bytes per old byte) fits in half
  // the budget, else the block hash; or the method asked for.
  int m = mode & MKDIFF_METHOD_MASK;
  if (m == 0) m = glen * 4 + kSufsortFixed <= budget / 2 ? MKDIFF_SUFSORT : MKDIFF_HASH;
  st.reset(mkdiff_stepinit(m | (mode & ~MKDIFF_METHOD_MASK)));
  if (!st) fatal("out of memory\n");
  // With add data, stretches of a copy that mostly disagree become literal
  // (as in the in-memory diff).
  const bool runs = addw.has_value() && !(mode & MKDIFF_EXACT);
  std::vector<diffinstr> parts;
  while (lastscan < len) {
    diffinstr d;
    mkdiff_step(st.get(), gbuf.get(), uint32_t(glen), nbuf.get(), len, &d, &scan, &lastpos,
                &lastscan);
    if (!runs) {
      emit(d, cs);
      continue;
    }
    parts.assign(1, d);
    mkdiff_literal_runs(parts, gbuf.get(), uint32_t(glen), nbuf.get(), len);
    for (const diffinstr& p : parts) emit(p, cs);
  }
}

void boundeddiff::impl::run() {
  nbuf.reset(static_cast<unsigned char*>(memalloc(size_t(newcap))));
  gbuf.reset(static_cast<unsigned char*>(memalloc(size_t(oldcap))));
  uint64_t cs = 0;
  size_t fill = 0;
  bool newend = false;
  for (;;) {
    while (fill < newcap && !newend) {
      unsigned char* at = nbuf.get() + fill;
      size_t room = size_t(newcap) - fill;
      size_t got;
      if (pendinglen > 0) {
        got = std::min(room, pendinglen);
        memcpy(at, pending, got);
        pending += got;
        pendinglen -= got;
      } else {
        int n = newsrc->read(newsrc, at, int(std::min<size_t>(room, 1u << 30)));
        if (n < 0) fatal("payload read failed\n");
        if (n == 0) {
          newend = true;
          newscan.finish();
          break;
        }
        got = size_t(n);
      }
      newscan.take(at, got);
      fill += got;
      if (cs + fill > UINT32_MAX) fatal("cpio archive to big\n");
    }
    if (fill == 0) break;
    size_t len = fill;
    if (!newend) {
      // End the chunk where a region starts, in its second half if one does.
      const std::vector<boundedregion>& regs = newscan.regions();
      auto it = std::lower_bound(regs.begin(), regs.end(), cs + fill,
                                 [](const boundedregion& r, uint64_t v) { return r.start < v; });
      if (it != regs.begin() && (it - 1)->start > cs + fill / 2) len = size_t((it - 1)->start - cs);
    }
    diff_chunk(cs, uint32_t(len));
    memmove(nbuf.get(), nbuf.get() + len, fill - len);
    fill -= len;
    cs += len;
  }
}

// ---- budgets ----

uint64_t parse_memsize(const char* arg) {
  constexpr uint64_t kMax = uint64_t(1) << 40;
  const char* p = arg;
  uint64_t v = 0;
  bool digits = false;
  for (; *p >= '0' && *p <= '9'; p++) {
    v = v * 10 + uint64_t(*p - '0');
    digits = true;
    if (v > kMax) fatal("illegal memory size: %s\n", arg);
  }
  int shift = 0;
  switch (*p) {
    case 'k': case 'K': shift = 10; p++; break;
    case 'm': case 'M': shift = 20; p++; break;
    case 'g': case 'G': shift = 30; p++; break;
    default: break;
  }
  if (!digits || *p != '\0' || v == 0 || v > kMax >> shift)
    fatal("illegal memory size: %s\n", arg);
  return v << shift;
}

uint64_t memory_available() {
  long pages = sysconf(_SC_PHYS_PAGES), pagesize = sysconf(_SC_PAGESIZE);
  uint64_t avail = pages > 0 && pagesize > 0 ? uint64_t(pages) * uint64_t(pagesize) : UINT64_MAX;
  for (int which : {RLIMIT_AS, RLIMIT_DATA}) {
    rlimit rl;
    if (getrlimit(which, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY)
      avail = std::min<uint64_t>(avail, rl.rlim_cur);
  }
  return avail;
}

uint64_t bounded_default(uint64_t oldsize, uint64_t newsize, uint64_t available) {
  if (3 * oldsize + 2 * newsize <= available / 2) return 0;
  return std::min(kDefaultBudget, available / 4);
}

// ---- interface ----

boundeddiff::boundeddiff(uint64_t budget, cfile* newsrc, const unsigned char* pending,
                         size_t pendinglen, uint64_t oldprefix, uint64_t newprefix, int mode,
                         int addcomp)
    : d_(std::make_unique<impl>(oldprefix, newprefix,
                                size_t(std::max(budget, kBoundedMinBudget) / kRegionCost))) {
  budget = std::max(budget, kBoundedMinBudget);
  // Half the budget for gathered old data, a quarter for the chunk of new
  // data. The index of the gathered data adds about as much again as that
  // data (four 32-bit slots per 16 bytes).
  d_->oldcap = budget / 2 / 16 * 16;
  d_->newcap = budget / 4;
  d_->newsrc = newsrc;
  d_->pending = pending;
  d_->pendinglen = pendinglen;
  const bool exact = (mode & MKDIFF_EXACT) != 0;
  if (!exact) d_->addw.emplace(addcomp, kAddFailed);
  d_->inw.emplace(CFILE_Z_NONE, kInFailed);
  if ((mode & MKDIFF_METHOD_MASK) != 0 && !diffmethod_find(mode))
    fatal("mkdiff: unknown diff method\n");
  d_->mode = mode;
  d_->budget = budget;
}

boundeddiff::~boundeddiff() = default;

void boundeddiff::feed(const unsigned char* bytes, size_t len) {
  d_->pages.append(bytes, len);
  d_->oldscan.take(bytes, len);
}

void boundeddiff::old_entry_grows(uint64_t start, int64_t by) { d_->oldscan.grows(start, by); }
void boundeddiff::new_entry_grows(uint64_t start, int64_t by) { d_->newscan.grows(start, by); }

void boundeddiff::finish(boundedresult& r) {
  impl& d = *d_;
  d.pages.flush();
  d.oldscan.finish();
  d.index_old();
  d.run();
  r = boundedresult{};
  r.newlen = d.newscan.pos();
  d.nbuf.reset();
  d.gbuf.reset();
  d.st.reset();
  if (d.addw) r.addblk = d.addw->finish_vector();
  r.indata = d.inw->finish(&r.inlen);
  try {
    r.instr.assign(d.instr.begin(), d.instr.end());
  } catch (const std::bad_alloc&) {
    fatal("out of memory\n");
  }
  std::deque<diffinstr>().swap(d.instr);
}

}  // namespace pm
