// The router: patterns, the redirect of unclean paths, and the "*" target.

#include "platform/router.hpp"

#include <gtest/gtest.h>

#include "support/recordingWriter.hpp"

namespace platform {
namespace {

/// A handler that answers with its name.
Handler named(std::string name) {
  return [name](ResponseWriter& w, Request&) -> net::awaitable<void> { (void)co_await w.Write(name); };
}

TEST(Router, PatternsRedirectsAndTheStarTarget) {
  router r;
  handle(r, "/events", named("events"));
  handle(r, "/", named("files"));
  handle(r, "/docs/", named("docs"));
  Handler h = routerHandler(std::move(r));

  struct {
    const char* method;
    const char* target;
    const char* path;   ///< as decoded
    const char* query;  ///< raw, or nullptr for none
    int status;
    const char* location;
    const char* body;
  } cases[] = {
      {"GET", "/events", "/events", nullptr, 200, "", "events"},
      {"POST", "/events?x=1", "/events", "x=1", 200, "", "events"},
      // an exact pattern matches that one path
      {"GET", "/events/", "/events/", nullptr, 200, "", "files"},
      {"GET", "/eventsx", "/eventsx", nullptr, 200, "", "files"},
      // the longest subtree pattern wins
      {"GET", "/docs/a.txt", "/docs/a.txt", nullptr, 200, "", "docs"},
      {"GET", "/docs", "/docs", nullptr, 200, "", "files"},
      // unclean paths: 301 to the clean form, query kept, and a body for GET only
      {"GET", "/a/../b.txt", "/a/../b.txt", nullptr, 301, "/b.txt", "<a href=\"/b.txt\">Moved Permanently</a>.\n\n"},
      {"GET", "//x//y/?q=1", "//x//y/", "q=1", 301, "/x/y/?q=1",
       "<a href=\"/x/y/?q=1\">Moved Permanently</a>.\n\n"},
      {"HEAD", "/./a", "/./a", nullptr, 301, "/a", ""},
      {"DELETE", "/a/./b", "/a/./b", nullptr, 301, "/a/b", ""},
      {"GET", "/a%20b/../c d", "/a b/../c d", nullptr, 301, "/c%20d", "<a href=\"/c%20d\">Moved Permanently</a>.\n\n"},
      {"GET", "/x?", "/x", "", 200, "", "files"},
      // CONNECT is matched without cleaning
      {"CONNECT", "/a/../b", "/a/../b", nullptr, 200, "", "files"},
      // "*" is answered by the router itself
      {"OPTIONS", "*", "*", nullptr, 400, "", ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    testing_support::recordingWriter w;
    Request req;
    req.method = c.method;
    req.target = c.target;
    req.path = c.path;
    req.hasQuery = c.query != nullptr;
    req.rawQuery = c.query ? c.query : "";
    testing_support::runHandler(h, w, req);
    EXPECT_EQ(w.status == 0 ? 200 : w.status, c.status);
    EXPECT_EQ(w.headers.get("Location"), c.location);
    EXPECT_EQ(w.body, c.body);
    if (c.status == 301 && std::string(c.method) != "DELETE") {
      EXPECT_EQ(w.headers.get("Content-Type"), "text/html; charset=utf-8");
    }
    if (std::string(c.target) == "*") {
      EXPECT_EQ(w.headers.get("Connection"), "close");
    }
  }
}

}  // namespace
}  // namespace platform
