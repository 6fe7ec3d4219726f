// Crafted inputs as a mirror could serve them, each small and generated here
// by the real writers with forged fields, run through the real programs in a
// child held by resource limits: CPU time, the size of any file written and
// (without sanitizers) the address space. Every one must end with exit
// status 1 and one line on standard error, inside the limits, with nothing
// written beyond what the input declares.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <bzlib.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "cfile.h"
#include "isodelta_format.h"
#include "pakmorph.h"
#include "recomp_method.h"
#include "rpmhead.h"
#include "seq.h"
#include "test_util.h"
#include "util.h"

namespace {

using pmtest::Bytes;

struct Limits {
  rlim_t cpu_seconds = 30;
  rlim_t file_bytes = 16 << 20;
  rlim_t address_space = 256 << 20;
};

struct Outcome {
  int status = -1;    // exit status, -1 when ended by a signal
  int signal = 0;
  std::string err;    // standard error
  off_t out_size = 0; // bytes written to standard output
};

// Runs argv[0] (a program of the build) with the limits; standard output goes
// to out_path.
Outcome run_limited(const std::vector<std::string>& argv, const std::string& out_path,
                const Limits& lim = {}) {
  std::string err_path = out_path + ".err";
  pid_t pid = fork();
  if (pid == 0) {
    auto set = [](int what, rlim_t v) {
      struct rlimit r = {v, v};
      setrlimit(what, &r);
    };
    set(RLIMIT_CPU, lim.cpu_seconds);
    set(RLIMIT_FSIZE, lim.file_bytes);
#if !defined(__SANITIZE_ADDRESS__)
    set(RLIMIT_AS, lim.address_space);
#endif
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(out, 1);
    dup2(err, 2);
    std::vector<char*> args;
    std::string prog = pmtest::bin_path(argv[0]);
    args.push_back(prog.data());
    for (size_t i = 1; i < argv.size(); i++) args.push_back(const_cast<char*>(argv[i].c_str()));
    args.push_back(nullptr);
    execv(prog.c_str(), args.data());
    _exit(127);
  }
  Outcome r;
  int st = 0;
  waitpid(pid, &st, 0);
  if (WIFEXITED(st)) r.status = WEXITSTATUS(st);
  else if (WIFSIGNALED(st)) r.signal = WTERMSIG(st);
  Bytes e = pmtest::read_file(err_path);
  r.err.assign(e.begin(), e.end());
  struct stat s;
  if (stat(out_path.c_str(), &s) == 0) r.out_size = s.st_size;
  return r;
}

// Exit status 1, one line, nothing but the limits' doing.
void expect_one_line(const Outcome& r, const std::string& want) {
  EXPECT_EQ(r.signal, 0) << "killed by signal " << r.signal << ": " << r.err;
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.err, want);
}

Bytes bzip2(const Bytes& raw) {
  unsigned int len = unsigned(raw.size() + raw.size() / 100 + 600);
  Bytes out(len);
  EXPECT_EQ(BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(out.data()), &len,
                                     const_cast<char*>(reinterpret_cast<const char*>(raw.data())),
                                     unsigned(raw.size()), 9, 0, 0),
            BZ_OK);
  out.resize(len);
  return out;
}

class HostileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = pmtest::fixture_rpm("-n pmhostile -v 1.0");
    new_ = pmtest::fixture_rpm("-n pmhostile -v 1.1");
    delta_ = dir_.file("real.pmr");
    ASSERT_EQ(pmtest::run(pmtest::bin_path("pmcreate") + " " + old_ + " " + new_ + " " + delta_ +
                          " >/dev/null"),
              0);
    pm::ScopedFatalMode m(pm::FatalMode::kThrow);
    pm::pakmorph_read(delta_.c_str(), real_, nullptr);
  }

  // The real delta (or the one at from) with fields changed, written as
  // `name` by the real writer (without its check that readers take it).
  std::string forged(const char* name, const std::function<void(pm::pakmorph&)>& edit,
                     const std::string& from = "") {
    pm::pakmorph d;
    {
      pm::ScopedFatalMode m(pm::FatalMode::kThrow);
      pm::pakmorph_read((from.empty() ? delta_ : from).c_str(), d, nullptr);
    }
    d.name = dir_.file(name);
    edit(d);
    pm::ScopedFatalMode m(pm::FatalMode::kThrow);
    pm::pakmorph_write(d, nullptr, false);
    return d.name;
  }

  pmtest::ScopedTempDir dir_;
  std::string old_, new_, delta_;
  pm::pakmorph real_;
};

