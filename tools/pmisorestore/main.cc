// pmisorestore oldiso deltaiso newiso: rebuilds the new image from the old
// one and a delta ISO made by pmisocreate.
#include "fatal.h"
#include "isorestore.h"

int main(int argc, char** argv) {
  if (argc != 4) pm::fatal("usage: pmisorestore <oldiso> <deltaiso> <newiso>\n");
  pm::isorestore(argv[1], argv[2], argv[3]);
  return 0;
}
