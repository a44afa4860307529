/*
 * Exercises the directory listing page end to end against real directories on disk. A test fills a
 * temporary directory, and `list` opens it, runs serveDirList on it through a recording writer and
 * hands back the status, headers and body, which are compared with literal HTML. The request path
 * and the directory on disk are passed separately, so links and titles can be checked for request
 * paths that match nothing on disk. The temporary directory must outlive the calls to `list` and
 * must be removable again when the test ends.
 */
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "platform/urlPath.hpp"
#include "serve/dirListing.hpp"
#include "serve/htmlDelivery.hpp"
#include "support/plainUser.hpp"
#include "support/recordingWriter.hpp"

namespace serve {
namespace {

namespace fs = std::filesystem;

/// A fresh temporary directory, removed with everything in it at the end of the test.
struct tempDir {
  fs::path path;
  tempDir() {
    std::string tmpl = (fs::temp_directory_path() / "dirListingXXXXXX").string();
    // mkdtemp overwrites the X's in place, so it needs the writable buffer of `tmpl`; the pointer
    // it returns is into that buffer and is copied into `path` before `tmpl` goes away.
    path = ::mkdtemp(tmpl.data());
  }
  // This overload of remove_all throws on failure, which in a destructor ends the program, so a
  // test that takes permissions away has to give them back first.
  ~tempDir() { fs::remove_all(path); }
  // The unnamed stream is closed at the end of the statement, so the file is complete on return.
  // `name` may hold a subdirectory, which must already exist.
  void file(const std::string& name) { std::ofstream(path / name) << "x"; }
  void dir(const std::string& name) { fs::create_directory(path / name); }
};

/// Opens `dirPath` as the file handler would, runs serveDirList for `requestPath` over it and
/// gives the writer.
testing_support::recordingWriter list(const std::string& requestPath, const std::string& dirPath,
                                      bool watch = false) {
  testing_support::recordingWriter w;
  w.failAt = 2;  // the page goes out in a single write: a second one would fail
  platform::Request request;
  request.path = requestPath;
  platform::openFile dir;
  (void)platform::openRead(dirPath, dir);  // a directory that cannot be opened lists nothing
  // Capturing by reference is sound because runHandler returns after its io_context has run out of
  // work, while `dir` and `watch` are still alive.
  testing_support::runHandler([&](platform::ResponseWriter& rw,
                                  platform::Request& r) { return serveDirList(rw, r, dir, watch); },
                              w, request);
  return w;
}

const std::string head = "<!doctype html><html><head><meta charset=\"utf-8\"><title>Index of ";

TEST(DirListing, DocsExampleWithAndWithoutSnippet) {
  tempDir d;
  d.dir("img");
  d.file("a.txt");
  // Everything after the opening list tag, shared by both pages. a.txt stands before img/, so
  // directories are not grouped first.
  const std::string items =
      "<li><a href=\"/\">../</a></li>"
      "<li><a href=\"/docs/a.txt\">a.txt</a></li>"
      "<li><a href=\"/docs/img/\">img/</a></li>"
      "</ul></body></html>";

  auto w = list("/docs/", d.path);
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.headers.get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(w.body, head + "/docs/</title></head><body><h3>Index of /docs/</h3><ul>" + items);

  // With watching on, the snippet goes between the title and the end of the head; the rest of the
  // page is unchanged.
  auto watched = list("/docs/", d.path, true);
  EXPECT_EQ(watched.body, head + "/docs/</title>" + std::string(reloadSnippet) +
                              "</head><body><h3>Index of /docs/</h3><ul>" + items);
}

TEST(DirListing, ParentLinkAndTitlesForEachDepth) {
  tempDir d;  // empty: the page is the frame and the parent link
  struct {
    const char* requestPath;
    const char* parentItem;
  } cases[] = {
      {"/", ""},                                              // the root has no parent link
      {"/docs", "<li><a href=\"/\">../</a></li>"},            // first level, no slash
      {"/docs/", "<li><a href=\"/\">../</a></li>"},           // first level
      {"/a/b/", "<li><a href=\"/a/\">../</a></li>"},          // deeper
      {"/a/b", "<li><a href=\"/a/\">../</a></li>"},           // deeper, no slash
      {"/a b/c&d/", "<li><a href=\"/a%20b/\">../</a></li>"},  // parent is escaped too
  };
  for (auto& c : cases) {
    // Title and heading show the request path HTML-escaped but not percent-encoded: the space in
    // "/a b/c&d/" stays a space there, while the parent's href has %20.
    std::string p = platform::htmlEscape(c.requestPath);
    EXPECT_EQ(list(c.requestPath, d.path).body, head + p + "</title></head><body><h3>Index of " +
                                                    p + "</h3><ul>" + c.parentItem +
                                                    "</ul></body></html>")
        << c.requestPath;
  }
}

TEST(DirListing, LinkTargetsJoinTheRequestPath) {
  tempDir d;
  d.file("f");
  struct {
    const char* requestPath;
    const char* item;
  } cases[] = {
      {"/", "<li><a href=\"/f\">f</a></li>"},            // no doubled "/"
      {"/docs", "<li><a href=\"/docs/f\">f</a></li>"},   // same links with and
      {"/docs/", "<li><a href=\"/docs/f\">f</a></li>"},  // without the slash
      {"/x&y/", "<li><a href=\"/x%26y/f\">f</a></li>"},  // the request path is encoded
  };
  for (auto& c : cases) {
    // The match starts at the opening tag and quote, so a target of "//f" would not pass for "/f".
    EXPECT_NE(list(c.requestPath, d.path).body.find(c.item), std::string::npos) << c.requestPath;
  }
}

// Byte order puts "." (0x2E) before "Z" (0x5A) before "a" (0x61), and file10 before file9 because
// "1" is less than "9".
TEST(DirListing, NamesSortByBytes) {
  tempDir d;
  for (const char* name : {"file9", "alpha", "file10", "Zeta", ".hidden"}) d.file(name);
  std::string body = list("/", d.path).body;
  std::size_t at = 0;
  // The angle brackets tie the match to the link text; in the href the name is followed by a
  // quote.
  for (const char* name : {">.hidden<", ">Zeta<", ">alpha<", ">file10<", ">file9<"}) {
    std::size_t next = body.find(name);
    // This has to stop the test: npos is the largest size_t, so a missing name would pass the
    // order check below.
    ASSERT_NE(next, std::string::npos) << name;
    EXPECT_GT(next, at) << name;
    at = next;
  }
}

// Names are treated as bytes: the two bytes of the accented letter become %C3%A9 in the href and
// pass unchanged into the text.
TEST(DirListing, SpecialCharactersInNames) {
  tempDir d;
  struct {
    const char* name;
    const char* item;  // href percent-encoded then HTML-escaped; text HTML-escaped only
  } cases[] = {
      {"a&b", "<li><a href=\"/d/a%26b\">a&amp;b</a></li>"},
      {"<x>", "<li><a href=\"/d/%3Cx%3E\">&lt;x&gt;</a></li>"},
      {"q\"q", "<li><a href=\"/d/q%22q\">q&#34;q</a></li>"},
      {"it's", "<li><a href=\"/d/it%27s\">it&#39;s</a></li>"},
      {"s p#?%", "<li><a href=\"/d/s%20p%23%3F%25\">s p#?%</a></li>"},
      {"caf\xc3\xa9", "<li><a href=\"/d/caf%C3%A9\">caf\xc3\xa9</a></li>"},
  };
  for (auto& c : cases) d.file(c.name);
  std::string body = list("/d/", d.path).body;
  for (auto& c : cases) EXPECT_NE(body.find(c.item), std::string::npos) << c.name;
}

TEST(DirListing, LinksAreFollowedForTheDirectoryMark) {
  // Links are looked up; one whose look-up fails is listed as a file, and the rest of the
  // listing goes on.
  tempDir d;
  d.dir("real");
  d.file("plain");
  fs::create_directory_symlink(d.path / "real", d.path / "toDir");
  // A relative target is resolved from the directory holding the link, so "toDir" here is the link
  // made just above.
  fs::create_directory_symlink("toDir", d.path / "toLink");             // a chain of two
  fs::create_symlink("plain", d.path / "toFile");
  fs::create_symlink(d.path / "missing", d.path / "dangling");        // ENOENT
  fs::create_symlink("loop", d.path / "loop");                        // ELOOP
  fs::create_symlink("plain/below", d.path / "throughFile");          // ENOTDIR
  std::string body = list("/", d.path).body;
  for (const char* item : {
           "<li><a href=\"/dangling\">dangling</a></li>",
           "<li><a href=\"/loop\">loop</a></li>",
           "<li><a href=\"/plain\">plain</a></li>",
           "<li><a href=\"/real/\">real/</a></li>",
           "<li><a href=\"/throughFile\">throughFile</a></li>",
           "<li><a href=\"/toDir/\">toDir/</a></li>",
           "<li><a href=\"/toFile\">toFile</a></li>",
           "<li><a href=\"/toLink/\">toLink/</a></li>",
       }) {
    EXPECT_NE(body.find(item), std::string::npos) << item;
  }
}

TEST(DirListing, UnreadableDirectoryGivesEmptyListing) {
  tempDir d;
  d.file("plain");
  // The two fail at different points: "absent" cannot be opened, while "plain" opens but has no
  // entries to read. Both still give status 200 and the parent link.
  for (std::string path : {(d.path / "absent").string(), (d.path / "plain").string()}) {
    auto w = list("/gone/", path);
    EXPECT_EQ(w.status, 200) << path;
    EXPECT_EQ(w.body, head +
                          "/gone/</title></head><body><h3>Index of /gone/</h3><ul>"
                          "<li><a href=\"/\">../</a></li></ul></body></html>")
        << path;
  }
}

TEST(DirListing, ADirectoryThatMayBeReadButNotSearchedListsItsNames) {
  tempDir d;
  d.dir("shut");
  d.file("shut/a.txt");
  d.file("shut/b.txt");
  // mkdtemp creates the directory for its owner alone; without this, the child that runs as nobody
  // could not reach "shut".
  fs::permissions(d.path, fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
  // Replaces the mode with read and no search, so names can be read but the entries cannot be
  // looked up. The owner bit serves a run as an ordinary user, the others bit a run as nobody. The
  // files inside have to exist before this.
  fs::permissions(d.path / "shut", fs::perms::owner_read | fs::perms::others_read);
  testing_support::asPlainUser([&] {
    EXPECT_EQ(list("/shut/", d.path / "shut").body,
              head +
                  "/shut/</title></head><body><h3>Index of /shut/</h3><ul>"
                  "<li><a href=\"/\">../</a></li>"
                  "<li><a href=\"/shut/a.txt\">a.txt</a></li>"
                  "<li><a href=\"/shut/b.txt\">b.txt</a></li></ul></body></html>");
  });
  // Without search and write permission on "shut", an ordinary user could not delete its files
  // when `d` is destroyed.
  fs::permissions(d.path / "shut", fs::perms::owner_all);
}

}  // namespace
}  // namespace serve
