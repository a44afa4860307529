// Serving the tree on the wire: files, pages, ranges, conditional requests, redirects and
// the server's own answers, byte for byte.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "harness.hpp"

namespace e2e {

namespace {

const std::string snippet =
    "\n<script>\n(function(){\n  try {\n    var es = new EventSource('/events');\n"
    "    es.onmessage = function(ev){ if (ev.data === 'reload') { location.reload(); } };\n"
    "  } catch(e) {}\n})();\n</script>\n";

std::string hundredBytes() {
  std::string s;
  for (int i = 0; i < 100; ++i) s.push_back(static_cast<char>('a' + i % 26));
  return s;
}

class Serve : public ::testing::Test {
 protected:
  static inline tempDir* site;
  static inline server* srv;
  static void SetUpTestSuite() {
    site = new tempDir;
    site->write("page.html", "<html><body><p>hi</p></body></html>");
    site->write("style.css", "body{}");
    site->write("notes", "plain words\n");
    site->write("hundred.bin", hundredBytes());
    site->write("b.txt", "bee\n");
    site->write("docs/index.html", "<h1>docs</h1>");
    site->write("secret.txt", "secret\n");
    // a fixed modification time for the conditional requests
    utimbuf times{784111777, 784111777};  // Sun, 06 Nov 1994 08:49:37 GMT
    ::utime((site->path + "/hundred.bin").c_str(), &times);
    srv = new server({"-root", site->path});
  }
  static void TearDownTestSuite() {
    delete srv;
    delete site;
  }
  response fetch(const std::string& target, const std::string& headers = "", const std::string& method = "GET") {
    return get(srv->port, target, headers, method);
  }
  /// The tag of `target` once two answers in a row give the same one: a file written a moment
  /// ago is tagged for each answer alone until it can no longer change under its stamps.
  std::string settledTag(const std::string& target) {
    for (int tries = 0; tries < 100; ++tries) {
      const std::string tag = fetch(target).header("ETag");
      if (!tag.empty() && tag == fetch(target).header("ETag")) return tag;
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "the tag of " << target << " never settled";
    return "";
  }
};

}  // namespace

TEST_F(Serve, PageCarriesTheSnippetBeforeTheFirstBodyTag) {
  auto r = fetch("/page.html");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(r.body, "<html><body><p>hi</p>" + snippet + "</body></html>");
  EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
  EXPECT_FALSE(r.has("Last-Modified"));
  EXPECT_FALSE(r.has("Accept-Ranges"));
}

TEST_F(Serve, PageWithoutWatchIsTheFileAsItIs) {
  server plain({"-root", site->path, "-watch=false"});
  auto r = get(plain.port, "/page.html");
  EXPECT_EQ(r.body, "<html><body><p>hi</p></body></html>");
  auto index = get(plain.port, "/docs/");
  EXPECT_EQ(index.body, "<h1>docs</h1>");
}

TEST_F(Serve, MediaTypesAndSniffing) {
  struct {
    const char* target;
    const char* type;
  } cases[] = {
      {"/style.css", "text/css; charset=utf-8"},
      {"/notes", "text/plain; charset=utf-8"},  // no extension: sniffed
      {"/docs", "text/html; charset=utf-8"},    // a directory's index page, without a redirect
  };
  for (auto& c : cases) {
    auto r = fetch(c.target);
    EXPECT_EQ(r.status, 200) << c.target;
    EXPECT_EQ(r.header("Content-Type"), c.type) << c.target;
    EXPECT_EQ(r.header("X-Content-Type-Options"), "") << c.target;
  }
  EXPECT_EQ(fetch("/docs").body, "<h1>docs</h1>" + snippet);
}

TEST_F(Serve, WholeFileWithLengthAndLastModified) {
  auto r = fetch("/hundred.bin");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, hundredBytes());
  EXPECT_EQ(r.header("Content-Length"), "100");
  EXPECT_EQ(r.header("Accept-Ranges"), "bytes");
  EXPECT_EQ(r.header("Last-Modified"), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_FALSE(r.header("Date").empty());
}

TEST_F(Serve, Ranges) {
  auto one = fetch("/hundred.bin", "Range: bytes=0-9\r\n");
  EXPECT_EQ(one.status, 206);
  EXPECT_EQ(one.header("Content-Range"), "bytes 0-9/100");
  EXPECT_EQ(one.header("Content-Length"), "10");
  EXPECT_EQ(one.body, hundredBytes().substr(0, 10));

  auto none = fetch("/hundred.bin", "Range: bytes=200-\r\n");
  EXPECT_EQ(none.status, 416);
  EXPECT_EQ(none.header("Content-Range"), "bytes */100");
  EXPECT_EQ(none.body, "invalid range: failed to overlap\n");
  EXPECT_EQ(none.header("Last-Modified"), "Sun, 06 Nov 1994 08:49:37 GMT");

  auto bad = fetch("/hundred.bin", "Range: bytes=x-y\r\n");
  EXPECT_EQ(bad.status, 416);
  EXPECT_EQ(bad.body, "invalid range\n");

  // ranges that add up to more than the file are ignored
  auto big = fetch("/hundred.bin", "Range: bytes=0-99,0-99\r\n");
  EXPECT_EQ(big.status, 200);
  EXPECT_EQ(big.body.size(), 100u);
}

TEST_F(Serve, TwoRangesParseBackIntoTheirSlices) {
  auto r = fetch("/hundred.bin", "Range: bytes=0-4,90-\r\n");
  ASSERT_EQ(r.status, 206);
  std::string type = r.header("Content-Type");
  const std::string prefix = "multipart/byteranges; boundary=";
  ASSERT_EQ(type.substr(0, prefix.size()), prefix);
  std::string boundary = type.substr(prefix.size());
  EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
  // each part: --boundary, its headers, an empty line, the slice
  struct part {
    std::string range, slice;
  };
  std::vector<part> parts;
  std::size_t pos = 0;
  for (;;) {
    std::size_t start = r.body.find("--" + boundary, pos);
    ASSERT_NE(start, std::string::npos);
    std::size_t after = start + 2 + boundary.size();
    if (r.body.compare(after, 2, "--") == 0) break;
    std::size_t headEnd = r.body.find("\r\n\r\n", after);
    std::string head = r.body.substr(after, headEnd - after);
    std::size_t cr = head.find("Content-Range: ");
    ASSERT_NE(cr, std::string::npos);
    std::string range = head.substr(cr + 15, head.find("\r\n", cr) - cr - 15);
    std::size_t next = r.body.find("\r\n--" + boundary, headEnd + 4);
    parts.push_back({range, r.body.substr(headEnd + 4, next - headEnd - 4)});
    pos = next + 2;
  }
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].range, "bytes 0-4/100");
  EXPECT_EQ(parts[0].slice, hundredBytes().substr(0, 5));
  EXPECT_EQ(parts[1].range, "bytes 90-99/100");
  EXPECT_EQ(parts[1].slice, hundredBytes().substr(90));
}

