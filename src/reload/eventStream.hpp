#pragma once
// The "/events" endpoint: one server-sent event stream per open page.

#include <chrono>

#include "platform/httpServer.hpp"
#include "reload/hub.hpp"

namespace reload {

/// How long one event may take to reach the client before the stream is given up.
inline constexpr std::chrono::seconds eventWriteTimeout{30};

/// The handler for "/events", bound to the hub, or to none when live reload is off ("watch
/// disabled", 400); access is checked in front of it (serve::guarded), and a writer that cannot
/// flush gets "stream unsupported" (500). Otherwise it answers "text/event-stream" and greets
/// with "data: ready\n\n", after "retry: %d\nid: %s\n" for a browser's stream from a page.
/// Then, as claimStream decides: "data: reload\n\n" and the end, for a copy behind; the end,
/// for a page its browser polls; or a wait for the first message of its queue, written as
/// "data: %s\n\n" with the end of the response (an empty one ends it with nothing written). A
/// cancelled request or a failed write ends it earlier; its queue leaves the hub on every way
/// out. Only the writes of an event are bounded by a deadline. Never throws.
platform::Handler eventsHandler(sseHub* hub);

}  // namespace reload
