#include "serve/fileHandler.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace serve {
namespace {

namespace fs = std::filesystem;

class ResolveTarget : public ::testing::Test {
 protected:
  fs::path root;
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "fileHandlerXXXXXX").string();
    root = ::mkdtemp(tmpl.data());
    fs::create_directories(root / "withIndex");
    fs::create_directories(root / "bare");
    fs::create_directories(root / "indexIsDir" / "index.html");
    std::ofstream(root / "a.txt") << "a";
    std::ofstream(root / "p.HTML") << "<p>";
    std::ofstream(root / "withIndex" / "index.html") << "<p>";
    std::ofstream(root / "withIndex" / "other.htm") << "<p>";
  }
  void TearDown() override { fs::remove_all(root); }
};

TEST_F(ResolveTarget, WhatEachPathNames) {
  const std::string r = root.string();
  struct {
    std::string root;
    std::string index;
    bool dirlist;
    std::string requestPath;
    pathTarget::kind what;
    std::string path;  // empty: not checked
  } cases[] = {
      {r, "index.html", true, "/a.txt", pathTarget::file, r + "/a.txt"},
      {r + "/", "index.html", true, "/a.txt", pathTarget::file, r + "/a.txt"},  // root not clean
      {r + "/bare/..", "index.html", true, "/a.txt", pathTarget::file, r + "/a.txt"},
      {r, "index.html", true, "/a.txt/", pathTarget::file, r + "/a.txt"},
      {r, "index.html", true, "/p.HTML", pathTarget::html, r + "/p.HTML"},
      {r, "index.html", true, "/missing", pathTarget::missing, ""},
      {r, "index.html", true, "/a.txt/x", pathTarget::missing, ""},         // a file used as a directory
      {r, "index.html", true, "/../a.txt", pathTarget::file, r + "/a.txt"},  // never above the root
      {r, "index.html", true, "/withIndex", pathTarget::indexPage, r + "/withIndex/index.html"},
      {r, "index.html", true, "/", pathTarget::listing, r},
      {r, "index.html", true, "/bare/", pathTarget::listing, r + "/bare"},
      {r, "index.html", false, "/bare/", pathTarget::missing, ""},
      {r, "index.html", true, "/indexIsDir", pathTarget::indexPage, ""},  // HTML delivery refuses it
      {r, "other.htm", true, "/withIndex", pathTarget::indexPage, r + "/withIndex/other.htm"},
      {r, "", true, "/bare", pathTarget::indexPage, r + "/bare"},  // the directory is its own index
      {r, "../a.txt", true, "/bare", pathTarget::indexPage, r + "/a.txt"},  // cleaned, not resolved
      {r, "withIndex/index.html", true, "/", pathTarget::indexPage, r + "/withIndex/index.html"},
  };
  for (auto& c : cases) {
    fileHandlerConfig config{c.root, c.index, c.dirlist, true, "", ""};
    pathTarget t = resolveTarget(config, c.requestPath);
    EXPECT_EQ(t.what, c.what) << c.root << " " << c.index << " " << c.requestPath;
    if (!c.path.empty()) {
      EXPECT_EQ(t.path, c.path) << c.root << " " << c.index << " " << c.requestPath;
    }
  }
}

TEST_F(ResolveTarget, RefusedEntriesAreJudgedByMetadata) {
  if (::geteuid() == 0) GTEST_SKIP() << "root opens every file";
  std::ofstream(root / "bare" / "index.html") << "<p>";
  std::ofstream(root / "secret.txt") << "s";
  ::chmod((root / "bare" / "index.html").c_str(), 0);
  ::chmod((root / "secret.txt").c_str(), 0);
  fileHandlerConfig config{root.string(), "index.html", true, true, "", ""};
  // an index that cannot be opened is still the index, never the listing
  EXPECT_EQ(resolveTarget(config, "/bare").what, pathTarget::indexPage);
  pathTarget secret = resolveTarget(config, "/secret.txt");
  EXPECT_EQ(secret.what, pathTarget::file);  // the static file responder answers 403
  EXPECT_EQ(secret.opened.fd, -1);
}

}  // namespace
}  // namespace serve
