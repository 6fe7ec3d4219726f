// The shard file reader: the input is a shard file. Its records are read and
// listed, then the image's other bytes are read through the stream as
// assemble and fill read them: to the stream's end (version 1), or exactly
// what the recorded image size leaves, then the image digest (version 2).
#include <algorithm>
#include <cstdio>

#include "fatal.h"
#include "fuzz_util.h"
#include "shard.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pm;
  fuzz::init_quiet();
  FILE* fp = fuzz::open_memory({data, size});
  try {
    std::vector<shard_entry> entries;
    shard_image image;
    ShardStream s = read_shard(fp, "shard", entries, &image);
    uint64_t packages = 0;
    for (size_t i = 0; i < entries.size(); i++) {
      fuzz::check(entries[i].len >= kMinPackageLen, "short package record");
      fuzz::check(entries[i].off % ISO_BLOCK == 0, "record off a block boundary");
      if (i > 0) fuzz::check(entries[i - 1].off + entries[i - 1].len <= entries[i].off, "records overlap");
      if (image.known) fuzz::check(uint64_t(entries[i].off) + entries[i].len <= image.size, "record past the image");
      packages += entries[i].len;
    }
    print_entries(entries);
    unsigned char buf[kShardChunk];
    if (!image.known) {
      while (s.read(buf, sizeof buf) > 0) {
      }
    } else {
      for (uint64_t left = image.size - packages; left > 0;) {
        int n = s.readfull(buf, int(std::min<uint64_t>(left, sizeof buf)));
        if (n <= 0) throw FatalError("short");
        left -= uint64_t(n);
      }
      unsigned char md5[16];
      read_shard_digest(s, "shard", md5);
    }
    s.close();
  } catch (const FatalError&) {
  }
  fclose(fp);
  return 0;
}
