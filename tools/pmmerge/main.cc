// pmmerge: combines a chain of deltas into one delta from the first source to
// the last target.
#include "merge.h"

int main(int argc, char** argv) { return pm::merge_main(argc, argv); }
