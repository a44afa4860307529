#include "platform/requestHead.hpp"

#include <gtest/gtest.h>

namespace platform {

namespace {

/// The server's verdict on a complete request head given as bytes; -1 while it is incomplete.
int statusFor(const std::string& bytes, Request* out = nullptr, requestParser* keep = nullptr) {
  requestParser local;
  requestParser& parser = keep ? *keep : local;
  parser.header_limit(64 * 1024);
  errorCode ec;
  parser.put(net::buffer(bytes), ec);
  if (ec == http::error::need_more) return -1;
  headVerdict v = ec ? verdictForReadError(ec, bytes) : checkHead(parser);
  if (v.status == 0 && out) fillRequest(parser, *out);
  return v.status;
}

}  // namespace

TEST(RequestHead, Verdicts) {
  struct {
    std::string head;
    int status;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", 0},
      {"GET / HTTP/1.0\r\n\r\n", 0},                                       // no Host needed for 1.0
      {"GET http://example.com/a?b HTTP/1.1\r\nHost: x\r\n\r\n", 0},       // absolute form
      {"OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n", 0},                        // the router answers "*"
      {"GET / HTTP/1.1\r\n\r\n", 400},                                     // no Host
      {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},               // two Hosts
      {"GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n", 400},                       // a bad escape
      {"GET example.com:80 HTTP/1.1\r\nHost: x\r\n\r\n", 400},             // authority form
      {"GET ftp://h/a HTTP/1.1\r\nHost: x\r\n\r\n", 400},                  // another scheme
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n", 501},
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", 501},  // undecodable
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, chunked\r\n\r\n", 501},
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: Chunked , \r\n\r\n", 0},  // one coding
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: x\r\nNo colon here\r\n\r\n", 400},
      {"GET / HTTP/1.1\nHost: x\n\n", 400},                                // bare line feeds
      {"PRI * HTTP/2.0\r\n\r\n", 505},
      {"GET / HTTP/3.0\r\nHost: x\r\n\r\n", 505},
      {"GET / HTTP/2.1\r", 505},                                           // refused before the line ends
      {"GET / JUNK/1.1\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: x\r\nX: " + std::string(70000, 'a') + "\r\n\r\n", 431},  // a field too long
      {"GET / HTTP/1.1\r\nHost: x\r\n", -1},                               // not finished yet
  };
  for (auto& c : cases) EXPECT_EQ(statusFor(c.head), c.status) << c.head.substr(0, 80);
}

TEST(RequestHead, FillRequestDecodesThePathAndKeepsTheQuery) {
  struct {
    std::string target, path, query;
    bool hasQuery;
  } cases[] = {
      {"/a%20b/c%2Fd?x=%41&y", "/a b/c/d", "x=%41&y", true},
      {"/plain", "/plain", "", false},
      {"/empty?", "/empty", "", true},
      {"http://host:8080/p/q?r", "/p/q", "r", true},
      {"http://host", "", "", false},  // the router turns the empty path into a redirect to "/"
  };
  for (auto& c : cases) {
    requestParser parser;
    Request req;
    ASSERT_EQ(statusFor("GET " + c.target + " HTTP/1.1\r\nHost: x\r\n\r\n", &req, &parser), 0) << c.target;
    EXPECT_EQ(req.path, c.path) << c.target;
    EXPECT_EQ(req.rawQuery, c.query) << c.target;
    EXPECT_EQ(req.hasQuery, c.hasQuery) << c.target;
    EXPECT_EQ(req.method, "GET");
  }
}

}  // namespace platform
