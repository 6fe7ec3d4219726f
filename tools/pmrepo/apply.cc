// pmrepo apply: the client side. For every new package of the index, the
// first of its deltas whose old package is at hand (a file under --old, or
// installed) is applied with pmrestore, and the result checked against the
// index's SHA-256.
#include <rpm/header.h>
#include <rpm/rpmdb.h>
#include <rpm/rpmlib.h>
#include <rpm/rpmmacro.h>
#include <rpm/rpmts.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>

#include "fatal.h"
#include "jobs.h"
#include "worker.h"
#include "progress.h"
#include "repo.h"
#include "rootdir.h"
#include "util.h"

namespace pm::repo {

namespace fs = std::filesystem;

namespace {

// NEVRAs of the installed packages with the given names, from the package
// database (rpm's configuration; --root and --dbpath like rpm's).
std::set<std::string> installed_nevras(const applyopts& o, const std::set<std::string>& names) {
  // The result is a set of name-[epoch:]version-release.arch strings, which apply_main compares
  // with the nevra() of each old package.
  std::set<std::string> found;
  // Without names there is nothing to look up, so a run over source packages or rpm-only deltas
  // needs neither rpm's configuration nor a package database.
  if (names.empty()) return found;
  if (rpmReadConfigFiles(nullptr, nullptr) != 0) fatal("pmrepo: cannot read rpm's configuration\n");
  if (!o.dbpath.empty()) rpmPushMacro(nullptr, "_dbpath", nullptr, o.dbpath.c_str(), RMIL_CMDLINE);
  // Declared outside the block so that the descriptor stays open until the function returns: the
  // path pushed as _dbpath is made from it, and the queries below go through that path.
  UniqueFd dbdir;  // with a root: the database's directory inside it, as pminstquery reads it
  if (!o.root.empty()) {
    // The expansion already holds a dbpath option pushed above, so with both options the given
    // directory is looked up inside the root. rpmExpand returns allocated memory, hence the free.
    char* configured = rpmExpand("%{_dbpath}", nullptr);
    std::string why;
    dbdir = open_dbdir_in_root(o.root.c_str(), configured, &why);
    free(configured);
    if (!dbdir) fatal("pmrepo: %s", why.c_str());
    rpmPushMacro(nullptr, "_dbpath", nullptr, fd_path(dbdir.get()).c_str(), RMIL_CMDLINE);
  }
  rpmts ts = rpmtsCreate();
  for (const std::string& name : names) {
    rpmdbMatchIterator mi = rpmtsInitIterator(ts, RPMDBI_NAME, name.c_str(), 0);
    if (!mi) continue;
    // One name can have several installed versions, and each becomes its own entry. The tag
    // strings belong to the header, which the iterator may release on its next step, so they are
    // copied here.
    while (Header h = rpmdbNextIterator(mi)) {
      const char* n = headerGetString(h, RPMTAG_NAME);
      const char* v = headerGetString(h, RPMTAG_VERSION);
      const char* r = headerGetString(h, RPMTAG_RELEASE);
      const char* a = headerGetString(h, RPMTAG_ARCH);
      if (!n || !v || !r || !a) continue;
      // An epoch tag of 0 still gives "0:", so foo-0:1.2-3.noarch and foo-1.2-3.noarch are
      // different keys; pkginfo::nevra() makes the same distinction.
      std::string e = headerIsEntry(h, RPMTAG_EPOCH)
                          ? std::to_string(headerGetNumber(h, RPMTAG_EPOCH)) + ":"
                          : "";
      found.insert(std::string(n) + "-" + e + v + "-" + r + "." + a);
    }
    rpmdbFreeIterator(mi);
  }
  rpmtsFree(ts);
  return found;
}

bool file_matches(const std::string& path, uint64_t size, const std::string& sha) {
  // The size is compared first, so a file of another length is turned down without being read. A
  // missing path, a directory or a failed read also counts as no match.
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || uint64_t(st.st_size) != size)
    return false;
  std::string got;
  return file_sha256(path, &got, nullptr) && got == sha;
}

struct applyjob {
  // Points into the pairs of apply_main's index, which must stay unchanged until the last job has
  // ended.
  const pairrec* r;
  std::string oldpath;  // "" for the installed package
  std::string part;
};

}  // namespace

