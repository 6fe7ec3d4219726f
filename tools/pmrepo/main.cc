// pmrepo: deltas for a whole repository update, and their use on a client.
#include "repo.h"

int main(int argc, char** argv) { return pm::repo::pmrepo_main(argc, argv); }
