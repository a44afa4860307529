#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "serve/fileHandler.hpp"
#include "support/plainUser.hpp"

namespace serve {
namespace {

namespace fs = std::filesystem;

/// Makes a Unix socket at `path`: an entry whose metadata can be read but which no one, not even
/// the superuser, can open.
void makeSocket(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(path.string().size(), sizeof address.sun_path);
  std::strcpy(address.sun_path, path.c_str());
  EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << path;
  ::close(fd);
}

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
    fs::create_directories(root / "socketIndex");
    makeSocket(root / "socket");
    makeSocket(root / "socket.html");
    makeSocket(root / "socketIndex" / "index.html");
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
    int error;         // of the open that failed, or of the look-up that found nothing
  } cases[] = {
      {r, "index.html", true, "/a.txt", pathTarget::file, r + "/a.txt", 0},
      {r + "/", "index.html", true, "/a.txt", pathTarget::file, r + "/a.txt", 0},  // root not clean
      {r + "/bare/..", "index.html", true, "/a.txt", pathTarget::file, r + "/a.txt", 0},
      {r, "index.html", true, "/a.txt/", pathTarget::file, r + "/a.txt", 0},
      {r, "index.html", true, "/p.HTML", pathTarget::html, r + "/p.HTML", 0},
      {r, "index.html", true, "/missing", pathTarget::missing, "", ENOENT},
      // a file used as a directory
      {r, "index.html", true, "/a.txt/x", pathTarget::missing, "", ENOTDIR},
      // a NUL is never handed to the system
      {r, "index.html", true, std::string("/a.txt\0.html", 12), pathTarget::missing, "", ENOENT},
      // never above the root
      {r, "index.html", true, "/../a.txt", pathTarget::file, r + "/a.txt", 0},
      {r, "index.html", true, "/withIndex", pathTarget::indexPage, r + "/withIndex/index.html", 0},
      {r, "index.html", true, "/", pathTarget::listing, r, 0},
      {r, "index.html", true, "/bare/", pathTarget::listing, r + "/bare", 0},
      {r, "index.html", false, "/bare/", pathTarget::missing, "", ENOENT},
      // HTML delivery refuses it
      {r, "index.html", true, "/indexIsDir", pathTarget::indexPage, "", 0},
      {r, "other.htm", true, "/withIndex", pathTarget::indexPage, r + "/withIndex/other.htm", 0},
      // the directory is its own index
      {r, "", true, "/bare", pathTarget::indexPage, r + "/bare", 0},
      // cleaned, not resolved
      {r, "../a.txt", true, "/bare", pathTarget::indexPage, r + "/a.txt", 0},
      {r, "withIndex/index.html", true, "/", pathTarget::indexPage, r + "/withIndex/index.html", 0},
      // there, but refused: the metadata decides, and the responder answers for the error
      {r, "index.html", true, "/socket", pathTarget::file, r + "/socket", ENXIO},
      {r, "index.html", true, "/socket.html", pathTarget::html, r + "/socket.html", ENXIO},
      {r, "index.html", true, "/socketIndex", pathTarget::indexPage, r + "/socketIndex/index.html",
       ENXIO},
  };
  // the handler resolves every request into one record, reusing its path's room: what a case
  // leaves there must not show in the next
  pathTarget reused;
  for (auto& c : cases) {
    fileHandlerConfig config{c.root, c.index, c.dirlist};
    pathTarget t = resolveTarget(config, c.requestPath);
    resolveTarget(config, c.requestPath, reused);
    EXPECT_EQ(reused.what, t.what) << c.requestPath;
    EXPECT_EQ(reused.path, t.path) << c.requestPath;
    EXPECT_EQ(reused.error, t.error) << c.requestPath;
    EXPECT_EQ(reused.opened.fd >= 0, t.opened.fd >= 0) << c.requestPath;
    EXPECT_EQ(t.what, c.what) << c.root << " " << c.index << " " << c.requestPath;
    if (!c.path.empty()) {
      EXPECT_EQ(t.path, c.path) << c.root << " " << c.index << " " << c.requestPath;
    }
    EXPECT_EQ(t.error, c.error) << c.root << " " << c.index << " " << c.requestPath;
    // an entry is open exactly when nothing failed
    EXPECT_EQ(t.opened.fd >= 0, c.error == 0) << c.root << " " << c.index << " " << c.requestPath;
  }
}

TEST_F(ResolveTarget, RefusedEntriesAreJudgedByMetadata) {
  std::ofstream(root / "bare" / "index.html") << "<p>";
  std::ofstream(root / "secret.txt") << "s";
  ::chmod((root / "bare" / "index.html").c_str(), 0);
  ::chmod((root / "secret.txt").c_str(), 0);
  // directories that may be searched but not read: the index is opened by its path
  fs::create_directories(root / "searchOnly");
  std::ofstream(root / "searchOnly" / "index.html") << "<p>";
  ::chmod((root / "searchOnly").c_str(), 0311);
  fs::create_directories(root / "searchOnlyBare");
  ::chmod((root / "searchOnlyBare").c_str(), 0311);
  fs::permissions(root, fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
  fileHandlerConfig config{root.string(), "index.html", true};
  testing_support::asPlainUser([&] {
    // an index that cannot be opened is still the index, never the listing
    pathTarget index = resolveTarget(config, "/bare");
    EXPECT_EQ(index.what, pathTarget::indexPage);
    EXPECT_EQ(index.error, EACCES);  // HTML delivery answers 404
    pathTarget secret = resolveTarget(config, "/secret.txt");
    EXPECT_EQ(secret.what, pathTarget::file);  // the static file responder answers 403
    EXPECT_EQ(secret.opened.fd, -1);
    EXPECT_EQ(secret.error, EACCES);
    pathTarget searched = resolveTarget(config, "/searchOnly");
    EXPECT_EQ(searched.what, pathTarget::indexPage);
    EXPECT_EQ(searched.path, (root / "searchOnly" / "index.html").string());
    EXPECT_GE(searched.opened.fd, 0);
    pathTarget listing = resolveTarget(config, "/searchOnlyBare");
    EXPECT_EQ(listing.what, pathTarget::listing);  // which lists nothing
    EXPECT_EQ(listing.error, EACCES);
  });
  ::chmod((root / "searchOnly").c_str(), 0755);  // for the clean-up
  ::chmod((root / "searchOnlyBare").c_str(), 0755);
}

}  // namespace
}  // namespace serve
