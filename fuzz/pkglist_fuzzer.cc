// The package-list reader: the input is a package list file, read once with
// its magic and once as pmcreate -p reads its second list (the first four
// bytes already taken by the caller).
#include <cstdio>

#include "fatal.h"
#include "fuzz_util.h"
#include "pkglist.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pm;
  fuzz::init_quiet();
  for (bool consumed : {false, true}) {
    std::span<const uint8_t> in(data, size);
    if (consumed) in = in.subspan(std::min<size_t>(4, size));
    FILE* fp = fuzz::open_memory(in);
    std::vector<rpmlfile> files;
    try {
      pkglist_read(fp, "list", consumed, files);
    } catch (const FatalError&) {
    }
    fclose(fp);
  }
  return 0;
}