TEST_F(Serve, ConditionalRequests) {
  struct {
    std::string headers;
    int status;
  } cases[] = {
      {"If-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT\r\n", 304},
      {"If-Modified-Since: Sun, 06 Nov 1994 08:49:36 GMT\r\n", 200},
      {"If-Unmodified-Since: Sun, 06 Nov 1994 08:49:36 GMT\r\n", 412},
      {"If-Unmodified-Since: Sun, 06 Nov 1994 08:49:37 GMT\r\n", 200},
      {"If-None-Match: *\r\n", 304},
  };
  for (auto& c : cases) {
    auto r = fetch("/hundred.bin", c.headers);
    EXPECT_EQ(r.status, c.status) << c.headers;
    if (c.status == 304) {
      EXPECT_FALSE(r.has("Content-Type"));
      EXPECT_FALSE(r.has("Content-Length"));
      EXPECT_EQ(r.body, "");
    }
  }
  // an HTML page ignores them
  EXPECT_EQ(fetch("/page.html", "If-Modified-Since: Fri, 01 Jan 2100 00:00:00 GMT\r\n").status, 200);
}

TEST_F(Serve, EntityTagsAndNoCacheOnEveryAnswerForAFile) {
  // the file's own tag, from a plain answer once the file has settled
  auto whole = fetch("/hundred.bin");
  ASSERT_EQ(whole.status, 200);
  const std::string tag = settledTag("/hundred.bin");
  ASSERT_GE(tag.size(), 2u);
  EXPECT_EQ(tag.front(), '"');
  EXPECT_EQ(tag.back(), '"');
  EXPECT_EQ(whole.header("Cache-Control"), "no-cache");

  struct {
    std::string method, headers;
    int status;
    std::string body;
  } cases[] = {
      {"GET", "If-None-Match: " + tag + "\r\n", 304, ""},
      {"HEAD", "If-None-Match: " + tag + "\r\n", 304, ""},
      {"GET", "If-None-Match: W/" + tag + "\r\n", 304, ""},  // weak comparison
      {"GET", "If-None-Match: \"other\", " + tag + "\r\n", 304, ""},
      {"POST", "If-None-Match: " + tag + "\r\n", 412, ""},
      {"GET", "If-None-Match: \"other\"\r\n", 200, hundredBytes()},
      // If-None-Match decides alone: the date would have said 304
      {"GET", "If-None-Match: \"other\"\r\nIf-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT\r\n", 200,
       hundredBytes()},
      {"GET", "If-Match: " + tag + "\r\n", 200, hundredBytes()},
      {"GET", "If-Match: W/" + tag + "\r\n", 412, ""},  // strong comparison
      {"GET", "If-Match: \"other\"\r\n", 412, ""},
      {"GET", "Range: bytes=0-9\r\nIf-Range: " + tag + "\r\n", 206, hundredBytes().substr(0, 10)},
      {"GET", "Range: bytes=0-9\r\nIf-Range: \"other\"\r\n", 200, hundredBytes()},
      {"GET", "Range: bytes=0-9\r\nIf-Range: W/" + tag + "\r\n", 200, hundredBytes()},
  };
  for (auto& c : cases) {
    const std::string label = c.method + " " + c.headers;
    auto r = fetch("/hundred.bin", c.headers, c.method);
    EXPECT_EQ(r.status, c.status) << label;
    if (c.method != "HEAD") {
      EXPECT_EQ(r.body, c.body) << label;
    }
    // 200, 206, 304 and 412 alike carry the validators and the caching rule
    EXPECT_EQ(r.header("ETag"), tag) << label;
    EXPECT_EQ(r.header("Cache-Control"), "no-cache") << label;
    EXPECT_EQ(r.header("Last-Modified"), "Sun, 06 Nov 1994 08:49:37 GMT") << label;
  }
  // the only new fields of a page: the caching rule, and still no validator
  auto page = fetch("/page.html", "If-None-Match: *\r\n");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.header("Cache-Control"), "no-cache");
  EXPECT_FALSE(page.has("ETag"));
  EXPECT_EQ(fetch("/").header("Cache-Control"), "no-cache");  // the listing of the root
}

