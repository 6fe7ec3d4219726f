/*
 * Compresses generated data with the library's own writers, then checks what the proof says about
 * getting the stored bytes back by recompressing the plain ones. An empty result string means
 * proven; otherwise the string gives the reason. Most tests use the one-call form, which takes
 * both buffers whole, while the last one feeds the streaming class piece by piece.
 */
#include "payload_proof.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "cfile.h"
#include "test_util.h"

namespace {

using pmtest::Bytes;

// Some compressible text (a few hundred KiB, so that every compressor emits
// more than one piece).
Bytes plain_data() {
  Bytes b;
  Bytes r = pmtest::random_bytes(4096, 7);
  for (int i = 0; i < 120; i++) {
    std::string line = "line " + std::to_string(i * 7919 % 1000) + " of the payload\n";
    b.insert(b.end(), line.begin(), line.end());
    // Cycles through 0, 700, 1400, 2100 and 2800 bytes, each time from the start of r, so the
    // random parts repeat and can be compressed; 2800 stays within the 4096 bytes of r.
    b.insert(b.end(), r.begin(), r.begin() + (i % 5) * 700);
  }
  return b;
}

Bytes compress(int comp, const Bytes& plain) {
  unsigned char* block = nullptr;
  pm::cfile* w = pm::cfile_open('w', pm::CFILE_SRC_GROWBUF, &block, comp, pm::CFILE_NOLIMIT,
                                nullptr, nullptr);
  EXPECT_NE(w, nullptr);
  EXPECT_EQ(w->write(w, plain.data(), int(plain.size())), int(plain.size()));
  // close returns the byte count, so the block is copied only after it; freeing the block is left
  // to the caller.
  int n = w->close(w);
  EXPECT_GT(n, 0);
  Bytes out(block, block + n);
  free(block);
  return out;
}

std::string prove(int comp, const Bytes& stored, const Bytes& plain) {
  return pm::prove_payload(comp, stored.data(), stored.size(), plain.data(), plain.size());
}

TEST(PayloadProofTest, TheCompressorsOwnOutputIsProven) {
  const Bytes plain = plain_data();
  for (int comp : {pm::CFILE_Z_GZIP, pm::cfile_withlevel(pm::CFILE_Z_GZIP, 6), pm::CFILE_Z_BZIP2,
                   pm::CFILE_Z_XZ, pm::cfile_withlevel(pm::CFILE_Z_XZ, 2), pm::CFILE_Z_LZMA}) {
    EXPECT_EQ(prove(comp, compress(comp, plain), plain), "") << pm::cfile_compname(comp);
  }
}

TEST(PayloadProofTest, WhatRecompressingCannotGiveBack) {
  const Bytes plain = plain_data();
  const Bytes gz = compress(pm::CFILE_Z_GZIP, plain);
  Bytes xfl0 = gz;
  // The case below expects the first difference at offset 8, counted from zero, so the writer must
  // have put a nonzero value there.
  xfl0[8] = 0;  // another gzip writer's extra flags on the same deflate data
  Bytes cut(gz.begin(), gz.end() - 3);
  Bytes longer = gz;
  longer.push_back(0);
  Bytes flipped = gz;
  // Flipping one bit changes this byte and leaves all before it equal, so the first difference
  // falls exactly at this index.
  flipped[gz.size() / 2] ^= 1;
  const struct {
    const char* what;
    int comp;
    Bytes stored;
    std::string why;
  } cases[] = {
      {"gzip header byte", pm::CFILE_Z_GZIP, xfl0,
       "recompressing gives other bytes from byte 8 of the payload on"},
      {"other level", pm::cfile_withlevel(pm::CFILE_Z_GZIP, 1), gz, ""},
      {"stored bytes cut", pm::CFILE_Z_GZIP, cut, "recompressing gives 3 bytes more than stored"},
      {"stored bytes longer", pm::CFILE_Z_GZIP, longer,
       "recompressing gives 1 bytes fewer than stored"},
      {"byte in the middle", pm::CFILE_Z_GZIP, flipped,
       "recompressing gives other bytes from byte " + std::to_string(gz.size() / 2) +
           " of the payload on"},
      {"xz level", pm::cfile_withlevel(pm::CFILE_Z_XZ, 2), compress(pm::CFILE_Z_XZ, plain), ""},
      // No writer makes rsync-friendly gzip.
      {"rsyncable gzip", pm::CFILE_Z_GZIP_RSYNC, gz,
       "its compression cannot be set up for recompressing"},
  };
  for (const auto& c : cases) {
    std::string why = prove(c.comp, c.stored, plain);
    // An empty expected text means that some reason must come back, whichever it is.
    if (c.why.empty()) EXPECT_NE(why, "") << c.what;
    else EXPECT_EQ(why, c.why) << c.what;
  }
}

TEST(PayloadProofTest, StreamedInAnyInterleavingAndDroppedUnfinished) {
  const Bytes plain = plain_data();
  const Bytes xz = compress(pm::CFILE_Z_XZ, plain);
  {
    // All uncompressed bytes first, in small pieces, then the stored ones.
    pm::payload_proof proof(pm::CFILE_Z_XZ);
    for (size_t off = 0; off < plain.size(); off += 1000)
      proof.plain(plain.data() + off, std::min<size_t>(1000, plain.size() - off));
    // No stored byte has arrived until now, so the proof has to take all the plain input without
    // one to compare with.
    proof.stored(xz.data(), xz.size());
    EXPECT_EQ(proof.result(), "");
  }
  {
    pm::payload_proof proof(pm::CFILE_Z_XZ);  // never finished: the destructor stops it
    proof.plain(plain.data(), plain.size() / 2);
  }
}

}  // namespace
