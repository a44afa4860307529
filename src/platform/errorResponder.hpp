#pragma once

#include <string_view>

#include "platform/httpServer.hpp"

namespace platform {

/// Sends `status` with `message` and a line feed as a plain-text body. Sets "Content-Type"
/// to "text/plain; charset=utf-8" and "X-Content-Type-Options" to "nosniff", replacing earlier
/// values; other headers already set stay.
net::awaitable<void> sendError(ResponseWriter& w, int status, std::string_view message);

}  // namespace platform
