// OutputFile: the target changes only on commit, nothing temporary is left
// behind on any path, symbolic links and special files are written through.
#include "outfile.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fatal.h"
#include "test_util.h"

namespace {

using pm::OutputFile;
using pmtest::ScopedTempDir;

// Drives pm::OutputFile against real files in a scratch directory and checks, after each scenario,
// what the target holds and which names the directory contains. put() writes through the object's
// stream, commit() makes the new contents visible, and leaving scope or calling discard() drops
// them. names_in() and contents() look at the disk and not at the object, so a leftover temporary
// file shows up as an extra name.
std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (!d) return names;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  closedir(d);
  // readdir promises no order, and the callers compare whole lists.
  std::sort(names.begin(), names.end());
  return names;
}

std::string contents(const std::string& path) {
  pmtest::Bytes b = pmtest::read_file(path);
  return std::string(b.begin(), b.end());
}

void put(OutputFile& out, const std::string& s) {
  ASSERT_EQ(fwrite(s.data(), 1, s.size(), out.stream()), s.size());
}

TEST(OutputFile, TargetChangesOnlyOnCommit) {
  ScopedTempDir dir;
  std::string target = dir.file("out");
  pmtest::write_file(target, std::string("old"));
  {
    OutputFile out(target.c_str());
    put(out, "new contents");
    // Pushes the bytes out of the stdio buffer, so the old contents seen next are not just the
    // result of an unflushed write.
    ASSERT_EQ(fflush(out.stream()), 0);
    EXPECT_EQ(contents(target), "old");
    EXPECT_EQ(names_in(dir.path()).size(), 2u);  // the target and one temporary file
    ASSERT_TRUE(out.commit());
  }
  EXPECT_EQ(contents(target), "new contents");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"out"});

  // The mask can only be read by setting it, so it is put back at once. With a mask of 022 the
  // committed file must have mode 0644.
  mode_t mask = umask(022);
  umask(mask);
  struct stat st;
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
}

// Every way of not committing leaves the old file and no temporary file.
TEST(OutputFile, UncommittedOutputsLeaveNothing) {
  ScopedTempDir dir;
  std::string target = dir.file("out");
  pmtest::write_file(target, std::string("old"));
  {
    OutputFile out(target.c_str());
    put(out, "dropped by the destructor");
  }
  {
    OutputFile out(target.c_str());
    put(out, "dropped by discard");
    out.discard();
    EXPECT_FALSE(out.commit());
  }
  std::string msg = pmtest::fatal_message([&] {
    OutputFile out(target.c_str());
    put(out, "dropped on the fatal path");
    pm::fatal("stop\n");
  });
  EXPECT_EQ(msg, "stop\n");
  {
    // What the fatal path does before exit(), where no destructor runs.
    OutputFile out(target.c_str());
    put(out, "removed from the registry");
    // Called while out is still alive, so the name check below cannot be satisfied by the
    // destructor's cleanup.
    pm::remove_pending_outputs();
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"out"});
  }
  EXPECT_EQ(contents(target), "old");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"out"});
}

TEST(OutputFile, SymbolicLinksAreFollowed) {
  ScopedTempDir dir;
  ASSERT_EQ(mkdir(dir.file("real").c_str(), 0755), 0);
  pmtest::write_file(dir.file("real/file"), std::string("old"));
  ASSERT_EQ(symlink("real/file", dir.file("link").c_str()), 0);
  // real/new does not exist yet, so the commit through this link has to create it.
  ASSERT_EQ(symlink("real/new", dir.file("dangling").c_str()), 0);
  for (const char* name : {"link", "dangling"}) {
    OutputFile out(dir.file(name).c_str());
    put(out, name);
    ASSERT_TRUE(out.commit());
  }
  // lstat looks at the link itself; a commit that renamed over the link would leave a regular file
  // here.
  struct stat st;
  ASSERT_EQ(lstat(dir.file("link").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(contents(dir.file("real/file")), "link");
  EXPECT_EQ(contents(dir.file("real/new")), "dangling");
  EXPECT_EQ(names_in(dir.file("real")), (std::vector<std::string>{"file", "new"}));
}

TEST(OutputFile, SpecialTargets) {
  ScopedTempDir dir;
  {
    OutputFile out("/dev/null");  // written directly, never replaced
    put(out, "discarded");
    ASSERT_TRUE(out.commit());
    struct stat st;
    ASSERT_EQ(stat("/dev/null", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
  }
  {
    OutputFile out("-");
    EXPECT_TRUE(out.is_stdout());
    EXPECT_EQ(out.fd(), STDOUT_FILENO);
    EXPECT_EQ(out.stream(), stdout);
    EXPECT_TRUE(out.commit());
  }
  std::string missing = dir.file("no/such/dir");
  // A target that cannot be opened is reported by the constructor, before anything is written.
  EXPECT_EQ(pmtest::fatal_message([&] { OutputFile out(missing.c_str()); }),
            missing + ": No such file or directory\n");
  EXPECT_EQ(pmtest::fatal_message([&] { OutputFile out(dir.path().c_str()); }),
            dir.path() + ": Is a directory\n");
}

}  // namespace
