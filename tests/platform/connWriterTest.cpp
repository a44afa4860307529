// The connection writer on a socket pair: what a response's writes put on the wire.

#include "platform/connWriter.hpp"

#include "platform/servingThread.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <regex>
#include <string>

namespace platform {
namespace {

/// One response written through a connWriter over one end of a socket pair.
struct pairedWriter {
  // The connection is built on `thread`, and `thread` on this context's executor, so the order of
  // these members matters: they are destroyed in reverse, the context last.
  net::io_context io;
  lineLog diag{2, {}};
  threadState thread{io.get_executor(), diag};
  serverConfig config;
  int peer = -1;  ///< the client's end
  std::unique_ptr<connection> c;

  pairedWriter() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    peer = fds[1];
    net::ip::tcp::socket s(io);
    // The pair is AF_UNIX, though the socket type is TCP; the protocol named here is only what the
    // socket object records. From here on the socket owns `fds[0]`, which is why the destructor
    // closes only `peer` by hand.
    s.assign(net::ip::tcp::v4(), fds[0]);
    s.non_blocking(true);
    c = std::make_unique<connection>(std::move(s), config, thread);
  }
  ~pairedWriter() {
    c.reset();
    ::close(peer);
  }

  /// Runs `respond` on a writer for HTTP `version`, then ends the response. Gives whether the
  /// connection could carry another request.
  bool run(unsigned version, bool isHead, const std::function<net::awaitable<void>(connWriter&)>& respond) {
    // `io.run()` returns once the coroutine has ended, so what the lambdas capture by reference
    // outlives their use. An exception in `respond` is rethrown by the completion handler and
    // comes out of `io.run()`. Good for one call per object: a context that has run out of work
    // needs a restart. Nothing reads the peer meanwhile, so the response has to fit in the
    // socket's buffers.
    bool keepAlive = false;
    net::co_spawn(
        io,
        [&]() -> net::awaitable<void> {
          connWriter w(*c, isHead, version, true);
          co_await respond(w);
          keepAlive = co_await w.finish();
        },
        [](std::exception_ptr e) {
          if (e) std::rethrow_exception(e);
        });
    io.run();
    return keepAlive;
  }