// Claims of memory: a NEVR block beyond any NEVR and more copy records than
// the delta could hold, both bzip2-compressed to a few kilobytes; -i and
// applying stop before the memory is taken.
TEST_F(HostileTest, ClaimsOfMemoryAreRefusedBeforeAllocating) {
  std::string nevr = forged("nevr.pmr", [](pm::pakmorph& d) {
    d.deltacomp = pm::CFILE_Z_BZIP2;
    d.old_nevr.assign(1 << 20, 'a');
  });
  std::string records = forged("records.pmr", [](pm::pakmorph& d) {
    d.deltacomp = pm::CFILE_Z_BZIP2;
    d.out.assign(1 << 20, pm::outpair{0, 0});
    d.in = {{uint32_t(d.out.size()), 0}};
    d.inlen = 0;
    d.indata.clear();
  });
  EXPECT_LT(pmtest::read_file(records).size(), 64u << 10);
  Limits small;
  small.address_space = 96 << 20;  // the programs' own needs and a little more
  for (const auto& args : std::vector<std::vector<std::string>>{{"-i"}, {"-r", old_}}) {
    SCOPED_TRACE(args[0]);
    auto run = [&](const std::string& d) {
      std::vector<std::string> argv = {"pmrestore"};
      argv.insert(argv.end(), args.begin(), args.end());
      argv.push_back(d);
      if (args[0] == "-r") argv.push_back(dir_.file("out.rpm"));
      return run_limited(argv, dir_.file("stdout"), small);
    };
    expect_one_line(run(nevr), nevr + ": corrupt delta: nevr longer than 4096 bytes\n");
    expect_one_line(run(records),
                    records + ": corrupt delta: instructions larger than the delta can hold\n");
  }
}

// Claims of output: copy records that repeat the whole source a thousand
// times. The package is held to the size the delta declares, to standard
// output as to a file, and no file is left.
TEST_F(HostileTest, OutputStopsAtTheDeclaredSize) {
  std::string repeat = forged("repeat.pmr", [](pm::pakmorph& d) {
    d.deltacomp = pm::CFILE_Z_BZIP2;
    d.targetcomp = 0;  // stored payload: every copied byte reaches the file
    std::vector<pm::outpair> out;
    for (int i = 0; i < 1000; i++) out.push_back({i ? -int32_t(d.outlen) : 0, d.outlen});
    d.out = out;
    d.in = {{uint32_t(out.size()), 0}};
    d.inlen = 0;
    d.indata.clear();
  });
  const uint64_t declared = real_.targetsize;
  ASSERT_GT(declared, 0u);
  const std::string too_large = repeat + ": rebuilt package larger than the " +
                                std::to_string(declared) + " bytes the delta declares\n";
  Outcome to_stdout = run_limited({"pmrestore", "-r", old_, repeat, "-"}, dir_.file("stdout"));
  expect_one_line(to_stdout, too_large);
  EXPECT_LE(uint64_t(to_stdout.out_size), declared);
  Outcome to_file = run_limited({"pmrestore", "-r", old_, repeat, dir_.file("out.rpm")},
                            dir_.file("stdout"));
  expect_one_line(to_file, too_large);
  EXPECT_NE(access(dir_.file("out.rpm").c_str(), F_OK), 0) << "a partial result was left";

  // Fewer bytes than declared: also refused.
  std::string shorter = forged("shorter.pmr", [](pm::pakmorph& d) { d.targetsize += 1; });
  expect_one_line(run_limited({"pmrestore", "-r", old_, shorter, dir_.file("out.rpm")},
                              dir_.file("stdout")),
                  shorter + ": rebuilt package is " + std::to_string(declared) + " bytes, not the " +
                      std::to_string(declared + 1) + " the delta declares\n");
}

