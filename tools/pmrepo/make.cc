// pmrepo make: pairing, reuse of earlier results, the local job pool and the
// index written from the results.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <tuple>

#include "fatal.h"
#include "jobs.h"
#include "worker.h"
#include "progress.h"
#include "repo.h"
#include "util.h"

namespace pm::repo {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The plan file carries the work from make_plan to read_plan, which may run in another process.
constexpr const char* kPlanName = "plan.json";
constexpr const char* kDigestsName = "digests.json";

void make_dirs(const std::string& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) fatal("%s: %s\n", dir.c_str(), ec.message().c_str());
}

// ---- the digests of earlier runs, by path, size and modification time ----

digestcache load_digests(const std::string& out) {
  // A missing cache gives an empty one, and every file is then hashed.
  digestcache c;
  std::string text;
  if (!read_small_file(state_path(out, kDigestsName), kMaxIndexBytes, &text)) return c;
  try {
    for (const json& e : json::parse(text))
      c.add(e.at("path").get<std::string>(),
            {e.at("size").get<uint64_t>(), e.at("mtime_ns").get<int64_t>(),
             e.at("sha256").get<std::string>()});
  } catch (const json::exception&) {
    return {};  // a damaged cache only costs reading the files again
  }
  // digestcache::find searches by halves, so the entries must be sorted before the first lookup.
  c.sort();
  return c;
}

void save_digests(const std::string& out, const std::vector<pkginfo>& pkgs) {
  // Only the packages of the current scans are written, so paths that have gone drop out of the
  // cache.
  json a = json::array();
  for (const pkginfo& p : pkgs)
    a.push_back({{"path", fs::absolute(p.path).string()}, {"size", p.size},
                 {"mtime_ns", p.mtime_ns}, {"sha256", p.sha256}});
  // Without the replace handler, a path that is not valid UTF-8 would make dump throw.
  write_atomic(state_path(out, kDigestsName),
               a.dump(0, ' ', false, json::error_handler_t::replace) + "\n");
}

// ---- what earlier runs left ----

// Results by delta file: the previous index first, then the result files of
// an unfinished run, which are newer.
std::map<std::string, pairrec> known_results(const std::string& out, const deltaopts& opts,
                                             repoindex* previous, bool* have_previous) {
  std::map<std::string, pairrec> known;
  std::string text;
  *have_previous = read_small_file(out + "/" + kIndexName, kMaxIndexBytes, &text);
  if (*have_previous) {
    *previous = index_from_text(text, out + "/" + kIndexName);
    // Results made with other delta options are not reused. The caller still gets the previous
    // index, because its delta files may have to be deleted.
    if (previous->opts == opts)
      for (const pairrec& r : previous->pairs) known[r.delta_file] = r;
  }
  std::error_code ec;
  for (fs::directory_iterator it(state_path(out, "done"), ec), end; !ec && it != end;
       it.increment(ec)) {
    // collect empties this directory once the index is written, so what is found here comes from a
    // run that did not get that far.
    pairrec r;
    if (read_small_file(it->path().string(), kMaxIndexBytes, &text) &&
        result_from_text(text, opts, &r))
      known[r.delta_file] = r;
  }
  return known;
}

