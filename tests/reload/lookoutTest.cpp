#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "reload/hub.hpp"
#include "reload/lookout.hpp"

namespace reload {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

/// A hub whose lookout takes the test's directory for a blind file system, and a page in it.
struct Lookout : ::testing::Test {
  std::unique_ptr<sseHub> hub = newHub();
  fs::path dir;
  std::string page, style;
  const steadyClock::time_point t0 = steadyClock::now();

  void SetUp() override {
    char pattern[] = "/tmp/fernvale-lookout-XXXXXX";
    dir = ::mkdtemp(pattern);
    page = (dir / "page.html").string();
    style = (dir / "style.css").string();
    write(page, "<p>one</p>");
    write(style, "p{}");
    hub->unseen.devices = {platform::statFollow(dir.string())->device};
  }
  void TearDown() override { fs::remove_all(dir); }

  static void write(const std::string& path, const std::string& text) {
    std::ofstream(path) << text;
  }
  /// Notes that the page at "/page.html" was served, with the file at `path`, as it is now.
  void served(const std::string& path) {
    noteUse(*hub, "/page.html", path, *platform::statFollow(path));
  }
};

TEST_F(Lookout, LooksAtWhatOpenPagesUseAndTellsEachChangeOnce) {
  served(page);
  served(style);
  noteStream(*hub, "/page.html", true, false, t0);  // a stream held
  EXPECT_EQ(lookRound(*hub, t0), std::optional<bool>(false));
  write(style, "p{color:red}");
  EXPECT_EQ(lookRound(*hub, t0 + 250ms), std::optional<bool>(true));
  EXPECT_EQ(lookRound(*hub, t0 + 500ms), std::optional<bool>(false));  // told once
  fs::remove(page);
  EXPECT_EQ(lookRound(*hub, t0 + 750ms), std::optional<bool>(true));  // gone is a change too
  // the stream ends: the page stays open a while, for a polled page's stream comes back
  noteStream(*hub, "/page.html", true, true, t0 + 1s);
  EXPECT_TRUE(lookRound(*hub, t0 + 1s + pageOpenFor - 1ms));
  EXPECT_EQ(lookRound(*hub, t0 + 1s + pageOpenFor), std::nullopt);  // closed: the looks stop
  // long closed, it is forgotten, with its files
  EXPECT_EQ(lookRound(*hub, t0 + 1s + forgetAfter + 1ms), std::nullopt);
  std::lock_guard lock(hub->unseen.mu);
  EXPECT_TRUE(hub->unseen.pages.empty());
  EXPECT_TRUE(hub->unseen.files.empty());
}

TEST_F(Lookout, AChangeInotifyReportsIsToldOnceWhicheverSeesItFirst) {
  served(page);
  noteStream(*hub, "/page.html", true, false, t0);
  // the look sees it first: inotify's report of it is not told again
  write(page, "<p>two</p>");
  EXPECT_EQ(lookRound(*hub, t0), std::optional<bool>(true));
  EXPECT_TRUE(seenByLook(*hub, page));
  // inotify sees it first: the look does not tell it again
  write(page, "<p>three, longer</p>");
  EXPECT_FALSE(seenByLook(*hub, page));
  EXPECT_EQ(lookRound(*hub, t0 + 250ms), std::optional<bool>(false));
  // a file no page uses is none of the lookout's
  EXPECT_FALSE(seenByLook(*hub, style));
}

// A polled page is looked at when its stream comes back, not in the rounds.
TEST_F(Lookout, APolledPageIsLookedAtWhenItsStreamComesBack) {
  served(page);
  served(style);
  noteStream(*hub, "/page.html", false, false, t0);  // polled
  write(style, "p{color:green}");
  EXPECT_EQ(lookRound(*hub, t0), std::optional<bool>(false));  // open, and left to its stream
  EXPECT_TRUE(lookAtPage(*hub, "/page.html"));
  EXPECT_FALSE(lookAtPage(*hub, "/page.html"));  // told once
  EXPECT_FALSE(lookAtPage(*hub, "/other.html"));  // unknown
}

TEST_F(Lookout, AFileServedAgainKeepsWhatItWasLastSeenAs) {
  // another page may still show the old content: a change seen by a request is still told
  served(style);
  noteStream(*hub, "/page.html", true, false, t0);
  write(style, "p{color:blue; margin:0}");
  served(style);
  EXPECT_EQ(lookRound(*hub, t0), std::optional<bool>(true));
}

TEST(LookoutOff, NothingIsKeptWhereNoFileSystemIsBlind) {
  auto hub = newHub();
  noteStream(*hub, "/page.html", true);
  EXPECT_TRUE(hub->unseen.pages.empty());
  EXPECT_FALSE(seenByLook(*hub, "/tmp"));
}

}  // namespace
}  // namespace reload
