// --memory: deltas made in bounded memory (see diff/bounded.h), and the
// budget taken when no option asks for one.
#ifndef PAKMORPH_TOOLS_PMCREATE_BUDGET_H_
#define PAKMORPH_TOOLS_PMCREATE_BUDGET_H_

#include <cstdint>

#include "bounded.h"
#include "rpmhead.h"
#include "window.h"

namespace pm {

// The budget taken without --memory when the in-memory diff would not fit.
constexpr uint64_t kDefaultBudget = uint64_t(256) << 20;

// A size: decimal digits with an optional K, M or G (powers of 1024).
// Stops with "illegal memory size: %s\n" on anything else, on 0 and on
// sizes beyond 2^40.
uint64_t parse_memsize(const char* arg);

// The bytes that this process may still allocate: physical memory, bounded
// by the address space and data limits.
uint64_t memory_available();

// The budget for a delta between the packages of these headers when no
// option chose one: 0 (in memory) unless the payloads, as the headers give
// their sizes, would need more than half of `available` in memory; then
// kDefaultBudget, or a quarter of `available` when that is less.
uint64_t default_budget(const rpmheader* oldh, const rpmheader* newh, uint64_t available);

// Finishes the bounded diff; the result in the form of the windowed one.
void budget_finish(boundeddiff& bd, windowresult& r);

}  // namespace pm

#endif  // PAKMORPH_TOOLS_PMCREATE_BUDGET_H_