  /// What the client has received, with the date taken out.
  std::string wire() {
    ::fcntl(peer, F_SETFL, O_NONBLOCK);
    // Call this after `run`, when the bytes are already waiting. The server's end may still be
    // open, so there may be no end of file to stop at; with O_NONBLOCK an empty socket gives -1
    // and ends the loop.
    std::string out;
    char buf[65536];
    for (ssize_t n; (n = ::read(peer, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    return std::regex_replace(out, std::regex("Date: [^\r]*\r\n"), "");
  }
};

using action = std::function<net::awaitable<void>(connWriter&)>;

// Writes `text` and checks both the error and the count taken; leaving `taken` at npos means all
// of `text`. The checks are EXPECT, not ASSERT, because ASSERT's plain `return` is not allowed in
// a coroutine.
net::awaitable<void> write(connWriter& w, std::string_view text, errorCode expected = {},
                           std::size_t taken = std::string_view::npos) {
  writeResult r = co_await w.Write(text);
  EXPECT_EQ(r.ec, expected) << text;
  EXPECT_EQ(r.n, taken == std::string_view::npos ? text.size() : taken) << text;
}

TEST(ConnWriter, WhatTheWritesPutOnTheWire) {
  // 20000 is 4e20 in hexadecimal, the chunk size expected below.
  const std::string big(20000, 'b');
  struct {
    const char* why;
    unsigned version;
    bool isHead;
    action respond;
    std::string wire;
    bool keepAlive;
  } cases[] = {
      {"a body written whole gets its length", 11, false,
       [](connWriter& w) -> net::awaitable<void> {
         w.Header().set("Content-Type", "text/plain");
         co_await write(w, "hel");
         co_await write(w, "lo");
       },
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\nhello", true},
      {"no body at all", 11, false, [](connWriter&) -> net::awaitable<void> { co_return; },
       "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", true},
      {"a declared length is never exceeded, whatever comes", 11, false,
       [](connWriter& w) -> net::awaitable<void> {
         // Of the five bytes declared, "hel" uses three, so "loXX" gets two in and "more" none.
         // Exactly five went out, so the connection can still be kept.
         w.Header().set("Content-Length", "5");
         co_await write(w, "hel");
         co_await write(w, "loXX", net::error::message_size, 2);
         co_await write(w, "more", net::error::message_size, 0);
       },
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", true},
      {"a body short of its declared length ends the connection", 11, false,
       [](connWriter& w) -> net::awaitable<void> {
         // Two bytes are still owed, and a client would take the start of the next response for
         // them, so the connection cannot be reused.
         w.Header().set("Content-Length", "5");
         co_await write(w, "hel");
       },
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhel", false},
      {"a flush before the end streams the body in chunks", 11, false,
       [](connWriter& w) -> net::awaitable<void> {
         // The flush sends the head while the total is still unknown, so no Content-Length can be
         // given; each side of the flush becomes a chunk of its own.
         co_await write(w, "one");
         EXPECT_FALSE(co_await w.Flush());
         co_await write(w, "two");
       },
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\none\r\n3\r\ntwo\r\n0\r\n\r\n", true},
      {"more than is held back is chunked", 11, false,
       [&](connWriter& w) -> net::awaitable<void> { co_await write(w, big); },
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4e20\r\n" + big + "\r\n0\r\n\r\n", true},
      {"HTTP/1.0 without a length ends with the connection", 10, false,
       [](connWriter& w) -> net::awaitable<void> {
         // HTTP/1.0 has no chunked coding, so only the close can mark where the body ends.
         EXPECT_FALSE(co_await w.Flush());
         co_await write(w, "raw");
       },
       "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nraw", false},
      {"HTTP/1.0 with a length is kept", 10, false,
       [](connWriter& w) -> net::awaitable<void> { co_await write(w, "abc"); },
       "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nConnection: keep-alive\r\n\r\nabc", true},
      {"HEAD counts the body and sends the head alone", 11, true,
       [](connWriter& w) -> net::awaitable<void> { co_await write(w, "hello"); },
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", true},
      {"HEAD of a declared length says it", 11, true,
       [](connWriter& w) -> net::awaitable<void> {
         // Nothing is written against the 99 declared, yet the connection is kept, because a HEAD
         // response owes no body bytes.
         w.Header().set("Content-Length", "99");
         co_return;
       },
       "HTTP/1.1 200 OK\r\nContent-Length: 99\r\n\r\n", true},
      {"a status without a body takes none", 11, false,
       [](connWriter& w) -> net::awaitable<void> {
         w.Header().set("Content-Length", "7");
         w.WriteHeader(304);
         w.WriteHeader(200);  // only the first counts
         // Called directly, not through the helper, as any error will do here. The declared length
         // of 7 is also gone from the expected head.
         auto r = co_await w.Write("x");
         EXPECT_TRUE(r.ec);
       },
       "HTTP/1.1 304 Not Modified\r\n\r\n", true},
      {"the handler's Connection: close, and a value with a line break", 11, false,
       [](connWriter& w) -> net::awaitable<void> {
         w.Header().set("connection", "close");
         // The CR and the LF each become a space, hence the two spaces on the wire, and the text
         // after them stays inside the value instead of starting a header. Names set in lower case
         // go out capitalised.
         w.Header().set("x-note", "a\r\nInjected: yes");
         co_return;
       },
       "HTTP/1.1 200 OK\r\nX-Note: a  Injected: yes\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", false},
      {"a status out of range is 500", 11, false,
       [](connWriter& w) -> net::awaitable<void> {
         w.WriteHeader(42);
         co_return;
       },
       "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n", true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Each case needs a fresh pair, since `run` works once and `wire` drains what arrived.
    pairedWriter p;
    EXPECT_EQ(p.run(c.version, c.isHead, c.respond), c.keepAlive);
    EXPECT_EQ(p.wire(), c.wire);
  }
}

TEST(ConnWriter, FilesGoOutWithinTheDeclaredLength) {
  char name[] = "/tmp/fernvale-connwriter-XXXXXX";
  int fd = ::mkstemp(name);
  ASSERT_GE(fd, 0);
  ::unlink(name);
  // `::` picks the system call over the helper `write` above. Each digit equals its own offset, so
  // the wire shows which slice was sent. This write leaves the file position at the end, so the
  // slices must come from the offset given, not from the position.
  ASSERT_EQ(::write(fd, "0123456789", 10), 10);
  struct {
    const char* why;
    const char* length;  ///< the declared length, "head" included, or nullptr
    // "head" takes four bytes of the declared length first. With 7 declared, three are left, so a
    // count of 10 is cut to "012". From offset 6 the file has only four of the eight asked for,
    // making 8 of 12, and the connection ends.
    std::uint64_t offset, count;
    std::string wire;
    bool keepAlive;
  } cases[] = {
      {"a slice, declared", "8", 2, 4, "HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\nhead2345", true},
      {"cut at the declared length", "7", 0, 10, "HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\nhead012", true},
      {"a file shorter than asked ends the connection", "12", 6, 8,
       "HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\nhead6789", false},
      {"no length: one chunk for the file", nullptr, 7, 3,
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nhead\r\n3\r\n789\r\n0\r\n\r\n", true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.why);
    pairedWriter p;
    const bool keepAlive = p.run(11, false, [&](connWriter& w) -> net::awaitable<void> {
      // With nullptr no length is set, and the response is chunked.
      if (c.length) w.Header().set("Content-Length", c.length);
      co_await write(w, "head");
      (void)co_await w.SendFile(fd, c.offset, c.count);
    });
    EXPECT_EQ(keepAlive, c.keepAlive);
    EXPECT_EQ(p.wire(), c.wire);
  }
  ::close(fd);
}

}  // namespace
}  // namespace platform
