// The fixed old package of the fuzz targets (fuzz/data/old.rpm, a small real
// package made by make_seeds.sh): its bytes and its two headers.
#ifndef PAKMORPH_FUZZ_OLD_PACKAGE_H_
#define PAKMORPH_FUZZ_OLD_PACKAGE_H_

#include <memory>
#include <string>
#include <vector>

#include "rpmhead.h"

namespace pm::fuzz {

struct old_package {
  std::string path;
  std::vector<uint8_t> bytes;
  std::unique_ptr<rpmheader> sig;
  std::unique_ptr<rpmheader> head;
  size_t payload_off = 0;  // where the compressed payload starts
};

// Read once; aborts when the file is missing or not a package.
const old_package& fixed_old_package();

}  // namespace pm::fuzz

#endif  // PAKMORPH_FUZZ_OLD_PACKAGE_H_
