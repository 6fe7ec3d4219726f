// The delta reader, both ways of calling it: the input is a delta file (any
// form, any version), read once with the indata into memory and once with
// the delta stream handed out and the indata read from it. A delta that the
// reader accepts must keep the promises appliers rely on, and both reads
// must agree on it.
#include <unistd.h>

#include <cstring>

#include "fatal.h"
#include "fuzz_util.h"
#include "pakmorph.h"

namespace {

using namespace pm;

void check_record(const pakmorph& pm) {
  fuzz::check(pm.seq.size() >= 16, "sequence shorter than its digest");
  fuzz::check(pm.targetlead.size() >= 112, "short target lead");
  if (pm.head) fuzz::check(uint64_t(pm.payformatoff) + 4 <= uint64_t(pm.head->storelen), "payload format offset");
  uint64_t used = 0;
  uint32_t paylen = 0;
  for (const inpair& r : pm.in) {
    used += r.datalen;
    paylen += r.datalen;
    fuzz::check(used <= pm.inlen, "in records beyond the indata");
  }
  int64_t cursor = 0;
  for (const outpair& r : pm.out) {
    cursor += r.step;
    fuzz::check(cursor >= 0 && cursor <= int64_t(pm.outlen), "out record start outside the source");
    cursor += r.len;
    paylen += r.len;
    fuzz::check(cursor <= int64_t(pm.outlen), "out record end outside the source");
  }
  fuzz::check(paylen == pm.paylen, "payload length is not the sum of the records");
}

bool same_record(const pakmorph& a, const pakmorph& b) {
  auto same_in = [](const inpair& x, const inpair& y) { return x.copies == y.copies && x.datalen == y.datalen; };
  auto same_out = [](const outpair& x, const outpair& y) { return x.step == y.step && x.len == y.len; };
  return a.version == b.version && a.deltacomp == b.deltacomp && a.old_nevr == b.old_nevr &&
         a.nevr == b.nevr && a.seq == b.seq && a.targetlead == b.targetlead &&
         a.addblk == b.addblk && a.inlen == b.inlen && a.outlen == b.outlen &&
         a.targethdrlen == b.targethdrlen && a.targetcomp == b.targetcomp &&
         std::equal(a.in.begin(), a.in.end(), b.in.begin(), b.in.end(), same_in) &&
         std::equal(a.out.begin(), a.out.end(), b.out.begin(), b.out.end(), same_out) &&
         memcmp(a.targetmd5, b.targetmd5, 16) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::init_quiet();
  fuzz::MemFile file({data, size});
  const int fds = fuzz::next_fd();

  pakmorph whole;
  bool read_whole = false;
  try {
    pakmorph_read(file.path(), whole, nullptr);
    read_whole = true;
    check_record(whole);
    fuzz::check(whole.indata.size() == whole.inlen, "indata length");
  } catch (const FatalError&) {
  }
  fuzz::check(fuzz::next_fd() == fds, "descriptor left open");

  pakmorph streamed;
  cfile* stream = nullptr;
  bool read_streamed = false;
  try {
    pakmorph_read(file.path(), streamed, &stream);
    read_streamed = true;
    check_record(streamed);
  } catch (const FatalError&) {
  }
  if (stream) {
    int fd = stream->src;
    std::vector<unsigned char> indata(streamed.inlen < (64u << 20) ? streamed.inlen : 0);
    size_t got = 0;
    while (got < indata.size()) {
      int r = stream->read(stream, indata.data() + got, int(std::min<size_t>(indata.size() - got, 65536)));
      if (r <= 0) break;
      got += size_t(r);
    }
    stream->close(stream);
    close(fd);
    if (read_whole && got == indata.size() && indata.size() == streamed.inlen)
      fuzz::check(indata == whole.indata, "indata differs between the two reads");
  }
  fuzz::check(fuzz::next_fd() == fds, "descriptor left open");
  // The streamed read stops before the indata, so it may accept a file whose
  // indata is short; otherwise both reads decide alike.
  if (read_whole) {
    fuzz::check(read_streamed, "streamed read refused a delta the whole read accepted");
    fuzz::check(same_record(whole, streamed), "the two reads disagree");
  }
  return 0;
}
