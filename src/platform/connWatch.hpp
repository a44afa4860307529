#pragma once
// The watch over a connection: its deadline, and its client's departure while a handler runs
// long. It runs beside the session, one wait at a time (the timer's, or the timer's and the
// client's together); when it ends the connection, the session's wait (its handler's, while
// one runs) is cancelled.

#include <chrono>

#include "platform/connection.hpp"

namespace platform {

/// A handler is watched for its client's departure once it has run this long.
inline constexpr std::chrono::milliseconds watchAfter{50};

/// Moves the connection's deadline; once it passes, the connection ends and every wait in it is
/// cancelled. Cheap when the deadline moves later: the watch picks that up when it wakes.
void setDeadline(connection& c, steadyClock::time_point t);

/// Ends the connection: its socket is shut, so that nothing more is read or written, and the
/// session's wait is cancelled (at once from the watch, and from anywhere else once the watch
/// has woken). A connection that is ending or closing is left as it is.
void endConnection(connection& c);

/// Starts the watch over `c`: it ends the connection once its deadline has passed, and, while a
/// handler that has run long runs, once its client has gone (it reads end of file, or fails).
/// Bytes that arrive meanwhile (a pipelined request) are looked at, never taken; after them
/// only errors count. It waits on until letGo.
void watchConnection(connection& c);

/// Ends the watch over `c`, whose session is over (closing): gives once the watch has let go,
/// when nothing of it will touch the connection again.
net::awaitable<void> letGo(connection& c);

/// A handler's run, as a scope: the connection is handling, in its thread's list of running
/// handlers, until its thread's sweep has its client watched (watchLongHandlers); serving again
/// when the handler returns, unless it is ending. The watch on the client ends with it.
struct handlerRun {
  connection& c;

  explicit handlerRun(connection& conn);
  ~handlerRun();
  handlerRun(const handlerRun&) = delete;
  handlerRun& operator=(const handlerRun&) = delete;
};

/// Has the connections of `thread` whose handler started at `now - watchAfter` or before
/// watched for their client's departure, and takes them out of its list of running handlers.
void watchLongHandlers(threadState& thread, steadyClock::time_point now);

}  // namespace platform
