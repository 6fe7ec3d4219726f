// Names opened inside a root directory: links are followed as they would be
// after chroot(2), and none leads out of the root.
#include "rootdir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "test_util.h"

namespace {

class RootdirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string r = tmp_.file("root");
    ASSERT_EQ(pmtest::run("mkdir -p " + tmp_.file("outside/etc") + " " + r + "/etc " + r + "/real"), 0);
    pmtest::write_file(tmp_.file("outside/etc/f"), std::string("outside"));
    pmtest::write_file(r + "/etc/f", std::string("inside"));
    pmtest::write_file(r + "/real/f", std::string("real"));
    const std::pair<std::string, std::string> kLinks[] = {
        {"abs_in", "/real"},
        {"rel_in", "../../real"},  // ".." stops at the root
        {"top", "/"},
        {"abs_out", tmp_.path() + "/outside/etc"},
        {"rel_out", "../outside/etc"},
        {"last", "/etc/f"},
    };
    for (const auto& [link, target] : kLinks)
      ASSERT_EQ(symlink(target.c_str(), (r + "/" + link).c_str()), 0) << link;
    std::string why;
    ASSERT_TRUE(root_.open((r + "//").c_str(), &why)) << why;
  }

  // The contents of name opened inside the root, or "errno N".
  std::string contents(const char* name, int flags = O_RDONLY) {
    pm::UniqueFd fd = root_.open_file(name, flags);
    if (!fd) return "errno " + std::to_string(errno);
    char buf[64];
    ssize_t n = read(fd.get(), buf, sizeof buf);
    return std::string(buf, n > 0 ? size_t(n) : 0);
  }

  pmtest::ScopedTempDir tmp_;
  pm::rootdir root_;
};

TEST_F(RootdirTest, LinksResolveInsideTheRoot) {
  const std::string enoent = "errno " + std::to_string(ENOENT);
  const std::string exdev = "errno " + std::to_string(EXDEV);
  const struct {
    const char* name;
    std::string want;
  } kCases[] = {
      {"/etc/f", "inside"},
      {"etc/f", "inside"},
      {"/../../etc/f", "inside"},
      {"/abs_in/f", "real"},
      {"/rel_in/f", "real"},
      {"/top/top/etc/f", "inside"},
      {"/last", "inside"},
      // Out of the root, a link names what is inside: here nothing.
      {"/abs_out/f", exdev},
      {"/rel_out/f", exdev},
      {"/top/abs_out/f", exdev},
      {"/etc/none", enoent},
      {"/none/f", enoent},
  };
  for (const auto& c : kCases) EXPECT_EQ(contents(c.name), c.want) << c.name;
  EXPECT_EQ(contents("/last", O_RDONLY | O_NOFOLLOW), "errno " + std::to_string(ELOOP));
}

TEST_F(RootdirTest, NamesAndReasons) {
  EXPECT_EQ(root_.shown("/etc/f"), tmp_.file("root/etc/f"));
  EXPECT_EQ(pm::rootdir().shown("/etc/f"), "/etc/f");
  EXPECT_EQ(pm::rootdir::reason(ENOENT), "No such file or directory");
  EXPECT_NE(pm::rootdir::reason(EXDEV).find("points out of"), std::string::npos);

  // Without a root, names are the system's own.
  pm::UniqueFd fd = pm::rootdir().open_file(tmp_.file("outside/etc/f").c_str(), O_RDONLY);
  EXPECT_TRUE(fd);

  pm::rootdir bad;
  std::string why;
  EXPECT_FALSE(bad.open(tmp_.file("root/etc/f").c_str(), &why));
  EXPECT_EQ(why, "Not a directory");
  EXPECT_FALSE(bad.is_set());

  // The database directory for librpm, reached through its descriptor.
  pm::UniqueFd db = pm::open_dbdir_in_root(tmp_.file("root").c_str(), "/abs_in", &why);
  ASSERT_TRUE(db) << why;
  pmtest::Bytes f = pmtest::read_file(pm::fd_path(db.get()) + "/f");
  EXPECT_EQ(std::string(f.begin(), f.end()), "real");
  EXPECT_FALSE(pm::open_dbdir_in_root(tmp_.file("root").c_str(), "/abs_out", &why));
  EXPECT_EQ(why, tmp_.file("root") + "/abs_out: " + pm::rootdir::reason(EXDEV) + "\n");
}

}  // namespace