// Works in stages: group the index's deltas by new package, find out which old packages are at
// hand, choose at most one delta for each new package, then run the chosen jobs in the pool.
// Nothing is started before every choice has been made, and the choice itself writes no files.
int apply_main(const applyopts& o) {
  std::string text;
  if (!read_small_file(o.index, kMaxIndexBytes, &text)) fatal_perror(o.index.c_str());
  repoindex ix = index_from_text(text, o.index);
  const int jobs = o.jobs > 0 ? o.jobs : allowed_processors();
  std::error_code ec;
  fs::create_directories(o.out, ec);
  if (ec) fatal("%s: %s\n", o.out.c_str(), ec.message().c_str());

  // The deltas of each new package, newest old version first.
  std::map<std::string, std::vector<const pairrec*>> by_new;
  std::set<std::string> names;
  for (const pairrec& r : ix.pairs) {
    // Only a pair with the status "made" has a delta to apply. Names are gathered for the database
    // query only where an installed package could serve, which excludes rpm-only deltas and source
    // packages.
    if (r.status != "made") continue;
    by_new[r.newp.nevra()].push_back(&r);
    if (!ix.opts.rpmonly && !r.oldp.source) names.insert(r.oldp.name);
  }
  for (auto& [n, v] : by_new)
    std::stable_sort(v.begin(), v.end(), [](const pairrec* a, const pairrec* b) {
      return evrcmp(a->oldp, b->oldp) > 0;
    });

  std::map<std::string, std::string> old_by_sha, old_by_nevra;
  if (!o.olddirs.empty()) {
    scanresult s = scan_packages(o.olddirs, jobs, nullptr);
    for (const pkginfo& p : s.packages) {
      // emplace keeps the first path when two files share a digest or a NEVRA, so the order of the
      // scan decides.
      old_by_sha.emplace(p.sha256, p.path);
      old_by_nevra.emplace(p.nevra(), p.path);
    }
  }
  const std::set<std::string> installed = installed_nevras(o, names);

  std::vector<applyjob> todo;
  std::vector<std::pair<std::string, std::string>> impossible;  // nevra, why
  size_t present = 0;
  for (const auto& [nevra, cands] : by_new) {
    const pkgref& np = cands.front()->newp;
    // A package that is already complete in the output is not built again, so a repeated run only
    // does what is left.
    if (file_matches(o.out + "/" + np.file, np.size, np.sha256)) {
      present++;
      continue;
    }
    std::string why = "old package neither installed nor under --old";
    bool queued = false;
    for (const pairrec* r : cands) {
      std::string oldpath;
      // A file with the exact digest is preferred. One that only shares the NEVRA may have other
      // bytes, but a wrong rebuild from it is caught by the digest check on the result.
      if (auto s = old_by_sha.find(r->oldp.sha256); s != old_by_sha.end()) oldpath = s->second;
      else if (auto n = old_by_nevra.find(r->oldp.nevra()); n != old_by_nevra.end()) oldpath = n->second;
      bool inst = oldpath.empty() && !ix.opts.rpmonly && !r->oldp.source &&
                  installed.count(r->oldp.nevra());
      if (oldpath.empty() && !inst) continue;
      const std::string delta = o.deltas + "/" + r->delta_file;
      // A missing or different delta does not end the search: the next older version may still
      // have a usable one. The reason is kept in case none has.
      if (!file_matches(delta, r->delta_size, r->delta_sha256)) {
        why = "delta " + r->delta_file + " missing or not the one the index lists";
        continue;
      }
      // The hidden name, such as .foo.rpm.1234.part for process 1234, lies in the output directory
      // itself, so the later rename stays within one directory.
      todo.push_back({r, oldpath, o.out + "/." + np.file + "." + std::to_string(getpid()) + ".part"});
      queued = true;
      break;
    }
    if (!queued) impossible.emplace_back(nevra, why);
  }

  size_t rebuilt = 0, failed = 0;
  uint64_t saved = 0;
  run_pool(
      todo.size(), jobs,
      [&](size_t i) {
        const applyjob& j = todo[i];
        childspec c;
        c.argv = {program_dir() + "/pmrestore"};
        // An old file is named with -r; without one pmrestore works from the installed package and
        // is told which database and root to use.
        if (!j.oldpath.empty()) {
          c.argv.insert(c.argv.end(), {"-r", j.oldpath});
        } else {
          if (!o.dbpath.empty()) c.argv.insert(c.argv.end(), {"-D", o.dbpath});
          if (!o.root.empty()) c.argv.insert(c.argv.end(), {"-R", o.root});
        }
        c.argv.insert(c.argv.end(), {o.deltas + "/" + j.r->delta_file, j.part});
        c.err_path = j.part + ".err";
        return c;
      },
      [&](size_t i, int status) {
        const applyjob& j = todo[i];
        const pkgref& np = j.r->newp;
        // An empty reason means success. The checks run in this order so that a package gets its
        // final name only after its size and digest have matched.
        std::string why;
        if (status != 0) {
          why = last_line(j.part + ".err");
          if (why.empty()) why = "pmrestore " + describe_status(status);
        } else if (!file_matches(j.part, np.size, np.sha256)) {
          why = "rebuilt package does not match the index's sha256";
        } else if (rename(j.part.c_str(), (o.out + "/" + np.file).c_str()) != 0) {
          why = std::string("rename: ") + strerror(errno);
        }
        unlink((j.part + ".err").c_str());
        if (!why.empty()) {
          unlink(j.part.c_str());
          failed++;
          errmsg("pmrepo: %s: %s\n", np.nevra().c_str(), escaped(why).c_str());
          return;
        }
        rebuilt++;
        // A 10 MB package rebuilt from a 2 MB delta adds 8 MB; std::min makes a delta larger than
        // its package add 0 instead of wrapping around.
        saved += np.size - std::min(np.size, j.r->delta_size);
        printf("rebuilt %s from %s (%s)\n", np.nevra().c_str(), j.r->oldp.nevra().c_str(),
               j.oldpath.empty() ? "installed" : "file");
      },
      nullptr);
  for (const auto& [nevra, why] : impossible) printf("not rebuilt %s: %s\n", nevra.c_str(), why.c_str());
  printf("%-32s %10zu\n", "rebuilt", rebuilt);
  if (present) printf("%-32s %10zu\n", "already in output", present);
  printf("%-32s %10zu\n", "not possible", impossible.size());
  printf("%-32s %10zu\n", "failed", failed);
  printf("%-32s %10llu  %s\n", "bytes not downloaded", (unsigned long long)saved,
         human_bytes(double(saved)).c_str());
  // Packages without a usable old version or delta are reported but leave the exit status at 0;
  // only a failed job makes it 1.
  return failed ? 1 : 0;
}

}  // namespace pm::repo
