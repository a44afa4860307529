// Connections served in-process with short time-outs: the read, write and idle time-outs, and
// the client's departure as cancellation of a handler's waits.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/connWatch.hpp"
#include "platform/connection.hpp"
#include "platform/servingThread.hpp"
#include "platform/responseWriter.hpp"

namespace platform {
namespace {

using namespace std::chrono_literals;
using clock = std::chrono::steady_clock;

/// Connections served on a thread of their own, as one serving thread of the server does; or,
/// with `count`, by that many linked as in the server, accepted by the first and served on the
/// one at acceptOn.
struct inProcessServer {
  lineLog diag{2, {}};
  serverConfig config;
  std::deque<servingThread> threads;
  std::optional<net::ip::tcp::acceptor> acceptor;
  std::vector<std::thread> runners;
  int port = 0;
  unsigned acceptOn = 0;  ///< the thread that new connections are served on
  std::atomic<bool> acceptEnded{false};

  explicit inProcessServer(Handler handler, clock::duration timeout = 150ms, unsigned count = 1,
                           unsigned on = 0)
      : acceptOn(on) {
    config.handler = std::move(handler);
    config.readTimeout = config.writeTimeout = config.idleTimeout = timeout;
    for (unsigned i = 0; i < count; ++i) threads.emplace_back(diag);
    linkServingThreads(threads);
    acceptor.emplace(threads[0].context,
                     net::ip::tcp::endpoint{net::ip::make_address("127.0.0.1"), 0});
    port = acceptor->local_endpoint().port();
    net::co_spawn(threads[0].context, accept(), net::detached);
    for (auto& t : threads) runners.emplace_back([&t] { t.context.run(); });
  }
  ~inProcessServer() {
    // the accept ends first: a pending one holds a socket made for another thread's loop, which
    // must not go before it
    net::post(threads[0].context, [this] {
      errorCode ignored;
      acceptor->close(ignored);
    });
    for (int i = 0; i < 500 && !acceptEnded; ++i) std::this_thread::sleep_for(1ms);
    for (auto& t : threads) t.context.stop();
    for (auto& r : runners) r.join();
  }

  net::awaitable<void> accept() {
    for (;;) {
      net::ip::tcp::endpoint remote;
      servingThread& on = threads[acceptOn];
      auto [ec, socket] = co_await acceptor->async_accept(on.context, remote, useTuple);
      if (ec) break;
      serveConnection(std::move(socket), remote, config, on.state);
    }
    acceptEnded = true;
  }
};

/// A blocking client socket.
struct client {
  int fd = -1;
  explicit client(int port) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  ~client() {
    if (fd >= 0) ::close(fd);
  }
  void send(std::string_view bytes) { EXPECT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size())); }
  /// Reads until `needle` arrives or `bound` passes; what came is in `got`.
  bool readUntil(std::string_view needle, clock::duration bound = 2s) {
    auto end = clock::now() + bound;
    while (got.find(needle) == std::string::npos) {
      if (!readSome(end)) return false;
    }
    return true;
  }
  /// Reads until the server closes the connection, or `bound` passes; gives when it closed.
  std::optional<clock::time_point> closedWithin(clock::duration bound) {
    auto end = clock::now() + bound;
    while (readSome(end)) {
    }
    if (open) return std::nullopt;
    return closedAt;
  }
  bool readSome(clock::time_point end) {
    pollfd p{fd, POLLIN, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - clock::now()).count();
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    char buf[65536];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      open = false;
      closedAt = clock::now();
      return false;
    }
    got.append(buf, static_cast<std::size_t>(n));
    return true;
  }
  std::string got;
  bool open = true;
  clock::time_point closedAt;
};

net::awaitable<void> hello(ResponseWriter& w, Request&) { (void)co_await w.Write("hello"); }

TEST(Connection, ReadTimeOutCutsAHeadThatTakesTooLong) {
  inProcessServer s(hello);
  client slow(s.port);
  auto start = clock::now();
  slow.send("GET / HTTP/1.1\r\nHost: x\r\n");  // never finished
  auto closed = slow.closedWithin(3s);
  ASSERT_TRUE(closed) << "the slow head was never cut";
  EXPECT_GE(*closed - start, 140ms);
  EXPECT_EQ(slow.got, "");  // nothing to answer
  client next(s.port);
  next.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(next.readUntil("hello"));
}

TEST(Connection, IdleKeepAliveConnectionsCloseAtTheIdleTimeOut) {
  inProcessServer s(hello, 300ms);
  std::vector<std::unique_ptr<client>> idle;
  for (int i = 0; i < 50; ++i) {
    idle.push_back(std::make_unique<client>(s.port));
    idle.back()->send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(idle.back()->readUntil("hello")) << i;
  }
  auto lastDone = clock::now();
  std::this_thread::sleep_until(lastDone + 200ms);
  for (auto& c : idle) EXPECT_FALSE(c->closedWithin(0ms)) << "closed before the idle time-out";
  for (auto& c : idle) EXPECT_TRUE(c->closedWithin(3s)) << "an idle connection was left open";
}

