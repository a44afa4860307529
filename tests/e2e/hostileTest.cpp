// Hostile requests on the wire: attempts to leave the document root, malformed and ambiguous
// heads, framing that could smuggle a second request, and heads and bodies far too large. Each
// gets a clear answer, nothing outside the root comes back, and once its client has stopped the
// server falls idle, its memory stays flat and the next connection is served at once.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "harness.hpp"

namespace e2e {

namespace {

using clock = std::chrono::steady_clock;

/// A text that is only in the file planted outside the root.
const std::string marker = "OUTSIDE-THE-ROOT-7f3a";

/// What came back on one connection, and whether the server closed it.
struct exchangeResult {
  std::string received;
  bool closed = false;
};

/// Sends `raw` and then `filler` bytes of "a" on a new connection, reading whatever comes back
/// meanwhile, so that a server that answers early and stops reading never stalls the client.
/// Ends when the server closes the connection or `limit` passes.
exchangeResult exchange(int port, const std::string& raw, std::uint64_t filler, std::chrono::seconds limit) {
  conn c(port);
  ::fcntl(c.fd, F_SETFL, ::fcntl(c.fd, F_GETFL) | O_NONBLOCK);
  const std::string piece(64 * 1024, 'a');
  std::uint64_t total = raw.size() + filler;
  std::uint64_t sent = 0;
  exchangeResult r;
  auto end = clock::now() + limit;
  while (clock::now() < end) {
    pollfd p{c.fd, static_cast<short>(POLLIN | (sent < total ? POLLOUT : 0)), 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - clock::now()).count();
    if (::poll(&p, 1, static_cast<int>(left < 0 ? 0 : left)) <= 0) break;
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[65536];
      ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
      if (n > 0) {
        r.received.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        r.closed = true;  // end of file, or a reset after the server stopped reading
        break;
      }
    }
    if (p.revents & POLLOUT) {
      const char* data = sent < raw.size() ? raw.data() + sent : piece.data();
      std::size_t size = sent < raw.size() ? raw.size() - sent
                                           : static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), total - sent));
      ssize_t n = ::send(c.fd, data, size, MSG_NOSIGNAL);
      if (n > 0) sent += static_cast<std::uint64_t>(n);
      else if (errno != EAGAIN && errno != EINTR) sent = total;  // the server will take no more
    }
  }
  return r;
}

/// The status codes of the responses in `received`, in order, each found behind the body of the
/// one before (by its Content-Length; a response without one runs to the end).
std::vector<int> statuses(const std::string& received) {
  std::vector<int> out;
  std::size_t pos = 0;
  while (received.compare(pos, 9, "HTTP/1.1 ") == 0) {
    out.push_back(std::atoi(received.c_str() + pos + 9));
    std::size_t headEnd = received.find("\r\n\r\n", pos);
    if (headEnd == std::string::npos) break;
    std::string head = received.substr(pos, headEnd - pos);
    auto length = head.find("\r\nContent-Length: ");
    if (length == std::string::npos) break;
    pos = headEnd + 4 + std::stoul(head.substr(length + 18));
  }
  return out;
}

/// The value of `name` in the first response head of `received`; empty when missing.
std::string firstHeader(const std::string& received, const std::string& name) {
  std::string head = received.substr(0, received.find("\r\n\r\n"));
  auto at = head.find("\r\n" + name + ": ");
  if (at == std::string::npos) return "";
  at += name.size() + 4;
  return head.substr(at, head.find("\r\n", at) - at);
}

/// `piece` `times` over.
std::string repeated(const std::string& piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

std::string manySmallHeaders() {
  std::string h;
  for (int i = 0; i < 10000; ++i) h += "X-" + std::to_string(i) + ": v\r\n";
  return h;
}

}  // namespace

