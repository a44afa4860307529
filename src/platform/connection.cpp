#include "platform/connection.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/connDrain.hpp"
#include "platform/connWatch.hpp"
#include "platform/connWriter.hpp"
#include "platform/fileCache.hpp"
#include "platform/requestHead.hpp"
#include "platform/servingThread.hpp"

namespace platform {

namespace {

using tcp = net::ip::tcp;

void setSocketOptions(connection& c) {
  errorCode ignored;
  c.socket.set_option(tcp::no_delay(true), ignored);
  c.socket.set_option(net::socket_base::keep_alive(true), ignored);
  const int fd = c.socket.native_handle();
  const int period = static_cast<int>(c.config.keepAlivePeriod.count());
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &period, sizeof period);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &period, sizeof period);
  // sends are tried on the spot (see socketSend) and must never block the thread
  c.socket.non_blocking(true, ignored);
}

/// Hands `parser` what the buffer holds: need_more while the head is incomplete.
errorCode parseBuffered(connection& c, requestParser& parser) {
  errorCode ec = http::error::need_more;
  if (c.buffer.size() > 0) {
    parser.parseHead(std::string_view(static_cast<const char*>(c.buffer.data().data()), c.buffer.size()), ec);
  }
  return ec;
}

/// Reads until `parser` has the whole head, within the read deadline set by the caller. The
/// head stays in the buffer, where the request refers to it.
net::awaitable<errorCode> readHead(connection& c, requestParser& parser) {
  for (;;) {
    if (const errorCode ec = parseBuffered(c, parser); ec != http::error::need_more) co_return ec;
    if (const errorCode ec = co_await readMore(c)) co_return ec;
  }
}

/// Serves the requests of one connection, one after the other. Gives the thread that the
/// connection goes on in, or nullptr when it is to close.
net::awaitable<threadState*> session(connection& c, bool kept) {
  Request req;
  req.remote = c.remote;
  for (bool first = !kept;; first = false) {
    // Between requests the idle time-out applies, then the read time-out. The wait is a read:
    // one that finds bytes at once costs a single call. It is tried after the thread's other
    // ready work, which gives the client time to send its next request: tried at once, it
    // would nearly always find nothing yet and cost a second call when the bytes come.
    if (!first && c.buffer.size() == 0) {
      setDeadline(c, steadyClock::now() + c.config.idleTimeout);
      co_await net::post(co_await net::this_coro::executor, net::use_awaitable);
      auto room = c.buffer.prepare(beast::read_size(c.buffer, 65536));
      auto [ec, n] = co_await c.socket.async_read_some(room, useTuple);
      if (ec) co_return nullptr;  // the client closed the connection, or it failed
      c.buffer.commit(n);
    }
    if (!first) setDeadline(c, steadyClock::now() + c.config.readTimeout);

    requestParser parser(req);
    parser.header_limit(static_cast<std::uint32_t>(c.config.headLimit));
    parser.body_limit(boost::none);  // bodies are never kept; see drainBody
    // a head already in the buffer (the rule on a kept connection) is read without a wait
    errorCode ec = parseBuffered(c, parser);
    if (ec == http::error::need_more) ec = co_await readHead(c, parser);
    if (c.state == connState::ending) co_return nullptr;
    const headVerdict verdict =
        ec ? verdictForReadError(ec, std::string_view(static_cast<const char*>(c.buffer.data().data()), c.buffer.size()))
           : checkHead(parser, req);
    req.lookUpsAtArrival = lookUps();
    if (verdict.status != 0) co_await sendBare(c, verdict);
    if (ec || verdict.status != 0) co_return nullptr;  // a time-out or a broken connection: nothing to answer

    // From the end of the head on, the write time-out bounds the response. The handler runs,
    // then the response is ended (unless the client went away, or the deadline passed).
    setDeadline(c, steadyClock::now() + c.config.writeTimeout);
    connWriter w(c, req.method == "HEAD", req.version, parser.keep_alive());
    bool keepAlive = false;
    bool longHandler = false;
    {
      // the watch on the client, if the handler ran long enough for one, lasts until the
      // response is out: its last bytes are not held up by dropping it
      handlerRun running(c);
      try {
        co_await c.config.handler(w, req);
      } catch (const std::exception& e) {
        std::string line = "http: panic serving ";
        line.append(req.remote.address().to_string()).append(": ").append(e.what());
        logLine(c.thread.diag, line);
        co_return nullptr;
      }
      countServed(c.thread);
      if (c.state == connState::ending) co_return nullptr;
      // a response out whole already is ended without a coroutine for finish
      const std::optional<bool> ended = w.outWhole();
      keepAlive = ended ? *ended : co_await w.finish();
      // A long handler (an event stream) often ends with many others, woken by the same
      // change: their last sends go first, then this connection keeps its account.
      longHandler = steadyClock::now() - c.handlerSince >= watchAfter;
      if (keepAlive && longHandler) {
        const auto executor = co_await net::this_coro::executor;
        co_await net::post(executor, net::use_awaitable);
      }
    }
    c.buffer.consume(parser.headBytes());  // the request no longer refers to its head
    if (keepAlive && !parser.is_done()) keepAlive = co_await drainBody(c, parser);
    if (!keepAlive) {
      if (c.state != connState::ending) co_await lingeringClose(c);
      co_return nullptr;
    }
    if (threadState* to = handOffTarget(c, longHandler)) co_return to;
  }
}

/// Runs the connection: the watch starts, the session serves its requests, and the watch lets
/// go; then the connection is closed, or goes on in another thread.
net::awaitable<void> runConnection(connection& c, bool kept) {
  // An end of the connection cancels the session's wait; the waits report it as an error, and
  // the session looks at the connection before it goes on.
  co_await net::this_coro::throw_if_cancelled(false);
  watchConnection(c);
  threadState* goesTo = nullptr;
  try {
    goesTo = co_await session(c, kept);
  } catch (const std::exception& e) {
    logLine(c.thread.diag, std::string("http: connection error: ") + e.what());
  }
  const bool ended = c.state == connState::ending;
  co_await letGo(c);
  errorCode ignored;
  if (goesTo != nullptr && !ended) {
    handOff(c, *goesTo);
  } else {
    c.socket.close(ignored);
  }
}

}  // namespace

connection::connection(net::ip::tcp::socket s, const serverConfig& c, threadState& t)
    : socket(std::move(s)),
      config(c),
      thread(t),
      buffer(c.headLimit + 4096),
      timer(socket.get_executor(), steadyClock::time_point::max()) {}

void serveConnection(tcp::socket socket, const tcp::endpoint& remote, const serverConfig& config,
                     threadState& thread, bool kept) {
  auto c = std::make_unique<connection>(std::move(socket), config, thread);
  setSocketOptions(*c);
  c->remote = remote;
  setDeadline(*c, steadyClock::now() + (kept ? config.idleTimeout : config.readTimeout));
  // The connection's one owner is the end of the coroutine that runs it: its thread's loop holds
  // that from the start, and lets go of it last (a loop that stops destroys the coroutine's
  // frames, which touch the connection, before it). The coroutine runs bound to the
  // connection's stop signal.
  connection& conn = *c;
  net::co_spawn(conn.socket.get_executor(), runConnection(conn, kept),
                net::bind_cancellation_slot(conn.stop.slot(), [owner = std::move(c)](std::exception_ptr) {}));
}

}  // namespace platform