// True when an earlier result for this pair still holds.
bool still_good(const pairrec& k, const pairrec& want, const std::string& out, double max_ratio) {
  // The delta's name does not depend on the contents of the packages, so both digests must agree
  // before anything else counts.
  if (k.oldp.sha256 != want.oldp.sha256 || k.newp.sha256 != want.newp.sha256) return false;
  // With a new package of 10 MB and a recorded delta of 6 MB, the verdict holds at a ratio of 0.5
  // (6 >= 5) but not at 0.7 (6 < 7), and the pair is then made again.
  if (k.status == kNotWorthIt) return double(k.delta_size) >= max_ratio * double(want.newp.size);
  // Failed pairs and those without a result are tried again on the next run.
  if (k.status != "made") return false;
  struct stat st;
  return stat((out + "/" + k.delta_file).c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         uint64_t(st.st_size) == k.delta_size;
}

using groupkey = std::tuple<std::string, std::string, bool>;  // name, arch, source

// Versions are compared only within one key, so a package is never paired with another
// architecture, nor a source package with a binary one.
groupkey key_of(const pkginfo& p) { return {p.name, p.arch, p.source}; }

// ---- one pair ----

std::string tmp_base(const std::string& out, const pairrec& r) {
  // The process id keeps processes that share OUT apart. pmcreate_spec and finish_pair must run in
  // the same process, since both work out this name to find the same files.
  return state_path(out, "tmp/" + r.delta_file + "." + std::to_string(getpid()));
}

// Options left at their defaults are not passed, so pmcreate's own defaults apply. The delta goes
// to a temporary name and reaches OUT only through finish_pair.
childspec pmcreate_spec(const std::string& out, const deltaopts& o, const pairrec& r) {
  childspec c;
  const std::string tmp = tmp_base(out, r);
  c.argv = {program_dir() + "/pmcreate"};
  if (o.rpmonly) c.argv.push_back("-r");
  if (!o.compression.empty()) c.argv.insert(c.argv.end(), {"-z", o.compression});
  if (o.window) c.argv.insert(c.argv.end(), {"-m", std::to_string(o.window)});
  if (o.version != 3) c.argv.insert(c.argv.end(), {"-V", std::to_string(o.version)});
  if (!o.memory.empty()) c.argv.insert(c.argv.end(), {"--memory", o.memory});
  c.argv.insert(c.argv.end(), {"-s", tmp + ".seq", r.oldp.path, r.newp.path, tmp + ".part"});
  c.err_path = tmp + ".err";
  return c;
}

// Turns pmcreate's outcome into the pair's result and leaves the delta (when
// made) under its name in OUT.
void finish_pair(const std::string& out, const repoplan& plan, pairrec r, int status) {
  const std::string tmp = tmp_base(out, r);
  const std::string part = tmp + ".part";
  if (status != 0) {
    r.status = kFailed;
    r.message = last_line(tmp + ".err");
    if (r.message.empty()) r.message = "pmcreate " + describe_status(status);
  } else {
    std::string text;
    uint64_t size = 0;
    // An exit status of 0 is not enough: both the delta and its sequence file must be readable, or
    // the pair counts as failed.
    if (!file_sha256(part, &r.delta_sha256, &size) ||
        !read_small_file(tmp + ".seq", 1 << 20, &text)) {
      r.status = kFailed;
      r.message = "pmcreate left no delta";
    } else {
      // The size is kept even when the delta is then rejected, because still_good needs it to
      // judge a changed ratio.
      r.delta_size = size;
      r.sequence = text.substr(0, text.find('\n'));
      if (double(size) >= plan.base.max_ratio * double(r.newp.size)) {
        r.status = kNotWorthIt;
        r.delta_sha256.clear();
        r.sequence.clear();
      } else {
        r.status = "made";
        // The delta is moved into place before its result is written below. A run stopped between
        // the two has no result for the pair and makes it again, while a result "made" has its
        // delta behind it.
        if (rename(part.c_str(), (out + "/" + r.delta_file).c_str()) != 0)
          fatal_perror((out + "/" + r.delta_file).c_str());
      }
    }
  }
  // After a successful rename the .part file is already gone and its unlink does nothing; in the
  // other cases this removes the rejected or partial delta.
  for (const char* ext : {".part", ".seq", ".err"}) unlink((tmp + ext).c_str());
  write_atomic(state_path(out, "done/" + r.delta_file + ".json"), result_to_text(r, plan.base.opts));
}

repoplan read_plan(const std::string& out) {
  std::string text;
  const std::string path = state_path(out, kPlanName);
  if (!read_small_file(path, kMaxIndexBytes, &text))
    fatal("%s: no plan here (run pmrepo make first)\n", out.c_str());
  return plan_from_text(text, path);
}

void remove_tree_files(const std::string& dir) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    fs::remove(it->path(), ec);
}

}  // namespace

std::string state_path(const std::string& out, const std::string& name) {
  return out + "/" + kStateDir + "/" + name;
}

