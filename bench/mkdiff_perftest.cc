// Times mkdiff on pairs of package payloads and prints throughput and the
// shape of the result.
//
// usage: mkdiff_perftest [OLD NEW]...
//   With file arguments, each pair of files is diffed as it is. Otherwise the
//   packages in /work/shared/tools/corpus/ are paired by name (consecutive
//   versions) and their decompressed payloads diffed; when that directory
//   does not exist, generated pairs are used.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "mkdiff.h"

namespace {

using Bytes = std::vector<unsigned char>;

const char kCorpus[] = "/work/shared/tools/corpus";

struct Pair {
  std::string name;
  Bytes old, nw;
};

// Runs cmd through the shell and collects its standard output until end of file. A failed popen
// and a command that prints nothing both give an empty vector, so callers test for emptiness.
Bytes read_pipe(const std::string& cmd) {
  Bytes out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  unsigned char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.insert(out.end(), buf, buf + n);
  pclose(p);
  return out;
}

Bytes read_file(const std::string& path) { return read_pipe("cat '" + path + "'"); }

// The name comes from the package header, not from the file name, so corpus_pairs can use it as
// the grouping key. With --nosignature the query needs no imported keys.
std::string package_name(const std::string& path) {
  Bytes b = read_pipe("rpm -qp --nosignature --qf '%{NAME}' '" + path + "' 2>/dev/null");
  return std::string(b.begin(), b.end());
}

// Consecutive versions of each package in the corpus (by file name order).
std::vector<Pair> corpus_pairs() {
  std::vector<Pair> pairs;
  DIR* d = opendir(kCorpus);
  // An empty list makes main fall back to generated_pairs.
  if (!d) return pairs;
  std::vector<std::string> files;
  while (dirent* e = readdir(d)) {
    std::string f = e->d_name;
    // The length test comes first because f.size() - 4 would wrap around for shorter names.
    if (f.size() > 4 && f.compare(f.size() - 4, 4, ".rpm") == 0) files.push_back(f);
  }
  closedir(d);
  // readdir promises no order. Since the paths are appended to by_name in this order, the sort
  // decides which files become neighbours below.
  std::sort(files.begin(), files.end());
  std::map<std::string, std::vector<std::string>> by_name;
  for (const auto& f : files) {
    std::string path = std::string(kCorpus) + "/" + f;
    by_name[package_name(path)].push_back(path);
  }
  for (const auto& [name, paths] : by_name) {
    // Starting at 1 pairs each path with the one before it: three files give two pairs, a single
    // file gives none.
    for (size_t i = 1; i < paths.size(); i++) {
      Pair p;
      p.name = paths[i - 1].substr(paths[i - 1].rfind('/') + 1) + " -> " +
               paths[i].substr(paths[i].rfind('/') + 1);
      p.old = read_pipe("rpm2cpio '" + paths[i - 1] + "'");
      p.nw = read_pipe("rpm2cpio '" + paths[i] + "'");
      // rpm2cpio output is empty when the package can't be unpacked; such a pair is dropped rather
      // than timed.
      if (!p.old.empty() && !p.nw.empty()) pairs.push_back(std::move(p));
    }
  }
  return pairs;
}

// A new version of b: scattered byte edits, insertions, deletions and moved
// blocks, about one change per 20 kB.
Bytes evolve(Bytes b, unsigned seed) {
  // The fixed seed gives the same changes on every run, so timings of the same input can be
  // compared.
  std::mt19937 gen(seed);
  // Yields 0 to n - 1, and 0 for n == 0, where the modulo would divide by zero.
  auto pick = [&](size_t n) { return n ? gen() % n : 0; };
  // 4 MB is 4194304 bytes, which gives 209 + 1 = 210 changes. The added one means that even a
  // short input is changed.
  size_t changes = b.size() / 20000 + 1;
  for (size_t i = 0; i < changes; i++) {
    switch (gen() % 4) {
      case 0:
        // Flipping one bit changes the byte whatever its value, and the length stays the same.
        b[pick(b.size())] ^= 0x40;
        break;
      case 1: {
        Bytes ins(1 + pick(2000));
        for (auto& c : ins) c = static_cast<unsigned char>(gen());
        b.insert(b.begin() + pick(b.size()), ins.begin(), ins.end());
        break;
      }
      case 2: {
        // Keeping the start 4000 bytes from the end leaves room for the longest deletion, 2000
        // bytes. This needs b to hold at least 4000 bytes.
        size_t at = pick(b.size() - 4000);
        b.erase(b.begin() + at, b.begin() + at + 1 + pick(2000));
        break;
      }
      default: {
        // len is set before from, which depends on it, so the block ends inside b. As len can
        // reach 20000, b must be at least that long.
        size_t len = 1 + pick(20000), from = pick(b.size() - len);
        // Copied out first, because the erase shifts the bytes behind it. The new place is then
        // picked within the shortened b.
        Bytes blk(b.begin() + from, b.begin() + from + len);
        b.erase(b.begin() + from, b.begin() + from + len);
        b.insert(b.begin() + pick(b.size()), blk.begin(), blk.end());
      }
    }
  }
  return b;
}

// Payload-like data: text, program-like binary with repeats, compressed-like
// random stretches and zero runs.
Bytes synthetic(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  static const char* words[] = {"the ", "package ", "file ", "usr/lib/", "\n", "  ", "=",
                                "config ", "0x", "return ", "int ", ";\n", "{", "}\n"};
  Bytes b;
  b.reserve(n);
  Bytes motif(64);
  for (auto& c : motif) c = static_cast<unsigned char>(gen());
  while (b.size() < n) {
    // Counts loop steps, not bytes: a text stretch appends len whole words, and the binary one
    // adds motif pieces on top of its len single bytes.
    size_t len = 1000 + gen() % 50000;
    switch (gen() % 4) {
      case 0:
        for (size_t i = 0; i < len; i++) {
          const char* w = words[gen() % std::size(words)];
          b.insert(b.end(), w, w + strlen(w));
        }
        break;
      case 1:
        for (size_t i = 0; i < len; i++) {
          // About one step in eight repeats the first 0 to 63 bytes of the motif, giving matches
          // of varying length.
          if (gen() % 8 == 0) b.insert(b.end(), motif.begin(), motif.begin() + gen() % 64);
          b.push_back(static_cast<unsigned char>(gen() % 16 == 0 ? gen() : gen() % 8));
        }
        break;
      case 2:
        for (size_t i = 0; i < len; i++) b.push_back(static_cast<unsigned char>(gen()));
        break;
      default:
        b.insert(b.end(), len / 4, 0);
    }
  }
  // The last stretch usually runs past n, so the excess is cut off.
  b.resize(n);
  return b;
}

// The machine's own programs, concatenated: real code and data.
Bytes system_binaries(size_t limit) {
  Bytes out;
  DIR* d = opendir("/usr/bin");
  if (!d) return out;
  std::vector<std::string> names;
  while (dirent* e = readdir(d)) names.push_back(e->d_name);
  closedir(d);
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    std::string path = "/usr/bin/" + n;
    struct stat st;
    // stat follows symbolic links, so a link to a regular file is read like the file itself.
    // Directories and files over 8 MB are passed over.
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > (8 << 20)) continue;
    Bytes f = read_file(path);
    out.insert(out.end(), f.begin(), f.end());
    if (out.size() >= limit) break;
  }
  // The last file may overshoot limit. The min also stops resize from padding a short result with
  // zeros.
  out.resize(std::min(out.size(), limit));
  return out;
}

