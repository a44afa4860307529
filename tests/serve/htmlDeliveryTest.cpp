#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/fileCache.hpp"
#include "serve/htmlDelivery.hpp"
#include "support/recordingWriter.hpp"

namespace serve {

TEST(HtmlDelivery, IsHTML) {
  struct {
    const char* path;
    bool html;
  } cases[] = {
      {"/a/page.html", true},
      {"/a/page.HTM", true},      // letter case ignored
      {"/a/Page.Html", true},
      {"/a/.html", true},         // a file named just .html
      {"/a/page.html.bak", false},
      {"/a/page.shtml", false},
      {"/a/page.xhtml", false},
      {"/a.html/page", false},    // the extension belongs to the last segment
      {"page", false},
      {"", false},
  };
  for (auto& c : cases) EXPECT_EQ(isHTML(c.path), c.html) << c.path;
}

class HtmlDeliveryFiles : public ::testing::Test {
 protected:
  std::filesystem::path dir;
  void SetUp() override {
    char templ[] = "/tmp/fernvale-html-XXXXXX";
    dir = ::mkdtemp(templ);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::string file(const std::string& name, const std::string& content) {
    auto p = dir / name;
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  }
  /// Runs serveHTMLWithReload for `page`, opened with `error`, into `w`.
  static void serveOpened(testing_support::recordingWriter& w, const platform::openFile& page,
                          int error, bool watch) {
    platform::Request req;
    testing_support::runHandler(
        [&](platform::ResponseWriter& rw, platform::Request&) {
          return serveHTMLWithReload(rw, page, error, watch);
        },
        w, req);
  }
  /// Opens `path` as the file handler would and runs serveHTMLWithReload for it into `w`.
  static void serve(testing_support::recordingWriter& w, const std::string& path, bool watch) {
    platform::openFile page;
    const int error = platform::openRead(path, page);
    serveOpened(w, page, error, watch);
  }
  testing_support::recordingWriter serve(const std::string& path, bool watch) {
    testing_support::recordingWriter w;
    serve(w, path, watch);
    return w;
  }
};

TEST_F(HtmlDeliveryFiles, SnippetPlacement) {
  const std::string s(reloadSnippet);
  struct {
    const char* page;
    bool watch;
    std::string expected;
  } cases[] = {
      {"<p>x</p></body></html>", true, "<p>x</p>" + s + "</body></html>"},
      {"a</body>b</body>", true, "a" + s + "</body>b</body>"},  // only before the first
      {"<BODY>x</BODY>", true, "<BODY>x</BODY>" + s},           // capitals: appended
      {"", true, s},                                              // empty page: the snippet alone
      {"a</body>", false, "a</body>"},                            // watch off: the file as it is
      {"", false, ""},
  };
  for (auto& c : cases) {
    auto w = serve(file("p.html", c.page), c.watch);
    EXPECT_EQ(w.status, 200) << c.page;
    EXPECT_EQ(w.body, c.expected) << c.page;
    EXPECT_EQ(w.headers.get("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(w.headers.get("Content-Length"), std::to_string(c.expected.size()));
  }
}

/// `n` bytes of filler that hold no marker, with `marker` written at `at` when it is set.
std::string pageOf(std::size_t n, std::size_t at = std::string::npos) {
  std::string page(n, 'x');
  for (std::size_t i = 0; i < n; i += 80) page[i] = '\n';
  if (at != std::string::npos) page.replace(at, 7, "</body>");
  return page;
}

/// A page of `size` bytes with its marker at `marker` (npos: none), as pageOf makes it.
struct sizedPage {
  std::size_t size;
  std::size_t marker;
};

TEST_F(HtmlDeliveryFiles, LargePagesFindTheMarkerAcrossReads) {
  // Pages that fit a large buffer are read whole; larger ones are searched piece by piece, and
  // the marker may straddle two.
  const std::string s(reloadSnippet);
  constexpr std::size_t piece = 64 * 1024;
  const sizedPage cases[] = {
      {piece, 10},                  // the first byte of the large road, marker early
      {150000, piece - 3},          // across the first two reads
      {150000, piece - 7},          // ends exactly where the first read ends
      {200000, 2 * piece + 100},    // in the third read
      {150000, 150000 - 7},         // at the very end
      {150000, std::string::npos},  // none: appended
      {300000, piece - 3},          // the pieces of a page too large to read whole
      {300000, 4 * piece + 100},
      {300000, 300000 - 7},
      {300000, std::string::npos},
  };
  for (auto& c : cases) {
    const std::string page = pageOf(c.size, c.marker);
    std::string expected = page;
    expected.insert(c.marker == std::string::npos ? page.size() : c.marker, s);
    testing_support::recordingWriter w;
    serve(w, file("big.html", page), true);
    EXPECT_EQ(w.status, 200);
    EXPECT_TRUE(w.body == expected) << c.size << " marker " << c.marker;
    EXPECT_EQ(w.headers.get("Content-Length"), std::to_string(expected.size()));
  }
}

TEST_F(HtmlDeliveryFiles, KeptPagesGoOutAsTheyWereRead) {
  // A settled page served through the file cache keeps what was learned of it; the requests
  // after the first are sent from that, and carry the same bytes.
  const std::string s(reloadSnippet);
  constexpr std::size_t kept = 64 * 1024;
  const sizedPage cases[] = {
      {1000, 900},  // kept whole
      {1000, std::string::npos},
      {kept, 10},                     // whole at the limit
      {kept + 1, 10},                 // the marker's place alone: its tail is too long
      {100 * 1024, 100 * 1024 - 40},  // the marker's place and the bytes from it on
      {300000, 299000},               // searched piece by piece, the tail in the last piece
      {300000, 1000},
      {300000, std::string::npos},
  };
  std::vector<std::string> paths;
  for (auto& c : cases)
    paths.push_back(file("p" + std::to_string(paths.size()) + ".html", pageOf(c.size, c.marker)));
  std::this_thread::sleep_for(platform::settleTime + std::chrono::milliseconds(10));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const std::string page = pageOf(cases[i].size, cases[i].marker);
    for (bool watch : {true, false}) {
      std::string expected = page;
      if (watch)
        expected.insert(cases[i].marker == std::string::npos ? page.size() : cases[i].marker, s);
      for (int round = 0; round < 2; ++round) {
        platform::openFile opened;
        ASSERT_EQ(platform::openReadCached(paths[i], opened), 0);
        const bool fromNotes = platform::notesOf(opened) != nullptr;
        testing_support::recordingWriter w;
        serveOpened(w, opened, 0, watch);
        EXPECT_EQ(fromNotes, !(watch && round == 0)) << cases[i].size;  // kept at the first
        EXPECT_TRUE(w.body == expected) << cases[i].size << " marker " << cases[i].marker
                                        << " watch " << watch << " round " << round;
        EXPECT_EQ(w.headers.get("Content-Length"), std::to_string(expected.size()));
      }
    }
  }
}

TEST_F(HtmlDeliveryFiles, PageChangingWhileSent) {
  // The body never runs past the declared length; when the page shrinks, it comes out short
  // of it, which the server does not let pass as complete.
  const std::string s(reloadSnippet);
  const std::string small = pageOf(1000, 900);
  const std::string large = pageOf(300000, 299000);
  struct {
    const std::string* page;
    std::string newContent;
    std::string body;
  } cases[] = {
      // a small page is read whole before the head: what was read goes out, whole
      {&small, small.substr(0, 300), small.substr(0, 900) + s + small.substr(900)},
      {&small, small + pageOf(5000), small.substr(0, 900) + s + small.substr(900)},
      // a large page is sent from the file: it stops where the file now ends
      {&large, large.substr(0, 70000), large.substr(0, 70000)},
      {&large, "", ""},
      // one that grew is cut at the size it had
      {&large, large + pageOf(50000), large.substr(0, 299000) + s + large.substr(299000)},
  };
  for (auto& c : cases) {
    testing_support::resizingWriter w;
    w.path = file("p.html", *c.page);
    w.newContent = c.newContent;
    serve(w, w.path, true);
    EXPECT_EQ(w.headers.get("Content-Length"), std::to_string(c.page->size() + s.size()));
    EXPECT_EQ(w.body.size(), c.body.size()) << c.page->size() << " to " << c.newContent.size();
    EXPECT_TRUE(w.body == c.body) << c.page->size() << " to " << c.newContent.size();
  }
}

TEST_F(HtmlDeliveryFiles, SmallPageChangedBeforeTheRead) {
  // Changed between the open and the read: the page is what the read found, its length
  // declared to match; one that grew past the buffer is cut at the size it had at the open.
  const std::string s(reloadSnippet);
  const std::string small = pageOf(1000, 900);
  const std::string grown = small + pageOf(70000);
  struct {
    std::string newContent;
    std::string body;
  } cases[] = {
      {small.substr(0, 300), small.substr(0, 300) + s},       // the marker went with the cut
      {small + "<p>", small.substr(0, 900) + s + small.substr(900) + "<p>"},
      {grown, small.substr(0, 900) + s + small.substr(900)},
  };
  for (auto& c : cases) {
    const std::string path = file("p.html", small);
    platform::openFile page;
    ASSERT_EQ(platform::openRead(path, page), 0);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c.newContent;
    testing_support::recordingWriter w;
    serveOpened(w, page, 0, true);
    EXPECT_TRUE(w.body == c.body) << c.newContent.size();
    EXPECT_EQ(w.headers.get("Content-Length"), std::to_string(c.body.size()));
  }
}

TEST_F(HtmlDeliveryFiles, UnreadableGives404) {
  auto w = serve((dir / "missing.html").string(), true);
  EXPECT_EQ(w.status, 404);
  EXPECT_EQ(w.body, "404 page not found\n");
  auto d = serve(dir.string(), true);  // a directory
  EXPECT_EQ(d.status, 404);
  const std::string pipe = (dir / "pipe.html").string();  // never read: it may never end
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0644), 0);
  EXPECT_EQ(serve(pipe, true).status, 404);
}

}  // namespace serve

