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

namespace platform {
namespace {

namespace fs = std::filesystem;

struct visit {
  std::string path;
  bool isDir;
  bool failed;
  bool operator==(const visit&) const = default;
};

void PrintTo(const visit& v, std::ostream* os) {
  *os << v.path << (v.isDir ? " dir" : "") << (v.failed ? " failed" : "");
}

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

  std::vector<visit> walkAll(const std::string& from, bool followRoot = false) {
    std::vector<visit> seen;
    walk(
        from,
        [&](const std::string& path, bool isDir, errorCode error) {
          seen.push_back(visit{path, isDir, bool(error)});
        },
        followRoot);
    return seen;
  }
};

TEST_F(Walker, DepthFirstInByteOrderWithoutFollowingLinks) {
  std::vector<visit> expected = {
      {root, true, false},
      {root + "/.hidden", true, false},
      {root + "/C", false, false},  // upper case sorts before lower case
      {root + "/a", true, false},
      {root + "/a/y", true, false},
      {root + "/a/z", false, false},
      {root + "/b", true, false},
      {root + "/dangling", false, false},
      {root + "/file", false, false},
      {root + "/link", false, false},  // a link to a directory is not one, and is not entered
      {root + "/\xc3\xa9t\xc3\xa9", true, false},  // bytes above 0x7f sort last
  };
  EXPECT_EQ(walkAll(root), expected);
}

TEST_F(Walker, RootLinkIsFollowedOnlyWhenAsked) {
  std::string link = root + "/link";
  EXPECT_EQ(walkAll(link), (std::vector<visit>{{link, false, false}}));
  EXPECT_EQ(walkAll(link, true),
            (std::vector<visit>{{link, true, false}, {link + "/o", false, false}}));
}

TEST_F(Walker, MissingRootIsOneFailedVisit) {
  EXPECT_EQ(walkAll(root + "/missing"), (std::vector<visit>{{root + "/missing", false, true}}));
  EXPECT_EQ(walkAll(root + "/missing", true),
            (std::vector<visit>{{root + "/missing", false, true}}));
  std::string withZero = root + std::string("\0x", 2);
  EXPECT_EQ(walkAll(withZero), (std::vector<visit>{{withZero, false, true}}));
}

TEST_F(Walker, UnreadableDirectoryIsSkippedAndTheWalkGoesOn) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind the superuser";
  fs::create_directory(base / "root/b/under");
  fs::permissions(base / "root/b", fs::perms::none);
  auto seen = walkAll(root);
  auto at = std::find(seen.begin(), seen.end(), visit{root + "/b", true, false});
  ASSERT_NE(at, seen.end());
  // Seen, then seen again with the error; nothing below it; the walk goes on.
  ASSERT_LT(at + 2, seen.end());
  EXPECT_EQ(at[1], (visit{root + "/b", true, true}));
  EXPECT_EQ(at[2].path, root + "/dangling");
}

/// The paths of the directories that `walk` visits without error, sorted.
std::vector<std::string> dirsOf(const std::vector<visit>& visits) {
  std::vector<std::string> dirs;
  for (const visit& v : visits) {
    if (v.isDir && !v.failed) dirs.push_back(v.path);
  }
  std::sort(dirs.begin(), dirs.end());
  return dirs;
}

TEST_F(Walker, WalkDirsFindsTheDirectoriesThatWalkFinds) {
  struct {
    std::string from;
    bool followRoot;
  } cases[] = {
      {root, false},
      {root + "/link", false},  // a link is not a directory
      {root + "/link", true},
      {root + "/missing", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from + (c.followRoot ? " followed" : ""));
    auto seen = walkDirsAll(c.from, c.followRoot);
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, dirsOf(walkAll(c.from, c.followRoot)));
  }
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
  std::sort(seen.begin(), seen.end());
  auto expected = dirsOf(walkAll(root));
  EXPECT_EQ(expected.size(), 6u + 60u * 7u + 1u);
  EXPECT_EQ(seen, expected);
}

}  // namespace
}  // namespace platform
