// Two runs in one process, side by side in threads of their own: each makes
// a delta and rebuilds the new package from it, and neither notices the
// other. Shared state between runs would show as a wrong result, a failed
// run or a sanitizer report.
#include <gtest/gtest.h>

#include <barrier>
#include <string>
#include <thread>
#include <vector>

#include "blockstore.h"
#include "create.h"
#include "fatal.h"
#include "restore.h"
#include "test_util.h"

namespace {

struct Pair {
  std::string old, nw;
  bool rpmonly;
  int window;  // pmcreate -m
};

TEST(SideBySideJobs, CreateAndRestoreInTwoThreads) {
  const Pair pairs[] = {
      {pmtest::fixture_rpm("-n pmjoba -v 1.0 -k 300"), pmtest::fixture_rpm("-n pmjoba -v 1.1 -k 300"),
       false, 0},
      {pmtest::fixture_rpm("-n pmjobb -v 1.0 -c w6.xzdio -k 200 -x shuffle"),
       pmtest::fixture_rpm("-n pmjobb -v 1.1 -c w6.xzdio -k 200 -x shuffle"), true, 1},
  };
  pmtest::ScopedTempDir dir;
  pm::ScopedFatalMode mode(pm::FatalMode::kThrowQuiet);
  std::barrier both(2);  // the restores start only when both deltas exist
  std::string errors[2];
  auto job = [&](int i) {
    const Pair& p = pairs[i];
    const std::string delta = dir.file("d" + std::to_string(i) + ".pmr");
    const std::string out = dir.file("new" + std::to_string(i) + ".rpm");
    try {
      pm::createopts o;
      o.rpmonly = p.rpmonly;
      o.window = p.window;
      o.oldname = p.old;
      o.newname = p.nw;
      o.deltaname = delta;
      pm::pmcreate_run(o);
    } catch (const pm::FatalError& e) {
      errors[i] = std::string("pmcreate: ") + e.what();
    }
    both.arrive_and_wait();
    if (!errors[i].empty()) return;
    try {
      pm::restore_request r;
      r.oldrpm = p.old.c_str();
      r.delta = delta.c_str();
      r.out = out.c_str();
      pm::blockstore bs;
      bs.core_limit = 4;  // through eviction and the page area too
      pm::restore_run(r, bs);
    } catch (const pm::FatalError& e) {
      errors[i] = std::string("pmrestore: ") + e.what();
    }
  };
  std::thread a(job, 0), b(job, 1);
  a.join();
  b.join();
  for (int i = 0; i < 2; i++) {
    ASSERT_EQ(errors[i], "") << "job " << i;
    EXPECT_EQ(pmtest::read_file(dir.file("new" + std::to_string(i) + ".rpm")),
              pmtest::read_file(pairs[i].nw))
        << "job " << i;
  }
}

}  // namespace
