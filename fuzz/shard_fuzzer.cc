// The shard file reader: the input is a shard file. Its records are read and
// listed, then the image's other bytes are read through the stream to its
// end, as assemble and fill read them.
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
    ShardStream s = read_shard(fp, "shard", entries);
    for (size_t i = 0; i < entries.size(); i++) {
      fuzz::check(entries[i].len >= kMinPackageLen, "short package record");
      if (i > 0) fuzz::check(entries[i - 1].off + entries[i - 1].len <= entries[i].off, "records overlap");
    }
    print_entries(entries);
    unsigned char buf[kShardChunk];
    while (s.read(buf, sizeof buf) > 0) {
    }
    s.close();
  } catch (const FatalError&) {
  }
  fclose(fp);
  return 0;
}