// n bytes of `byte`, bzip2-compressed a piece at a time.
Bytes bzip2_run(uint64_t n, unsigned char byte) {
  unsigned char* block = nullptr;
  pm::cfile_ptr f(pm::cfile_open('w', pm::CFILE_SRC_GROWBUF, &block, pm::CFILE_Z_BZIP2,
                                 pm::CFILE_NOLIMIT, nullptr, nullptr));
  const Bytes piece(1 << 20, byte);
  for (uint64_t left = n; left > 0;) {
    int k = int(std::min<uint64_t>(left, piece.size()));
    EXPECT_EQ(f->write(f.get(), piece.data(), k), k);
    left -= uint64_t(k);
  }
  int len = f->close(f.release());
  Bytes out = len > 0 ? Bytes(block, block + len) : Bytes();
  free(block);
  return out;
}

// A chain link of a few kilobytes whose copies repeat its whole source until
// they hold 256 MiB, with add data for every copied byte: first in the chain
// (add data read where the next link copies from) and last (read as it
// streams). pmmerge completes in a fraction of that memory.
TEST_F(HostileTest, MergeOfALinkWithHugeAddDataStaysBounded) {
  const std::string same = dir_.file("same.pmr");
  ASSERT_EQ(pmtest::run(pmtest::bin_path("pmcreate") + " " + new_ + " " + new_ + " " + same +
                        " >/dev/null"),
            0);
  const uint64_t claim = uint64_t(256) << 20;
  auto huge = [&](const char* name, const std::string& from, unsigned char add) {
    return forged(name, [&](pm::pakmorph& d) {
      d.deltacomp = pm::CFILE_Z_BZIP2;
      const uint32_t repeats = uint32_t(claim / d.outlen);
      d.out.clear();
      for (uint32_t i = 0; i < repeats; i++) d.out.push_back({i ? -int32_t(d.outlen) : 0, d.outlen});
      d.in = {{repeats, 0}};
      d.inlen = 0;
      d.indata.clear();
      d.addblk = bzip2_run(uint64_t(repeats) * d.outlen, add);
    }, from);
  };
  const std::string first = huge("huge-first.pmr", delta_, 0);
  const std::string last = huge("huge-last.pmr", same, 1);
  EXPECT_LT(pmtest::read_file(last).size(), 16u << 10);
  struct Case {
    const char* what;
    std::vector<std::string> chain;
    std::vector<std::string> options;
    rlim_t address_space;
    rlim_t disk;  // the page area's room beside the output
    rlim_t cpu_seconds;
  } cases[] = {
      // Half of what the link claims.
      {"huge link first", {first, same}, {}, 128 << 20, 0, 30},
      {"huge link last", {delta_, last}, {}, 128 << 20, 0, 30},
      // Version 4 compresses the combined add data twice and keeps the
      // smaller block: they wait in pages, the nonzero ones in the page
      // area, and the xz encoder takes about 94 MiB of its own; still less
      // than the claim. Reading the pages twice and xz over all 256 MiB
      // take longer than bzip2 alone (more so in a sanitizer build).
      {"huge link first, version 4", {first, same}, {"-V", "4"}, 128 << 20, 0, 30},
      {"huge link last, version 4", {delta_, last}, {"-V", "4"}, 256 << 20, claim, 180},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Limits lim;
    lim.address_space = c.address_space;
    lim.file_bytes += c.disk;
    lim.cpu_seconds = c.cpu_seconds;
    const std::string out = dir_.file("merged.pmr");
    std::vector<std::string> argv = {"pmmerge"};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    argv.insert(argv.end(), c.chain.begin(), c.chain.end());
    argv.push_back(out);
    Outcome r = run_limited(argv, dir_.file("stdout"), lim);
    EXPECT_EQ(r.signal, 0) << r.err;
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    pm::pakmorph m, tail;
    pm::ScopedFatalMode fm(pm::FatalMode::kThrow);
    pm::pakmorph_read(out.c_str(), m, nullptr);
    pm::pakmorph_read(c.chain.back().c_str(), tail, nullptr);
    EXPECT_EQ(m.paylen, tail.paylen);
  }
}

