// Installed mode is not built yet: every entry point stops the program.
#include "installed.h"

#include "fatal.h"

namespace pm {

int prelink_count = 0;

namespace {
[[noreturn]] void unavailable() { fatal("installed mode is not available\n"); }
}  // namespace

std::unique_ptr<rpmheader> read_installed_header(const char*, const char*, int*, pid_t*) {
  unavailable();
}

int check_full(const char*, int, const unsigned char*, uint32_t) { unavailable(); }

int check_size(const char*, int, const unsigned char*, uint32_t) { unavailable(); }

void fillblock_disk(page*, int, std::span<const seqentry>, const fileinfo&, int) { unavailable(); }

}  // namespace pm
