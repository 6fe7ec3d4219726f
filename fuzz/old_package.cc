/*
 * Loads the fixed package on the first call and hands out that same object, which is never freed,
 * on later ones.
 */
#include "old_package.h"

#include <unistd.h>

#include "fuzz_util.h"
#include "util.h"

namespace pm::fuzz {

const old_package& fixed_old_package() {
  static old_package* pkg = [] {
    auto* p = new old_package;
    p->path = data_path("old.rpm");
    p->bytes = read_file(p->path);
    MemFile f(p->bytes);
    unsigned char lead[RPMLEAD_SIZE];
    check(readall(f.fd(), lead, sizeof lead) == RPMLEAD_SIZE, "old package lead");
    p->sig = headread(f.fd(), 1);
    p->head = headread(f.fd(), 0);
    check(p->sig && p->head, "old package headers");
    // Lead, signature header and main header were read in that order, so the offset now marks the
    // payload.
    p->payload_off = size_t(lseek(f.fd(), 0, SEEK_CUR));
    return p;
  }();
  return *pkg;
}

}  // namespace pm::fuzz
