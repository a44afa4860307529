/*
 * Checks the access log from its parts up to whole lines: the text form of client addresses, the
 * escaping of control bytes, the handler that accessLog returns, and the respWriter that stands
 * between a handler and the real writer to note status and byte count. The line tests wrap a
 * handler, run it to its end on a recording writer, then read the file back from a temporary
 * directory. The last test drives respWriter directly, over a writer that fails partway, to
 * compare what it passes on with what it counts.
 */
#include "serve/accessLog.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>

#include "platform/errorResponder.hpp"
#include "support/recordingWriter.hpp"

namespace serve {
namespace {

namespace fs = std::filesystem;
using platform::Handler;
using platform::Request;
using platform::ResponseWriter;
using tcp = net::ip::tcp;

/// A log file in a fresh temporary directory, removed at the end of the test.
struct tempLog {
  fs::path dir;
  fs::path path;
  platform::lineLog log;
  // mkdtemp overwrites the X characters in place, so it needs the string's own writable buffer;
  // dir copies the resulting name before tmpl goes away.
  tempLog() {
    std::string tmpl = (fs::temp_directory_path() / "accessLogXXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    path = dir / "access.log";
    log.fd = platform::openAppendLog(path.string());
  }
  ~tempLog() {
    ::close(log.fd);
    fs::remove_all(dir);
  }
  // Opens the file anew on each call, so it returns what has been written up to that moment; an
  // empty file gives an empty string.
  std::string contents() const {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

// A scope of 0 means no zone. A nonzero one needs an IPv6 address, because to_v6 throws for IPv4.
tcp::endpoint endpoint(const char* address, unsigned short port, unsigned long scope = 0) {
  net::ip::address a = net::ip::make_address(address);
  if (scope != 0) {
    net::ip::address_v6 v6 = a.to_v6();
    v6.scope_id(scope);
    a = v6;
  }
  return tcp::endpoint(a, port);
}

TEST(AccessLog, ClientAddress) {
  struct {
    tcp::endpoint remote;
    const char* text;
  } cases[] = {
      {endpoint("192.0.2.7", 51000), "192.0.2.7:51000"},           // IPv4
      {endpoint("::ffff:192.0.2.7", 8), "192.0.2.7:8"},            // IPv4 through an IPv6 socket
      {endpoint("::1", 443), "[::1]:443"},                         // loopback
      {endpoint("::", 1), "[::]:1"},                               // all zero
      {endpoint("2001:DB8:0:0:0:0:0:1", 80), "[2001:db8::1]:80"},  // lower case, run compressed
      {endpoint("2001:db8:0:1:1:1:1:1", 80), "[2001:db8:0:1:1:1:1:1]:80"},  // one zero stays
      {endpoint("2001:0:0:1:0:0:0:1", 80), "[2001:0:0:1::1]:80"},           // the longest run
      {endpoint("2001:db8:0:0:1:0:0:1", 80), "[2001:db8::1:0:0:1]:80"},     // the first of equals
      {endpoint("::102:304", 80), "[::102:304]:80"},         // no dotted tail unless mapped
      {endpoint("2001:db8::1", 9, 7), "[2001:db8::1%7]:9"},  // zone by number
  };
  for (auto& c : cases) EXPECT_EQ(clientAddress(c.remote), c.text) << c.text;
}

TEST(AccessLog, EscapedText) {
  struct {
    std::string_view in;
    const char* out;
  } cases[] = {
      {"/plain path/é", "/plain path/é"},        // printable and UTF-8 bytes stay
      {"/a\nb", "/a\\x0ab"},                     // a line feed cannot end the line
      {"\r\t\x1f\x7f", "\\x0d\\x09\\x1f\\x7f"},  // controls and DEL, lower-case hex
      {"a\\x0ab", "a\\\\x0ab"},                  // a backslash cannot fake an escape
      {std::string_view("\0z", 2), "\\x00z"},    // NUL
      {"quote\"", "quote\""},                    // quotes stay
  };
  for (auto& c : cases) {
    // appendLogEscaped adds to what the string already holds, so each case starts from an empty
    // one.
    std::string out;
    appendLogEscaped(out, c.in);
    EXPECT_EQ(out, c.out) << c.out;
  }
}

// A named function, so that its pointer type can be spelled in the target queries below.
net::awaitable<void> plainHandler(ResponseWriter&, Request&) { co_return; }

TEST(AccessLog, NoLoggerGivesNextItself) {
  Handler bare = accessLog(plainHandler, nullptr);
  // std::function::target gives a pointer only when the stored callable has exactly the type asked
  // for. Finding plainHandler shows that no wrapper was added; with a logger the same query gives
  // null because something else is stored. Neither handler is called, so that log needs no open
  // file.
  ASSERT_NE(bare.target<decltype(&plainHandler)>(), nullptr);
  EXPECT_EQ(*bare.target<decltype(&plainHandler)>(), &plainHandler);
  platform::lineLog log;
  EXPECT_EQ(accessLog(plainHandler, &log).target<decltype(&plainHandler)>(), nullptr);
}

struct lineCase {
  const char* why;
  tcp::endpoint remote;
  const char* userAgent;  // nullptr: no header
  std::string path;
  Handler next;
  std::string message;  // the line after the stamp, up to the duration
};

TEST(AccessLog, OneLinePerRequest) {
  const auto writes = [](int status, std::string body) -> Handler {
    // This coroutine reads status and body from the lambda's closure, not from its own frame, so
    // the Handler holding them must live until the coroutine ends.
    return [=](ResponseWriter& w, Request&) -> net::awaitable<void> {
      w.WriteHeader(status);
      (void)co_await w.Write(body);
    };
  };
  const lineCase cases[] = {
      {"missing file", endpoint("192.0.2.7", 5000), "curl/8.0", "/nope",
       [](ResponseWriter& w, Request&) {
         // The message has 18 characters but the log expects 19 bytes: the count covers what goes
         // to the client, not the text passed in.
         return platform::sendError(w, 404, "404 page not found");
       },
       "192.0.2.7:5000 - curl/8.0 \"GET /nope\" 404 19 "},
      {"nothing set or written", endpoint("192.0.2.7", 5000), "ua", "/", plainHandler,
       "192.0.2.7:5000 - ua \"GET /\" 200 0 "},
      {"no user agent", endpoint("::ffff:10.0.0.1", 80), nullptr, "/x", writes(200, "abc"),
       "10.0.0.1:80 -  \"GET /x\" 200 3 "},
      {"the first status is the one sent", endpoint("::1", 1234), "ua", "/s",
       [](ResponseWriter& w, Request&) -> net::awaitable<void> {
         w.WriteHeader(201);
         w.WriteHeader(202);
         co_return;
       },
       "[::1]:1234 - ua \"GET /s\" 201 0 "},
      {"a write without a status sends 200", endpoint("::1", 1234), "ua", "/w",
       [](ResponseWriter& w, Request&) -> net::awaitable<void> {
         (void)co_await w.Write("ab");
         w.WriteHeader(500);
       },
       "[::1]:1234 - ua \"GET /w\" 200 2 "},
      {"zoned IPv6", endpoint("2001:db8::1", 9, 7), "ua", "/z", writes(204, ""),
       "[2001:db8::1%7]:9 - ua \"GET /z\" 204 0 "},
      {"decoded line feed in the path and the agent", endpoint("192.0.2.7", 1), "a\nb",
       "/x\n192.0.2.7:1 - ua \"GET /forged\" 200 0 0s", writes(200, "hi"),
       "192.0.2.7:1 - a\\x0ab \"GET /x\\x0a192.0.2.7:1 - ua \"GET /forged\" 200 0 0s\" 200 2 "},
  };
  const std::regex stamp(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  // The first branch takes a single unit, such as 1.5ms; the second takes combined ones, such as
  // 1h2m3s. regex_match must consume the whole text, so nothing may follow the duration on the
  // line.
  const std::regex duration(R"(\d+(\.\d+)?(ns|µs|ms|s)|(\d+h)?(\d+m)?\d+(\.\d+)?s)");
  for (const lineCase& c : cases) {
    tempLog t;
    Request request;
    // With no header the agent is logged as empty text, which leaves two spaces in a row in the
    // expected message.
    if (c.userAgent) request.setHeader("User-Agent", c.userAgent);
    request.method = "GET";
    request.path = c.path;
    request.remote = c.remote;
    testing_support::recordingWriter w;
    testing_support::runHandler(accessLog(c.next, &t.log), w, request);

    std::string text = t.contents();
    ASSERT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << c.why << ": " << text;
    // The stamp is 10 characters of date, a space, 8 of time and a space: 20. This stops the test
    // before substr could throw on a shorter line.
    ASSERT_GE(text.size(), 20u) << c.why;
    EXPECT_TRUE(std::regex_match(text.substr(0, 20), stamp)) << c.why << ": " << text;
    // Drops the 20 bytes of stamp and the final line feed, so a 60-byte line leaves 39.
    std::string rest = text.substr(20, text.size() - 21);
    ASSERT_EQ(rest.substr(0, c.message.size()), c.message) << c.why;
    EXPECT_TRUE(std::regex_match(rest.substr(c.message.size()), duration)) << c.why << ": " << rest;
  }
}

TEST(AccessLog, ThrowingHandlerLeavesNoLine) {
  tempLog t;
  Handler failing = [](ResponseWriter& w, Request&) -> net::awaitable<void> {
    w.WriteHeader(500);
    throw std::runtime_error("boom");
    // Never reached, but it makes the lambda a coroutine. Without it the exception would leave the
    // call itself instead of the awaited result.
    co_return;
  };
  testing_support::recordingWriter w;
  Request request;
  request.method = "GET";
  request.path = "/";
  EXPECT_THROW(testing_support::runHandler(accessLog(failing, &t.log), w, request),
               std::runtime_error);
  EXPECT_EQ(t.contents(), "");
}

/// A writer whose writes take three bytes and then fail.
struct shortWriter : testing_support::recordingWriter {
  using recordingWriter::Write;
  // Needs at least one piece, and a first piece of three bytes or more for the reported count to
  // match what was appended.
  net::awaitable<platform::writeResult> Write(std::span<const std::string_view> pieces) override {
    body.append(pieces.front().substr(0, 3));
    co_return platform::writeResult{3, net::error::broken_pipe};
  }
};

TEST(AccessLog, RespWriterPassesEverythingOnAndCounts) {
  // a file for SendFile to send from
  tempLog t;
  { std::ofstream(t.dir / "data") << "0123456789"; }
  int fd = ::open((t.dir / "data").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);

  shortWriter w;
  respWriter rw(w);
  EXPECT_EQ(&rw.Header(), &w.headers);
  EXPECT_TRUE(rw.canFlush());
  auto deadline = std::chrono::steady_clock::time_point{} + std::chrono::seconds(5);
  rw.SetWriteDeadline(deadline);
  EXPECT_EQ(w.deadline, deadline);
  rw.WriteHeader(206);
  rw.WriteHeader(299);

  platform::writeResult wrote, sent;
  // Starts as an error, so the later check passes only if Flush really returned success.
  platform::errorCode flushed = make_error_code(boost::system::errc::io_error);
  net::io_context ioc;
  net::co_spawn(
      ioc,
      [&]() -> net::awaitable<void> {
        wrote = co_await rw.Write("abcdef");
        flushed = co_await rw.Flush();
        // Offset 2 and length 5 select 23456 from the ten digits. The failed write before it does
        // not stop the sequence.
        sent = co_await rw.SendFile(fd, 2, 5);
      },
      net::detached);
  // The coroutine runs inside this call and finishes before it returns, so the descriptor can be
  // closed and the results read afterwards.
  ioc.run();
  ::close(fd);

  EXPECT_EQ(wrote.n, 3u);  // the partial count and the error come back unchanged
  EXPECT_EQ(wrote.ec, net::error::broken_pipe);
  EXPECT_FALSE(flushed);
  EXPECT_EQ(w.flushes, 1);
  EXPECT_EQ(sent.n, 5u);
  EXPECT_EQ(w.body, "abc23456");
  EXPECT_EQ(w.status, 206);  // the first code, on both sides
  EXPECT_EQ(rw.status, 206);
  // Three bytes from the failed write plus five from the file: a partial write counts for what it
  // delivered, not for the six bytes requested.
  EXPECT_EQ(rw.bytes, 8);  // written and sent bytes alike

  // whether it flushes is the wrapped writer's answer
  testing_support::recordingWriter plain;
  plain.flushable = false;
  respWriter limited(plain);
  EXPECT_FALSE(limited.canFlush());
}

}  // namespace
}  // namespace serve