TEST(Hostile, EveryRequestIsAnsweredClearlyAndTheNextConnectionIsServed) {
  tempDir site;
  site.write("secret.txt", marker + "\n");
  site.write("root/inside.txt", "inside\n");
  site.write("root/sub/page.txt", "page\n");
  site.write("root/page.html", "<html><body>page</body></html>\n");
  server srv({"-root", site.path + "/root", "-watch=false"});
  const std::string host = " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  const std::string chunkedPost = "POST /inside.txt HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string chunkedPage = "POST /page.html HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string pipelined = "GET /inside.txt HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string pastBuffer(1200 * 1024, 'a');

  struct hostileCase {
    const char* label;
    std::string raw;
    int status;              ///< of the first response
    std::size_t responses;   ///< how many come back before the server closes
    std::uint64_t filler = 0;  ///< body bytes streamed after `raw`
    int lastStatus = 0;        ///< of the last response, when it is not the first
  } cases[] = {
      // ways out of the root: each is cleaned back into it (301) or names nothing (404)
      {"dot-dot", "GET /../secret.txt" + host, 301, 1},
      {"dot-dot deep", "GET /sub/../../secret.txt" + host, 301, 1},
      {"encoded dots", "GET /%2e%2e/secret.txt" + host, 301, 1},
      {"encoded dots and slash", "GET /%2e%2e%2fsecret.txt" + host, 301, 1},
      {"encoded in a subdirectory", "GET /sub/%2E%2E%2F%2E%2E%2Fsecret.txt" + host, 301, 1},
      {"backslash", "GET /..%5csecret.txt" + host, 404, 1},
      {"backslashes", "GET /..%5c..%5csecret.txt" + host, 404, 1},
      {"doubled slashes", "GET //..//secret.txt" + host, 301, 1},
      {"absolute form, other host", "GET http://elsewhere.example/../secret.txt" + host, 301, 1},
      {"absolute form names our root", "GET http://elsewhere.example/inside.txt" + host, 200, 1},
      {"relative target", "GET ../secret.txt" + host, 400, 1},
      {"NUL after the name", "GET /inside.txt%00" + host, 404, 1},
      {"NUL inside dots", "GET /..%00/secret.txt" + host, 404, 1},
      {"overlong UTF-8 dots", "GET /%c0%ae%c0%ae/secret.txt" + host, 404, 1},
      {"overlong UTF-8 dots and slash", "GET /%c0%ae%c0%ae%c0%afsecret.txt" + host, 404, 1},
      // malformed heads
      {"header without colon", "GET /inside.txt HTTP/1.1\r\nHost: x\r\nNoColonHere\r\n\r\n", 400,
       1},
      // RFC 9112 section 5.2 lets a server take an obs-fold as a space
      {"obs-fold",
       "GET /inside.txt HTTP/1.1\r\nHost: x\r\nX-A: a\r\n folded\r\nConnection: close\r\n\r\n", 200,
       1},
      {"bare LF line ends", "GET /inside.txt HTTP/1.1\nHost: x\n\n", 400, 1},
      {"bare CR line ends", "GET /inside.txt HTTP/1.1\rHost: x\r\r\n\r\n", 400, 1},
      {"bare CR in a value", "GET /inside.txt HTTP/1.1\r\nHost: x\r\nX-A: a\rb\r\n\r\n", 400, 1},
      {"space before colon", "GET /inside.txt HTTP/1.1\r\nHost : x\r\n\r\n", 400, 1},
      // RFC 9112 section 2.2: empty lines before a request line are passed over
      {"empty lines before the request line", "\r\n\r\nGET /inside.txt" + host, 200, 1},
      {"a line break after a body, then the next request",
       "POST /inside.txt HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello\r\nGET /inside.txt" +
           host,
       200, 2, 0, 200},
      {"a lone CR before the request line", "\rGET /inside.txt" + host, 400, 1},
      // RFC 9112 section 3.2: one Host, and one that names a host
      {"two Hosts", "GET /inside.txt HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", 400, 1},
      {"two Hosts in HTTP/1.0", "GET /inside.txt HTTP/1.0\r\nHost: x\r\nHost: y\r\n\r\n", 400, 1},
      {"Host with a space", "GET /inside.txt HTTP/1.1\r\nHost: a b\r\n\r\n", 400, 1},
      {"Host with a slash", "GET /inside.txt HTTP/1.1\r\nHost: a/b\r\n\r\n", 400, 1},
      {"Host with a quote", "GET /inside.txt HTTP/1.1\r\nHost: \"x\"\r\n\r\n", 400, 1},
      {"Host of an IPv6 literal and port",
       "GET /inside.txt HTTP/1.1\r\nHost: [::1]:8090\r\nConnection: close\r\n\r\n", 200, 1},
      {"empty Host", "GET /inside.txt HTTP/1.1\r\nHost:\r\nConnection: close\r\n\r\n", 200, 1},
      {"HTTP/0.9", "GET /inside.txt\r\n\r\n", 400, 1},
      {"HTTP/2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 505, 1},
      {"HTTP/3.0", "GET /inside.txt HTTP/3.0\r\nHost: x\r\n\r\n", 505, 1},
      // framing that two parties could read two ways: never trusted, nothing behind it served
      {"two different Content-Lengths",
       "POST /inside.txt HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nContent-Length: "
       "6\r\n\r\nhello!" +
           pipelined,
       400, 1},
      {"Content-Length list",
       "POST /inside.txt HTTP/1.1\r\nHost: x\r\nContent-Length: 5, 6\r\n\r\nhello!" + pipelined,
       400, 1},
      {"negative Content-Length",
       "POST /inside.txt HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n\r\n" + pipelined, 400, 1},
      {"Content-Length past 64 bits",
       "POST /inside.txt HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999999999999999999\r\n\r\n" +
           pipelined,
       400, 1},
      {"gzip transfer coding",
       "POST /inside.txt HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n" + pipelined, 501,
       1},
      {"gzip before chunked",
       "POST /inside.txt HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n" +
           pipelined,
       501, 1},
      {"chunked twice",
       "POST /inside.txt HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, "
       "chunked\r\n\r\n0\r\n\r\n" +
           pipelined,
       501, 1},
      {"chunked then identity",  // chunked not last: no length can be trusted (RFC 9112
                                 // section 6.3)
       "POST /inside.txt HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: "
       "identity\r\n\r\n0\r\n\r\n" +
           pipelined,
       400, 1},
      // a bad chunk size: the answer stands, the connection ends, the request behind is never read
      {"chunk size not hex", chunkedPost + "zz\r\nabc\r\n0\r\n\r\n" + pipelined, 200, 1},
      {"negative chunk size", chunkedPost + "-3\r\nabc\r\n0\r\n\r\n" + pipelined, 200, 1},
      {"chunk size past 64 bits",
       chunkedPost + "fffffffffffffffffffff\r\nabc\r\n0\r\n\r\n" + pipelined, 200, 1},
      {"chunk shorter than its size", chunkedPost + "10\r\nabc\r\n0\r\n\r\n" + pipelined, 200, 1},
      // sizes
      {"10,000 small headers",
       "GET /inside.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + manySmallHeaders() + "\r\n",
       200, 1},
      {"2 MiB header",
       "GET /inside.txt HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(2 << 20, 'b') + "\r\n\r\n",
       431, 1},
      {"100 MiB body", "POST /inside.txt HTTP/1.1\r\nHost: x\r\nContent-Length: 104857600\r\n\r\n",
       200, 1, 100ull << 20},
      // a unit of a chunked body (a size line, a trailer) that runs past the connection's buffer
      // (1 MiB) without its end: the answer stands, the connection ends, and nothing runs on
      {"chunk extension past the buffer", chunkedPost + "1;" + pastBuffer, 200, 1},
      {"chunk extension past the buffer, for a page", chunkedPage + "1;" + pastBuffer, 200, 1},
      {"trailer field past the buffer", chunkedPost + "0\r\nX-T: " + pastBuffer, 200, 1},
      {"trailer field past the buffer, for a page", chunkedPage + "0\r\nX-T: " + pastBuffer, 200, 1},
      {"chunk size of zeros past the buffer", chunkedPost + std::string(pastBuffer.size(), '0'), 200, 1},
      {"chunk size of zeros past the buffer, for a page", chunkedPage + std::string(pastBuffer.size(), '0'),
       200, 1},
      {"extension of the last chunk past the buffer", chunkedPost + "0;" + pastBuffer, 200, 1},
      {"trailer of short fields past the buffer", chunkedPost + "0\r\n" + repeated("X-T: t\r\n", 150'000),
       200, 1},
      {"chunk extensions past the drain limit, each whole",
       chunkedPost + repeated("1;" + std::string(64 * 1024, 'e') + "\r\nx\r\n", 20) + "0\r\n\r\n" + pipelined,
       200, 1},
      {"head past the buffer", "GET /inside.txt HTTP/1.1\r\nHost: x\r\nX-Big: " + pastBuffer, 431, 1},
  };

  long rssBefore = procStatusKb(srv.pid, "VmRSS");
  ASSERT_GT(rssBefore, 0);
  for (auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto r = exchange(srv.port, c.raw, c.filler, 30s);
    // what the request costs once its client has stopped: no thread left busy, no memory kept,
    // and the next client served at once
    auto quiet = quietWithin(srv.pid, 300ms, 3s);
    EXPECT_TRUE(quiet) << "the server stayed busy after the client stopped";
    long rss = procStatusKb(srv.pid, "VmRSS");
    if (memoryWeighed) {
      EXPECT_LT(rss - rssBefore, 64 * 1024) << "VmRSS went from " << rssBefore << " kB to " << rss << " kB";
    }
    EXPECT_TRUE(r.closed) << "the server closes the connection";
    auto got = statuses(r.received);
    ASSERT_FALSE(got.empty()) << r.received.substr(0, 200);
    EXPECT_EQ(got.front(), c.status) << r.received.substr(0, 300);
    EXPECT_EQ(got.size(), c.responses) << r.received.substr(0, 600);
    if (c.lastStatus != 0) {
      EXPECT_EQ(got.back(), c.lastStatus) << r.received.substr(0, 600);
    }
    EXPECT_EQ(r.received.find(marker), std::string::npos) << "a file outside the root came back";
    if (got.front() == 301) {
      // where the redirect leads is inside the root as well
      std::string location = firstHeader(r.received, "Location");
      ASSERT_FALSE(location.empty());
      auto followed = get(srv.port, location);
      EXPECT_NE(followed.status, 200) << location;
      EXPECT_EQ(followed.body.find(marker), std::string::npos) << location;
    }
    const auto asked = clock::now();
    auto next = get(srv.port, "/inside.txt");
    EXPECT_EQ(next.status, 200);
    EXPECT_EQ(next.body, "inside\n");
    EXPECT_LT(clock::now() - asked, 1s) << "the next client waited";
  }
  long rssAfter = procStatusKb(srv.pid, "VmRSS");
  // no body is ever kept and no head grows past its limit: a few MiB of slack, never 100
  if (memoryWeighed) {
    EXPECT_LT(rssAfter - rssBefore, 48 * 1024) << "VmRSS went from " << rssBefore << " kB to " << rssAfter << " kB";
  }
}

}  // namespace e2e
