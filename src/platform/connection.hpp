#pragma once
// One connection: its state, and the coroutine that serves its requests one after the other.

#include <boost/intrusive/list_hook.hpp>
#include <chrono>

#include "platform/httpServer.hpp"
#include "platform/net.hpp"

namespace platform {

using steadyClock = std::chrono::steady_clock;

struct threadState;

/// The hook that links a connection into its thread's running handlers.
using runningHook =
    boost::intrusive::list_member_hook<boost::intrusive::link_mode<boost::intrusive::auto_unlink>>;

/// What a connection is doing. It moves down the list and back, or to ending from any of the
/// first four: serving → handling (a handler starts) → watching (it has run long) → pipelined
/// (bytes of the next request came meanwhile) → serving (it returns); then closing once the
/// session is over, ending or not.
enum class connState {
  serving,   ///< reading a request or ending a response: no handler runs
  handling,  ///< a handler runs, not yet watched for its client's departure; the connection is
             ///< in its thread's list of running handlers, and only then
  watching,  ///< a handler runs, and its client is watched for end of file or an error
  pipelined,  ///< as watching, and bytes of the next request wait: an error alone counts
  /// The connection is ending: its deadline passed, its client went away or a send failed. Its
  /// socket is shut, nothing more goes out, and the session's waits are cancelled.
  ending,
  closing,  ///< the session is over: the watch lets go, then the connection closes or moves
};

/// The state of one connection, from the accept to the close. Its one owner is the end of the
/// coroutine that runs it (serveConnection), and what else touches it ends first: that
/// coroutine, with the session and the handlers it calls; and the watch over its deadline and
/// its client (connWatch.hpp), one wait at a time, which the coroutine lets go before it ends.
/// Its thread's sweep finds it through the list of running handlers, which it leaves as it goes.
struct connection {
  net::ip::tcp::socket socket;
  const serverConfig& config;
  threadState& thread;
  net::ip::tcp::endpoint remote;  ///< the client's address, looked up once
  /// The request bytes. A request's head stays in it, unconsumed, while its handler runs: the
  /// request refers to it.
  beast::flat_buffer buffer;
  /// The watch's timer: it wakes no later than the deadline, and earlier when the watch has more
  /// to do (see connWatch.hpp).
  net::steady_timer timer;
  steadyClock::time_point deadline = steadyClock::time_point::max();
  connState state = connState::serving;
  /// Cancels the session's wait (its handler's, while one runs): the coroutine that runs the
  /// connection is bound to it.
  net::cancellation_signal stop;
  steadyClock::time_point handlerSince;  ///< when the running handler started
  runningHook running;
  unsigned lastSplit = 0;  ///< the last of its thread's splits it was looked at in

  connection(net::ip::tcp::socket s, const serverConfig& c, threadState& t);
  connection(const connection&) = delete;
  connection& operator=(const connection&) = delete;
};

/// Serves the requests of `socket`, connected to `remote`, on the socket's executor, one after
/// the other until the client leaves, a deadline passes or the connection cannot carry another
/// request; then closes it, or hands it to another thread. A handler's waits are cancelled when
/// its client goes away or its deadline passes. `kept`: the connection has served requests on
/// another thread and is between two, so its idle time-out applies first.
void serveConnection(net::ip::tcp::socket socket, const net::ip::tcp::endpoint& remote,
                     const serverConfig& config, threadState& thread, bool kept = false);

}  // namespace platform
