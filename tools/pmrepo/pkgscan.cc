/*
 * Finds package files, reads their headers and hashes their contents, giving one record for each
 * readable package and one error for each of the others. scan_packages expands the operands into a
 * list of files and shares it among threads; each thread calls read_pkginfo, which checks the
 * labels and takes the digest from the cache or from file_sha256. The cache is only read during a
 * scan, so it must have been filled and sorted before. evrcmp orders the versions found and relies
 * on the epoch check made while reading.
 */
#include "pkgscan.h"

#include <fcntl.h>
#include <rpm/rpmver.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

#include "fatal.h"
#include "rpmhead.h"
#include "rpmpkg.h"
#include "util.h"

namespace pm::repo {

namespace fs = std::filesystem;

namespace {

constexpr size_t kHashBlock = 1 << 16;
constexpr int TAG_SOURCEPACKAGE = 1106;

bool ends_with(const std::string& s, const char* suffix) {
  size_t n = strlen(suffix);
  return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

// Files below dir ending in ".rpm", sorted by path so that every run sees the
// same order.
void list_tree(const std::string& dir, std::vector<std::string>* out) {
  // Collected apart from out, so that sorting covers this directory alone and the order of the
  // operands is kept.
  std::vector<std::string> found;
  std::error_code ec;
  fs::recursive_directory_iterator it(dir, fs::directory_options::none, ec), end;
  if (ec) fatal("%s: %s\n", dir.c_str(), ec.message().c_str());
  for (; it != end; it.increment(ec)) {
    if (ec) fatal("%s: %s\n", dir.c_str(), ec.message().c_str());
    const std::string p = it->path().string();
    if (!ends_with(p, ".rpm")) continue;
    std::error_code sec;
    // Asked with an error code of its own, so an entry whose type cannot be read is left out
    // without ending the walk.
    if (it->is_regular_file(sec)) found.push_back(p);
  }
  std::sort(found.begin(), found.end());
  out->insert(out->end(), found.begin(), found.end());
}

}  // namespace

std::string hexstr(const unsigned char* p, size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s(2 * n, '0');
  for (size_t i = 0; i < n; i++) {
    // The high half of the byte comes first: 0xaf becomes "af".
    s[2 * i] = kDigits[p[i] >> 4];
    s[2 * i + 1] = kDigits[p[i] & 15];
  }
  return s;
}

std::string pkginfo::evr() const {
  // Gives 1:2.0-3 with epoch 1 and 2.0-3 without one; an explicit epoch 0 is still written as
  // 0:2.0-3.
  return (epoch.empty() ? "" : epoch + ":") + version + "-" + release;
}
std::string pkginfo::nevr() const { return name + "-" + evr(); }
std::string pkginfo::nevra() const { return nevr() + "." + arch; }
std::string pkginfo::filename() const { return fs::path(path).filename().string(); }

// Needs entries sorted by path. The pointer returned is valid only until the next add or sort.
const digestcache::entry* digestcache::find(const std::string& path) const {
  auto it = std::lower_bound(entries.begin(), entries.end(), path,
                             [](const auto& e, const std::string& p) { return e.first < p; });
  return it != entries.end() && it->first == path ? &it->second : nullptr;
}

// Appends without ordering; sort() must follow the last add and leaves one entry for each path.
void digestcache::add(const std::string& path, entry e) { entries.emplace_back(path, std::move(e)); }

void digestcache::sort() {
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  entries.erase(std::unique(entries.begin(), entries.end(),
                            [](const auto& a, const auto& b) { return a.first == b.first; }),
                entries.end());
}

bool epoch_ok(const std::string& e) {
  // Ten digits hold the largest 32-bit epoch, 4294967295, and keep std::stoull in evrcmp within
  // its range.
  return e.empty() || (e.size() <= 10 && std::all_of(e.begin(), e.end(), ::isdigit));
}

bool safe_label(const std::string& s, bool is_name) {
  // These labels become parts of file names and of command arguments, so a leading dot or dash is
  // refused. A slash or a space fails the test below, and a dash inside is allowed only in names,
  // which leaves version and release separable.
  if (s.empty() || s[0] == '.' || s[0] == '-' || s.size() > 255) return false;
  return std::all_of(s.begin(), s.end(), [is_name](unsigned char c) {
    return isalnum(c) || strchr("._+~^", c) != nullptr || (is_name && c == '-');
  });
}

bool file_sha256(const std::string& path, std::string* hex, uint64_t* size) {
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  sha256_ctx ctx;
  sha256_init(&ctx);
  std::vector<unsigned char> buf(kHashBlock);
  uint64_t total = 0;
  for (;;) {
    ssize_t r = readall(fd.get(), buf.data(), buf.size());
    if (r < 0) return false;
    if (r == 0) break;
    sha256_update(&ctx, buf.data(), size_t(r));
    total += uint64_t(r);
    // A block that is not full marks the end of the file and saves another read. An empty file
    // leaves at the check above and gets the digest of no data.
    if (size_t(r) < buf.size()) break;
  }
  unsigned char digest[32];
  sha256_final(&ctx, digest);
  *hex = hexstr(digest, sizeof digest);
  if (size) *size = total;
  return true;
}

// Fills a local record and moves it to out only at the end, so a failure leaves out untouched and
// puts the reason in why.
bool read_pkginfo(const std::string& path, pkginfo* out, std::string* why,
                  const digestcache* cache) {
  pkginfo p;
  p.path = path;
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st;
  if (!fd || fstat(fd.get(), &st) != 0) {
    *why = strerror(errno);
    return false;
  }
  p.size = uint64_t(st.st_size);
  // Whole nanoseconds, so that two changes within one second still differ where the file system
  // records them.
  p.mtime_ns = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  rpmpkg pkg;
  switch (rpmpkg_read(fd.get(), pkg, 0, true)) {
    case rpmpkg_status::kOk: break;
    case rpmpkg_status::kShortLead:
    case rpmpkg_status::kNotRpm: *why = "not a rpm"; return false;
    case rpmpkg_status::kNotV3: *why = "not a v3 rpm or not new header styles"; return false;
    case rpmpkg_status::kBadSig: *why = "could not read signature header"; return false;
    case rpmpkg_status::kBadHeader: *why = "could not read header"; return false;
  }
  const std::unique_ptr<rpmheader>& h = pkg.head;
  const char* name = headgetstr(h.get(), TAG_NAME);
  const char* version = headgetstr(h.get(), TAG_VERSION);
  const char* release = headgetstr(h.get(), TAG_RELEASE);
  const char* arch = headgetstr(h.get(), TAG_ARCH);
  if (!name || !version || !release || !arch) {
    *why = "header without name, version, release or arch";
    return false;
  }
  p.name = name;
  p.version = version;
  p.release = release;
  if (auto e = headgetint32(h.get(), TAG_EPOCH); e && !e->empty())
    p.epoch = std::to_string((*e)[0]);
  // A binary package names the source package it was built from; a header without that tag, or
  // with the source marker, counts as source.
  p.source = !headgetstr(h.get(), TAG_SOURCERPM) || headgettype(h.get(), TAG_SOURCEPACKAGE) != 0;
  // The header of a source package carries the architecture of the machine that built it, so "src"
  // is put in its place.
  p.arch = p.source ? "src" : arch;
  if (!safe_label(p.name, true) || !safe_label(p.version) || !safe_label(p.release) ||
      !safe_label(p.arch) || !epoch_ok(p.epoch)) {
    *why = "name, version, release or arch with characters unfit for a file name";
    return false;
  }
  const digestcache::entry* known = cache ? cache->find(path) : nullptr;
  // The digest is reused only when size and modification time both agree; otherwise the file is
  // read in full.
  if (known && known->size == p.size && known->mtime_ns == p.mtime_ns) {
    p.sha256 = known->sha256;
  } else {
    uint64_t hashed = 0;
    // A byte count that differs from the earlier fstat means the file changed in the meantime, and
    // the digest would not belong to the recorded size.
    if (!file_sha256(path, &p.sha256, &hashed) || hashed != p.size) {
      *why = "read error";
      return false;
    }
  }
  *out = std::move(p);
  return true;
}

scanresult scan_packages(const std::vector<std::string>& operands, int jobs,
                         const digestcache* cache) {
  std::vector<std::string> files;
  for (const std::string& op : operands) {
    struct stat st;
    if (stat(op.c_str(), &st) != 0) fatal_perror(op.c_str());
    if (S_ISDIR(st.st_mode)) list_tree(op, &files);
    else files.push_back(op);
  }
  struct slot {
    bool ok = false;
    pkginfo info;
    std::string why;
  };
  std::vector<slot> slots(files.size());
  // Each thread draws the next unused index and writes only to that slot, so the slots need no
  // lock.
  std::atomic<size_t> next{0};
  // Header reading speaks of its failures on standard error; here the reason
  // goes into the report instead.
  ScopedFatalMode quiet(FatalMode::kThrowQuiet);
  auto work = [&] {
    for (size_t i; (i = next++) < files.size();) {
      // An exception that left a thread's function would end the program, so a fatal error becomes
      // the reason for this one file.
      try {
        slots[i].ok = read_pkginfo(files[i], &slots[i].info, &slots[i].why, cache);
      } catch (const FatalError& e) {
        slots[i].why = e.what();
        while (!slots[i].why.empty() && slots[i].why.back() == '\n') slots[i].why.pop_back();
      }
    }
  };
  std::vector<std::thread> threads;
  // The calling thread works too: 8 jobs and 3 files give n = 3, that is two extra threads. With
  // no files n is 1 and the loop ends at once.
  int n = std::max(1, std::min<int>(jobs, int(files.size())));
  for (int t = 1; t < n; t++) threads.emplace_back(work);
  work();
  for (auto& t : threads) t.join();
  scanresult r;
  // Read in the order of the file list, so the result does not depend on which thread finished
  // first.
  for (size_t i = 0; i < files.size(); i++) {
    if (slots[i].ok) r.packages.push_back(std::move(slots[i].info));
    else r.errors.push_back({files[i], slots[i].why});
  }
  return r;
}

int evrcmp(const std::string& ea, const std::string& va, const std::string& ra,
           const std::string& eb, const std::string& vb, const std::string& rb) {
  // Epochs are at most 10 digits (checked when read), so they fit.
  unsigned long long na = ea.empty() ? 0 : std::stoull(ea);
  unsigned long long nb = eb.empty() ? 0 : std::stoull(eb);
  // The epoch outranks the rest: 1:1.0-1 is newer than 2.0-1, whose missing epoch counts as 0. The
  // release decides only between equal versions.
  if (na != nb) return na < nb ? -1 : 1;
  if (int c = rpmvercmp(va.c_str(), vb.c_str())) return c;
  return rpmvercmp(ra.c_str(), rb.c_str());
}

}  // namespace pm::repo