TEST_F(Serve, ARewriteOfTheSameSizeGetsANewTagAtOnce) {
  // Each rewrite follows the last answer by far less than a second, and mostly within the
  // file system's timestamp tick: the time stamps stay as they were, and only the tag can tell.
  site->write("quick.txt", "version 0\n");
  auto first = fetch("/quick.txt");
  ASSERT_EQ(first.body, "version 0\n");
  std::string tag = first.header("ETag");
  std::string modified = first.header("Last-Modified");
  for (int i = 1; i <= 20; ++i) {
    const std::string body = "version " + std::to_string(i % 10) + "\n";
    site->write("quick.txt", body);
    auto r = fetch("/quick.txt", "If-None-Match: " + tag + "\r\nIf-Modified-Since: " + modified + "\r\n");
    ASSERT_EQ(r.status, 200) << "rewrite " << i << " answered with the old tag " << tag;
    EXPECT_EQ(r.body, body) << "rewrite " << i;
    EXPECT_NE(r.header("ETag"), tag) << "rewrite " << i;
    tag = r.header("ETag");
    modified = r.header("Last-Modified");
  }
  // once the file has settled, its tag stays the same from one answer to the next
  const std::string settled = settledTag("/quick.txt");
  EXPECT_EQ(fetch("/quick.txt", "If-None-Match: " + settled + "\r\n").status, 304);
}

TEST_F(Serve, HeadGetsTheHeadersAlone) {
  for (std::string target : {"/hundred.bin", "/page.html", "/a/../b.txt"}) {
    auto g = fetch(target);
    conn c(srv->port);
    c.send("HEAD " + target + " HTTP/1.1\r\nHost: x\r\n\r\nGET /b.txt HTTP/1.1\r\nHost: x\r\n\r\n");
    auto h = c.read(true);
    ASSERT_TRUE(h) << target;
    EXPECT_EQ(h->status, g.status) << target;
    EXPECT_EQ(h->header("Content-Length"), g.header("Content-Length")) << target;
    EXPECT_EQ(h->header("Content-Type"), g.header("Content-Type")) << target;
    // no body bytes came: the next response follows at once
    auto next = c.read();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->body, "bee\n");
  }
}

TEST_F(Serve, NotFound) {
  for (std::string target : {"/missing.txt", "/secret.txt%00.html", "/events/", "/docs/missing/"}) {
    auto r = fetch(target);
    EXPECT_EQ(r.status, 404) << target;
    EXPECT_EQ(r.body, "404 page not found\n") << target;
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
  }
}

