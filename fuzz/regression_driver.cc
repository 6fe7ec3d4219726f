// Replays a fuzz target over saved inputs without the fuzzing engine, so
// that the seed corpus and every past crash run as ordinary tests.
//
// usage: replay_<target> PATH...
// Each PATH is a file or a directory (walked recursively, in name order);
// a PATH that does not exist is skipped with a note. The run stops at the
// first input that makes the target abort, and that input's name is the last
// line printed.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

namespace fs = std::filesystem;

bool run_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) {
    fprintf(stderr, "cannot read %s\n", p.c_str());
    return false;
  }
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  fprintf(stderr, "running %s (%zu bytes)\n", p.c_str(), bytes.size());
  // A copy of exactly the input's size, so that reads past its end are seen
  // by a sanitizer build.
  std::vector<uint8_t> data(bytes.begin(), bytes.end());
  uint8_t* ptr = data.empty() ? nullptr : data.data();
  LLVMFuzzerTestOneInput(ptr, data.size());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
  int count = 0;
  bool ok = true;
  for (int i = 1; i < argc; i++) {
    fs::path root(argv[i]);
    std::error_code ec;
    if (!fs::exists(root, ec)) {
      fprintf(stderr, "%s: not there, skipped\n", argv[i]);
      continue;
    }
    std::vector<fs::path> files;
    if (fs::is_directory(root, ec)) {
      for (const auto& e : fs::recursive_directory_iterator(root, ec)) {
        if (e.is_regular_file() && e.path().filename().string()[0] != '.') files.push_back(e.path());
      }
      std::sort(files.begin(), files.end());
    } else {
      files.push_back(root);
    }
    for (const fs::path& f : files) {
      if (!run_file(f)) ok = false;
      count++;
    }
  }
  fprintf(stderr, "replayed %d inputs\n", count);
  return ok ? 0 : 1;
}
