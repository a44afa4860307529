#pragma once
// One connection: its state, and the coroutine that serves its requests one after the other.

#include <atomic>
#include <boost/intrusive/list.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "platform/httpServer.hpp"
#include "platform/lineLog.hpp"
#include "platform/net.hpp"
#include "platform/threadLoad.hpp"

namespace platform {

using steadyClock = std::chrono::steady_clock;

/// A handler is watched for its client's departure once it has run this long.
inline constexpr std::chrono::milliseconds watchAfter{50};
/// How often each thread's sweep looks for handlers that have run long, while any run.
inline constexpr std::chrono::milliseconds sweepPeriod{50};
/// How often the first thread weighs the load of all.
inline constexpr std::chrono::milliseconds loadPeriod{200};

struct threadState;

/// The hook that links a connection into its thread's running handlers.
using runningHook =
    boost::intrusive::list_member_hook<boost::intrusive::link_mode<boost::intrusive::auto_unlink>>;

/// What a connection is doing. It moves down the list and back, or to ending from anywhere:
/// serving → handling (a handler starts) → watching (it has run long) → serving (it returns),
/// until the connection ends.
enum class connPhase {
  serving,   ///< reading a request or ending a response: no handler runs
  handling,  ///< a handler runs, not yet watched for its client's departure
  watching,  ///< a handler runs, and its client is watched; unwatch drops the watch
  ending,    ///< the connection is ending: nothing takes up a new wait on it
};

/// The state of one connection. Shared by the coroutine that serves it and by the handlers of
/// its pending waits (the watchdog's timer, the watch on the client), and by nothing else: it
/// goes when the last of them is done.
struct connection : std::enable_shared_from_this<connection> {
  net::ip::tcp::socket socket;
  const serverConfig& config;
  threadState& thread;
  net::ip::tcp::endpoint remote;  ///< the client's address, looked up once
  /// The request bytes. A request's head stays in it, unconsumed, while its handler runs: the
  /// request refers to it.
  beast::flat_buffer buffer;
  /// The watchdog's timer: it wakes no later than the deadline.
  net::steady_timer timer;
  steadyClock::time_point deadline = steadyClock::time_point::max();
  connPhase phase = connPhase::serving;
  /// A send failed: nothing more goes out on this connection. Beside the phase, not one of
  /// them: the handler whose write failed runs on, and the connection may yet end or not.
  bool sendFailed = false;
  /// Fires when the connection must end (its deadline passed, or its client went away). The
  /// coroutine that serves the connection runs bound to it, so the wait it is in, its handler's
  /// included, is cancelled at once.
  net::cancellation_signal stop;
  steadyClock::time_point handlerSince;  ///< when the running handler started
  net::cancellation_signal unwatch;      ///< ends the watch on the client
  runningHook running;
  unsigned lastSplit = 0;           ///< the last of its thread's splits it was looked at in
  threadState* handedTo = nullptr;  ///< the thread it goes on in: its socket is not closed here

  connection(net::ip::tcp::socket s, const serverConfig& c, threadState& t);
};

/// The connections of one thread whose handler is running and not yet watched for the
/// client's departure, oldest first. A connection is linked while its handler runs; the hook
/// unlinks itself should the connection go first.
using runningHandlers =
    boost::intrusive::list<connection, boost::intrusive::constant_time_size<false>,
                           boost::intrusive::member_hook<connection, runningHook, &connection::running>>;

/// What the connections of one serving thread share, and the thread's sweep: every sweepPeriod
/// while handlers run, it has those that have run for watchAfter watched for their client's
/// departure and closes the thread's idle kept files; on the first thread, it also decides how
/// many threads take requests (see threadLoad.hpp). Once a whole period has passed without a
/// handler, it rests, and an idle thread does not wake for it; so a busy thread does not wake it
/// for every short handler. Made on the thread's executor; it goes once nothing runs there, and
/// before its io_context (see servingThread).
struct threadState {
  runningHandlers running;
  lineLog& diag;  ///< the server's own diagnostics
  /// The sweep's timer: a period while it keeps its pace, or until the next kept file is due to
  /// close while it rests.
  net::steady_timer sweep;
  bool sweepResting = false;  ///< a handler that starts then wakes the sweep
  /// A handler started since the sweep last woke: the sweep keeps its pace rather than rest.
  bool handlerStarted = false;

  /// The serving threads in order, and this one's place among them; none for a thread alone.
  /// New connections go to the threads in turn, so that event streams, which stay where they
  /// began, are spread over them all. A connection that makes requests moves, once a short
  /// request is done, to the threads in use: from a thread beyond them to the one at its place
  /// modulo their count, and from a thread in use to another as the first orders (splitTo).
  std::vector<threadState*> peers;
  unsigned index = 0;
  /// How many threads take requests, as the first thread's decides: the other threads read it.
  std::atomic<unsigned> inUse{1};
  /// The requests this thread has served: written by it alone, read by the first.
  std::atomic<std::uint64_t> served{0};
  /// While set, every other connection that comes to the end of a request goes to this thread:
  /// half of those that make requests, each looked at once (split) in the load period after the
  /// first ordered it.
  threadState* splitTo = nullptr;
  unsigned split = 0;       ///< the split running, counted from the start
  bool splitTakes = false;  ///< the next connection looked at goes
  steadyClock::time_point splitUntil;
  /// The first thread's: the spread of requests over the threads, and the sample that the load
  /// it weighs next is measured from.
  threadSpread spread;
  loadSample lastSample;

  threadState(const net::any_io_executor& executor, lineLog& d);
};

/// One serving thread: its event loop, and what its connections share, with the sweep running
/// on it from the start.
///
/// The state goes first and the loop last: the sweep's timer needs the loop's services. The
/// loop, stopped, destroys what is still pending in it when it goes (waits, coroutine frames, and
/// the connections they hold), which touches nothing of the state gone before: the list of
/// running handlers left its members unlinked as it went (an auto-unlink list).
struct servingThread {
  net::io_context context{1};  // run by exactly one thread, which spares it some locking
  threadState state;

  explicit servingThread(lineLog& diag);
};

/// Links the serving threads (see threadState::peers).
void linkServingThreads(std::deque<servingThread>& threads);

/// Moves the connection's deadline; once it passes, the connection ends and every wait in it is
/// cancelled. Cheap when the deadline moves later: the watchdog picks that up when it wakes.
void setDeadline(connection& c, steadyClock::time_point t);

/// Serves the requests of `socket`, connected to `remote`, on the socket's executor, one after
/// the other until the client leaves, a deadline passes or the connection cannot carry another
/// request; then closes it, or hands it to another thread. A handler's waits are cancelled when
/// its client goes away or its deadline passes. `kept`: the connection has served requests on
/// another thread and is between two, so its idle time-out applies first.
void serveConnection(net::ip::tcp::socket socket, const net::ip::tcp::endpoint& remote,
                     const serverConfig& config, threadState& thread, bool kept = false);

}  // namespace platform
