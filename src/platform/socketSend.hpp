#pragma once
// Sending on a connection's socket: what the socket takes at once goes without a wait, the
// rest as room comes, within the write time-out.

#include <array>
#include <cstddef>

#include "platform/connection.hpp"

namespace platform {

/// The buffers of one send, and how far into them it has got.
struct outgoing {
  std::array<net::const_buffer, 16> buffers;
  std::size_t count = 0;
  std::size_t first = 0;  ///< the first buffer not yet sent whole
  std::size_t skip = 0;   ///< the bytes of it already sent
  int flags = 0;
};

/// The calling thread's outgoing record, emptied. Sends are framed in it, so that a send the
/// socket takes at once needs no room in the frame of the coroutine that makes it (the recycled
/// memory of short-lived frames goes on to serve long-lived ones).
outgoing& threadOutgoing();

/// Sends what the socket takes at once. True when all of `o` went; false when the socket is
/// full (`ec` empty) or the send failed (`ec` set, and the connection ended with it).
bool sendNow(connection& c, outgoing& o, errorCode& ec);

/// Sends the rest of `o` after sendNow found the socket full, waiting for room whenever it has
/// none. Takes a copy: the thread's outgoing record serves other sends meanwhile. A send that
/// has to wait is bounded by the write time-out even when the response lifted its deadline (an
/// event stream between its events): a client that stops reading is let go.
net::awaitable<errorCode> sendRest(connection& c, outgoing o);

/// Sends all of `o` with its flags on `c`'s socket: what the socket takes at once, then the
/// rest as room comes, from a copy (the thread's record serves other sends meanwhile). A send
/// that has to wait is bounded by the write time-out even when the response lifted its
/// deadline (an event stream between its events): a client that stops reading is let go. A
/// failure ends the connection (endConnection) and is given back.
net::awaitable<errorCode> send(connection& c, outgoing& o);

/// After a send that failed with errno `error`, waits for room when the socket had none (within
/// the write time-out, should the response have lifted its deadline). Gives no error when the
/// send is to be tried again; otherwise ends the connection and gives why.
net::awaitable<errorCode> retryAfter(connection& c, int error);

}  // namespace platform
