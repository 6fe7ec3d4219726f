// pmrestore: rebuilds a new package from a delta and the old package (file or
// installed), checks applicability, or reports what a delta holds.
#include "restore.h"

int main(int argc, char** argv) { return pm::restore_main(argc, argv); }
