// pminstquery: writes the header of one installed package, taken from the
// system's package database, to standard output.
//
//   pminstquery [-a arch] [-D dbpath] [-R root] name-[epoch:]version-release
//
// -D reads the database in that directory instead of rpm's configured one
// (rpm's --dbpath). -R takes the database of the system whose root directory
// is root (rpm's --root): the database's directory, -D's or the configured
// one, is a name inside root, resolved there with its symbolic links (none of
// which leads out of root).
//
// Exit status 0 when the package was found and written, 1 otherwise.
#include <rpm/header.h>
#include <rpm/rpmdb.h>
#include <rpm/rpmio.h>
#include <rpm/rpmlib.h>
#include <rpm/rpmmacro.h>
#include <rpm/rpmts.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "rootdir.h"
#include "util.h"

namespace {

[[noreturn]] void usage() {
  fprintf(stderr, "usage: pminstquery package\n");
  exit(1);
}

[[noreturn]] void badname() {
  fprintf(stderr, "package name must be in n-(e:)v-r format\n");
  exit(1);
}

struct Nevr {
  const char* name;
  const char* epoch;  // null when the argument has none
  const char* version;
  const char* release;
};

// Cuts the argument in place at its last two '-' and the first ':' of the
// version part.
Nevr split_nevr(char* arg) {
  Nevr n{};
  char* r = strrchr(arg, '-');
  if (!r || r == arg) badname();
  *r = 0;
  n.release = r + 1;
  char* v = strrchr(arg, '-');
  if (!v || v == arg) badname();
  *v = 0;
  n.version = v + 1;
  if (char* colon = const_cast<char*>(strchr(n.version, ':'))) {
    *colon = 0;
    n.epoch = n.version;
    n.version = colon + 1;
  }
  n.name = arg;
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  const char* arch = nullptr;
  const char* dbpath = nullptr;
  const char* root = nullptr;
  int argi = 1;
  while (argc - argi > 2) {
    if (strcmp(argv[argi], "-a") == 0) arch = argv[argi + 1];
    else if (strcmp(argv[argi], "-D") == 0) dbpath = argv[argi + 1];
    else if (strcmp(argv[argi], "-R") == 0) root = argv[argi + 1];
    else usage();
    argi += 2;
  }
  if (argc - argi != 1) usage();
  Nevr n = split_nevr(argv[argi]);

  rpmReadConfigFiles(nullptr, nullptr);
  if (dbpath) rpmPushMacro(nullptr, "_dbpath", nullptr, dbpath, RMIL_CMDLINE);
  pm::UniqueFd dbdir;  // with a root: the database's directory, open while librpm reads it
  if (root) {
    char* configured = rpmExpand("%{_dbpath}", nullptr);
    std::string why;
    dbdir = pm::open_dbdir_in_root(root, configured, &why);
    free(configured);
    if (!dbdir) {
      fputs(why.c_str(), stderr);
      exit(1);
    }
    rpmPushMacro(nullptr, "_dbpath", nullptr, pm::fd_path(dbdir.get()).c_str(), RMIL_CMDLINE);
  }
  rpmts ts = rpmtsCreate();
  rpmdbMatchIterator mi = rpmtsInitIterator(ts, RPMTAG_NAME, n.name, 0);
  rpmdbSetIteratorRE(mi, RPMTAG_EPOCH, RPMMIRE_STRCMP, n.epoch);
  rpmdbSetIteratorRE(mi, RPMTAG_VERSION, RPMMIRE_STRCMP, n.version);
  rpmdbSetIteratorRE(mi, RPMTAG_RELEASE, RPMMIRE_STRCMP, n.release);
  if (arch) rpmdbSetIteratorRE(mi, RPMTAG_ARCH, RPMMIRE_STRCMP, arch);
  Header h = rpmdbNextIterator(mi);
  if (!h) {
    const char* dot = arch ? "." : "";
    const char* suffix = arch ? arch : "";
    if (n.epoch)
      fprintf(stderr, "%s-%s:%s-%s%s%s is not installed\n", n.name, n.epoch, n.version, n.release,
              dot, suffix);
    else
      fprintf(stderr, "%s-%s-%s%s%s is not installed\n", n.name, n.version, n.release, dot, suffix);
    rpmdbFreeIterator(mi);
    rpmtsFree(ts);
    exit(1);
  }
  FD_t fd = Fopen("-", "w.ufdio");
  headerWrite(fd, h, HEADER_MAGIC_YES);
  rpmdbFreeIterator(mi);
  rpmtsFree(ts);
  exit(0);
}
