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

/// Opens a stream and checks its head and the greeting: the plain one, for a client that is not
/// a browser.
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

/// A browser's stream, once its greeting has come: the connection, and the id it named its copy
/// by; what followed the greeting stays in the connection's pending bytes.
struct browserStream {
  std::unique_ptr<conn> c;
  std::string id;
};

/// Opens a browser's stream for `path` and reads its greeting, one chunk: "retry: 500\nid: "
/// the copy's name "\ndata: ready\n\n".
browserStream openBrowserStream(int port, const std::string& path, const std::string& lastEventId = "") {
  browserStream s{std::make_unique<conn>(port), ""};
  s.c->send(streamFrom(port, path, lastEventId));
  auto head = s.c->read(true);
  EXPECT_TRUE(head);
  if (!head) return s;
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header("Content-Type"), "text/event-stream");
  const std::string end = "data: ready\n\n\r\n";
  EXPECT_TRUE(s.c->readUntil(end)) << s.c->pending;
  const std::string& got = s.c->pending;
  const std::size_t chunk = got.find("\r\n");
  const std::string body = got.substr(chunk + 2, got.find(end) + end.size() - 2 - chunk - 2);
  const std::string prefix = "retry: 500\nid: ";
  EXPECT_EQ(body.substr(0, prefix.size()), prefix) << body;
  EXPECT_EQ(std::stoul(got.substr(0, chunk), nullptr, 16), body.size()) << "one chunk";
  const std::size_t idEnd = body.find('\n', prefix.size());
  s.id = body.substr(prefix.size(), idEnd - prefix.size());
  EXPECT_EQ(body.substr(idEnd), "\ndata: ready\n\n");
  s.c->pending.erase(0, got.find(end) + end.size());
  return s;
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
  auto late = openBrowserStream(s.port, "/page.html");
  EXPECT_TRUE(late.c->readUntil(reload + lastChunk)) << late.c->pending;

  // the page read after the change gets a stream that waits, as does a stream without a page
  ::usleep(300 * 1000);  // past the quiet spell that a page read waits for after a change
  ASSERT_EQ(roundTrip(s.port, pageLoad("/page.html"))->body.find("two"), 6u);
  auto fresh = openBrowserStream(s.port, "/page.html");
  auto unknown = openStream(s.port, "GET /events HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_FALSE(fresh.c->readUntil("data: reload", 300ms)) << fresh.c->pending;
  EXPECT_FALSE(unknown->readUntil("data: reload", 10ms)) << unknown->pending;
  // a read that no browser makes (no Sec-Fetch-Dest) is not waited for
  ASSERT_EQ(get(s.port, "/other.html").status, 200);
  site.write("unrelated.txt", "u");
  EXPECT_TRUE(fresh.c->readUntil(reload + lastChunk));
}

TEST(Reload, ACopyComesBackUnderItsNameAndACopyOfAnEarlierRunReloadsOnce) {
  tempDir site;
  site.write("page.html", "<body>one</body>");
  std::string id;
  {
    server s({"-root", site.path});
    ASSERT_EQ(roundTrip(s.port, pageLoad("/page.html"))->status, 200);
    auto first = openBrowserStream(s.port, "/page.html");
    id = first.id;
    first.c.reset();  // the tab's stream ends, and comes back under its name: still up to date
    auto back = openBrowserStream(s.port, "/page.html", id);
    EXPECT_EQ(back.id, id);
    EXPECT_FALSE(back.c->readUntil("data: reload", 300ms)) << back.c->pending;
  }
  // the server starts again: the copy may show anything, and reloads once
  server again({"-root", site.path});
  auto returning = openBrowserStream(again.port, "/page.html", id);
  EXPECT_NE(returning.id, id);
  EXPECT_TRUE(returning.c->readUntil(reload + lastChunk)) << returning.c->pending;
  // so does a stream that names a copy no run of this server's named; the reloaded page is a
  // new load, and its stream waits
  auto stranger = openBrowserStream(again.port, "/page.html", "copy1");
  EXPECT_TRUE(stranger.c->readUntil(reload + lastChunk)) << stranger.c->pending;
  ASSERT_EQ(roundTrip(again.port, pageLoad("/page.html"))->status, 200);
  auto reloaded = openBrowserStream(again.port, "/page.html");
  EXPECT_FALSE(reloaded.c->readUntil("data: reload", 300ms)) << reloaded.c->pending;
  // and a page that did not reload when told (a prompt kept it) is not told again
  auto stayed = openBrowserStream(again.port, "/page.html", returning.id);
  EXPECT_FALSE(stayed.c->readUntil("data: reload", 300ms)) << stayed.c->pending;
}

TEST(Reload, TwoLoadsOfOneAddressAroundAChangeBothReload) {
  tempDir site;
  site.write("page.html", "<body>one</body>");
  server s({"-root", site.path});

  // two tabs of one address, one loaded before a change and one after; either stream may be
  // either tab's, so both reload: one of them for nothing, neither misses the change
  auto watch = openStream(s.port, "GET /events HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_EQ(roundTrip(s.port, pageLoad("/page.html"))->status, 200);
  site.write("page.html", "<body>two</body>");
  ASSERT_TRUE(watch->readUntil(reload));
  ::usleep(300 * 1000);  // past the quiet spell that a page read waits for after a change
  ASSERT_EQ(roundTrip(s.port, pageLoad("/page.html"))->body.find("two"), 6u);
  for (int tab = 0; tab < 2; ++tab) {
    auto stream = openBrowserStream(s.port, "/page.html");
    EXPECT_TRUE(stream.c->readUntil(reload + lastChunk, 1s)) << "tab " << tab << ": " << stream.c->pending;
  }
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
  std::vector<browserStream> held;
  for (const char* page : {"/b.html", "/c.html", "/d.html", "/e.html"})
    held.push_back(openBrowserStream(s.port, page));
  // beyond the four, the oldest load is polled: its greeting and the end, and the connection
  // stays for the next request
  auto polled = openBrowserStream(s.port, "/a.html");
  EXPECT_TRUE(polled.c->readUntil(lastChunk)) << polled.c->pending;
  EXPECT_EQ(polled.c->pending, lastChunk);
  ASSERT_TRUE(polled.c->send("GET /a.html HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_TRUE(polled.c->readUntil("</body>")) << polled.c->pending;
  // a client that is no browser keeps its stream as ever
  auto script =
      openStream(s.port, "GET /events HTTP/1.1\r\nHost: x\r\nUser-Agent: curl/8.0\r\n\r\n");
  site.write("e.html", "<body>y</body>");
  for (auto& h : held) EXPECT_TRUE(h.c->readUntil(reload + lastChunk)) << h.c->pending;
  EXPECT_TRUE(script->readUntil(reload + lastChunk)) << script->pending;
  // the polled page comes back under its name after the change: it reloads
  auto back = openBrowserStream(s.port, "/a.html", polled.id);
  EXPECT_TRUE(back.c->readUntil(reload + lastChunk)) << back.c->pending;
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
