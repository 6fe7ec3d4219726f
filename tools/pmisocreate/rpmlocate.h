// pmisocreate's visitor for the ISO walker: finds where the compressed
// payload of each package file lies in the image, and keys the package by its
// file name without the version, so that the same package can be matched
// between two images.
#ifndef PAKMORPH_TOOLS_PMISOCREATE_RPMLOCATE_H_
#define PAKMORPH_TOOLS_PMISOCREATE_RPMLOCATE_H_

#include <string>
#include <vector>

#include "isoscan.h"

namespace pm {

// The key of a package file name ending in ".rpm": the name with the version
// and release cut out ("foo-1.0-1.i586.rpm" -> "foo.i586"), or the name
// without ".rpm" when it does not have that shape.
std::string payload_key(const std::string& filename);

// rpm's comparison of two version (or release) strings: -1, 0 or 1.
int rpmvercmp(const char* a, const char* b);
// Epoch, then version, then release, as rpm orders packages.
int evrcmp(const iso_entry& a, const iso_entry& b);

// The old entry (of the first count) to diff new entry n against: one of the
// same package name, preferring the same arch and kind, then the newest
// version, then the first in list order; -1 when there is none. Entries
// without a name are paired by key instead.
int most_similar_old(const std::vector<iso_entry>& olds, int count, const iso_entry& n);

// Accepts ".rpm" files; for each one that starts with an RPM lead it appends
// a payload_entry (key, payload offset and length, level from the header's
// payload flags). A damaged package stops the program with
// "bad rpm (...): <name>".
iso_visitor payload_locator();

}  // namespace pm

#endif  // PAKMORPH_TOOLS_PMISOCREATE_RPMLOCATE_H_