TEST(Connection, WriteTimeOutCutsAClientThatNeverReads) {
  // also when the response lifted its deadline (as an event stream does between events): a
  // send that has to wait is bounded all the same
  for (bool lifted : {false, true}) {
    SCOPED_TRACE(lifted ? "deadline lifted" : "deadline kept");
    std::atomic<bool> writeFailed{false};
    inProcessServer s(
        [&](ResponseWriter& w, Request&) -> net::awaitable<void> {
          if (lifted) w.SetWriteDeadline(clock::time_point::max());
          const std::string piece(1 << 16, 'x');
          for (int i = 0; i < 1000; ++i) {
            if ((co_await w.Write(piece)).ec) {
              writeFailed = true;
              co_return;
            }
          }
        },
        200ms);
    client stuck(s.port);
    int window = 16 * 1024;
    ::setsockopt(stuck.fd, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
    auto start = clock::now();
    stuck.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    // others are served meanwhile
    client other(s.port);
    other.send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(writeFailed) << "cut before the write time-out";
    auto deadline = start + 3s;
    while (!writeFailed && clock::now() < deadline) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(writeFailed) << "the stuck write was never cut";
    EXPECT_GE(clock::now() - start, 190ms);
    EXPECT_TRUE(stuck.closedWithin(5s)) << "the connection was not closed";
    EXPECT_LT(stuck.got.size(), std::size_t{1000} << 16);
  }
}

TEST(Connection, ClientDepartureCancelsTheHandlersWait) {
  // both ways a request is cancelled: the client leaves once the handler has run long enough
  // to be watched, or a send fails before it is (the client resets while the handler writes)
  for (bool sendFails : {false, true}) {
    SCOPED_TRACE(sendFails ? "a send fails" : "the client leaves");
    std::atomic<int> outcome{-1};  // the wait's error, once it ended
    inProcessServer s(
        [&](ResponseWriter& w, Request&) -> net::awaitable<void> {
          const std::string piece(sendFails ? 1 << 16 : 7, 'x');
          for (int i = 0; i < (sendFails ? 1000 : 1); ++i) {
            if ((co_await w.Write(piece)).ec) break;
          }
          (void)co_await w.Flush();
          net::steady_timer forever(co_await net::this_coro::executor, 1h);
          auto [ec] = co_await forever.async_wait(useTuple);
          outcome = ec.value();
        },
        1h);
    client leaving(s.port);
    leaving.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(leaving.readUntil("xxxx"));
    if (sendFails) {
      const linger reset{1, 0};
      ::setsockopt(leaving.fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      ::close(leaving.fd);
      leaving.fd = -1;
    } else {
      std::this_thread::sleep_for(150ms);  // long enough to be watched
      EXPECT_EQ(outcome, -1);
      ::shutdown(leaving.fd, SHUT_WR);
    }
    auto deadline = clock::now() + 3s;
    while (outcome == -1 && clock::now() < deadline) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(outcome, net::error::operation_aborted);
  }
}

TEST(Connection, APipelinedRequestIsNoDeparture) {
  std::atomic<int> served{0};
  inProcessServer s(
      [&](ResponseWriter& w, Request& r) -> net::awaitable<void> {
        net::steady_timer pause(co_await net::this_coro::executor, 200ms);
        auto [ec] = co_await pause.async_wait(useTuple);
        std::string text = ec ? "cancelled " : "done ";
        text.append(r.target);
        (void)co_await w.Write(text);
        ++served;
      },
      1h);
  client c(s.port);
  c.send("GET /first HTTP/1.1\r\nHost: x\r\n\r\n");
  std::this_thread::sleep_for(120ms);  // the first handler is watched by now
  c.send("GET /second HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(c.readUntil("done /second")) << c.got;
  EXPECT_NE(c.got.find("done /first"), std::string::npos) << c.got;
  EXPECT_EQ(c.got.find("cancelled"), std::string::npos) << c.got;
}

TEST(Connection, AThreadStoppedWithHandlersRunningGoesCleanly) {
  // as the server's threads go when the listener fails: one handler watched, one just started
  // (still in the list of running handlers), the sweep waiting. The state goes, then the loop
  // destroys the rest and lets the clients go; under the address sanitizer nothing it frees may
  // be touched, nor anything leak.
  auto s = std::make_unique<inProcessServer>(
      [](ResponseWriter& w, Request&) -> net::awaitable<void> {
        (void)co_await w.Write("waiting");
        (void)co_await w.Flush();
        net::steady_timer forever(co_await net::this_coro::executor, 1h);
        (void)co_await forever.async_wait(useTuple);
      },
      1h);
  client watched(s->port);
  watched.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(watched.readUntil("waiting"));
  std::this_thread::sleep_for(150ms);  // long enough to be watched
  client fresh(s->port);
  fresh.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(fresh.readUntil("waiting"));
  s.reset();
  EXPECT_TRUE(watched.closedWithin(1s));
  EXPECT_TRUE(fresh.closedWithin(1s));
}

TEST(Connection, AConnectionHandedToThePeerThreadIsServedOnThere) {
  // a handler that runs on the first thread has it split its connections with the second, as
  // the first orders once a second thread takes requests: the next request of its one
  // connection, and the one after, are served on the second thread, with the idle time-out
  // between them and nothing lost or repeated
  std::mutex m;
  std::vector<std::thread::id> servedOn;
  threadState* first = nullptr;
  threadState* second = nullptr;
  inProcessServer s(
      [&](ResponseWriter& w, Request& r) -> net::awaitable<void> {
        {
          std::lock_guard lock(m);
          servedOn.push_back(std::this_thread::get_id());
        }
        (void)co_await w.Write("served " + std::string(r.target));
        if (r.target == "/one") {
          first->inUse.store(2);
          first->splitTo = second;
          ++first->split;
          first->splitUntil = clock::now() + 1h;
        }
      },
      300ms, 2);
  first = &s.threads[0].state;
  second = &s.threads[1].state;
  client c(s.port);
  for (const char* target : {"/one", "/two", "/three"}) {
    c.send(std::string("GET ") + target + " HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(c.readUntil(std::string("served ") + target)) << c.got;
  }
  {
    std::lock_guard lock(m);
    ASSERT_EQ(servedOn.size(), 3u);
    EXPECT_EQ(servedOn[0], s.runners[0].get_id());
    EXPECT_EQ(servedOn[1], s.runners[1].get_id());
    EXPECT_EQ(servedOn[2], s.runners[1].get_id());
  }
  EXPECT_EQ(c.got.find("HTTP/1.1 200", c.got.find("served /three")), std::string::npos)
      << "a response too many";
  // kept by the peer until its idle time-out, then closed
  const auto since = clock::now();
  EXPECT_FALSE(c.closedWithin(200ms));
  EXPECT_TRUE(c.closedWithin(3s));
  EXPECT_GE(clock::now() - since, 250ms);
}

TEST(Connection, AConnectionOnAThreadBeyondThoseInUseGoesToTheirs) {
  // three threads, one in use (as long as one carries the load): a connection that began on the
  // third is served there once, then on the first; with two in use, one that began on the third
  // goes to the first as well (its place modulo two), and one on the second stays. After a long
  // handler (an event stream) it stays where it is until a short request is done.
  struct row {
    const char* what;
    unsigned inUse, acceptOn, then;
    bool firstLong;
  };
  const row rows[] = {
      {"one in use, begun on the third", 1, 2, 0, false},
      {"one in use, begun on the second", 1, 1, 0, false},
      {"two in use, begun on the third", 2, 2, 0, false},
      {"two in use, begun on the second", 2, 1, 1, false},
      {"three in use", 3, 2, 2, false},
      {"one in use, a long handler first", 1, 2, 0, true},
  };
  for (const row& r : rows) {
    std::mutex m;
    std::vector<std::thread::id> servedOn;
    inProcessServer s(
        [&](ResponseWriter& w, Request& req) -> net::awaitable<void> {
          {
            std::lock_guard lock(m);
            servedOn.push_back(std::this_thread::get_id());
          }
          if (req.target == "/long") {
            net::steady_timer wait(co_await net::this_coro::executor, watchAfter + 30ms);
            (void)co_await wait.async_wait(useTuple);
          }
          (void)co_await w.Write("served " + std::string(req.target));
        },
        1s, 3, r.acceptOn);
    s.threads[0].state.inUse.store(r.inUse);
    client c(s.port);
    for (const char* target : {r.firstLong ? "/long" : "/one", "/two", "/three"}) {
      c.send(std::string("GET ") + target + " HTTP/1.1\r\nHost: x\r\n\r\n");
      ASSERT_TRUE(c.readUntil(std::string("served ") + target)) << r.what << ": " << c.got;
    }
    std::lock_guard lock(m);
    ASSERT_EQ(servedOn.size(), 3u) << r.what;
    EXPECT_EQ(servedOn[0], s.runners[r.acceptOn].get_id()) << r.what;
    EXPECT_EQ(servedOn[1], s.runners[r.firstLong ? r.acceptOn : r.then].get_id()) << r.what;
    EXPECT_EQ(servedOn[2], s.runners[r.then].get_id()) << r.what;
  }
}

}  // namespace
}  // namespace platform
