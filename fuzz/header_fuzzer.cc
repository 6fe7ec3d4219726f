// Package reading: the input is a package file. The lead is checked as the
// programs check it, the signature header (padded) and the main header are
// read from a descriptor, and every lookup the suite makes is run on both;
// the raw input also goes through the in-memory header reader. Results that
// a lookup hands out must lie inside the header's store.
#include <cstring>
#include <memory>

#include "delta_header.h"
#include "fatal.h"
#include "fuzz_util.h"
#include "pkglist.h"
#include "rpmhead.h"
#include "seq.h"
#include "util.h"

namespace {

using namespace pm;

constexpr int kTags[] = {
    TAG_NAME,        TAG_VERSION,    TAG_RELEASE,     TAG_EPOCH,         TAG_ARCH,
    TAG_OLDFILENAMES, TAG_FILESIZES, TAG_FILEMODES,   TAG_FILERDEVS,     TAG_FILEMD5S,
    TAG_FILELINKTOS, TAG_FILEFLAGS,  TAG_SOURCERPM,   TAG_FILEVERIFYFLAGS, TAG_NOSOURCE,
    TAG_NOPATCH,     TAG_DIRINDEXES, TAG_BASENAMES,   TAG_DIRNAMES,      TAG_PAYLOADFORMAT,
    TAG_PAYLOADCOMPRESSOR, TAG_PAYLOADFLAGS, TAG_FILECOLORS, TAG_FILEDIGESTALGO, 62};

bool in_store(const rpmheader& h, const void* p, size_t len) {
  auto* b = static_cast<const unsigned char*>(p);
  return b >= h.store && len <= size_t(h.storelen) && b - h.store <= h.storelen - ptrdiff_t(len);
}

// A string handed out by a lookup: it starts and ends inside the store.
void check_string(const rpmheader& h, const char* s) {
  fuzz::check(in_store(h, s, 1), "string outside the store");
  size_t room = size_t(h.store + h.storelen - reinterpret_cast<const unsigned char*>(s));
  fuzz::check(memchr(s, 0, room) != nullptr, "string not terminated inside the store");
}

void lookups(const rpmheader& h) {
  fuzz::check(h.image_len() == 16 + 16 * size_t(h.entrycount) + size_t(h.storelen),
              "header image length");
  for (int tag : kTags) {
    headgettype(&h, tag);
    if (auto v = headgetint32(&h, tag)) {
      for (uint32_t x : *v) (void)x;
    }
    headgetint16(&h, tag);
    if (auto a = headgetstrarray(&h, tag)) {
      for (const char* s : *a) check_string(h, s);
    }
    if (const char* s = headgetstr(&h, tag)) check_string(h, s);
    for (int len : {0, 1, 16, 20, 32}) {
      if (const unsigned char* b = headgetbin(&h, tag, len))
        fuzz::check(in_store(h, b, size_t(len)), "binary value outside the store");
    }
  }
  if (auto names = headfilelist(&h)) {
    auto old = headgetstrarray(&h, TAG_OLDFILENAMES);
    auto base = headgetstrarray(&h, TAG_BASENAMES);
    size_t want = old ? old->size() : base ? base->size() : size_t(-1);
    fuzz::check(names->size() == want, "file list count");
  }
  try {
    headtonevr(&h);
  } catch (const FatalError&) {
  }
  try {
    fileinfo fi;
    headfileinfo(&h, fi);
  } catch (const FatalError&) {
  }
  try {
    std::vector<rpmlfile> files;
    headtorpmlfile(&h, files);
  } catch (const FatalError&) {
  }
  // The package header that installed mode rebuilds from a database header
  // is a part of it; the reduced header of a version 4 delta reads back.
  if (auto image = header_from_installed(h))
    fuzz::check(image->size() <= h.image_len(), "rebuilt header larger than the installed one");
  try {
    auto reduced = delta_package_header(h);
    fuzz::check(header_from_installed(*reduced).has_value(), "reduced header without its region");
  } catch (const FatalError&) {
  }
}

void read_package(std::span<const uint8_t> data) {
  fuzz::MemFile file(data);
  int fd = file.fd();
  unsigned char lead[RPMLEAD_SIZE];
  if (readall(fd, lead, sizeof lead) != RPMLEAD_SIZE) return;
  static constexpr unsigned char kMagic[4] = {0xed, 0xab, 0xee, 0xdb};
  if (memcmp(lead, kMagic, 4) != 0 || lead[4] != 3 || get_be16(lead + 78) != 5) return;
  std::unique_ptr<rpmheader> sig = headread(fd, 1);
  if (!sig) return;
  lookups(*sig);
  std::unique_ptr<rpmheader> h = headread(fd, 0);
  if (!h) return;
  lookups(*h);
  // A copy keeps its store inside its own bytes.
  rpmheader copy = *h;
  fuzz::check(copy.store == copy.data.data() + 16 + 16 * size_t(copy.entrycount), "copied store");
  headgetstr(&copy, TAG_NAME);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::init_quiet();
  std::span<const uint8_t> in(data, size);
  read_package(in);
  for (int pad : {0, 1}) {
    if (auto h = headreadbuf(data, size, pad)) lookups(*h);
    if (size > RPMLEAD_SIZE) {
      if (auto h = headreadbuf(data + RPMLEAD_SIZE, size - RPMLEAD_SIZE, pad)) lookups(*h);
    }
  }
  return 0;
}
