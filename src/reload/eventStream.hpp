#pragma once
// The "/events" endpoint: one server-sent event stream per open page.

#include <chrono>
#include <string>

#include "platform/httpServer.hpp"
#include "reload/hub.hpp"

namespace reload {

/// How long one event may take to reach the client before the stream is given up.
inline constexpr std::chrono::seconds eventWriteTimeout{30};

/// The handler for "/events", bound to the configured credentials, the live-reload switch and
/// the hub. A refused request gets the challenge (401), "watch disabled" (400) or, from a writer
/// that cannot flush, "stream unsupported" (500). Otherwise it answers "text/event-stream",
/// writes "data: ready\n\n" and then "data: %s\n\n" for every message the hub hands its
/// queue, until the request is cancelled or a write fails; its queue leaves the hub on every
/// way out. The response deadline is lifted while the stream idles and armed around each event.
/// Never throws.
platform::Handler eventsHandler(std::string user, std::string pass, bool watch, sseHub& hub);

}  // namespace reload
