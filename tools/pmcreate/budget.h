// pmcreate's side of the bounded diff (diff/bounded.h): the payload sizes
// that decide the default budget, and the result in the windowed form.
#ifndef PAKMORPH_TOOLS_PMCREATE_BUDGET_H_
#define PAKMORPH_TOOLS_PMCREATE_BUDGET_H_

#include <cstdint>

#include "bounded.h"
#include "rpmhead.h"
#include "window.h"

namespace pm {

// The payload size that a package header gives (the sum of its file sizes),
// 0 when it gives none.
uint64_t payload_estimate(const rpmheader* h);

// bounded_default for the payloads of the packages of these headers.
uint64_t default_budget(const rpmheader* oldh, const rpmheader* newh, uint64_t available);

// Finishes the bounded diff; the result in the form of the windowed one.
void budget_finish(boundeddiff& bd, windowresult& r);

}  // namespace pm

#endif  // PAKMORPH_TOOLS_PMCREATE_BUDGET_H_
