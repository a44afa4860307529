// Live reload on the wire: the event stream endpoint and the tree watcher behind it.

#include <functional>
#include <gtest/gtest.h>
#include <stdio.h>

#include <fstream>

#include "harness.hpp"

namespace e2e {

namespace {

const std::string ready = "d\r\ndata: ready\n\n\r\n";    // one chunk of 13 bytes
const std::string reload = "e\r\ndata: reload\n\n\r\n";  // one chunk of 14 bytes
const std::string lastChunk = "0\r\n\r\n";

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
  // each stream carries its reload and ends, so that its page has the connection back for
  // its next request
  for (auto& c : streams) {
    EXPECT_TRUE(c->readUntil(reload + lastChunk)) << c->pending;
    EXPECT_EQ(c->pending, reload + lastChunk);
    c->pending.clear();
    c->send("GET /page.html HTTP/1.1\r\nHost: x\r\n\r\n");
    auto page = c->read();
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
  }
}

TEST(Reload, TreeChangesReachTheStream) {
  tempDir site;
  site.write("a.txt", "a");
  site.mkdir("sub");
  server s({"-root", site.path});
  struct {
    const char* what;
    std::function<void()> change;
  } cases[] = {
      {"create a file", [&] { site.write("new.txt", "n"); }},
      {"write a file in a subdirectory", [&] { site.write("sub/b.txt", "b"); }},
      {"rename", [&] { ::rename((site.path + "/a.txt").c_str(), (site.path + "/c.txt").c_str()); }},
      {"delete", [&] { ::remove((site.path + "/c.txt").c_str()); }},
      {"mkdir -p", [&] { site.mkdir("x/y/z"); }},
      // reported by the deepest new directory itself
      {"a file in the deepest new directory", [&] { site.write("x/y/z/deep.txt", "d"); }},
  };
  for (auto& step : cases) {
    // a stream ends with its reload: each change is watched by a stream of its own, opened
    // once the reports of the change before have all gone out
    ::usleep(300 * 1000);
    auto c = openStream(s.port, "GET /events HTTP/1.1\r\nHost: x\r\n\r\n");
    step.change();
    EXPECT_TRUE(c->readUntil(reload + lastChunk)) << step.what;
  }
}

/// A page load as a browser sends it, and the stream its script then opens.
std::string pageLoad(const std::string& path) {
  return "GET " + path +
         " HTTP/1.1\r\nHost: x\r\nUser-Agent: Mozilla/5.0\r\nSec-Fetch-Dest: document\r\n\r\n";
}
std::string streamFrom(int port, const std::string& path) {
  return "GET /events HTTP/1.1\r\nHost: x\r\nUser-Agent: Mozilla/5.0\r\nSec-Fetch-Dest: "
         "empty\r\nReferer: http://127.0.0.1:" +
         std::to_string(port) + path + "\r\n\r\n";
}

TEST(Reload, StreamOfAPageReadBeforeAChangeReloadsAtOnce) {
  tempDir site;
  site.write("page.html", "<body>one</body>");
  site.write("other.html", "<body>other</body>");
  server s({"-root", site.path});

  // read, then changed before the page's stream is open: the stream reloads it at once
  auto watch = openStream(s.port, "GET /events HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_EQ(roundTrip(s.port, pageLoad("/page.html"))->status, 200);
  ASSERT_EQ(roundTrip(s.port, pageLoad("/other.html"))->status, 200);
  site.write("page.html", "<body>two</body>");
  ASSERT_TRUE(watch->readUntil(reload));  // the change has gone out
  conn late(s.port);
  ASSERT_TRUE(late.send(streamFrom(s.port, "/page.html")));
  EXPECT_TRUE(late.readUntil(ready + reload + lastChunk)) << late.pending;

  // the page read after the change gets a stream that waits, as does a stream without a page
  ::usleep(300 * 1000);  // past the quiet spell that a page read waits for after a change
  ASSERT_EQ(roundTrip(s.port, pageLoad("/page.html"))->body.find("two"), 6u);
  auto fresh = openStream(s.port, streamFrom(s.port, "/page.html"));
  auto unknown = openStream(s.port, "GET /events HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_FALSE(fresh->readUntil("data: reload", 300ms)) << fresh->pending;
  EXPECT_FALSE(unknown->readUntil("data: reload", 10ms)) << unknown->pending;
  // a read that no browser makes (no Sec-Fetch-Dest) is not waited for
  ASSERT_EQ(get(s.port, "/other.html").status, 200);
  site.write("unrelated.txt", "u");
  EXPECT_TRUE(fresh->readUntil(reload + lastChunk));
}

TEST(Reload, AStreamThatMayBeOfAPageBehindReloadsOnceNothingMoreCanTell) {
  tempDir site;
  site.write("page.html", "<body>one</body>");
  server s({"-root", site.path});

  // two tabs of one address, one loaded before a change and one after; one stream comes
  auto watch = openStream(s.port, "GET /events HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_EQ(roundTrip(s.port, pageLoad("/page.html"))->status, 200);
  site.write("page.html", "<body>two</body>");
  ASSERT_TRUE(watch->readUntil(reload));
  ::usleep(300 * 1000);  // past the quiet spell that a page read waits for after a change
  ASSERT_EQ(roundTrip(s.port, pageLoad("/page.html"))->body.find("two"), 6u);
  auto stream = openStream(s.port, streamFrom(s.port, "/page.html"));
  // it may be either tab's: held for a while in case the other tab's stream comes, then, with
  // nothing else happening, it reloads, a second after it came
  const auto opened = clock::now();
  EXPECT_FALSE(stream->readUntil("data: reload", 500ms)) << stream->pending;
  EXPECT_TRUE(stream->readUntil(reload + lastChunk, 5s)) << stream->pending;
  EXPECT_GE(clock::now() - opened, 900ms);
}

TEST(Reload, ABrowserKeepsFourStreamsAndItsOtherPagesArePolled) {
  tempDir site;
  for (const char* name : {"a.html", "b.html", "c.html", "d.html", "e.html"})
    site.write(name, "<body>x</body>");
  server s({"-root", site.path});

  // five pages of one browser, loaded in turn; the first page's stream comes last
  for (const char* page : {"/a.html", "/b.html", "/c.html", "/d.html", "/e.html"}) {
    ASSERT_EQ(roundTrip(s.port, pageLoad(page))->status, 200);
  }
  std::vector<std::unique_ptr<conn>> held;
  for (const char* page : {"/b.html", "/c.html", "/d.html", "/e.html"})
    held.push_back(openStream(s.port, streamFrom(s.port, page)));
  // beyond the four, the oldest load is polled: its greeting and the end, and the connection
  // stays for the next request
  conn polled(s.port);
  ASSERT_TRUE(polled.send(streamFrom(s.port, "/a.html")));
  EXPECT_TRUE(polled.readUntil(ready + lastChunk)) << polled.pending;
  ASSERT_TRUE(polled.send("GET /a.html HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_TRUE(polled.readUntil("</body>")) << polled.pending;
  // a client that is no browser keeps its stream as ever
  auto script =
      openStream(s.port, "GET /events HTTP/1.1\r\nHost: x\r\nUser-Agent: curl/8.0\r\n\r\n");
  site.write("e.html", "<body>y</body>");
  for (auto& c : held) EXPECT_TRUE(c->readUntil(reload + lastChunk)) << c->pending;
  EXPECT_TRUE(script->readUntil(reload + lastChunk)) << script->pending;
}

TEST(Reload, PageAskedForInTheMiddleOfASaveIsServedOnceTheSaveIsDone) {
  // Saves that leave a moment without the page, or with an empty one; the page reloads on the
  // first step and asks in that moment.
  struct save {
    const char* name;
    std::function<void(tempDir&)> begin, end;
  };
  const save saves[] = {
      {"moved aside, written, old one removed",
       [](tempDir& site) { ASSERT_EQ(::rename((site.path + "/page.html").c_str(), (site.path + "/page.html~").c_str()), 0); },
       [](tempDir& site) {
         site.write("page.html", "<body>new</body>");
         ::remove((site.path + "/page.html~").c_str());
       }},
      {"truncated, then written",
       [](tempDir& site) { site.write("page.html", ""); },
       [](tempDir& site) { site.write("page.html", "<body>new</body>"); }},
  };
  for (const save& sv : saves) {
    SCOPED_TRACE(sv.name);
    tempDir site;
    site.write("page.html", "<body>old</body>");
    server s({"-root", site.path});
    auto watch = openStream(s.port, "GET /events HTTP/1.1\r\nHost: x\r\n\r\n");
    sv.begin(site);
    ASSERT_TRUE(watch->readUntil(reload));  // the page reloads now, and asks mid-save
    conn asking(s.port);
    ASSERT_TRUE(asking.send(pageLoad("/page.html")));
    ::usleep(100 * 1000);
    sv.end(site);
    auto r = asking.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_NE(r->body.find("new"), std::string::npos) << r->body;
  }

  // a path that stays missing is still answered 404, and an empty page empty, after a
  // bounded wait
  tempDir site;
  server s({"-root", site.path});
  site.write("empty.html", "");
  EXPECT_EQ(get(s.port, "/never.html").status, 404);
  auto empty = get(s.port, "/empty.html");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body.find("<script>"), 1u) << empty.body;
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
