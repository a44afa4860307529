#pragma once
// The error responder, and the one table of answers to a file that cannot be opened or read.

#include <string_view>

#include "platform/httpServer.hpp"

namespace platform {

/// Sends `status` with `message` and a line feed as a plain-text body. Sets "Content-Type"
/// to "text/plain; charset=utf-8" and "X-Content-Type-Options" to "nosniff", replacing earlier
/// values; other headers already set stay.
net::awaitable<void> sendError(ResponseWriter& w, int status, std::string_view message);

/// Who answers for an entry that could not be opened, inspected or read.
enum class openRoad {
  file,    ///< the static file responder
  page,    ///< HTML delivery, for an HTML file or a directory's index
  lookup,  ///< the file handler, for a path that names nothing it serves
};

/// A status and the message sent with it.
struct failure {
  int status;
  std::string_view message;
};

/// The answer to the errno `error` met on `road`, one table for every responder. The static
/// file responder answers 404 "404 page not found" for a missing entry (ENOENT, ENOTDIR), 403
/// "403 Forbidden" for a refusal (EACCES, EPERM, and ENXIO: a socket) and 500 "500 Internal
/// Server Error" for anything else; a page, and a path that names nothing, answer 404 "404
/// page not found" whatever the error.
failure failureForOpenError(int error, openRoad road);

/// sendError with the answer of failureForOpenError(error, road).
net::awaitable<void> sendOpenFailure(ResponseWriter& w, int error, openRoad road);

}  // namespace platform
