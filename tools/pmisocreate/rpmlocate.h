// pmisocreate's visitor for the ISO walker: finds where the compressed
// payload of each package file lies in the image, and keys the package by its
// file name without the version, so that the same package can be matched
// between two images.
#ifndef PAKMORPH_TOOLS_PMISOCREATE_RPMLOCATE_H_
#define PAKMORPH_TOOLS_PMISOCREATE_RPMLOCATE_H_

#include <string>

#include "isoscan.h"

namespace pm {

// The key of a package file name ending in ".rpm": the name with the version
// and release cut out ("foo-1.0-1.i586.rpm" -> "foo.i586"), or the name
// without ".rpm" when it does not have that shape.
std::string payload_key(const std::string& filename);

// Accepts ".rpm" files; for each one that starts with an RPM lead it appends
// a payload_entry (key, payload offset and length, level from the header's
// payload flags). A damaged package stops the program with
// "bad rpm (...): <name>".
iso_visitor payload_locator();

}  // namespace pm

#endif  // PAKMORPH_TOOLS_PMISOCREATE_RPMLOCATE_H_
