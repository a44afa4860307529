// Listings, the access check and the access log on the wire.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>

#include "harness.hpp"

namespace e2e {

namespace {

// Drives a running server over real connections and checks what a client and the log file get to
// see. Each test fills a temporary directory, starts a server on it, sends requests and compares
// the answers with fixed expectations. The listing test follows the links it finds in the page,
// the access test walks a table of credentials, and the log tests match written lines with the
// requests that caused them. The log tests wait for lines to appear before going on, because a
// response can arrive before its line does.
std::string htmlUnescape(std::string s) {
  // "&amp;" has to come last: "&amp;lt;" stands for the text "&lt;", and undoing the ampersand
  // first would turn it into "<".
  const std::pair<std::string, std::string> entities[] = {
      {"&lt;", "<"}, {"&gt;", ">"}, {"&#34;", "\""}, {"&#39;", "'"}, {"&amp;", "&"}};
  for (auto& [from, to] : entities) {
    for (std::size_t p; (p = s.find(from)) != std::string::npos;) s.replace(p, from.size(), to);
  }
  return s;
}

// Base64-encodes `credentials` and returns a whole header line, CRLF included, so callers can join
// it to other header lines. "u:p" gives "dTpw".
std::string basic(const std::string& credentials) {
  static const char table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < credentials.size(); i += 3) {
    // Without the casts, a byte from 0x80 up could be sign-extended where char is signed and
    // overwrite the bits of its neighbours.
    unsigned v = (unsigned char)credentials[i] << 16 | (unsigned char)credentials[i + 1] << 8 | (unsigned char)credentials[i + 2];
    for (int k = 18; k >= 0; k -= 6) out += table[(v >> k) & 63];
  }
  // One byte left over gives two characters and "==", two give three characters and "=". The 11
  // bytes of "ann:se:cret" make three full groups and leave two.
  if (i + 1 == credentials.size()) {
    unsigned v = (unsigned char)credentials[i] << 16;
    out += std::string{table[v >> 18], table[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == credentials.size()) {
    unsigned v = (unsigned char)credentials[i] << 16 | (unsigned char)credentials[i + 1] << 8;
    out += std::string{table[v >> 18], table[(v >> 12) & 63], table[(v >> 6) & 63], '='};
  }
  return "Authorization: Basic " + out + "\r\n";
}

}  // namespace

TEST(Listing, EveryLinkLeadsBackToItsEntry) {
  tempDir site;
  // The names mix characters that would cut or alter a URL ("#", "?", "%"), characters that HTML
  // escapes, and bytes outside ASCII.
  const std::vector<std::string> names = {"a b.txt", "a#b.txt", "what?.txt", "100%.txt", "x&y.txt",
                                          "q\"uote.txt", "it's.txt", "\xc3\xa9t\xc3\xa9.txt", "<tag>.txt"};
  for (auto& n : names) site.write("files/" + n, "content of " + n);
  site.mkdir("files/sub dir#1");
  server s({"-root", site.path, "-watch=false"});

  auto page = get(s.port, "/files/");
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
  // An unescaped quote in a link or "<" in a label keeps the entry from matching, which the counts
  // after the loop then show.
  std::regex link("<li><a href=\"([^\"]*)\">([^<]*)</a></li>");
  std::size_t files = 0, dirs = 0;
  for (std::sregex_iterator it(page.body.begin(), page.body.end(), link), end; it != end; ++it) {
    std::string href = htmlUnescape((*it)[1]);
    std::string label = htmlUnescape((*it)[2]);
    if (label == "../") {
      EXPECT_EQ(href, "/");
      continue;
    }
    // Only the HTML escaping has been undone here; the percent-encoding stays and is the server's
    // to decode.
    auto r = get(s.port, href);
    EXPECT_EQ(r.status, 200) << href;
    if (label.back() == '/') {
      ++dirs;
      EXPECT_NE(r.body.find("Index of /files/sub dir#1"), std::string::npos) << href;
    } else {
      ++files;
      EXPECT_EQ(r.body, "content of " + label) << href;
    }
  }
  // The loop checks only links it finds, so these totals are what catches a missing entry.
  EXPECT_EQ(files, names.size());
  EXPECT_EQ(dirs, 1u);
}

TEST(Access, CredentialsGuardBothHandlers) {
  tempDir site;
  site.write("a.txt", "a");
  // The colon in the password matters: splitting the credentials at the last colon would give the
  // user "ann:se".
  server s({"-root", site.path, "-user", "ann", "-pass", "se:cret", "-watch=false"});
  struct {
    std::string target, headers;
    int status;
  } cases[] = {
      {"/a.txt", "", 401},
      {"/a.txt", basic("ann:se:cret"), 200},
      {"/a.txt", basic("ann:se:cre"), 401},
      {"/a.txt", basic("Ann:se:cret"), 401},
      {"/events", "", 401},  // the check comes before "watch disabled"
      {"/events", basic("ann:se:cret"), 400},
      {"/", basic("ann:se:cret"), 200},
      {"/a/../a.txt", "", 301},  // the router's own redirect passes unchecked
  };
  for (auto& c : cases) {
    auto r = get(s.port, c.target, c.headers);
    EXPECT_EQ(r.status, c.status) << c.target << " " << c.headers;
    if (c.status == 401) {
      EXPECT_EQ(r.header("WWW-Authenticate"), "Basic realm=\"brightmoor\"");
      EXPECT_EQ(r.body, "unauthorized\n");
    }
  }
}

TEST(AccessLog, OneLinePerRequestInTheLineFormat) {
  tempDir site;
  site.write("a.txt", "hello");
  // The log stands beside the root, not in it, so its growth is no change in the served tree.
  std::string log = site.path + "/../" + site.path.substr(site.path.rfind('/') + 1) + ".log";
  {
    server s({"-root", site.path, "-log", log, "-user", "u", "-pass", "p"}, "");
    const std::string auth = basic("u:p");
    // a line is written when its handler returns, which may be after the client has the whole
    // response: wait for each line so that the lines stand in request order
    std::size_t expectedLines = 0;
    // Raises the count before waiting, so the third call waits for three lines. Each request needs
    // exactly one call after it.
    auto logged = [&] { readLogOfLines(log, ++expectedLines); };
    get(s.port, "/missing.txt", auth + "User-Agent: probe/1.0\r\n");               // 404, 19 bytes
    logged();
    get(s.port, "/a.txt");                                                          // 401, 13 bytes
    logged();
    get(s.port, "/x/../a.txt?q=1");                                                 // 301 as received
    logged();
    get(s.port, "/a.txt", auth, "HEAD");                                            // HEAD
    logged();
    get(s.port, "/a%2etxt?secret=1", auth);                                         // decoded, no query
    logged();
    get(s.port, "/line%0Abreak", auth + "User-Agent: a\\b\r\n");                    // stays one line
    logged();
    // a request that closes its connection, then an event stream from an IPv6 client, logged
    // when it ends
    auto v6 = roundTrip(s.port, "GET /a.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + auth + "\r\n");
    (void)v6;
    logged();
    {
      conn stream(s.port, "::1");
      stream.send("GET /events HTTP/1.1\r\nHost: x\r\n" + auth + "\r\n");
      EXPECT_TRUE(stream.readUntil("data: ready\n\n"));
    }
    // the stream's line is written once the server sees the client gone
    for (int i = 0; i < 200 && readFile(log).find("/events") == std::string::npos; ++i) ::usleep(10000);
  }
  std::string text = readFile(log);
  std::vector<std::string> lines;
  std::stringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // Must stop the test on a mismatch, since the loop below uses the line number as an index into
  // `expected`.
  ASSERT_EQ(lines.size(), 8u) << text;

  std::regex format(R"re(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (\S+) - (.*) "(\S+) (.*)" (\d+) (\d+) (\S+)$)re");
  // The backslashes are doubled once more by C++: the agent sent as a\b is logged with two
  // backslashes, and the newline as the four characters \x0a.
  struct {
    std::string agent, method, path, status, bytes;
  } expected[] = {
      {"probe/1.0", "GET", "/missing.txt", "404", "19"},
      {"", "GET", "/a.txt", "401", "13"},
      {"", "GET", "/x/../a.txt", "301", "45"},
      {"", "HEAD", "/a.txt", "200", "0"},  // the file responder writes no body for HEAD
      {"", "GET", "/a.txt", "200", "5"},
      {"a\\\\b", "GET", "/line\\x0abreak", "404", "19"},
      {"", "GET", "/a.txt", "200", "5"},
      {"", "GET", "/events", "200", "13"},
  };
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[i], m, format)) << lines[i];
    EXPECT_EQ(m[2], expected[i].agent) << lines[i];
    EXPECT_EQ(m[3], expected[i].method) << lines[i];
    EXPECT_EQ(m[4], expected[i].path) << lines[i];
    EXPECT_EQ(m[5], expected[i].status) << lines[i];
    EXPECT_EQ(m[6], expected[i].bytes) << lines[i];
    // The first form takes a single unit, such as "1.5ms", the second a compound such as "1m2.5s".
    EXPECT_TRUE(std::regex_match(std::string(m[7]), std::regex(R"(^[0-9.]+(ns|µs|ms|s)$|^[0-9hm.]+s$)"))) << lines[i];
    std::string client = m[1];
    // Only the prefix is compared, as the client's port differs from run to run. The last line
    // belongs to the stream opened over "::1".
    if (i == lines.size() - 1) EXPECT_EQ(client.substr(0, 6), "[::1]:") << lines[i];
    else EXPECT_EQ(client.substr(0, 10), "127.0.0.1:") << lines[i];
  }
  ::remove(log.c_str());
}

