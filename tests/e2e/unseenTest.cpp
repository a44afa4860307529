// Live reload where inotify cannot see: a tree served through a FUSE view (bindfs), edited
// beneath the view as another machine edits a network share; and an ordinary tree, on which
// nothing is looked at.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "harness.hpp"

namespace e2e {

namespace {

namespace fs = std::filesystem;

/// A file asked for by the page at `page`, as a browser asks.
std::string askedFrom(const std::string& path, int port, const std::string& page) {
  return "GET " + path +
         " HTTP/1.1\r\nHost: x\r\nUser-Agent: Mozilla/5.0\r\nSec-Fetch-Dest: style\r\n" +
         "Referer: http://127.0.0.1:" + std::to_string(port) + page + "\r\n\r\n";
}
/// The stream of the page at `page`, once greeted.
std::unique_ptr<conn> openStreamFrom(int port, const std::string& page) {
  auto c = std::make_unique<conn>(port);
  c->send(streamFrom(port, page));
  EXPECT_TRUE(c->readUntil("data: ready\n\n")) << c->pending;
  c->pending.clear();
  return c;
}

/// Why a FUSE view cannot be made here, or empty text when it can.
std::string whyNoView() {
  if (::geteuid() != 0) return "mounting a FUSE view needs root";
  if (::access("/dev/fuse", R_OK | W_OK) != 0) return "there is no /dev/fuse";
  if (std::system("command -v bindfs >/dev/null 2>&1") != 0) return "bindfs is not installed";
  return "";
}

/// A bindfs view of a directory, unmounted when it goes.
struct fuseView {
  tempDir beneath;
  tempDir base;
  std::string view = base.path + "/view";
  bool mounted = false;

  fuseView() {
    fs::create_directory(view);
    mounted = std::system(("bindfs '" + beneath.path + "' '" + view + "'").c_str()) == 0;
  }
  ~fuseView() {
    if (mounted)
      (void)std::system(("fusermount -u '" + view + "' || umount -l '" + view + "'").c_str());
  }
};

}  // namespace

TEST(Unseen, EditsBeneathAFuseViewReloadTheOpenPagesThatUseThem) {
  const std::string why = whyNoView();
  if (!why.empty()) GTEST_SKIP() << "no FUSE view: " << why;
  fuseView v;
  ASSERT_TRUE(v.mounted);
  v.beneath.write("page.html", "<link rel=stylesheet href=style.css><body>one</body>");
  v.beneath.write("style.css", "body{}");
  v.beneath.write("other.css", "p{}");
  server s({"-root", v.view});

  // the page is loaded, asks for its stylesheet, and opens its stream
  ASSERT_EQ(roundTrip(s.port, pageLoad("/page.html"))->status, 200);
  ASSERT_EQ(roundTrip(s.port, askedFrom("/style.css", s.port, "/page.html"))->status, 200);
  struct {
    const char* what;
    const char* file;
    const char* content;
  } edits[] = {
      {"the stylesheet the page uses", "style.css", "body{color:red}"},
      {"the page itself", "page.html", "<link rel=stylesheet href=style.css><body>two</body>"},
  };
  for (auto& e : edits) {
    SCOPED_TRACE(e.what);
    auto stream = openStreamFrom(s.port, "/page.html");
    const auto edited = std::chrono::steady_clock::now();
    v.beneath.write(e.file, e.content);
    EXPECT_TRUE(stream->readUntil("data: reload", 1s)) << stream->pending;
    EXPECT_LT(std::chrono::steady_clock::now() - edited, 1s);
    // the page reloads, and reads what was saved
    auto page = roundTrip(s.port, pageLoad("/page.html"));
    ASSERT_TRUE(page);
  }
  // a file no open page uses is not looked at
  auto quiet = openStreamFrom(s.port, "/page.html");
  v.beneath.write("other.css", "p{color:blue}");
  EXPECT_FALSE(quiet->readUntil("data: reload", 700ms)) << quiet->pending;

  // an edit made through the view is reported by inotify: it reloads once, not again when the
  // lookout sees the file changed
  std::ofstream(v.view + "/style.css") << "body{color:green}";
  EXPECT_TRUE(quiet->readUntil("data: reload", 1s)) << quiet->pending;
  auto after = openStreamFrom(s.port, "/page.html");
  EXPECT_FALSE(after->readUntil("data: reload", 700ms)) << after->pending;
}

TEST(Unseen, AnOrdinaryTreeIsNeverLookedAt) {
  tempDir site;
  site.write("page.html", "<link rel=stylesheet href=style.css><body>one</body>");
  site.write("style.css", "body{}");
  server s({"-root", site.path});
  ASSERT_EQ(roundTrip(s.port, pageLoad("/page.html"))->status, 200);
  ASSERT_EQ(roundTrip(s.port, askedFrom("/style.css", s.port, "/page.html"))->status, 200);
  auto stream = openStreamFrom(s.port, "/page.html");
  // with a page open and its stream held, the server sleeps: no thread wakes
  std::this_thread::sleep_for(200ms);  // the handlers of the requests above are long over
  const long before = wakeups(s.pid);
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(wakeups(s.pid) - before, 0);
}

}  // namespace e2e
