// Applying a delta ISO: rebuilds the new image from the old image and the
// delta, and proves it with the MD5 stored in the delta. Needs no knowledge of
// ISO 9660 or of packages: the delta's old layout says where the old payloads
// lie, the image diff rebuilds everything else, and each package record says
// how to produce one payload.
#ifndef PAKMORPH_TOOLS_PMISORESTORE_ISORESTORE_H_
#define PAKMORPH_TOOLS_PMISORESTORE_ISORESTORE_H_

namespace pm {

// Rebuilds newiso; progress on standard output. Every failure stops the
// program with a message (in throwing fatal mode: throws FatalError). The new
// image is left as far as it was written when a later step fails.
void isorestore(const char* oldiso, const char* deltaiso, const char* newiso);

}  // namespace pm

#endif  // PAKMORPH_TOOLS_PMISORESTORE_ISORESTORE_H_
