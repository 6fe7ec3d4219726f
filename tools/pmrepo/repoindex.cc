/*
 * Turns the index, the plan and single pair results into JSON text and back, and reads and writes
 * the files that hold them. All three formats are built from the same package, option and pair
 * converters; a flag decides whether local paths are included, which the index leaves out and the
 * plan and results keep. Readers check names, digests and sizes while converting and throw on a
 * bad record. Index and plan readers turn that into a stop of the program, whereas the result
 * reader returns false.
 */
#include "repoindex.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "fatal.h"
#include "outfile.h"
#include "util.h"

namespace pm::repo {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// A malformed record: the readers turn it into one "bad index" line.
struct badrecord : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Throws instead of stopping, so that each reader can choose between ending the program and
// reporting false.
void require(bool ok, const char* what) {
  if (!ok) throw badrecord(what);
}

// Refusing '/' and a leading '.' keeps the name a single component, so ".." or "a/b" cannot lead
// out of a directory it is joined to.
bool plain_filename(const std::string& s) {
  return !s.empty() && s.size() <= 255 && s[0] != '.' && s.find('/') == std::string::npos &&
         std::all_of(s.begin(), s.end(),
                     [](unsigned char c) { return c >= 0x20 && c != 0x7f && c != '\\'; });
}

bool hex64(const std::string& s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// The parser stores whole numbers from 0 up as unsigned, so -1 and 1.5 are refused here rather
// than converted by get().
uint64_t size_at(const json& j, const char* key) {
  const json& v = j.at(key);
  require(v.is_number_unsigned(), "sizes must be whole numbers");
  return v.get<uint64_t>();
}

// "nevra" is written for the index's users only; pkg_from() ignores it and the name is rebuilt
// from its parts.
json pkg_json(const pkgref& p, bool with_path) {
  json j = {{"name", p.name},       {"epoch", p.epoch}, {"version", p.version},
            {"release", p.release}, {"arch", p.arch},   {"source", p.source},
            {"nevra", p.nevra()},   {"file", p.file},   {"size", p.size},
            {"sha256", p.sha256}};
  if (with_path) j["path"] = p.path;
  return j;
}

// A missing key or a wrong type throws from at() or get(); the checks at the end cover values of
// the right type but unfit content.
pkgref pkg_from(const json& j, bool with_path) {
  pkgref p;
  p.name = j.at("name").get<std::string>();
  p.epoch = j.at("epoch").get<std::string>();
  p.version = j.at("version").get<std::string>();
  p.release = j.at("release").get<std::string>();
  p.arch = j.at("arch").get<std::string>();
  p.source = j.at("source").get<bool>();
  p.file = j.at("file").get<std::string>();
  p.size = size_at(j, "size");
  p.sha256 = j.at("sha256").get<std::string>();
  if (with_path) p.path = j.at("path").get<std::string>();
  require(safe_label(p.name, true) && safe_label(p.version) && safe_label(p.release) &&
              safe_label(p.arch) && epoch_ok(p.epoch),
          "package name, version, release or arch unfit for a file name");
  require(plain_filename(p.file), "package file name is not a plain name");
  require(hex64(p.sha256), "sha256 is not 64 hexadecimal digits");
  return p;
}

json opts_json(const deltaopts& o) {
  return {{"kind", o.kind()}, {"compression", o.compression}, {"window", o.window},
          {"version", o.version}, {"memory", o.memory}};
}

// Must read back each field opts_json() writes, because result_from_text() compares the whole
// struct: a lost field would make a matching result look outdated.
deltaopts opts_from(const json& j) {
  deltaopts o;
  std::string kind = j.at("kind").get<std::string>();
  require(kind == "standard" || kind == "rpm-only", "unknown kind");
  o.rpmonly = kind == "rpm-only";
  o.compression = j.at("compression").get<std::string>();
  o.window = j.at("window").get<int>();
  o.version = j.at("version").get<int>();
  o.memory = j.at("memory").get<std::string>();
  return o;
}

json pair_json(const pairrec& r, bool with_paths) {
  json j = {{"new", pkg_json(r.newp, with_paths)}, {"old", pkg_json(r.oldp, with_paths)},
            {"file", r.delta_file}};
  if (r.status == "made") {
    j["size"] = r.delta_size;
    j["sha256"] = r.delta_sha256;
    j["sequence"] = r.sequence;
  } else if (!r.status.empty()) {
    j["reason"] = r.status;
    if (r.status == kNotWorthIt) j["size"] = r.delta_size;
    if (!r.message.empty()) j["message"] = r.message;
  }
  return j;
}

pairrec pair_from(const json& j, bool with_paths, bool made) {
  pairrec r;
  r.newp = pkg_from(j.at("new"), with_paths);
  r.oldp = pkg_from(j.at("old"), with_paths);
  r.delta_file = j.at("file").get<std::string>();
  require(plain_filename(r.delta_file), "delta file name is not a plain name");
  if (made) {
    r.status = "made";
    r.delta_size = size_at(j, "size");
    r.delta_sha256 = j.at("sha256").get<std::string>();
    r.sequence = j.at("sequence").get<std::string>();
    require(hex64(r.delta_sha256), "sha256 is not 64 hexadecimal digits");
  } else if (j.contains("reason")) {
    r.status = j.at("reason").get<std::string>();
    if (r.status == kNotWorthIt) r.delta_size = size_at(j, "size");
    if (j.contains("message")) r.message = j.at("message").get<std::string>();
  }
  return r;
}

// Sorts each list before writing, so the text does not depend on the order in which pairs were
// finished or found. The sorting works on pointers into ix, which leaves the records themselves in
// place.
json index_json(const repoindex& ix, bool with_paths) {
  std::vector<const pairrec*> made, skipped;
  for (const pairrec& r : ix.pairs) (r.status == "made" ? made : skipped).push_back(&r);
  auto by_file = [](const pairrec* a, const pairrec* b) { return a->delta_file < b->delta_file; };
  std::sort(made.begin(), made.end(), by_file);
  std::sort(skipped.begin(), skipped.end(), by_file);
  json deltas = json::array(), skips = json::array(), lone = json::array();
  for (const pairrec* r : made) {
    json d = pair_json(*r, with_paths);
    d["kind"] = ix.opts.kind();
    deltas.push_back(std::move(d));
  }
  for (const pairrec* r : skipped) skips.push_back(pair_json(*r, with_paths));
  std::vector<const loneskip*> ls;
  for (const loneskip& l : ix.lone) ls.push_back(&l);
  std::sort(ls.begin(), ls.end(), [](const loneskip* a, const loneskip* b) {
    // Unreadable files have no package identity, so they are ordered by path among the others'
    // names.
    std::string ka = a->pkg ? a->pkg->nevra() : a->path, kb = b->pkg ? b->pkg->nevra() : b->path;
    return ka < kb;
  });
  for (const loneskip* l : ls) {
    json s = {{"reason", l->reason}};
    if (l->pkg) s["new"] = pkg_json(*l->pkg, with_paths);
    else s["path"] = l->path;
    if (!l->message.empty()) s["message"] = l->message;
    skips.push_back(std::move(s));
  }
  return {{"format", kIndexFormat}, {"generator", "pmrepo"},  {"options", opts_json(ix.opts)},
          {"max_ratio", ix.max_ratio}, {"count", ix.count}, {"deltas", deltas},
          {"skipped", skips}};
}

// Rebuilds the records from either an index or the index part of a plan. Pairs come back with the
// made ones first, then the skipped, whatever their order was before writing.
repoindex index_from(const json& j, bool with_paths) {
  repoindex ix;
  require(j.is_object(), "not an object");
  require(j.at("format").get<int>() == kIndexFormat, "unknown format");
  ix.opts = opts_from(j.at("options"));
  ix.max_ratio = j.at("max_ratio").get<double>();
  ix.count = j.at("count").get<int>();
  for (const json& d : j.at("deltas")) {
    ix.pairs.push_back(pair_from(d, with_paths, true));
    // The kind is held once in the options, so a delta that differs from it could not be
    // represented.
    require(d.at("kind").get<std::string>() == ix.opts.kind(), "delta of another kind");
  }
  for (const json& s : j.at("skipped")) {
    // Skipped pairs and lone packages share one list; only a pair has an "old" package.
    if (s.contains("old")) {
      ix.pairs.push_back(pair_from(s, with_paths, false));
      require(!ix.pairs.back().status.empty(), "skipped pair without a reason");
      continue;
    }
    loneskip l;
    l.reason = s.at("reason").get<std::string>();
    if (s.contains("new")) l.pkg = pkg_from(s.at("new"), with_paths);
    else l.path = s.at("path").get<std::string>();
    if (s.contains("message")) l.message = s.at("message").get<std::string>();
    ix.lone.push_back(std::move(l));
  }
  return ix;
}

// Text from packages and from pmcreate's messages need not be UTF-8; such
// bytes are written as U+FFFD rather than refused.
std::string dump(const json& j) { return j.dump(1, ' ', false, json::error_handler_t::replace) + "\n"; }

// Runs f on the parsed text and converts both sources of failure, the JSON library's exceptions
// and badrecord, into one message. fatal() does not return, so no value is needed after the
// handlers.
template <typename F>
auto parse_or_stop(const std::string& text, const std::string& what, F&& f) {
  try {
    return f(json::parse(text));
  } catch (const json::exception& e) {
    fatal("%s: bad index: %s\n", what.c_str(), e.what());
  } catch (const badrecord& e) {
    fatal("%s: bad index: %s\n", what.c_str(), e.what());
  }
}

}  // namespace

// Keeps only the last path component as `file`, the name the index shows, and the full location in
// `path`. The modification time is dropped.
pkgref pkgref::of(const pkginfo& p) {
  pkgref r;
  r.name = p.name;
  r.epoch = p.epoch;
  r.version = p.version;
  r.release = p.release;
  r.arch = p.arch;
  r.source = p.source;
  r.file = p.filename();
  r.path = p.path;
  r.size = p.size;
  r.sha256 = p.sha256;
  return r;
}

// An empty epoch leaves out the colon too: "1.0-2" against "1:1.0-2".
std::string pkgref::evr() const {
  return (epoch.empty() ? "" : epoch + ":") + version + "-" + release;
}
std::string pkgref::nevr() const { return name + "-" + evr(); }
std::string pkgref::nevra() const { return nevr() + "." + arch; }

std::string index_to_text(const repoindex& ix) { return dump(index_json(ix, false)); }

repoindex index_from_text(const std::string& text, const std::string& what) {
  return parse_or_stop(text, what, [](const json& j) { return index_from(j, false); });
}

std::string plan_to_text(const repoplan& plan) {
  json j = index_json(plan.base, true);
  json todo = json::array();
  for (const pairrec& r : plan.todo) todo.push_back(pair_json(r, true));
  j["todo"] = std::move(todo);
  j["stale"] = plan.stale;
  j["tasks"] = plan.tasks;
  return dump(j);
}

repoplan plan_from_text(const std::string& text, const std::string& what) {
  return parse_or_stop(text, what, [](const json& j) {
    repoplan p;
    p.base = index_from(j, true);
    for (const json& t : j.at("todo")) p.todo.push_back(pair_from(t, true, false));
    for (const json& s : j.at("stale")) {
      p.stale.push_back(s.get<std::string>());
      // These names are meant for removal in the output directory, so a path must not get through.
      require(plain_filename(p.stale.back()), "stale file name is not a plain name");
    }
    p.tasks = j.at("tasks").get<int>();
    // Positions are taken modulo this count, so 0 would divide by zero.
    require(p.tasks >= 1, "task count below 1");
    return p;
  });
}

std::string result_to_text(const pairrec& r, const deltaopts& opts) {
  json j = pair_json(r, true);
  j["options"] = opts_json(opts);
  // Stands in for the status that pair_json() leaves out; result_from_text() tests only whether
  // the key exists.
  if (r.status == "made") j["made"] = true;
  return dump(j);
}

// Compares the options before reading the pair, so a result made under other ones is turned down
// first. When parsing throws, *out is untouched; when only the status is missing, it has already
// been overwritten.
bool result_from_text(const std::string& text, const deltaopts& opts, pairrec* out) {
  try {
    json j = json::parse(text);
    if (!(opts_from(j.at("options")) == opts)) return false;
    *out = pair_from(j, true, j.contains("made"));
    return !out->status.empty();
  } catch (const json::exception&) {
    return false;
  } catch (const badrecord&) {
    return false;
  }
}

// Name and arch come from the new package. foo 1.0-1 to 1.1-1 on x86_64 gives
// "foo-1.0-1_1.1-1.x86_64.pmr".
std::string delta_filename(const pkginfo& oldp, const pkginfo& newp) {
  return newp.name + "-" + oldp.evr() + "_" + newp.evr() + "." + newp.arch + ".pmr";
}

void write_atomic(const std::string& path, const std::string& text) {
  OutputFile f(path.c_str());
  const char* p = text.data();
  size_t left = text.size();
  // write() may take only part of the text, so the loop goes on from where it stopped. An
  // interrupted call is repeated; a return of 0 counts as failure, as it would otherwise loop
  // forever.
  while (left > 0) {
    ssize_t w = write(f.fd(), p, left);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) fatal_perror(path.c_str());
    p += w;
    left -= size_t(w);
  }
  // Until this succeeds, the file at `path` is still the old one.
  if (!f.commit()) fatal_perror(path.c_str());
}

bool read_small_file(const std::string& path, uint64_t cap, std::string* out) {
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    // Only absence is reported to the caller; any other failure to open, such as missing
    // permission, stops the program.
    if (errno == ENOENT) return false;
    fatal_perror(path.c_str());
  }
  struct stat st;
  // Asks the open descriptor rather than the path, so the checks apply to the very file that is
  // read.
  if (fstat(fd.get(), &st) != 0) fatal_perror(path.c_str());
  if (!S_ISREG(st.st_mode)) fatal("%s: not a regular file\n", path.c_str());
  // Tested before the buffer is allocated, so an oversized file costs no memory.
  if (uint64_t(st.st_size) > cap) fatal("%s: larger than %llu bytes\n", path.c_str(), (unsigned long long)cap);
  out->assign(size_t(st.st_size), '\0');
  ssize_t r = readall(fd.get(), out->data(), out->size());
  if (r < 0) fatal_perror(path.c_str());
  // Drops the unfilled zero bytes if the file became shorter after fstat().
  out->resize(size_t(r));
  return true;
}

}  // namespace pm::repo