repoplan make_plan(const makeopts& o) {
  make_dirs(o.out);
  make_dirs(state_path(o.out, "done"));
  make_dirs(state_path(o.out, "tmp"));
  const int jobs = o.jobs > 0 ? o.jobs : allowed_processors();

  repoindex previous;
  bool have_previous = false;
  std::map<std::string, pairrec> known = known_results(o.out, o.delta, &previous, &have_previous);

  digestcache cache = load_digests(o.out);
  scanresult olds = scan_packages(o.olds, jobs, &cache);
  scanresult news = scan_packages({o.newdir}, jobs, &cache);
  std::vector<pkginfo> all = olds.packages;
  all.insert(all.end(), news.packages.begin(), news.packages.end());
  save_digests(o.out, all);

  repoplan plan;
  plan.base.opts = o.delta;
  plan.base.max_ratio = o.max_ratio;
  plan.base.count = o.count;
  // Files that could not be read as packages travel in the plan, so that collect can report them
  // and return 1.
  for (const auto* errs : {&olds.errors, &news.errors})
    for (const scanerror& e : *errs) plan.base.lone.push_back({std::nullopt, e.path, kNotPackage, e.message});

  // Older versions by (name, arch, source), newest first, one file per NEVRA
  // (the first operand that has it wins).
  std::map<groupkey, std::vector<const pkginfo*>> older;
  // The count is 0 only at the first sight of a NEVRA, so later copies are dropped.
  std::map<std::string, int> seen;
  for (const pkginfo& p : olds.packages)
    if (!seen[p.nevra()]++) older[key_of(p)].push_back(&p);
  for (auto& [k, v] : older)
    std::stable_sort(v.begin(), v.end(),
                     [](const pkginfo* a, const pkginfo* b) { return evrcmp(*a, *b) > 0; });

  // Cleared so that a new package is not taken for a duplicate just because the old side holds the
  // same NEVRA.
  seen.clear();
  std::map<std::string, bool> planned;
  for (const pkginfo& n : news.packages) {
    if (seen[n.nevra()]++) continue;
    std::vector<const pkginfo*> from;
    // With a count of 2, old versions 1.3, 1.2 and 1.1 and a new 1.3, the equal version is passed
    // over and 1.2 and 1.1 are taken.
    for (const pkginfo* p : older[key_of(n)])
      if (evrcmp(*p, n) < 0 && int(from.size()) < o.count) from.push_back(p);
    if (from.empty()) {
      plan.base.lone.push_back({pkgref::of(n), "", kNoOlder, ""});
      continue;
    }
    for (const pkginfo* p : from) {
      pairrec r;
      r.oldp = pkgref::of(*p);
      r.newp = pkgref::of(n);
      // Absolute paths, because the plan may be carried out by a process with another working
      // directory.
      r.oldp.path = fs::absolute(p->path).string();
      r.newp.path = fs::absolute(n.path).string();
      r.delta_file = delta_filename(*p, n);
      // Recorded for reused and new pairs alike; a delta missing from this map is listed as stale
      // below.
      planned[r.delta_file] = true;
      auto k = known.find(r.delta_file);
      if (k != known.end() && still_good(k->second, r, o.out, o.max_ratio)) {
        // Status, sizes and sequence come from the earlier result, while the package references
        // are fresh, as the files may have moved since.
        pairrec kept = k->second;
        kept.oldp = r.oldp;
        kept.newp = r.newp;
        plan.base.pairs.push_back(std::move(kept));
      } else {
        plan.todo.push_back(std::move(r));
      }
    }
  }
  // Deltas of earlier runs that no pair makes any more.
  for (const auto& [file, r] : known)
    if (r.status == "made" && !planned.count(file)) plan.stale.push_back(file);
  // The previous index is looked at separately because known leaves it out when the delta options
  // have changed. When they have not, a file can be listed twice, hence the sort and unique below.
  if (have_previous)
    for (const pairrec& r : previous.pairs)
      if (r.status == "made" && !planned.count(r.delta_file)) plan.stale.push_back(r.delta_file);
  std::sort(plan.stale.begin(), plan.stale.end());
  plan.stale.erase(std::unique(plan.stale.begin(), plan.stale.end()), plan.stale.end());

  // The largest pairs first: the run ends sooner, and the Slurm tasks get
  // shares of about the same size.
  std::stable_sort(plan.todo.begin(), plan.todo.end(), [](const pairrec& a, const pairrec& b) {
    return a.newp.size + a.oldp.size > b.newp.size + b.oldp.size;
  });
  // Without a requested number there is one task per pair, within 1 and kMaxTasks. The next line
  // lowers a request that exceeds the pairs: 8 tasks for 5 pairs become 5, and an empty list still
  // gives 1.
  plan.tasks = o.tasks > 0 ? o.tasks : std::clamp<int>(int(plan.todo.size()), 1, kMaxTasks);
  plan.tasks = std::min<int>(plan.tasks, std::max<int>(1, int(plan.todo.size())));
  write_atomic(state_path(o.out, kPlanName), plan_to_text(plan));
  return plan;
}

