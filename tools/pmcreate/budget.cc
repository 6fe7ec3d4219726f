#include "budget.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "fatal.h"

namespace pm {

namespace {

constexpr int kTagSize = 1009;  // SIZE: the sum of the file sizes
constexpr uint64_t kMaxMemSize = uint64_t(1) << 40;

uint64_t payload_estimate(const rpmheader* h) {
  auto v = headgetint32(h, kTagSize);
  return v && !v->empty() ? (*v)[0] : 0;
}

}  // namespace

uint64_t parse_memsize(const char* arg) {
  const char* p = arg;
  uint64_t v = 0;
  bool digits = false;
  for (; *p >= '0' && *p <= '9'; p++) {
    v = v * 10 + uint64_t(*p - '0');
    digits = true;
    if (v > kMaxMemSize) fatal("illegal memory size: %s\n", arg);
  }
  int shift = 0;
  switch (*p) {
    case 'k': case 'K': shift = 10; p++; break;
    case 'm': case 'M': shift = 20; p++; break;
    case 'g': case 'G': shift = 30; p++; break;
    default: break;
  }
  if (!digits || *p != '\0' || v == 0 || v > kMaxMemSize >> shift)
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

uint64_t default_budget(const rpmheader* oldh, const rpmheader* newh, uint64_t available) {
  // In memory: the old data with its index (about as large again), the
  // new data and what the delta takes from it.
  uint64_t need = 3 * payload_estimate(oldh) + 2 * payload_estimate(newh);
  if (need <= available / 2) return 0;
  return std::min(kDefaultBudget, available / 4);
}

void budget_finish(boundeddiff& bd, windowresult& r) {
  boundedresult b;
  bd.finish(b);
  r = windowresult{};
  r.instr = std::move(b.instr);
  r.addblk = std::move(b.addblk);
  r.indata = std::move(b.indata);
  r.inlen = b.inlen;
}

}  // namespace pm
