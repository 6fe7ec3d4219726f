// The diff driver: walks the new string, asks the match search for the next
// worthwhile match and decides between two matches how far the previous copy
// runs on, how far the next one reaches back and which bytes are literal.
#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>

#include "fatal.h"
#include "mkdiff.h"

namespace pm {

// ---- bzip2 output block ----

bzblock::~bzblock() {
  strm.reset();
  free(buf);
}

bzblock* bzblock_new() {
  std::unique_ptr<bzblock> bz;
  try {
    bz = std::make_unique<bzblock>();
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  bz->strm.reset(cfile_open('w', CFILE_SRC_GROWBUF, &bz->buf, CFILE_Z_BZIP2, CFILE_NOLIMIT, nullptr, nullptr));
  if (!bz->strm) return nullptr;
  return bz.release();
}

int bzblock_append(bzblock* bzf, const unsigned char* buf, int len) {
  if (len < 0) return -1;
  if (bzf->strm->write(bzf->strm.get(), buf, len) != len) return -1;
  bzf->len = static_cast<int>(bzf->strm->count);
  return len;
}

int bzblock_close(bzblock* bzf, unsigned char** bufp, int* lenp) {
  std::unique_ptr<bzblock> bz(bzf);
  cfile* f = bz->strm.release();
  int n = f->close(f);
  if (n < 0) return -1;
  *bufp = bz->buf;
  *lenp = n;
  bz->buf = nullptr;
  return 0;
}

// ---- the walk ----

namespace {

constexpr size_t kInstrStep = 32;

struct IndexFree {
  const diffmethod* method;
  void operator()(void* index) const { method->free(index); }
};

// Where the walk stands: the next match and how the instruction ending at it
// is split.
struct Split {
  uint32_t scan;  // new position of the next match (newlen: none)
  uint32_t pos;   // its old position
  uint32_t len;   // its length
  uint32_t lenf;  // bytes the previous copy runs on
  uint32_t lenb;  // bytes the next copy reaches back
};

// How far the copy of old at lastpos, aligned with new at lastscan, runs on:
// the longest prefix (of at most n bytes) with the best balance of agreeing
// over disagreeing bytes, ties going to the longer prefix.
uint32_t forward_len(const unsigned char* old, const unsigned char* nw, uint32_t n) {
  int64_t score = 0, best = 0;
  uint32_t lenf = 0;
  for (uint32_t i = 0; i < n;) {
    if (n - i >= 8 && memcmp(old + i, nw + i, 8) == 0) {
      // Eight agreeing bytes: the score only rises, so only the last counts.
      i += 8;
      score += 8;
      if (score >= best) {
        best = score;
        lenf = i;
      }
      continue;
    }
    score += old[i] == nw[i] ? 1 : -1;
    i++;
    if (score >= best) {
      best = score;
      lenf = i;
    }
  }
  return lenf;
}

// The same balance backwards from old[pos], new[scan] (exclusive), over at
// most n bytes.
uint32_t backward_len(const unsigned char* old_end, const unsigned char* new_end, uint32_t n) {
  int64_t score = 0, best = 0;
  uint32_t lenb = 0;
  for (uint32_t i = 1; i <= n; i++) {
    score += old_end[-static_cast<ptrdiff_t>(i)] == new_end[-static_cast<ptrdiff_t>(i)] ? 1 : -1;
    if (score >= best) {
      best = score;
      lenb = i;
    }
  }
  return lenb;
}

Split find_split(const diffmethod* method, void* index, bool exact, const unsigned char* old,
                 uint32_t oldlen, const unsigned char* nw, uint32_t newlen, uint32_t from,
                 uint32_t lastpos, uint32_t lastscan) {
  Split s{};
  uint32_t lastoffset = exact ? oldlen : lastpos - lastscan;
  s.scan = method->findnext(index, old, oldlen, nw, newlen, lastoffset, from, &s.pos, &s.len);

  uint32_t gap = s.scan > lastscan ? s.scan - lastscan : 0;
  uint32_t oldleft = lastpos < oldlen ? oldlen - lastpos : 0;
  uint32_t n = std::min(gap, oldleft);
  if (exact) {
    s.lenf = 0;
    while (s.lenf < n && old[lastpos + s.lenf] == nw[lastscan + s.lenf]) s.lenf++;
    s.lenb = 0;
    return s;
  }
  s.lenf = forward_len(old + lastpos, nw + lastscan, n);
  s.lenb = 0;
  if (s.scan != newlen && s.scan != lastscan && s.pos != 0)
    s.lenb = backward_len(old + s.pos, nw + s.scan, std::min(gap, s.pos));

  if (lastscan + s.lenf > s.scan - s.lenb) {
    // Both copies claim the bytes in between: give the forward copy the
    // prefix where it agrees best relative to the backward one.
    uint32_t ov = (lastscan + s.lenf) - (s.scan - s.lenb);
    const unsigned char* np = nw + s.scan - s.lenb;
    const unsigned char* fwd = old + lastpos + s.lenf - ov;
    const unsigned char* bwd = old + s.pos - s.lenb;
    int64_t score = 0, best = 0;
    uint32_t lens = 0;
    for (uint32_t k = 0; k < ov; k++) {
      score += (np[k] == fwd[k]) - (np[k] == bwd[k]);
      if (score > best) {
        best = score;
        lens = k + 1;
      }
    }
    s.lenf = s.lenf + lens - ov;
    s.lenb -= lens;
  }
  return s;
}

diffinstr make_instr(const Split& s, uint32_t lastpos, uint32_t lastscan) {
  return diffinstr{s.lenf, (s.scan - s.lenb) - (lastscan + s.lenf), lastscan + s.lenf, lastpos};
}

void add_instr(std::vector<diffinstr>& instr, const diffinstr& d) {
  if (instr.size() % kInstrStep == 0 && instr.size() == instr.capacity()) {
    // Capacity stays a multiple of the step; doubling keeps long walks linear.
    try {
      instr.reserve(instr.empty() ? kInstrStep : 2 * instr.size());
    } catch (const std::bad_alloc&) {
      fatal("out of memory\n");
    }
  }
  instr.push_back(d);
}

void append_add(bzblock* bz, const unsigned char* old, const unsigned char* nw, uint32_t n) {
  mkdiff_add_bytes(old, nw, n, [bz](const unsigned char* p, size_t k) {
    if (bzblock_append(bz, p, static_cast<int>(k)) != static_cast<int>(k))
      fatal("could not append to data block\n");
  });
}

// mkdiff_literal_runs' scores.
constexpr int64_t kDisagreeScore = 1;
constexpr int64_t kAgreeScore = -2;
constexpr int64_t kLiteralScore = 16;

// The stretches [start, end) of the n copied bytes (old o, new n) that
// become literal, in order.
void literal_stretches(const unsigned char* o, const unsigned char* nw, uint32_t n,
                       std::vector<std::pair<uint32_t, uint32_t>>& out) {
  out.clear();
  // An agreeing byte, or a disagreeing one whose difference repeats the one
  // before (a run of one value, next to nothing in the add data).
  auto cheap = [&](uint32_t i) {
    return o[i] == nw[i] || (i > 0 && uint8_t(nw[i] - o[i]) == uint8_t(nw[i - 1] - o[i - 1]));
  };
  uint32_t k = 0;
  while (k < n) {
    while (k < n && cheap(k)) k++;
    if (k == n) break;
    // A stretch starts at a disagreeing byte and ends where its score was
    // highest; it is given up once the score falls to 0.
    uint32_t start = k, end = k;
    int64_t score = 0, best = 0;
    for (; k < n; k++) {
      score += cheap(k) ? kAgreeScore : kDisagreeScore;
      if (score > best) {
        best = score;
        end = k + 1;
      }
      if (score <= 0) break;
    }
    if (best >= kLiteralScore) {
      out.emplace_back(start, end);
      k = end;
    }
  }
}

constexpr const diffmethod* kMethods[] = {&diffmethod_blockhash, &diffmethod_sufsort};

}  // namespace

const diffmethod* diffmethod_find(int mode) {
  for (const diffmethod* m : kMethods)
    if (m->id == (mode & MKDIFF_METHOD_MASK)) return m;
  return nullptr;
}

void mkdiff_literal_runs(std::vector<diffinstr>& instr, const unsigned char* old, uint32_t oldlen,
                         const unsigned char* new_, uint32_t newlen) {
  std::vector<diffinstr> out;
  std::vector<std::pair<uint32_t, uint32_t>> runs;
  for (const diffinstr& d : instr) {
    // The copy's new position: its literal bytes follow it.
    const uint32_t at = d.extraoff - d.copylen;
    if (d.copylen > 0 && d.extraoff >= d.copylen && uint64_t{d.copyoff} + d.copylen <= oldlen &&
        d.extraoff <= newlen)
      literal_stretches(old + d.copyoff, new_ + at, d.copylen, runs);
    else
      runs.clear();
    uint32_t done = 0;  // copied bytes of d already placed
    for (auto [a, b] : runs) {
      if (a == done && !out.empty() && out.back().extraoff + out.back().extralen == at + a) {
        // Right after the previous instruction's literal bytes: they grow.
        out.back().extralen += b - a;
      } else {
        out.push_back(diffinstr{a - done, b - a, at + a, d.copyoff + done});
      }
      done = b;
    }
    if (done == d.copylen && !runs.empty())
      out.back().extralen += d.extralen;  // the copy ended in literal bytes
    else
      out.push_back(diffinstr{d.copylen - done, d.extralen, d.extraoff, d.copyoff + done});
  }
  instr = std::move(out);
}

int mkdiff_choose(uint64_t oldlen, uint64_t newlen) {
  (void)newlen;
  return oldlen <= kSufsortMaxOld ? MKDIFF_SUFSORT : MKDIFF_HASH;
}

uint64_t mkdiff_estimate(const std::vector<diffinstr>& instr, const unsigned char* old,
                         const unsigned char* new_, std::optional<uint64_t> addsize) {
  unsigned char* block = nullptr;
  cfile_ptr f(cfile_open('w', CFILE_SRC_GROWBUF, &block, CFILE_Z_ZSTD, CFILE_NOLIMIT, nullptr, nullptr));
  if (!f) fatal("mkdiff: could not create compression stream\n");
  auto put = [&](const unsigned char* p, size_t n) {
    if (n && f->write(f.get(), p, int(n)) != int(n)) fatal("mkdiff: could not compress\n");
  };
  // The records as a delta stores them, a field of all records at a time.
  std::vector<unsigned char> words;
  words.reserve(instr.size() * 12);
  auto word = [&](uint32_t v) {
    const unsigned char b[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
    words.insert(words.end(), b, b + 4);
  };
  for (const diffinstr& d : instr) word(d.extralen);
  uint32_t lastend = 0;
  for (const diffinstr& d : instr) {
    word(d.copyoff - lastend);
    lastend = d.copyoff + d.copylen;
  }
  for (const diffinstr& d : instr) word(d.copylen);
  put(words.data(), words.size());
  for (const diffinstr& d : instr) put(new_ + d.extraoff, d.extralen);
  if (!addsize)
    for (const diffinstr& d : instr)
      mkdiff_add_bytes(old + d.copyoff, new_ + (d.extraoff - d.copylen), d.copylen, put);
  cfile* raw = f.release();
  const int len = raw->close(raw);
  std::unique_ptr<unsigned char, decltype(&free)> owned(block, &free);
  if (len < 0) fatal("mkdiff: could not compress\n");
  return uint64_t(len) + addsize.value_or(0);
}

int mkdiff_auto(int flags, const unsigned char* old, uint32_t oldlen, const unsigned char* new_,
                uint32_t newlen, std::vector<diffinstr>& instr, std::vector<unsigned char>* addblk,
                const std::function<void(std::vector<diffinstr>&)>& refine) {
  if (refine && addblk) fatal("internal error\n");
  if (oldlen > kSufsortMaxOld) {
    mkdiff(MKDIFF_HASH | flags, old, oldlen, new_, newlen, instr, addblk);
    if (refine) refine(instr);
    return MKDIFF_HASH;
  }
  const bool exact = (flags & MKDIFF_EXACT) != 0;
  struct candidate {
    int method;
    std::vector<diffinstr> instr;
    std::vector<unsigned char> addblk;
    uint64_t cost = 0;
  };
  // On a tie the suffix sort's result is kept.
  candidate cands[2] = {{MKDIFF_SUFSORT, {}, {}}, {MKDIFF_HASH, {}, {}}};
  for (candidate& c : cands) {
    mkdiff(c.method | flags, old, oldlen, new_, newlen, c.instr, addblk ? &c.addblk : nullptr);
    if (refine) refine(c.instr);
    std::optional<uint64_t> addsize;
    if (exact) addsize = 0;
    else if (addblk) addsize = c.addblk.size();
    c.cost = mkdiff_estimate(c.instr, old, new_, addsize);
  }
  candidate& best = cands[1].cost < cands[0].cost ? cands[1] : cands[0];
  instr = std::move(best.instr);
  if (addblk) *addblk = std::move(best.addblk);
  return best.method;
}

int parse_methodname(const char* name) {
  if (strcmp(name, "hash") == 0) return MKDIFF_HASH;
  if (strcmp(name, "sufsort") == 0) return MKDIFF_SUFSORT;
  if (strcmp(name, "auto") == 0) return 0;
  fatal("unknown diff method: %s\n", name);
}

void mkdiff(int mode, const unsigned char* old, uint32_t oldlen, const unsigned char* new_,
            uint32_t newlen, std::vector<diffinstr>& instr, std::vector<unsigned char>* addblk) {
  const bool exact = (mode & MKDIFF_EXACT) != 0;
  const diffmethod* method = diffmethod_find(mode);
  if (!method) fatal("mkdiff: unknown diff method\n");
  instr.clear();
  if (addblk) addblk->clear();

  std::unique_ptr<bzblock> bz;
  if (addblk && !exact) {
    bz.reset(bzblock_new());
    if (!bz) fatal("mkdiff: could not create compression stream\n");
  }
  std::unique_ptr<void, IndexFree> index(method->create(old, oldlen), IndexFree{method});
  if (!index) fatal("mkdiff: could not create data\n");

  uint32_t lastscan = 0, lastpos = 0, scan = 0, len = 0;
  while (lastscan < newlen) {
    Split s = find_split(method, index.get(), exact, old, oldlen, new_, newlen, scan + len, lastpos,
                         lastscan);
    add_instr(instr, make_instr(s, lastpos, lastscan));
    if (bz && s.lenf > 0) append_add(bz.get(), old + lastpos, new_ + lastscan, s.lenf);
    scan = s.scan;
    len = s.len;
    lastscan = s.scan - s.lenb;
    lastpos = s.pos - s.lenb;
  }

  if (bz) {
    unsigned char* buf = nullptr;
    int buflen = 0;
    if (bzblock_close(bz.release(), &buf, &buflen) != 0) fatal("could not close data block\n");
    std::unique_ptr<unsigned char, decltype(&free)> owned(buf, &free);
    addblk->assign(buf, buf + buflen);
  }
}

// ---- incremental form ----

mkdiff_state* mkdiff_stepinit(int mode) {
  const diffmethod* method = diffmethod_find(mode);
  if (!method) return nullptr;
  std::unique_ptr<mkdiff_state> st;
  try {
    st = std::make_unique<mkdiff_state>();
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  st->method = method;
  st->index = nullptr;
  st->exact = mode & MKDIFF_EXACT ? 1 : 0;
  return st.release();
}

void mkdiff_step(mkdiff_state* st, const unsigned char* old, uint32_t oldlen,
                 const unsigned char* new_, uint32_t newlen, diffinstr* d, uint32_t* scanp,
                 uint32_t* lastposp, uint32_t* lastscanp) {
  if (!st->index) {
    st->index = st->method->create(old, oldlen);
    if (!st->index) fatal("mkdiff: could not create data\n");
  }
  uint32_t lastpos = *lastposp, lastscan = *lastscanp;
  Split s = find_split(st->method, st->index, st->exact != 0, old, oldlen, new_, newlen, *scanp,
                       lastpos, lastscan);
  *d = make_instr(s, lastpos, lastscan);
  *scanp = s.scan + s.len;
  *lastscanp = s.scan - s.lenb;
  // Without a match, stay just after the copy so that a caller that grows
  // its windows can continue it.
  *lastposp = s.scan == newlen ? lastpos + s.lenf : s.pos - s.lenb;
}

void mkdiff_stepreset(mkdiff_state* st) {
  if (st->index) st->method->free(st->index);
  st->index = nullptr;
}

void mkdiff_stepfree(mkdiff_state* st) {
  std::unique_ptr<mkdiff_state> owned(st);
  mkdiff_stepreset(st);
}

}  // namespace pm
