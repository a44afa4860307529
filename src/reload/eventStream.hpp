#pragma once
// The "/events" endpoint: one server-sent event stream per open page.

#include <chrono>

#include "platform/httpServer.hpp"
#include "reload/hub.hpp"

namespace reload {

/// How long one event may take to reach the client before the stream is given up.
inline constexpr std::chrono::seconds eventWriteTimeout{30};

/// The handler for "/events", bound to the hub, or to none when live reload is off. Access is
/// checked in front of it (serve::guarded). Without a hub it answers "watch disabled" (400), and
/// a writer that cannot flush gets "stream unsupported" (500). Otherwise it answers
/// "text/event-stream" and writes "data: ready\n\n". What follows depends on the stream's
/// page and browser (see claimStream): "data: reload\n\n" and the end at once, for a page read
/// before the latest change; the end at once, for a page its browser polls; or a wait for the
/// first message the hub hands its queue, written as "data: %s\n\n" with the end of the
/// response (an empty message ends it with nothing written). It ends earlier when the request
/// is cancelled or a write fails. Its queue leaves the hub on every way out. The response
/// deadline is lifted while the stream idles and armed around the greeting; the server's write
/// time-out bounds the rest. Never throws.
platform::Handler eventsHandler(sseHub* hub);

}  // namespace reload