TEST_F(Serve, UncleanPathsAreRedirected) {
  struct {
    std::string target, method, location, body;
  } cases[] = {
      {"/a/../b.txt", "GET", "/b.txt", "<a href=\"/b.txt\">Moved Permanently</a>.\n\n"},
      {"//b.txt?x=1&y", "GET", "/b.txt?x=1&y", "<a href=\"/b.txt?x=1&amp;y\">Moved Permanently</a>.\n\n"},
      {"/docs/./", "POST", "/docs/", ""},
      {"/a%20b/../c%23d", "GET", "/c%23d", "<a href=\"/c%23d\">Moved Permanently</a>.\n\n"},
  };
  for (auto& c : cases) {
    auto r = fetch(c.target, "", c.method);
    EXPECT_EQ(r.status, 301) << c.target;
    EXPECT_EQ(r.header("Location"), c.location) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
  }
  auto plain = fetch("/b.txt/");  // a file with a trailing "/" is served as the file
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(plain.body, "bee\n");
}

TEST_F(Serve, ServerAnswersOfItsOwn) {
  auto star = roundTrip(srv->port, "OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(star);
  EXPECT_EQ(star->status, 400);
  EXPECT_EQ(star->header("Connection"), "close");
  EXPECT_EQ(star->body, "");

  std::string filler;  // about 1.1 MB of header fields, over the 1 MiB + 4 KiB limit
  for (int i = 0; i < 1100; ++i) filler += "X-Filler-" + std::to_string(i) + ": " + std::string(1000, 'a') + "\r\n";
  auto huge = roundTrip(srv->port, "GET / HTTP/1.1\r\nHost: x\r\n" + filler + "\r\n");
  ASSERT_TRUE(huge);
  EXPECT_EQ(huge->status, 431);
  EXPECT_EQ(huge->body, "431 Request Header Fields Too Large");

  struct {
    std::string raw;
    int status;
  } bad[] = {
      {"GET /b.txt HTTP/1.1\r\n\r\n", 400},                                    // no Host
      {"GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n", 400},                            // a bad escape
      {"GET /b.txt HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
      {"GET /b.txt HTTP/2.0\r\nHost: x\r\n\r\n", 505},
      {"NOT A REQUEST\r\n\r\n", 400},
  };
  for (auto& b : bad) {
    auto r = roundTrip(srv->port, b.raw);
    ASSERT_TRUE(r) << b.raw;
    EXPECT_EQ(r->status, b.status) << b.raw;
    EXPECT_EQ(r->header("Connection"), "close") << b.raw;
  }
  // the server still serves after all of these
  EXPECT_EQ(fetch("/b.txt").body, "bee\n");
}

TEST_F(Serve, KeepAliveAndPipelining) {
  conn c(srv->port);
  c.send("GET /b.txt HTTP/1.1\r\nHost: x\r\n\r\nGET /style.css HTTP/1.1\r\nHost: x\r\n\r\n");
  auto first = c.read();
  auto second = c.read();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->body, "bee\n");
  EXPECT_EQ(second->body, "body{}");
  // HTTP/1.0 closes unless asked to keep the connection
  conn old(srv->port);
  old.send("GET /b.txt HTTP/1.0\r\n\r\n");
  auto r = old.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header("Connection"), "close");
  EXPECT_TRUE(old.closedByPeer());
  conn kept(srv->port);
  kept.send("GET /b.txt HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  ASSERT_TRUE(kept.read());
  kept.send("GET /style.css HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  auto again = kept.read();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body, "body{}");
}

TEST_F(Serve, RequestBodiesAreDrained) {
  conn c(srv->port);
  c.send("POST /b.txt HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"
         "PUT /b.txt HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"
         "GET /style.css HTTP/1.1\r\nHost: x\r\n\r\n");
  auto a = c.read(), b = c.read(), d = c.read();
  ASSERT_TRUE(a && b && d);
  EXPECT_EQ(a->body, "bee\n");
  EXPECT_EQ(b->body, "bee\n");
  EXPECT_EQ(d->body, "body{}");
}

TEST_F(Serve, SlowHeadIsCutAtTheReadTimeOut) {
  conn c(srv->port);
  c.send("GET /b.txt HTTP/1.1\r\nHost:");
  // never finished: the server closes the connection after 10 s
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(c.closedByPeer(15s));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 9s);
}

TEST(SavedFiles, ARewriteOfTheSameSizeIsServedAtOnce) {
  // A page, an index page or a small file served from what the server kept of it, then
  // rewritten in place with the same size, and rewritten again within the same timestamp tick:
  // every fetch right after a rewrite carries the new bytes. The large page is kept as its
  // marker's place and its last bytes, and with live reload on also as a copy in memory with
  // the snippet in place; the small ones are kept whole.
  for (const bool watch : {false, true}) {
    SCOPED_TRACE(watch ? "live reload on" : "live reload off");
    tempDir site;
    server s(watch ? std::vector<std::string>{"-root", site.path}
                   : std::vector<std::string>{"-root", site.path, "-watch=false"});
    conn c(s.port);
    // each file, where it lies and the path it is asked for by
    const struct {
      std::string name;
      std::size_t size;
      std::string target;
    } files[] = {
        {"saved2000.html", 2000, "/saved2000.html"},
        {"saved102400.html", 100 * 1024, "/saved102400.html"},
        {"saved2000.txt", 2000, "/saved2000.txt"},
        {"dir/index.html", 2000, "/dir/"},  // a directory's index page
    };
    for (const auto& [name, size, target] : files) {
      // version v: its number at both ends, and the marker at a place of its own
      auto written = [size](int v) {
        const std::string stamp = "<!-- v" + std::to_string(1000 + v) + " -->";
        std::string page(size, 'x');
        page.replace(0, stamp.size(), stamp);
        page.replace(size - stamp.size(), stamp.size(), stamp);
        page.replace(size / 2 + static_cast<std::size_t>(v % 7) * 10, 7, "</body>");
        return page;
      };
      // and as it is served
      const bool page = !name.ends_with(".txt");
      auto version = [&](int v) {
        std::string bytes = written(v);
        if (watch && page) bytes.insert(bytes.find("</body>"), snippet);
        return bytes;
      };
      const std::string path = site.write(name, written(0));
      const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      auto fetch = [&] {
        c.send("GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n");
        auto r = c.read();
        return r ? r->body : std::string("(no response)");
      };
      for (int v = 0; v < 40; v += 2) {
        // settled long enough to be kept, and served so
        std::this_thread::sleep_for(watch ? 80ms : 30ms);
        ASSERT_TRUE(fetch() == version(v)) << size << " v" << v;
        ASSERT_TRUE(fetch() == version(v)) << size << " v" << v << " again";
        if (!page) {
          // a range of what was kept (a page is always sent whole)
          c.send("GET " + target + " HTTP/1.1\r\nHost: x\r\nRange: bytes=5-14\r\n\r\n");
          auto part = c.read();
          ASSERT_TRUE(part && part->status == 206) << name;
          ASSERT_EQ(part->body, version(v).substr(5, 10)) << name;
        }
        for (int next : {v + 1, v + 2}) {
          const std::string bytes = written(next);
          ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0),
                    static_cast<ssize_t>(bytes.size()));
          ASSERT_TRUE(fetch() == version(next)) << size << " v" << next << " served stale";
        }
      }
      ::close(fd);
    }
  }
}

