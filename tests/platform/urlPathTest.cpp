#include "platform/urlPath.hpp"

#include <gtest/gtest.h>

namespace platform {

TEST(UrlPath, CleanPath) {
  struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"", "."},
      {"/", "/"},
      {"//a///b/", "/a/b"},      // runs of "/" and the trailing "/"
      {"/a/./b/.", "/a/b"},      // "." segments
      {"/a/../b", "/b"},         // ".." removes the segment before it
      {"/../../x", "/x"},        // dropped at the start of a rooted path
      {"../a/../../b", "../../b"},  // kept at the start of a relative path
      {"a/..", "."},
      {"/a/b/../..", "/"},
      {"/..x/y..", "/..x/y.."},  // only whole ".." segments count
      {"/x/\\../y", "/x/\\../y"},  // "\\" is no separator: "\\.." is a name
      {"a/b", "a/b"},            // clean already, relative
      {".", "."},
      {"./a/", "a"},
  };
  for (auto& c : cases) EXPECT_EQ(cleanPath(c.in), c.out) << c.in;
}

TEST(UrlPath, PlainlyCleanPathsAreTheirOwnCleanForm) {
  struct {
    const char* path;
    bool plain;
  } cases[] = {
      // only whole "." and ".." segments count, and a trailing "/" does
      {"/", true},       {"/a/b", true},     {"a/b", true},   {"/..x/y..", true},
      {"", false},       {".", false},       {"/a/", false},  {"//a", false},
      {"/a/./b", false}, {"/a/../b", false}, {"../a", false}, {"/..", false},
  };
  for (auto& c : cases) {
    EXPECT_EQ(plainlyClean(c.path), c.plain) << c.path;
    if (c.plain) {
      EXPECT_EQ(cleanPath(c.path), c.path) << c.path;
    }
  }
}

TEST(UrlPath, CleanRequestPathKeepsTrailingSlash) {
  struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"", "/"},
      {"a/b", "/a/b"},
      {"/a/b/", "/a/b/"},
      {"/a/../b/", "/b/"},
      {"//", "/"},
      {"/a/..", "/"},
      {"/a/.", "/a"},
  };
  for (auto& c : cases) EXPECT_EQ(cleanRequestPath(c.in), c.out) << c.in;
}

TEST(UrlPath, PercentDecode) {
  EXPECT_EQ(percentDecode("/a%20b%2Fc+d"), "/a b/c+d");
  EXPECT_EQ(percentDecode("/%e2%82%ac"), "/\xe2\x82\xac");
  EXPECT_EQ(percentDecode("/%00"), std::string("/\0", 2));
  EXPECT_FALSE(percentDecode("/%"));
  EXPECT_FALSE(percentDecode("/%4"));
  EXPECT_FALSE(percentDecode("/%zz"));
}

TEST(UrlPath, EscapeAndHTMLEscape) {
  EXPECT_EQ(escapePath("/a b#c?d%e/~x-y_z.txt"), "/a%20b%23c%3Fd%25e/~x-y_z.txt");
  EXPECT_EQ(escapePath("/\xc3\xa9&'"), "/%C3%A9%26%27");
  EXPECT_EQ(htmlEscape("<a href=\"x\">&'</a>"), "&lt;a href=&#34;x&#34;&gt;&amp;&#39;&lt;/a&gt;");
}

}  // namespace platform
