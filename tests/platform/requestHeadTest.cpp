#include "platform/requestHead.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace platform {

namespace {

/// The server's head limit.
constexpr std::size_t headLimit = (1u << 20) + 4096;

/// The server's verdict on a complete request head given as bytes; -1 while it is incomplete.
/// `out` gets the request; it refers to `bytes`.
int statusFor(const std::string& bytes, Request* out = nullptr) {
  Request local;
  Request& req = out ? *out : local;
  requestParser parser(req);
  parser.header_limit(headLimit);
  errorCode ec;
  parser.parseHead(bytes, ec);
  if (ec == http::error::need_more) return -1;
  headVerdict v = ec ? verdictForReadError(ec, bytes) : checkHead(parser, req);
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
      // a field of any length, as long as the head keeps to the limit
      {"GET / HTTP/1.1\r\nHost: x\r\nCookie: " + std::string(70000, 'a') + "\r\n\r\n", 0},
      {"GET / HTTP/1.1\r\nHost: x\r\nCookie: " + std::string(headLimit - 100, 'a') + "\r\n\r\n", 0},
      {"GET / HTTP/1.1\r\nHost: x\r\nCookie: " + std::string(headLimit, 'a') + "\r\n\r\n", 431},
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
    Request req;
    const std::string head = "GET " + c.target + " HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_EQ(statusFor(head, &req), 0) << c.target;
    EXPECT_EQ(req.path, c.path) << c.target;
    EXPECT_EQ(req.rawQuery, c.query) << c.target;
    EXPECT_EQ(req.hasQuery, c.hasQuery) << c.target;
    EXPECT_EQ(req.method, "GET");
  }
}

TEST(RequestHead, KeepsTheFirstOfTheFieldsTheServerReads) {
  const std::string head =
      "GET / HTTP/1.1\r\nHost: x\r\n"
      "authorization: Basic first\r\nAuthorization: Basic second\r\n"
      "User-Agent:\r\nUser-Agent: second agent\r\n"  // an empty first value still counts
      "Sec-Purpose: prefetch\r\nSec-Fetch-Dest: document\r\nReferer: http://x/a\r\n"
      "If-None-Match: *\r\nRange: bytes=0-1\r\nX-Other: dropped\r\n\r\n";
  Request req;
  ASSERT_EQ(statusFor(head, &req), 0);
  EXPECT_EQ(req.header(requestField::authorization), "Basic first");
  EXPECT_EQ(req.header("User-Agent"), "");
  EXPECT_EQ(req.header(requestField::secPurpose), "prefetch");
  EXPECT_EQ(req.header(requestField::secFetchDest), "document");
  EXPECT_EQ(req.header("referer"), "http://x/a");
  EXPECT_EQ(req.header(requestField::ifNoneMatch), "*");
  EXPECT_EQ(req.header(requestField::range), "bytes=0-1");
  EXPECT_EQ(req.header("X-Other"), "");  // checked, not kept
  EXPECT_EQ(req.header(requestField::ifMatch), "");
}

TEST(RequestHead, AFieldFoldedOverLinesIsKeptJoined) {
  // obsolete line folding (RFC 9112 section 5.2): the parser joins the lines itself, outside the
  // request's bytes; the request keeps a copy
  const std::string head =
      "GET / HTTP/1.1\r\nHost: x\r\nIf-Modified-Since: Sun,\r\n 06 Nov 1994 08:49:37 GMT\r\n"
      "User-Agent: plain\r\n\r\n";
  Request req;
  requestParser parser(req);  // the copy is the parser's: it lives as long as the request
  errorCode ec;
  parser.parseHead(head, ec);
  ASSERT_FALSE(ec);
  ASSERT_EQ(checkHead(parser, req).status, 0);
  EXPECT_EQ(req.header(requestField::ifModifiedSince), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(req.header(requestField::userAgent), "plain");
}

TEST(RequestHead, AHeadInPiecesInABufferThatMovesMeansTheSame) {
  const std::string head =
      "POST /a%20b?q HTTP/1.1\r\nHost: x\r\nUser-Agent: agent\r\nX-Filler: " + std::string(3000, 'f') +
      "\r\nReferer: http://x/p\r\nContent-Length: 2\r\n\r\nhi";
  for (std::size_t step : {1u, 7u, 500u}) {
    SCOPED_TRACE(step);
    Request req;
    requestParser parser(req);
    parser.header_limit(headLimit);
    std::unique_ptr<std::string> bytes = std::make_unique<std::string>();
    errorCode ec = http::error::need_more;
    for (std::size_t at = 0; ec == http::error::need_more && at < head.size(); at += step) {
      // the bytes so far, each time at a new place
      auto moved = std::make_unique<std::string>(*bytes + head.substr(at, step));
      bytes = std::move(moved);
      parser.parseHead(*bytes, ec);
    }
    ASSERT_FALSE(ec) << ec.message();
    ASSERT_EQ(checkHead(parser, req).status, 0);
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.target, "/a%20b?q");
    EXPECT_EQ(req.path, "/a b");
    EXPECT_EQ(req.header(requestField::userAgent), "agent");
    EXPECT_EQ(req.header(requestField::referer), "http://x/p");
    EXPECT_EQ(parser.headBytes(), head.size() - 2);
  }
}

}  // namespace platform
