/*
 * Draws a one-line progress display on standard error and prints the closing table of a run. The
 * constructor fixes the totals and the start time that rate and time left are worked out from.
 * done() adds one finished job and redraws, while set_done() only stores counts, so its caller has
 * to call show() itself. finish() wipes the line so that later output starts clean.
 * print_summary() uses none of that state: it counts the index records afresh, apart from the two
 * counts handed in.
 */
#include "progress.h"

#include <map>

namespace pm::repo {

// Steps are powers of 1000, not 1024: 1500000 becomes 1500, then 1.5 with u = 2, giving "1.5 MB".
// Plain bytes get no decimal.
std::string human_bytes(double b) {
  const char* units[] = {"B", "KB", "MB", "GB", "TB"};
  int u = 0;
  // The bound on u keeps the index inside units, so very large values stay in TB, as in "5000.0
  // TB".
  while (b >= 1000 && u < 4) {
    b /= 1000;
    u++;
  }
  char buf[32];
  snprintf(buf, sizeof buf, u ? "%.1f %s" : "%.0f %s", b, units[u]);
  return buf;
}

progressline::progressline(bool enabled, size_t total_jobs, uint64_t total_bytes)
    : enabled_(enabled && total_jobs > 0),
      total_jobs_(total_jobs),
      total_bytes_(total_bytes),
      start_(std::chrono::steady_clock::now()) {}

void progressline::done(uint64_t bytes) {
  done_jobs_++;
  done_bytes_ += bytes;
  show();
}

void progressline::set_done(size_t jobs, uint64_t bytes) {
  done_jobs_ = jobs;
  done_bytes_ = bytes;
}

void progressline::show() {
  if (!enabled_) return;
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  // The average since the start, not the current speed; 0 keeps the division below from running.
  double rate = secs > 0 ? double(done_bytes_) / secs : 0;
  std::string left = "?";
  if (rate > 0) {
    // Capping done at total keeps the unsigned subtraction from wrapping to a huge time when more
    // bytes are done than planned.
    long s = long(double(total_bytes_ - std::min(done_bytes_, total_bytes_)) / rate);
    char buf[32];
    // Hours:minutes:seconds; s = 3725 gives "1:02:05".
    snprintf(buf, sizeof buf, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
    left = buf;
  }
  // Back to column one and erase, or the tail of a longer previous line would remain.
  fprintf(stderr, "\r\033[Kpairs %zu/%zu, %s/%s, %s/s, %s left", done_jobs_, total_jobs_,
          human_bytes(double(done_bytes_)).c_str(), human_bytes(double(total_bytes_)).c_str(),
          human_bytes(rate).c_str(), left.c_str());
  fflush(stderr);
  shown_ = true;
}

// Clearing shown_ makes a second call print nothing until show() has drawn again.
void progressline::finish() {
  if (shown_) fprintf(stderr, "\r\033[K");
  shown_ = false;
}

void print_summary(const repoindex& ix, const summarycounts& sc, FILE* to) {
  std::map<std::string, size_t> skipped;
  size_t made = 0, pairs = ix.pairs.size();
  uint64_t new_bytes = 0, delta_bytes = 0;
  // A new package paired with several old ones adds its size once per delta made, so the
  // percentage below compares like with like.
  for (const pairrec& r : ix.pairs) {
    if (r.status == "made") {
      made++;
      new_bytes += r.newp.size;
      delta_bytes += r.delta_size;
    } else {
      skipped[r.status]++;
    }
  }
  // Lone packages share the skipped rows but are not part of the "pairs" figure.
  for (const loneskip& l : ix.lone) skipped[l.reason]++;
  fprintf(to, "%-32s %10zu\n", "pairs", pairs);
  fprintf(to, "%-32s %10zu\n", "deltas", made);
  fprintf(to, "%-32s %10zu\n", "  made by this run", sc.made_now);
  fprintf(to, "%-32s %10zu\n", "  kept from earlier runs", sc.kept);
  for (const auto& [reason, n] : skipped)
    fprintf(to, "%-32s %10zu\n", ("skipped: " + reason).c_str(), n);
  fprintf(to, "%-32s %10llu  %s\n", "new package bytes", (unsigned long long)new_bytes,
          human_bytes(double(new_bytes)).c_str());
  fprintf(to, "%-32s %10llu  %s", "delta bytes", (unsigned long long)delta_bytes,
          human_bytes(double(delta_bytes)).c_str());
  // Left out when no delta was made, which would divide by zero.
  if (new_bytes) fprintf(to, "  (%.1f %%)", 100.0 * double(delta_bytes) / double(new_bytes));
  fprintf(to, "\n");
}

}  // namespace pm::repo