std::vector<Pair> generated_pairs() {
  std::vector<Pair> pairs;
  // Both sizes use the same seeds, so the 4 MB old data is the beginning of the 32 MB old data.
  for (size_t mb : {4, 32}) {
    Pair p;
    p.name = "synthetic " + std::to_string(mb) + " MB";
    p.old = synthetic(mb << 20, 1);
    p.nw = evolve(p.old, 2);
    pairs.push_back(std::move(p));
  }
  Pair bin;
  bin.name = "/usr/bin programs 32 MB";
  bin.old = system_binaries(32 << 20);
  if (!bin.old.empty()) {
    bin.nw = evolve(bin.old, 3);
    pairs.push_back(std::move(bin));
  }
  Pair unrelated;
  unrelated.name = "unrelated random 16 MB";
  unrelated.old = synthetic(16 << 20, 4);
  // Random bytes drawn independently of old leave next to nothing to copy, which shows the cost of
  // a search that fails.
  unrelated.nw.resize(16 << 20);
  std::mt19937 gen(5);
  for (auto& c : unrelated.nw) c = static_cast<unsigned char>(gen());
  pairs.push_back(std::move(unrelated));
  return pairs;
}

void bench(const Pair& p) {
  struct Mode {
    const char* name;
    int mode;
    bool add;
  };
  // Where add is false, bench passes a null add block pointer and the last column prints 0.
  const Mode modes[] = {{"add", pm::MKDIFF_HASH, true},
                        {"noadd", pm::MKDIFF_HASH, false},
                        {"exact", pm::MKDIFF_HASH | pm::MKDIFF_EXACT, false},
                        {"sort", pm::MKDIFF_SUFSORT, true},
                        {"sortx", pm::MKDIFF_SUFSORT | pm::MKDIFF_EXACT, false}};
  printf("%s: old %zu, new %zu bytes\n", p.name.c_str(), p.old.size(), p.nw.size());
  for (const Mode& m : modes) {
    std::vector<pm::diffinstr> instr;
    Bytes blk;
    auto t0 = std::chrono::steady_clock::now();
    // Sizes are passed as 32-bit numbers, so each payload must stay below 4 GiB.
    pm::mkdiff(m.mode, p.old.data(), static_cast<uint32_t>(p.old.size()), p.nw.data(),
               static_cast<uint32_t>(p.nw.size()), instr, m.add ? &blk : nullptr);
    // The clock is read before the literal bytes are summed, keeping that loop out of the time.
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    uint64_t literal = 0;
    for (const auto& d : instr) literal += d.extralen;
    // Throughput counts new bytes only, in units of 10^6: 33554432 bytes in 0.5 s print as 67.1
    // MB/s.
    printf("  %-5s %8.3f s %8.1f MB/s  %8zu instructions  %10llu literal bytes  %9zu add block\n",
           m.name, secs, p.nw.size() / 1e6 / secs, instr.size(),
           static_cast<unsigned long long>(literal), blk.size());
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<Pair> pairs;
  if (argc > 1) {
    // argc includes the program name, so complete pairs make it odd: two pairs give 5.
    if (argc % 2 != 1) {
      fprintf(stderr, "usage: mkdiff_perftest [OLD NEW]...\n");
      return 1;
    }
    for (int i = 1; i + 1 < argc; i += 2) {
      Pair p;
      p.name = std::string(argv[i]) + " -> " + argv[i + 1];
      p.old = read_file(argv[i]);
      p.nw = read_file(argv[i + 1]);
      pairs.push_back(std::move(p));
    }
  } else {
    pairs = corpus_pairs();
    // Also true when the directory exists but yields no usable pair.
    if (pairs.empty()) {
      printf("no package pairs in %s; using generated data\n", kCorpus);
      pairs = generated_pairs();
    }
  }
  for (const auto& p : pairs) bench(p);
  return 0;
}
