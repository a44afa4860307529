#pragma once
// What a connection reads and writes around its handlers: the bytes of a request as they
// come, the rest of a body no handler read, answers that no handler made, and the close.

#include "platform/connection.hpp"
#include "platform/requestHead.hpp"

namespace platform {

/// Reads what the client sends next into the buffer, behind what it holds. A full buffer is
/// buffer_overflow, and nothing is read: what it holds is less than a whole unit (a head, a
/// chunk's size line, a trailer) and never will be one. So a loop over it makes progress or
/// ends: every read it makes gives at least a byte, or an error. A connection that is ending
/// (its deadline passed) reads nothing more.
net::awaitable<errorCode> readMore(connection& c);

/// Reads and drops the rest of the request body, within the read time-out. Gives whether the
/// connection is ready for the next request: a body that is too long (see connDrain.cpp),
/// malformed or cut short ends it, and so does a unit of it that could not fit in the buffer.
/// The response has gone by then: nothing is answered.
net::awaitable<bool> drainBody(connection& c, requestParser& parser);

/// Writes a complete response that no handler made, `verdict`'s status and message, and closes
/// the connection.
net::awaitable<void> sendBare(connection& c, const headVerdict& verdict);

/// Closes the connection after the peer had a moment to read the last response: the send side
/// first, then whatever the peer still sends is read and dropped for a short bounded time, so
/// that unread bytes do not turn the close into a reset that destroys the response.
net::awaitable<void> lingeringClose(connection& c);

}  // namespace platform