void make_pairs(const std::string& out, const repoplan& plan, int task, int jobs, bool progress) {
  std::vector<size_t> mine;
  uint64_t total_bytes = 0;
  for (size_t i = 0; i < plan.todo.size(); i++)
    if (task < 0 || int(i % size_t(plan.tasks)) == task) {
      mine.push_back(i);
      total_bytes += plan.todo[i].newp.size;
    }
  progressline line(progress, mine.size(), total_bytes);
  run_pool(
      mine.size(), jobs,
      [&](size_t k) { return pmcreate_spec(out, plan.base.opts, plan.todo[mine[k]]); },
      [&](size_t k, int status) {
        const pairrec& r = plan.todo[mine[k]];
        finish_pair(out, plan, r, status);
        line.done(r.newp.size);
      },
      [&] { line.show(); });
  line.finish();
}

// Merges the reused pairs with the result files of this run into the index, then clears up. The
// order matters: the index is written before stale deltas and result files are deleted, so a run
// stopped earlier can still be resumed from those results.
int collect(const std::string& out, bool summary) {
  repoplan plan = read_plan(out);
  repoindex ix = plan.base;
  summarycounts sc;
  // Counted before the results of this run are appended, while ix.pairs holds only reused ones.
  for (const pairrec& r : ix.pairs) sc.kept += r.status == "made";
  for (const pairrec& want : plan.todo) {
    pairrec r;
    std::string text;
    // The digests are compared because a result file of the same name may belong to other contents
    // of the packages.
    if (read_small_file(state_path(out, "done/" + want.delta_file + ".json"), kMaxIndexBytes, &text) &&
        result_from_text(text, ix.opts, &r) && r.oldp.sha256 == want.oldp.sha256 &&
        r.newp.sha256 == want.newp.sha256) {
      if (r.status == "made") sc.made_now++;
    } else {
      r = want;
      r.status = kNoResult;
      r.message = "its task ended without a result";
    }
    ix.pairs.push_back(std::move(r));
  }
  write_atomic(out + "/" + kIndexName, index_to_text(ix));

  std::map<std::string, bool> listed;
  for (const pairrec& r : ix.pairs)
    if (r.status == "made") listed[r.delta_file] = true;
  // A stale file that the new index lists after all must not be deleted.
  for (const std::string& f : plan.stale)
    if (!listed.count(f)) unlink((out + "/" + f).c_str());
  remove_tree_files(state_path(out, "done"));
  remove_tree_files(state_path(out, "tmp"));

  // Failed pairs, pairs without a result and unreadable packages make the exit status 1; a delta
  // not worth keeping or a package without an older version does not.
  bool ok = true;
  for (const pairrec& r : ix.pairs) {
    if (r.status == kFailed || r.status == kNoResult) {
      ok = false;
      errmsg("pmrepo: %s -> %s: %s\n", r.oldp.nevra().c_str(), r.newp.nevra().c_str(),
             r.message.c_str());
    }
  }
  for (const loneskip& l : ix.lone) {
    if (l.reason == kNotPackage) {
      ok = false;
      errmsg("pmrepo: %s: %s\n", escaped(l.path).c_str(), l.message.c_str());
    }
  }
  if (summary) print_summary(ix, sc, stdout);
  return ok ? 0 : 1;
}

int make_main(const makeopts& o) {
  repoplan plan = make_plan(o);
  const int jobs = o.jobs > 0 ? o.jobs : allowed_processors();
  if (o.slurm) {
    // When submit_array returns false the index is not written in this call; the plan stays in the
    // state directory for a later collect.
    if (!submit_array(o, plan)) return 0;  // --no-wait: collected later
  } else {
    make_pairs(o.out, plan, -1, jobs, isatty(STDERR_FILENO));
  }
  return collect(o.out, true);
}

int task_main(const std::string& out) {
  repoplan plan = read_plan(out);
  const char* id = getenv("SLURM_ARRAY_TASK_ID");
  if (!id) fatal("pmrepo task: not run as a Slurm array task\n");
  // The id must lie within the plan's task count, since make_pairs uses it as a remainder: a
  // larger one would match no pair.
  int task = parse_int("SLURM_ARRAY_TASK_ID", id, 0, plan.tasks - 1);
  const char* cpus = getenv("SLURM_CPUS_PER_TASK");
  int jobs = cpus ? parse_int("SLURM_CPUS_PER_TASK", cpus, 1, 4096) : 1;
  make_pairs(out, plan, task, jobs, false);
  // Failed pairs do not change the task's exit status; they are in the result files, from which
  // collect reports them.
  return 0;
}

}  // namespace pm::repo
