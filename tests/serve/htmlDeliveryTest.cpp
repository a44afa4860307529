#include "serve/htmlDelivery.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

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
  testing_support::recordingWriter serve(const std::string& path, bool watch) {
    testing_support::recordingWriter w;
    platform::Request req;
    testing_support::runHandler(
        [&](platform::ResponseWriter& rw, platform::Request&) { return serveHTMLWithReload(rw, path, watch); }, w,
        req);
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

TEST_F(HtmlDeliveryFiles, UnreadableGives404) {
  auto w = serve((dir / "missing.html").string(), true);
  EXPECT_EQ(w.status, 404);
  EXPECT_EQ(w.body, "404 page not found\n");
  auto d = serve(dir.string(), true);  // a directory
  EXPECT_EQ(d.status, 404);
}

}  // namespace serve