// Once a connection is reset, the socket can no longer be asked for its peer, yet the line must
// still name the client.
TEST(AccessLog, AClientThatResetsAtOnceIsLoggedByItsAddress) {
  tempDir site;
  std::string log = site.path + ".log";
  std::string text, client;
  {
    server s({"-root", site.path, "-log", log}, "");
    conn c(s.port);
    sockaddr_in local{};
    socklen_t size = sizeof local;
    ASSERT_EQ(::getsockname(c.fd, reinterpret_cast<sockaddr*>(&local), &size), 0);
    // The client's own end of the connection is the remote end the server sees; the port arrives
    // in network byte order.
    client = "127.0.0.1:" + std::to_string(ntohs(local.sin_port));
    // the request, then a reset before the server has looked at the connection
    c.send("GET /missing.txt HTTP/1.1\r\nHost: x\r\n\r\n");
    // Lingering for zero seconds makes close send a reset instead of the orderly end of a
    // connection.
    const linger reset{1, 0};
    ::setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(c.fd);
    // The descriptor is closed already, and its number may be reused at once, so `c` must not keep
    // it.
    c.fd = -1;
    text = readLogOfLines(log, 1);
  }
  // The text around the address makes the port match whole: port 4321 is not found in 43210.
  EXPECT_NE(text.find(" " + client + " - "), std::string::npos) << text;
  ::remove(log.c_str());
}

}  // namespace e2e