// A standard delta that lists every file of the old package, its
// configuration file too: refused by name, from the old package file as from
// an installation. (pmcreate never lists one.)
TEST_F(HostileTest, SequenceListingAConfigurationFileIsRefused) {
  pm::UniqueFd fd(open(old_.c_str(), O_RDONLY));
  ASSERT_EQ(lseek(fd.get(), 96, SEEK_SET), 96);
  ASSERT_TRUE(pm::headread(fd.get(), 1));
  auto head = pm::headread(fd.get(), 0);
  ASSERT_TRUE(head);
  pm::fileinfo fi;
  pm::headfileinfo(head.get(), fi);
  std::string conf;
  for (int i = 0; i < fi.count; i++)
    if ((fi.modes[size_t(i)] & pm::kModeTypeMask) == pm::kModeRegular && (fi.flags[size_t(i)] & 1))
      conf = fi.names[size_t(i)];
  ASSERT_FALSE(conf.empty());
  std::string all = forged("all.pmr", [&](pm::pakmorph& d) {
    d.seq.resize(16);
    // One run over every file: the count in 3-bit groups, low group first.
    std::vector<unsigned> units;
    for (uint32_t n = uint32_t(fi.count); n; n >>= 3) units.push_back((n & 7) | (n >> 3 ? 8 : 0));
    if (units.size() % 2) units.push_back(0);
    for (size_t i = 0; i < units.size(); i += 2) d.seq.push_back(uint8_t(units[i] << 4 | units[i + 1]));
  });
  expect_one_line(run_limited({"pmrestore", "-r", old_, all, dir_.file("out.rpm")}, dir_.file("stdout")),
                  "corrupt delta: sequence lists " + conf + ", a configuration, missing-ok or ghost file\n");
}

// Names from a delta go to the terminal escaped.
TEST_F(HostileTest, InfoReportEscapesNames) {
  std::string d = forged("esc.pmr", [](pm::pakmorph& p) { p.old_nevr = "x\x1b[2J\x1b]0;owned\x07-1-1"; });
  Outcome r = run_limited({"pmrestore", "-i", d}, dir_.file("stdout"));
  EXPECT_EQ(r.status, 0) << r.err;
  Bytes out = pmtest::read_file(dir_.file("stdout"));
  std::string text(out.begin(), out.end());
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
  EXPECT_NE(text.find("source rpm: x\\x1b[2J\\x1b]0;owned\\x07-1-1\n"), std::string::npos) << text;
}

// A delta ISO of a few hundred bytes whose copies repeat the old image: the
// diff block's new length holds the image, and nothing is left behind.
TEST_F(HostileTest, DeltaIsoMakesNoMoreThanItsNewLength) {
  const Bytes old = pmtest::random_bytes(64 << 10, 3);
  pmtest::write_file(dir_.file("old.iso"), old);
  Bytes s;
  auto put = [&s](uint32_t v) {
    unsigned char b[4];
    pm::put_be32(b, v);
    s.insert(s.end(), b, b + 4);
  };
  const uint32_t n = uint32_t(old.size());
  const uint32_t copies = 100000;
  put(0);      // no payloads
  put(n);      // the trailing piece: the whole old image
  put(n);      // the diff block's old length (the stripped old image)
  put(4096);   // its new length
  put(1);      // one segment
  put(copies); // of this many copies
  put(copies);
  put(0);      // and no literal bytes
  for (uint32_t i = 0; i < copies; i++) put(i ? (pm::kIsoDeltaBackwards | n) : 0);
  for (uint32_t i = 0; i < copies; i++) put(n);
  put(0);      // no add block
  Bytes file = {'P', 'M', 'D', 'I', 0, 0, 0, 2};
  Bytes z = bzip2(s);
  file.insert(file.end(), z.begin(), z.end());
  EXPECT_LT(file.size(), 4096u);
  pmtest::write_file(dir_.file("bomb.pmdi"), file);
  Limits lim;
  lim.file_bytes = 1 << 20;
  Outcome r = run_limited({"pmisorestore", dir_.file("old.iso"), dir_.file("bomb.pmdi"), dir_.file("new.iso")},
                      dir_.file("stdout"), lim);
  EXPECT_EQ(r.signal, 0) << r.err;
  EXPECT_EQ(r.status, 1);
  // Its progress line comes first on standard output; the one line of
  // standard error says why it stopped.
  EXPECT_EQ(r.err, "corrupt delta instructions (more than the new length 4096)\n");
  EXPECT_NE(access(dir_.file("new.iso").c_str(), F_OK), 0);
}

