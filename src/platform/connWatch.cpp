#include "platform/connWatch.hpp"

#include <sys/socket.h>

#include <boost/asio/experimental/parallel_group.hpp>
#include <cerrno>

#include "platform/servingThread.hpp"

namespace platform {

namespace {

using tcp = net::ip::tcp;

/// What a look at the socket finds, without taking a byte.
enum class clientLook {
  gone,     ///< end of file, or an error
  bytes,    ///< bytes wait: a pipelined request
  nothing,  ///< nothing after all
};

clientLook lookAtClient(connection& c) {
  char probe;
  const ssize_t n = ::recv(c.socket.native_handle(), &probe, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n > 0) return clientLook::bytes;
  if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return clientLook::gone;
  return clientLook::nothing;
}

void armWatch(connection& c);

/// One wake of the watch: the timer's wait ended (the deadline came, or moved earlier, or the
/// watch was woken to take up or drop the client), or the client's wait did (`clientWoke`, with
/// `clientError`). Each wake follows an event, as a wait on the client ends only on one that
/// came after it began: the watch never spins.
void onWake(connection& c, bool clientWoke, const errorCode& clientError) {
  if (c.state == connState::closing) {
    c.timer.cancel();  // letGo's wait ends: the watch is over
    return;
  }
  if (c.state != connState::ending && steadyClock::now() >= c.deadline) endConnection(c);
  const bool watched = c.state == connState::watching || c.state == connState::pipelined;
  if (clientWoke && watched) {
    const clientLook look = clientError || c.state == connState::pipelined ? clientLook::gone : lookAtClient(c);
    if (look == clientLook::gone) endConnection(c);
    if (look == clientLook::bytes) c.state = connState::pipelined;
  }
  if (c.state == connState::ending) {
    // every wait of the session ends: the one it is in now, and any it takes up after a wake
    c.stop.emit(net::cancellation_type::terminal);
    c.deadline = steadyClock::time_point::max();
  }
  if (c.timer.expiry() != c.deadline) c.timer.expires_at(c.deadline);
  armWatch(c);
}

/// The watch's next wait: the timer's, and while a long handler runs the client's with it,
/// whichever ends first.
void armWatch(connection& c) {
  if (c.state != connState::watching && c.state != connState::pipelined) {
    c.timer.async_wait([&c](errorCode) { onWake(c, false, {}); });
    return;
  }
  const auto what = c.state == connState::pipelined ? tcp::socket::wait_error : tcp::socket::wait_read;
  net::experimental::make_parallel_group(c.timer.async_wait(net::deferred), c.socket.async_wait(what, net::deferred))
      .async_wait(net::experimental::wait_for_one(),
                  [&c](std::array<std::size_t, 2> order, errorCode, errorCode clientError) {
                    onWake(c, order[0] == 1, clientError);
                  });
}

}  // namespace

void endConnection(connection& c) {
  if (c.state == connState::ending || c.state == connState::closing) return;
  if (c.running.is_linked()) c.running.unlink();
  c.state = connState::ending;
  errorCode ignored;
  c.socket.shutdown(tcp::socket::shutdown_both, ignored);
  c.timer.cancel();  // the watch wakes, and cancels the session's wait
}

void watchConnection(connection& c) { armWatch(c); }

net::awaitable<void> letGo(connection& c) {
  c.state = connState::closing;
  // the watch's wait ends, and the watch ends this one once it has woken: nothing else cancels
  // a wait for a time that never comes
  c.timer.expires_at(steadyClock::time_point::max());
  (void)co_await c.timer.async_wait(useTuple);
}

void setDeadline(connection& c, steadyClock::time_point t) {
  c.deadline = t;
  // Only moved earlier: a later deadline is picked up when the timer wakes the watch, which
  // spares a timer update for almost every request.
  if (t < c.timer.expiry()) c.timer.expires_at(t);
}

handlerRun::handlerRun(connection& conn) : c(conn) {
  c.handlerSince = steadyClock::now();
  c.state = connState::handling;
  c.thread.running.push_back(c);
  noteHandlerStarted(c.thread);
}

handlerRun::~handlerRun() {
  if (c.running.is_linked()) c.running.unlink();
  const bool watched = c.state == connState::watching || c.state == connState::pipelined;
  if (c.state != connState::ending) c.state = connState::serving;
  if (watched) c.timer.cancel();  // the watch drops the client, and waits for the deadline alone
}

void watchLongHandlers(threadState& thread, steadyClock::time_point now) {
  // oldest first: the first handler that has not run long enough ends the pass
  const auto cut = now - watchAfter;
  while (!thread.running.empty() && thread.running.front().handlerSince <= cut) {
    connection& c = thread.running.front();
    thread.running.pop_front();
    c.state = connState::watching;
    c.timer.cancel();  // the watch wakes, and takes up the client
  }
}

}  // namespace platform
