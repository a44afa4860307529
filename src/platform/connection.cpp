#include "platform/connection.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "platform/connWriter.hpp"
#include "platform/fileCache.hpp"
#include "platform/fs.hpp"
#include "platform/httpDate.hpp"
#include "platform/requestHead.hpp"
#include "platform/socketSend.hpp"

namespace platform {

namespace {

using tcp = net::ip::tcp;

/// An unread request body of up to this many bytes, its framing counted, is read and dropped to
/// keep the connection.
constexpr std::uint64_t drainLimit = 256 * 1024;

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

/// Ends the connection: its serving coroutine's wait (its handler's, while one runs) is
/// cancelled at once, the watch on its client is dropped, and the socket is shut so that nothing
/// more is read or written. A connection that is ending already is left as it is.
void stopConnection(connection& c) {
  if (c.phase == connPhase::ending) return;
  const bool watched = c.phase == connPhase::watching;
  c.phase = connPhase::ending;
  if (watched) c.unwatch.emit(net::cancellation_type::terminal);
  c.stop.emit(net::cancellation_type::terminal);
  errorCode ignored;
  c.socket.shutdown(tcp::socket::shutdown_both, ignored);
}

/// The watchdog: wakes at the timer, and ends the connection once its deadline has passed; woken
/// early (the deadline moved), it waits again. It holds the connection while it waits.
void armWatchdog(std::shared_ptr<connection> c) {
  connection& conn = *c;
  conn.timer.async_wait([c = std::move(c)](errorCode) mutable {
    if (c->phase == connPhase::ending) return;
    if (steadyClock::now() >= c->deadline) {
      stopConnection(*c);
      return;
    }
    c->timer.expires_at(c->deadline);
    armWatchdog(std::move(c));
  });
}

/// Watches for the client's departure while a long handler runs: the connection reads end of
/// file or fails, and it is ended. Bytes that arrive meanwhile (a pipelined request) are looked
/// at, never taken; after them only errors count. Dropped (unwatch) when the handler returns or
/// the connection ends. A wait ends only on an event that comes after it began, so a look that
/// finds nothing waits again, and never spins.
void watchClient(std::shared_ptr<connection> c, tcp::socket::wait_type what = tcp::socket::wait_read) {
  connection& conn = *c;
  conn.phase = connPhase::watching;
  auto ended = [c = std::move(c), what](errorCode ec) mutable {
    // this watch is over: a handler that still runs is unwatched until it is watched again
    if (c->phase == connPhase::watching) c->phase = connPhase::handling;
    if (c->phase == connPhase::ending || ec == net::error::operation_aborted) return;
    if (ec || what == tcp::socket::wait_error) {
      stopConnection(*c);
      return;
    }
    char probe;
    const ssize_t n = ::recv(c->socket.native_handle(), &probe, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      stopConnection(*c);
    } else if (c->phase == connPhase::handling) {
      // a pipelined request is waiting, or nothing was there after all
      watchClient(std::move(c), n > 0 ? tcp::socket::wait_error : tcp::socket::wait_read);
    }
  };
  conn.socket.async_wait(what, net::bind_cancellation_slot(conn.unwatch.slot(), std::move(ended)));
}

/// A handler's run: the connection is handling, then watching once the sweep has its client
/// watched, and serving again when the handler returns (unless it is ending). It is in its
/// thread's list of running handlers from the start until the sweep takes it out, or it ends.
struct runningHandler {
  connection& c;

