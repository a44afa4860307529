#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <vector>

#include "platform/walker.hpp"
#include "support/plainUser.hpp"

namespace platform {
namespace {

namespace fs = std::filesystem;

struct Walker : ::testing::Test {
  fs::path base;
  std::string root;

  Walker() {
    char pattern[] = "/tmp/fernvale-walker-XXXXXX";
    base = ::mkdtemp(pattern);
    root = (base / "root").string();
    // Made out of order, so that the listing order of the file system does not pass for sorting.
    for (const char* d :
         {"root/b", "root/a/y", "root/.hidden", "root/\xc3\xa9t\xc3\xa9", "outside"}) {
      fs::create_directories(base / d);
    }
    for (const char* f : {"root/file", "root/a/z", "root/C", "outside/o"}) std::ofstream(base / f);
    fs::create_directory_symlink(base / "outside", base / "root/link");
    fs::create_symlink(base / "missing", base / "root/dangling");
  }
  ~Walker() override {
    std::error_code ignored;
    fs::permissions(base / "root/b", fs::perms::owner_all, ignored);
    fs::remove_all(base, ignored);
  }

  /// The directories walkDirs visits, in the order they came, from whichever thread.
  std::vector<std::string> walkDirsAll(const std::string& from, bool followRoot = false) {
    std::mutex mu;
    std::vector<std::string> seen;
    walkDirs(
        from,
        [&](const std::string& path) {
          std::lock_guard lock(mu);
          seen.push_back(path);
        },
        followRoot);
    return seen;
  }
};

TEST_F(Walker, DepthFirstInByteOrderWithoutFollowingLinks) {
  // A small tree is walked by one thread: each directory before those below it, names in byte
  // order.
  std::vector<std::string> expected = {
      root,
      root + "/.hidden",
      root + "/a",  // upper case sorts before lower case, and C is a file
      root + "/a/y",
      root + "/b",                  // a link to a directory is not one, and is not entered
      root + "/\xc3\xa9t\xc3\xa9",  // bytes above 0x7f sort last
  };
  EXPECT_EQ(walkDirsAll(root), expected);
}

TEST_F(Walker, RootsThatAreNoDirectory) {
  const std::string link = root + "/link";
  struct {
    std::string from;
    bool followRoot;
    std::vector<std::string> expected;
  } cases[] = {
      {link, false, {}},     // a link is no directory unless followed
      {link, true, {link}},  // then it is walked as one: outside holds a file alone
      {root + "/missing", false, {}},
      {root + "/missing", true, {}},
      {root + "/file", false, {}},
      {root + std::string("\0x", 2), false, {}},  // a NUL cannot name a file
  };
  for (const auto& c : cases) {
    EXPECT_EQ(walkDirsAll(c.from, c.followRoot), c.expected)
        << c.from << (c.followRoot ? " followed" : "");
  }
}

TEST_F(Walker, UnreadableDirectoryIsSkippedAndTheWalkGoesOn) {
  fs::create_directory(base / "root/b/under");
  fs::permissions(base / "root/b", fs::perms::none);
  fs::permissions(base, fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
  // Visited, nothing below it, and the walk goes on.
  std::vector<std::string> expected = {root,        root + "/.hidden",
                                       root + "/a", root + "/a/y",
                                       root + "/b", root + "/\xc3\xa9t\xc3\xa9"};
  testing_support::asPlainUser([&] { EXPECT_EQ(walkDirsAll(root), expected); });
}

TEST_F(Walker, WalkDirsSharesALargeTreeAndVisitsEachDirectoryOnceAfterItsParent) {
  // Enough directories for the second thread to join, wide at the top and deep below, with
  // files between them.
  for (int i = 0; i < 60; ++i) {
    fs::path chain = base / "root/wide" / ("c" + std::to_string(i)) / "d1/d2/d3/d4/d5/d6";
    fs::create_directories(chain);
    std::ofstream(chain.parent_path() / "file");
  }
  auto seen = walkDirsAll(root);
  std::set<std::string> before;
  for (const std::string& dir : seen) {
    if (dir != root) {
      EXPECT_TRUE(before.count(fs::path(dir).parent_path().string())) << dir;
    }
    EXPECT_TRUE(before.insert(dir).second) << dir << " twice";
  }
  std::vector<std::string> expected = {
      root,        root + "/.hidden",           root + "/a",   root + "/a/y",
      root + "/b", root + "/\xc3\xa9t\xc3\xa9", root + "/wide"};
  for (int i = 0; i < 60; ++i) {
    std::string dir = root + "/wide/c" + std::to_string(i);
    expected.push_back(dir);
    for (int d = 1; d <= 6; ++d) expected.push_back(dir += "/d" + std::to_string(d));
  }
  std::sort(seen.begin(), seen.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(expected.size(), 6u + 60u * 7u + 1u);
  EXPECT_EQ(seen, expected);
}

}  // namespace
}  // namespace platform