// Version 4: a delta whose member tables lie about what the old files
// expand to or what the new ones compress to stops with one line.
class HostileMembersTest : public HostileTest {
 protected:
  void SetUp() override {
    old_ = package("1.0");
    new_ = package("1.1");
    delta_ = dir_.file("real.pmr");
    ASSERT_EQ(pmtest::run(pmtest::bin_path("pmcreate") + " -V 4 " + old_ + " " + new_ + " " +
                          delta_ + " >/dev/null"),
              0);
    pm::ScopedFatalMode m(pm::FatalMode::kThrow);
    pm::pakmorph_read(delta_.c_str(), real_, nullptr);
    ASSERT_EQ(real_.srcmembers.size(), 1u);
    ASSERT_EQ(real_.tgtmembers.size(), 1u);
  }

  // A package with one gzip -9n file whose lines name the version.
  static std::string package(const std::string& version) {
    std::string gz = std::string(PM_BINARY_DIR) + "/fixtures/pmhostv4-" + version + ".gz";
    EXPECT_EQ(pmtest::run("mkdir -p " + std::string(PM_BINARY_DIR) + "/fixtures && (seq 1 20000; echo " +
                          version + ") | gzip -9n >" + gz),
              0);
    return pmtest::fixture_rpm("-n pmhostv4 -v " + version + " -f " + gz + ":share/page.1.gz");
  }

  Outcome apply(const std::string& delta) {
    return run_limited({"pmrestore", "-r", old_, delta, dir_.file("out.rpm")}, dir_.file("stdout"));
  }
};

TEST_F(HostileMembersTest, LyingTablesStopWithOneLine) {
  ASSERT_EQ(apply(delta_).status, 0);
  ASSERT_EQ(unlink(dir_.file("out.rpm").c_str()), 0);
  const pm::srcmember& s = real_.srcmembers[0];
  const pm::tgtmember& t = real_.tgtmembers[0];
  const std::string expands = ": corrupt delta: the old file at " + std::to_string(s.offset) +
                              " does not expand to the ";
  // Claims more than the old file holds; the source grows along, so the
  // records still fit.
  std::string more = forged("more.pmr", [](pm::pakmorph& d) {
    d.srcmembers[0].explen += 1000;
    d.outlen += 1000;
  });
  expect_one_line(apply(more), more + expands + std::to_string(s.explen + 1000) + " bytes the delta says\n");
  // Claims a kind the file is not.
  std::string kind = forged("kind.pmr", [](pm::pakmorph& d) { d.srcmembers[0].kind = pm::kMemberXz; });
  expect_one_line(apply(kind), kind + expands + std::to_string(s.explen) + " bytes the delta says\n");
  // A new file that compresses to another length than recorded.
  const std::string at = ": the compressed file rebuilt at " + std::to_string(t.offset);
  std::string longer = forged("longer.pmr", [](pm::pakmorph& d) { d.tgtmembers[0].complen += 1; });
  expect_one_line(apply(longer), longer + at + " is " + std::to_string(t.complen) +
                                     " bytes, the delta says " + std::to_string(t.complen + 1) + "\n");
  std::string shorter = forged("shorter.pmr", [](pm::pakmorph& d) { d.tgtmembers[0].complen -= 1; });
  expect_one_line(apply(shorter), shorter + at + " is larger than the " +
                                      std::to_string(t.complen - 1) + " bytes the delta says\n");
  // Another level gives other bytes: the result's digest refuses them.
  std::string level = forged("level.pmr", [](pm::pakmorph& d) {
    uint32_t& m = d.tgtmembers[0].method;
    m = pm::member_method(pm::method_kind(m), pm::kEngineZlib, 1, 8);
  });
  Outcome r = apply(level);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_NE(access(dir_.file("out.rpm").c_str(), F_OK), 0) << "a wrong result was left";
}

}  // namespace