namespace serve {
namespace {

TEST(FindBodyMarker, FindsTheFirstMarkerWhereverItStands) {
  // the search takes blocks of bytes: markers on each side of a block's edge, at the very end,
  // and decoys that pass the first look ("<" and ">" six bytes apart) but are no marker
  std::vector<std::string> texts = {
      "", "</body>", "</body", "</BODY>", "x</body></body>", std::string(25, 'a') + "</body>",
      std::string(26, 'a') + "</body>", std::string(31, 'a') + "</body>", std::string(32, 'a') + "</body>",
      std::string(63, 'a') + "</body>", std::string(64, 'a') + "</body>", std::string(1000, 'a') + "</body>",
      std::string(40, '<') + "</bodx>" + std::string(40, '>') + "</body>", "<abcde><</body>",
      std::string(30, ' ') + "<p>ab><b>cd></body>",
  };
  // and many pages of tags, text and markers
  std::mt19937 random(20261216);
  const std::string pieces[] = {"<p>", "</p>", "text ", "</body>", "<", ">", "</bod", "y>", "\n", "<a>b>c"};
  for (int i = 0; i < 2000; ++i) {
    std::string t;
    for (int n = random() % 40; n > 0; --n) t += pieces[random() % std::size(pieces)];
    texts.push_back(t);
  }
  for (const std::string& t : texts) EXPECT_EQ(findBodyMarker(t), std::string_view(t).find("</body>")) << t;
}

}  // namespace
}  // namespace serve
