#include <gtest/gtest.h>

#include "platform/mediaTypes.hpp"

namespace platform {

namespace {

std::string fixture(const char* name) {
  std::string dir = __FILE__;
  dir.erase(dir.rfind('/') + 1);
  return dir + "fixtures/" + name;
}

const std::string missing = fixture("no-such-file");

}  // namespace

TEST(MediaTypes, BuiltinLookup) {
  mediaTable table = builtinMediaTypes();
  EXPECT_EQ(table.size(), 16u);
  struct {
    const char* ext;
    std::string_view type;
  } cases[] = {
      {".html", "text/html; charset=utf-8"},
      {".HTML", "text/html; charset=utf-8"},      // upper case finds the lower-case row
      {".Js", "text/javascript; charset=utf-8"},  // mixed case too
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".xml", "text/xml; charset=utf-8"},
      {".JPEG", "image/jpeg"},
      {".svg", "image/svg+xml"},
      {".wasm", "application/wasm"},
      {"html", ""},  // the dot is part of the key
      {".txt", ""},  // no built-in row
      {"", ""},
  };
  for (auto& c : cases) EXPECT_EQ(lookupMediaType(table, c.ext), c.type) << c.ext;
}

TEST(MediaTypes, ListedMediaType) {
  struct {
    const char* in;
    std::optional<std::string> out;
  } cases[] = {
      {"application/json", "application/json"},
      {"text/plain", "text/plain; charset=utf-8"},             // text gets a charset
      {"TEXT/Plain", "TEXT/Plain; charset=utf-8"},             // the type's case does not matter
      {"text/css;charset=latin1", "text/css;charset=latin1"},  // its own charset is kept
      {"text/x-a; CharSet=\"x\"", "text/x-a; CharSet=\"x\""},  // parameter names ignore case
      {"text/x-a; a=\"q\\\"d\"", "text/x-a; a=\"q\\\"d\"; charset=utf-8"},  // quoted-pair
      {"text/x-a ;\ta=b", "text/x-a ;\ta=b; charset=utf-8"},  // white space around ";"
      {"text/x-a;", "text/x-a;; charset=utf-8"},              // empty parameters are allowed
      {"image/svg+xml", "image/svg+xml"},
      {"", std::nullopt},
      {"text", std::nullopt},  // no subtype
      {"text/", std::nullopt},
      {"/plain", std::nullopt},
      {"te xt/plain", std::nullopt},
      {"text/plain ", std::nullopt},  // trailing white space
      {"text/plain extra", std::nullopt},
      {"text/plain;charset", std::nullopt},  // a parameter needs "="
      {"text/plain;=x", std::nullopt},
      {"text/plain;a=", std::nullopt},
      {"text/plain;a=\"open", std::nullopt},      // unterminated quoted-string
      {"text/plain;a=\"x\r\ny\"", std::nullopt},  // control bytes could split a header
      {"text/pl\xC3\xA4in", std::nullopt},
  };
  for (auto& c : cases) EXPECT_EQ(listedMediaType(c.in), c.out) << c.in;
}

TEST(MediaTypes, GlobsFileRules) {
  mediaTable table = builtinMediaTypes();
  extendFromSystemLists(table, {fixture("globs2")}, {});
  struct {
    const char* ext;
    std::string_view type;
  } cases[] = {
      {".fxa", "text/x-fixture-first; charset=utf-8"},  // first type wins; text gets a charset
      {".fxb", "application/x-fixture"},                // further fields ignored
      {".png", "image/png"},                            // a built-in row is left alone
      {".htm", "text/html; charset=utf-8"},
      {".HTM", "image/x-fixture-htm"},  // other letters: a row of its own
      {".fxl", "text/plain;charset=iso-8859-1"},
      {".fxg", "application/x-after-bad"},  // the bad type was skipped
      {".f?c", ""},                         // glob characters in the extension
      {".f*d", ""},
      {".[fF]xe", ""},
      {".", ""},  // "*." alone names no extension
  };
  for (auto& c : cases) EXPECT_EQ(lookupMediaType(table, c.ext), c.type) << c.ext;
  // nothing else came in: no row from comments, short lines or plain file names
  EXPECT_EQ(table.size(), 16u + 5u);
}

TEST(MediaTypes, FirstOpenableGlobsFileOnly) {
  mediaTable table = builtinMediaTypes();
  extendFromSystemLists(table, {missing, fixture("globs2"), fixture("globs2-unread")},
                        {fixture("mime.types")});
  EXPECT_EQ(lookupMediaType(table, ".fxa"), "text/x-fixture-first; charset=utf-8");
  EXPECT_EQ(lookupMediaType(table, ".fxz"), "");  // the second globs file is not read
  EXPECT_EQ(lookupMediaType(table, ".fxm"), "");  // nor are the mime.types files
  EXPECT_EQ(lookupMediaType(table, ".js"), "text/javascript; charset=utf-8");
}

TEST(MediaTypes, MimeTypesFilesWhenNoGlobsFileOpens) {
  mediaTable table = builtinMediaTypes();
  extendFromSystemLists(table, {missing, fixture("")},  // a directory does not count
                        {fixture("mime.types"), missing, fixture("mime.types-later")});
  struct {
    const char* ext;
    std::string_view type;
  } cases[] = {
      {".fxn", "text/x-fixture; charset=utf-8"},  // tab-separated, text gets a charset
      {".fxm", "application/x-later"},            // a later file replaces an earlier row
      {".js", "application/x-replaced"},          // and so does a file for a built-in row
      {".JS", "application/x-replaced"},
      {".fxc", "image/x-fixture"},
      {".fxd", ""},  // after a "#" field
      {".fxe", ""},  // commented-out line
      {".fxb", ""},  // bad type
      {".fxt", "application/x-twice-later"},
      {".html", "text/html; charset=utf-8"},
  };
  for (auto& c : cases) EXPECT_EQ(lookupMediaType(table, c.ext), c.type) << c.ext;
  EXPECT_EQ(table.size(), 16u + 4u);
}

TEST(MediaTypes, NoListOpens) {
  mediaTable table = builtinMediaTypes();
  extendFromSystemLists(table, {missing}, {missing, missing});
  EXPECT_EQ(table, builtinMediaTypes());
}

TEST(MediaTypes, ProcessTable) {
  // whatever the machine's lists say, the built-in rows for these stand
  std::string_view png = mediaTypeByExtension(".PNG");
  EXPECT_EQ(png, "image/png");
  EXPECT_EQ(mediaTypeByExtension(".png").data(), png.data());  // views into one table
  EXPECT_EQ(mediaTypeByExtension(""), "");
}

}  // namespace platform
