/*
 * Takes the first TAG_SIZE value of each header for the default budget, and moves a finished
 * bounded diff's buffers into a windowresult, so later steps handle one result type.
 */
#include "budget.h"

namespace pm {

uint64_t payload_estimate(const rpmheader* h) {
  auto v = headgetint32(h, TAG_SIZE);
  return v && !v->empty() ? (*v)[0] : 0;
}

uint64_t default_budget(const rpmheader* oldh, const rpmheader* newh, uint64_t available) {
  return bounded_default(payload_estimate(oldh), payload_estimate(newh), available);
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