TEST(SavedFiles, ASaveIsServedToEveryRequestSentAfterIt) {
  // Requests that arrive together share a look at their file. One connection's request has the
  // file looked up, the file is then saved (a new file renamed over it, as editors save), and
  // then every connection asks for it at once: each must be served the save, the connection
  // that idled through the look-up included.
  tempDir site;
  server s({"-root", site.path, "-watch=false"});
  std::vector<std::unique_ptr<conn>> conns;
  for (int i = 0; i < 8; ++i) conns.push_back(std::make_unique<conn>(s.port));
  const std::string request = "GET /saved.txt HTTP/1.1\r\nHost: x\r\n\r\n";
  auto save = [&](int v) {
    site.write("saved.next", "version " + std::to_string(v) + "\n");
    ASSERT_EQ(::rename((site.path + "/saved.next").c_str(), (site.path + "/saved.txt").c_str()), 0);
  };
  save(0);
  for (auto& c : conns) {
    ASSERT_TRUE(c->send(request));
    ASSERT_TRUE(c->read());
  }
  for (int v = 1; v <= 40; ++v) {
    conn& looker = *conns[static_cast<std::size_t>(v) % conns.size()];
    ASSERT_TRUE(looker.send(request));
    const auto looked = looker.read();
    ASSERT_TRUE(looked && looked->body == "version " + std::to_string(v - 1) + "\n");
    save(v);
    for (auto& c : conns) ASSERT_TRUE(c->send(request));
    for (std::size_t i = 0; i < conns.size(); ++i) {
      const auto r = conns[i]->read();
      ASSERT_TRUE(r) << "connection " << i << ", version " << v;
      ASSERT_EQ(r->body, "version " + std::to_string(v) + "\n")
          << "connection " << i << " served stale";
    }
  }
}

}  // namespace e2e
