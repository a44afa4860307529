#pragma once
// Where connections run: the serving threads, what the connections of one share, the thread's
// own housekeeping (its sweep), and how connections spread over the threads and move between
// them.

#include <atomic>
#include <boost/intrusive/list.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <vector>

#include "platform/connection.hpp"
#include "platform/lineLog.hpp"
#include "platform/threadLoad.hpp"

namespace platform {

/// How often each thread's sweep looks for handlers that have run long, while any run.
inline constexpr std::chrono::milliseconds sweepPeriod{50};
/// How often the first thread weighs the load of all.
inline constexpr std::chrono::milliseconds loadPeriod{200};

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

/// Notes that a handler started on `thread`: a resting sweep wakes.
void noteHandlerStarted(threadState& thread);

/// Counts a request served by the thread (only the thread itself writes its count).
void countServed(threadState& thread);

/// The thread that the connection goes on in once a request is done (see threadState::peers),
/// or nullptr for its own. Only a connection that has read nothing ahead can go, and not after
/// a long handler (an event stream), which made no load and ended with many others at once:
/// moved, they would all crowd the thread in use just as the others wait for their last sends.
threadState* handOffTarget(connection& c, bool longHandler);

/// Gives the connection's socket to `to`, where it is served on as a kept connection between
/// requests; closes it if it cannot go.
void handOff(connection& c, threadState& to);

}  // namespace platform
