// Live reload on the wire: the event stream endpoint and the tree watcher behind it.

#include <gtest/gtest.h>
#include <stdio.h>

#include <fstream>

#include "harness.hpp"

namespace e2e {

namespace {

const std::string ready = "d\r\ndata: ready\n\n\r\n";    // one chunk of 13 bytes
const std::string reload = "e\r\ndata: reload\n\n\r\n";  // one chunk of 14 bytes

/// Opens a stream and checks its head and the greeting.
std::unique_ptr<conn> openStream(int port, const std::string& request) {
  auto c = std::make_unique<conn>(port);
  c->send(request);
  auto head = c->read(true);
  EXPECT_TRUE(head);
  if (!head) return c;
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header("Content-Type"), "text/event-stream");
  EXPECT_EQ(head->header("Cache-Control"), "no-cache");
  EXPECT_EQ(head->header("Connection"), "keep-alive");
  EXPECT_EQ(head->header("Transfer-Encoding"), "chunked");
  EXPECT_FALSE(head->has("Content-Length"));
  EXPECT_TRUE(c->readUntil(ready)) << c->pending;
  EXPECT_EQ(c->pending, ready);
  c->pending.clear();
  return c;
}

}  // namespace

TEST(Reload, EveryOpenStreamGetsOneReloadPerChange) {
  tempDir site;
  site.write("page.html", "<body></body>");
  server s({"-root", site.path});
  std::vector<std::unique_ptr<conn>> streams;
  streams.push_back(openStream(s.port, "GET /events HTTP/1.1\r\nHost: x\r\n\r\n"));
  streams.push_back(openStream(s.port, "POST /events HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n"));
  streams.push_back(openStream(s.port, "GET /events?since=now HTTP/1.1\r\nHost: x\r\n\r\n"));

  std::ofstream(site.path + "/page.html", std::ios::app) << "<p>more</p>";
  for (auto& c : streams) {
    EXPECT_TRUE(c->readUntil(reload)) << c->pending;
    EXPECT_EQ(c->pending.substr(0, reload.size()), reload);
  }
}

TEST(Reload, TreeChangesReachTheStream) {
  tempDir site;
  site.write("a.txt", "a");
  site.mkdir("sub");
  server s({"-root", site.path});
  auto c = openStream(s.port, "GET /events HTTP/1.1\r\nHost: x\r\n\r\n");
  struct {
    const char* what;
    std::function<void()> change;
  } cases[] = {
      {"create a file", [&] { site.write("new.txt", "n"); }},
      {"write a file in a subdirectory", [&] { site.write("sub/b.txt", "b"); }},
      {"rename", [&] { ::rename((site.path + "/a.txt").c_str(), (site.path + "/c.txt").c_str()); }},
      {"delete", [&] { ::remove((site.path + "/c.txt").c_str()); }},
      {"mkdir -p then a file in the deepest", [&] {
         site.mkdir("x/y/z");
         site.write("x/y/z/deep.txt", "d");
       }},
  };
  for (auto& step : cases) {
    step.change();
    EXPECT_TRUE(c->readUntil(reload)) << step.what;
    // a burst of reports may give several events: let them arrive, then start afresh
    c->readUntil("never", 300ms);
    c->pending.clear();
  }
  // the file in the deepest new directory is reported by that directory itself
  site.write("x/y/z/deep.txt", "again");
  EXPECT_TRUE(c->readUntil(reload));
}

TEST(Reload, WatchOffRefusesStreams) {
  tempDir site;
  server s({"-root", site.path, "-watch=false"});
  auto r = get(s.port, "/events");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "watch disabled\n");
  EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
}

TEST(Reload, ClosedStreamsDoNotDisturbTheOthers) {
  tempDir site;
  server s({"-root", site.path});
  for (int i = 0; i < 50; ++i) {
    auto gone = openStream(s.port, "GET /events HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  auto kept = openStream(s.port, "GET /events HTTP/1.1\r\nHost: x\r\n\r\n");
  site.write("change.txt", "c");
  EXPECT_TRUE(kept->readUntil(reload));
  EXPECT_EQ(get(s.port, "/change.txt").body, "c");
}

}  // namespace e2e
