// The ISO walker on an image in memory, with both of its visitors: the
// payload locator of pmisocreate (followed by the stripping of the image,
// which reads what the locator found) and the package records of isoshard.
//
// The input is the image from block 16 on: the target puts the 16 blocks of
// the system area, which the walker never reads, in front of it, so that the
// fuzzer does not spend its mutations there.
#include <cstdio>
#include <cstring>
#include <vector>

#include "cfile.h"
#include "fatal.h"
#include "fuzz_util.h"
#include "isodiff.h"
#include "isoscan.h"
#include "rpmlocate.h"
#include "shard.h"

namespace {

using namespace pm;

void check_list(const std::vector<iso_entry>& entries, int count) {
  fuzz::check(count >= 0 && entries.size() == size_t(count) + 1, "entry count");
  fuzz::check(!entries[size_t(count)].has_name, "terminator entry");
  for (int i = 1; i < count; i++) {
    const iso_entry& a = entries[size_t(i - 1)];
    const iso_entry& b = entries[size_t(i)];
    fuzz::check(a.off < b.off || (a.off == b.off && a.name <= b.name), "entries not sorted");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::init_quiet();
  std::vector<uint8_t> image(16 * ISO_BLOCK + size);
  if (size) memcpy(image.data() + 16 * ISO_BLOCK, data, size);

  FILE* fp = fuzz::open_memory(image);
  try {
    std::vector<iso_entry> entries;
    int count = scan_iso(fp, payload_locator(), entries);
    check_list(entries, count);
    // Payload flags from the image: what they describe survives the trip
    // through a delta's compression parameters.
    for (int i = 0; i < count; i++)
      for (int kind : {CFILE_Z_GZIP, CFILE_Z_BZIP2, CFILE_Z_LZMA, CFILE_Z_XZ, CFILE_Z_ZSTD}) {
        int code = cfile_payloadflags(kind, entries[size_t(i)].flags.c_str());
        fuzz::check(code < 0 || cfile_withparams(code & 0xffff, cfile_params(code)) == code, "payload flags");
      }
    malloc_bytes stripped;
    uint32_t len = strip_iso(fp, entries, count, &stripped);
    fuzz::check(len <= image.size(), "stripped image longer than the image");
  } catch (const FatalError&) {
  }
  try {
    std::vector<shard_entry> packages = scan_packages(fp);
    for (size_t i = 1; i < packages.size(); i++)
      fuzz::check(packages[i - 1].off < packages[i].off, "package offsets not rising");
  } catch (const FatalError&) {
  }
  fclose(fp);
  return 0;
}
