#pragma once
// The "/events" endpoint: one server-sent event stream per open page.

#include <chrono>
#include <cstddef>
#include <string>

#include "platform/httpServer.hpp"
#include "reload/hub.hpp"

namespace reload {

/// How long one event may take to reach the client before the stream is given up.
inline constexpr std::chrono::seconds eventWriteTimeout{30};

/// From this many open streams on (now, or at the latest broadcast), a browser may have every
/// connection it allows to this host (six for HTTP/1.1) held by streams.
inline constexpr std::size_t crowdedStreams = 6;
/// Then a stream ends this long after its message rather than with it: by then the page's
/// navigation waits for a connection, and gets the one the stream frees ahead of a stream
/// request that another tab has had waiting. The page's going away ends it earlier.
inline constexpr std::chrono::milliseconds crowdedEndDelay{500};

/// The handler for "/events", bound to the configured credentials, the live-reload switch and
/// the hub. A refused request gets the challenge (401), "watch disabled" (400) or, from a writer
/// that cannot flush, "stream unsupported" (500). Otherwise it answers "text/event-stream",
/// writes "data: ready\n\n", waits for the first message the hub hands its queue, writes it as
/// "data: %s\n\n" and ends the response (crowdedEndDelay later when the hub holds, or the
/// latest broadcast reached, crowdedStreams or more); it ends earlier when the request is
/// cancelled or a write fails. Its queue leaves the hub on every way out. The stream is matched
/// with the page named by its "Referer" (see add). The response deadline is lifted while the
/// stream idles and armed around the greeting; the server's write time-out bounds the rest.
/// Never throws.
platform::Handler eventsHandler(std::string user, std::string pass, bool watch, sseHub& hub);

}  // namespace reload