  explicit runningHandler(connection& conn) : c(conn) {
    c.handlerSince = steadyClock::now();
    c.phase = connPhase::handling;
    c.thread.running.push_back(c);
    c.thread.handlerStarted = true;
    if (c.thread.sweepResting) {
      c.thread.sweepResting = false;
      c.thread.sweep.cancel();
    }
  }
  ~runningHandler() {
    if (c.running.is_linked()) c.running.unlink();
    if (c.phase == connPhase::watching) c.unwatch.emit(net::cancellation_type::terminal);
    if (c.phase != connPhase::ending) c.phase = connPhase::serving;
  }
  runningHandler(const runningHandler&) = delete;
  runningHandler& operator=(const runningHandler&) = delete;
};

/// Closes the connection after the peer had a moment to read the last response: the send side
/// first, then whatever the peer still sends is read and dropped for a short bounded time, so
/// that unread bytes do not turn the close into a reset that destroys the response.
net::awaitable<void> lingeringClose(connection& c) {
  errorCode ignored;
  c.socket.shutdown(tcp::socket::shutdown_send, ignored);
  setDeadline(c, steadyClock::now() + std::chrono::milliseconds(500));
  thread_local char scratch[4096];
  for (int i = 0; i < 64; ++i) {
    auto [ec, n] = co_await c.socket.async_read_some(net::buffer(scratch), useTuple);
    if (ec) break;
  }
  c.socket.close(ignored);
}

/// Writes a complete response that no handler made, and closes the connection.
net::awaitable<void> sendBare(connection& c, const headVerdict& verdict) {
  std::string out = "HTTP/1.1 ";
  appendNumber(out, static_cast<std::uint64_t>(verdict.status));
  out.push_back(' ');
  const auto reason = http::obsolete_reason(http::int_to_status(static_cast<unsigned>(verdict.status)));
  out.append(reason.data(), reason.size());
  out.append("\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: ");
  appendNumber(out, verdict.message.size());
  out.append("\r\nConnection: close\r\nDate: ");
  out.append(httpDateNow());
  out.append("\r\n\r\n");
  out.append(verdict.message);
  setDeadline(c, steadyClock::now() + c.config.writeTimeout);
  outgoing& o = threadOutgoing();
  o.buffers[o.count++] = net::buffer(out);
  const errorCode ec = co_await send(c, o);
  if (!ec) co_await lingeringClose(c);
}

/// Hands `parser` what the buffer holds: need_more while the head is incomplete.
errorCode parseBuffered(connection& c, requestParser& parser) {
  errorCode ec = http::error::need_more;
  if (c.buffer.size() > 0) {
    parser.parseHead(std::string_view(static_cast<const char*>(c.buffer.data().data()), c.buffer.size()), ec);
  }
  return ec;
}

/// Reads what the client sends next into the buffer, behind what it holds. A full buffer is
/// buffer_overflow, and nothing is read: what it holds is less than a whole unit (a head, a
/// chunk's size line, a trailer) and never will be one. So a loop over it makes progress or
/// ends: every read it makes gives at least a byte, or an error. A connection that is ending
/// (its deadline passed) reads nothing more.
net::awaitable<errorCode> readMore(connection& c) {
  if (c.phase == connPhase::ending) co_return net::error::operation_aborted;
  const std::size_t room = beast::read_size(c.buffer, 65536);
  if (room == 0) co_return http::error::buffer_overflow;
  auto [ec, n] = co_await c.socket.async_read_some(c.buffer.prepare(room), useTuple);
  if (ec) co_return ec;
  c.buffer.commit(n);
  co_return n > 0 ? errorCode{} : errorCode(net::error::eof);
}

/// Reads until `parser` has the whole head, within the read deadline set by the caller. The
/// head stays in the buffer, where the request refers to it.
net::awaitable<errorCode> readHead(connection& c, requestParser& parser) {
  for (;;) {
    if (const errorCode ec = parseBuffered(c, parser); ec != http::error::need_more) co_return ec;
    if (const errorCode ec = co_await readMore(c)) co_return ec;
  }
}

/// Reads and drops the rest of the request body, within the read time-out. At most drainLimit
/// bytes of it are taken from the connection, its framing counted with its data: RFC 9112
/// section 7.1.1 lets a server bound chunk extensions and trailers as it bounds the rest of a
/// request. Gives whether the connection is ready for the next request; a body that is longer,
/// malformed or cut short ends it, and so does a unit of it that could not fit in the buffer.
/// The response has gone by then: nothing is answered.
net::awaitable<bool> drainBody(connection& c, requestParser& parser) {
  if (parser.is_done()) co_return true;
  if (auto length = parser.content_length(); length && *length > drainLimit) co_return false;
  setDeadline(c, steadyClock::now() + c.config.readTimeout);
  std::uint64_t received = c.buffer.size();
  for (;;) {
    errorCode ec;
    // the parser takes a body a piece at a time (a chunk's size, its data): fed until it asks
    // for more, or takes nothing
    std::size_t took = 0;
    do {
      took = parser.put(c.buffer.data(), ec);
      c.buffer.consume(took);
    } while (!ec && took > 0 && !parser.is_done() && c.buffer.size() > 0);
    if (parser.is_done()) co_return true;
    if ((ec && ec != http::error::need_more) || received > drainLimit) co_return false;
    const std::size_t before = c.buffer.size();
    if (co_await readMore(c)) co_return false;
    received += c.buffer.size() - before;
  }
}

/// Whether the connection goes on in another thread (see threadState::peers). Asked once a
/// request is done; only a connection that has read nothing ahead can go, and not after a long
/// handler (an event stream), which made no load and ended with many others at once: moved,
/// they would all crowd the thread in use just as the others wait for their last sends.
bool takesHandOff(connection& c, bool longHandler) {
  threadState& thread = c.thread;
  if (thread.peers.empty() || c.buffer.size() > 0 || longHandler) return false;
  const unsigned inUse = thread.peers.front()->inUse.load(std::memory_order_relaxed);
  if (thread.index >= inUse) {
    c.handedTo = thread.peers[thread.index % inUse];
    return true;
  }
  if (thread.splitTo == nullptr || c.lastSplit == thread.split) return false;
  c.lastSplit = thread.split;
  thread.splitTakes = !thread.splitTakes;
  if (!thread.splitTakes || thread.splitTo->index >= inUse) return false;
  c.handedTo = thread.splitTo;
  return true;
}

/// Counts a request served by the thread (only the thread itself writes its count).
void countServed(threadState& thread) {
  thread.served.store(thread.served.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

/// Serves the requests of one connection, one after the other. The connection is held by the
/// handler of the session's end (serveConnection).
net::awaitable<void> session(connection& c, bool kept) {
  // A stop ends the connection; the waits it cancels report it as an error, and the session
  // looks at the connection before it goes on.
  co_await net::this_coro::throw_if_cancelled(false);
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
      if (ec) co_return;  // the client closed the connection, or it failed
      c.buffer.commit(n);
    }
    if (!first) setDeadline(c, steadyClock::now() + c.config.readTimeout);

    requestParser parser(req);
    parser.header_limit(static_cast<std::uint32_t>(c.config.headLimit));
    parser.body_limit(boost::none);  // bodies are never kept; see drainBody
    // a head already in the buffer (the rule on a kept connection) is read without a wait
    errorCode ec = parseBuffered(c, parser);
    if (ec == http::error::need_more) ec = co_await readHead(c, parser);
    if (c.phase == connPhase::ending) co_return;
    const headVerdict verdict =
        ec ? verdictForReadError(ec, std::string_view(static_cast<const char*>(c.buffer.data().data()), c.buffer.size()))
           : checkHead(parser, req);
    req.lookUpsAtArrival = lookUps();
    if (verdict.status != 0) co_await sendBare(c, verdict);
    if (ec || verdict.status != 0) co_return;  // a time-out or a broken connection: nothing to answer

    // From the end of the head on, the write time-out bounds the response. The handler runs,
    // then the response is ended (unless the client went away, or the deadline passed).
    setDeadline(c, steadyClock::now() + c.config.writeTimeout);
    connWriter w(c, req.method == "HEAD", req.version, parser.keep_alive());
    bool keepAlive = false;
    bool longHandler = false;
    {
      // the watch on the client, if the handler ran long enough for one, lasts until the
      // response is out: its last bytes are not held up by dropping it
      runningHandler running(c);
      try {
        co_await c.config.handler(w, req);
      } catch (const std::exception& e) {
        std::string line = "http: panic serving ";
        line.append(req.remote.address().to_string()).append(": ").append(e.what());
        logLine(c.thread.diag, line);
        co_return;
      }
      countServed(c.thread);
      if (c.phase == connPhase::ending) co_return;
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
      if (!c.sendFailed && c.phase != connPhase::ending) co_await lingeringClose(c);
      co_return;
    }
    if (takesHandOff(c, longHandler)) co_return;
  }
}

/// The first thread, once a load period has passed (a trial's time while one runs): weighs what
/// all the threads served and took, and decides how many take requests (see threadLoad.hpp).
/// When more do, each thread in use splits its connections with its partner among the new ones.
/// A first thread that rested meanwhile measures a long, quiet period.
void decideSpread(threadState& first, steadyClock::time_point now) {
  const auto since = now.time_since_epoch() - std::chrono::nanoseconds(first.lastSample.wallNs);
  if (since < (first.spread.trialFrom != 0 ? std::chrono::nanoseconds(trialNs) : loadPeriod))
    return;
  std::uint64_t requests = 0;
  for (const threadState* t : first.peers) requests += t->served.load(std::memory_order_relaxed);
  const loadSample sample = sampleLoad(requests);
  const std::optional<serverLoad> load = loadFrom(first.lastSample, sample);
  first.lastSample = sample;
  if (!load) return;  // an unknown load decides nothing
  const unsigned before = first.spread.threads;
  first.spread =
      nextSpread(first.spread, *load, static_cast<unsigned>(first.peers.size()), sample.wallNs);
  const unsigned after = first.spread.threads;
  if (after == before) return;
  first.inUse.store(after, std::memory_order_relaxed);
  for (unsigned i = 0; i < before && i + before < after; ++i) {
    threadState* from = first.peers[i];
    threadState* to = first.peers[i + before];
    net::post(from->sweep.get_executor(), [from, to] {
      from->splitTo = to;
      ++from->split;
      from->splitTakes = false;
      from->splitUntil = steadyClock::now() + loadPeriod;
    });
  }
}

/// Ends the thread's split once its time is over; on the first thread, decides the spread.
void weighLoad(threadState& thread, steadyClock::time_point now) {
  if (thread.peers.empty()) return;
  if (thread.splitTo != nullptr && now >= thread.splitUntil) thread.splitTo = nullptr;
  if (thread.index == 0) decideSpread(thread, now);
}

/// Gives the connection's socket to the thread it was handed to, where it is served on as a
/// kept connection between requests; closes it if it cannot go.
void handOff(connection& c) {
  errorCode ec;
  const auto protocol = c.socket.local_endpoint(ec).protocol();
  if (ec) {
    c.socket.close(ec);
    return;
  }
  // on its way to the other thread: closed should it never get there (that loop stopped first)
  ownedFd fd(c.socket.release(ec));
  if (ec) {
    c.socket.close(ec);
    return;
  }
  threadState& to = *c.handedTo;
  const serverConfig& config = c.config;
  net::post(to.sweep.get_executor(),
            [&to, &config, protocol, remote = c.remote, fd = std::move(fd)]() mutable {
              tcp::socket socket(to.sweep.get_executor());
              errorCode assignError;
              socket.assign(protocol, fd.fd, assignError);
              if (assignError) return;
              fd.fd = -1;  // the socket's now
              serveConnection(std::move(socket), remote, config, to, true);
            });
}

/// The sweep of `thread` (see threadState), for ever.
net::awaitable<void> sweepRunningHandlers(threadState& thread) {
  net::steady_timer& sweep = thread.sweep;
  for (;;) {
    // with nothing to watch for a whole period, rest until a handler starts or a kept file is
    // due to be closed
    thread.sweepResting = thread.running.empty() && !thread.handlerStarted;
    if (thread.sweepResting) {
      sweep.expires_at(nextIdleFileClose());
    } else {
      sweep.expires_after(sweepPeriod);
    }
    thread.handlerStarted = false;
    auto [ec] = co_await sweep.async_wait(useTuple);
    thread.sweepResting = false;
    if (ec && ec != net::error::operation_aborted) co_return;
    const auto now = steadyClock::now();
    closeIdleFiles(now);
    weighLoad(thread, now);
    // oldest first: the sweep stops at the first handler that has not run long enough
    const auto cut = now - watchAfter;
    while (!thread.running.empty() && thread.running.front().handlerSince <= cut) {
      connection& c = thread.running.front();
      thread.running.pop_front();
      if (c.phase == connPhase::handling) watchClient(c.shared_from_this());
    }
  }
}

}  // namespace

connection::connection(net::ip::tcp::socket s, const serverConfig& c, threadState& t)
    : socket(std::move(s)),
      config(c),
      thread(t),
      buffer(c.headLimit + 4096),
      timer(socket.get_executor(), steadyClock::time_point::max()) {}

threadState::threadState(const net::any_io_executor& executor, lineLog& d)
    : diag(d), sweep(executor) {}

servingThread::servingThread(lineLog& diag) : state(context.get_executor(), diag) {
  net::co_spawn(context, sweepRunningHandlers(state), net::detached);
}

void linkServingThreads(std::deque<servingThread>& threads) {
  if (threads.size() < 2) return;
  std::vector<threadState*> peers;
  for (auto& t : threads) peers.push_back(&t.state);
  for (std::size_t i = 0; i < threads.size(); ++i) {
    threads[i].state.peers = peers;
    threads[i].state.index = static_cast<unsigned>(i);
  }
}

void setDeadline(connection& c, steadyClock::time_point t) {
  c.deadline = t;
  // Only moved earlier: a later deadline is picked up when the timer wakes the watchdog, which
  // spares a timer update for almost every request.
  if (t < c.timer.expiry()) c.timer.expires_at(t);
}

void serveConnection(tcp::socket socket, const tcp::endpoint& remote, const serverConfig& config,
                     threadState& thread, bool kept) {
  auto c = std::make_shared<connection>(std::move(socket), config, thread);
  setSocketOptions(*c);
  c->remote = remote;
  setDeadline(*c, steadyClock::now() + (kept ? config.idleTimeout : config.readTimeout));
  armWatchdog(c);
  const auto executor = c->socket.get_executor();
  net::co_spawn(
      executor, session(*c, kept),
      net::bind_cancellation_slot(c->stop.slot(), [c](std::exception_ptr e) {
        if (e) {
          try {
            std::rethrow_exception(e);
          } catch (const std::exception& error) {
            logLine(c->thread.diag, std::string("http: connection error: ") + error.what());
          }
        }
        // the watchdog and the watch on the client let go of the connection as their waits end
        const bool handOver = c->handedTo != nullptr && c->phase != connPhase::ending && !e;
        c->phase = connPhase::ending;
        errorCode ignored;
        c->timer.cancel();
        if (handOver) {
          handOff(*c);
        } else {
          c->socket.close(ignored);
        }
      }));
}

}  // namespace platform
