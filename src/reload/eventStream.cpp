#include "reload/eventStream.hpp"

#include <memory>
#include <string_view>
#include <utility>

#include "platform/errorResponder.hpp"
#include "platform/urlPath.hpp"

namespace reload {

namespace {

using clock = std::chrono::steady_clock;

/// Runs `action` when the scope ends, whichever way it ends.
template <typename F>
struct scopeExit {
  F action;
  ~scopeExit() { action(); }
};

/// The request path of the page a stream belongs to ("Referer"), or empty text.
std::string pageOf(const platform::Request& request) {
  auto path = platform::pathOfURL(request.header(platform::requestField::referer));
  return path ? std::move(*path) : std::string();
}

/// Joins the hub with what the request tells of the stream's page ("Referer"), browser and copy
/// ("Last-Event-ID"); a plain function, so that what it takes up stays out of the long frame.
/// Where the lookout looks at what pages use, it is told of the stream, and `looked` keeps the
/// page for the stream's end.
streamTicket joinFor(sseHub& hub, const platform::Request& request,
                     const net::any_io_executor& executor, std::string& looked) {
  std::string page = pageOf(request);
  streamTicket ticket = join(hub, executor, browserOf(request), page,
                             request.header(platform::requestField::lastEventId));
  if (!hub.unseen.devices.empty()) {
    noteStream(hub, page, ticket.verdict.hold);
    looked = std::move(page);
  }
  return ticket;
}

/// The greeting of a stream: to a browser from a page, the wait before it opens the stream again
/// and the name of its copy, which it hands back then (see policy.hpp); to others, "data: ready".
std::string greetingOf(const streamTicket& ticket) {
  std::string greeting;
  if (ticket.browser) {
    greeting.append("retry: ").append(std::to_string(reconnectAfter.count())).append("\n");
    greeting.append("id: ").append(formatCopyName(ticket.verdict.name)).append("\n");
  }
  greeting.append("data: ready\n\n");
  return greeting;
}

/// Writes `event` and flushes it, with the write deadline armed only meanwhile: an idle stream
/// outlives the response's deadline. False when the connection failed.
net::awaitable<bool> sendEvent(platform::ResponseWriter& w, std::string_view event) {
  w.SetWriteDeadline(clock::now() + eventWriteTimeout);
  auto written = co_await w.Write(event);
  platform::errorCode flushed;
  if (!written.ec) flushed = co_await w.Flush();
  w.SetWriteDeadline(clock::time_point::max());
  co_return !written.ec && !flushed;
}

constexpr std::string_view reloadEvent = "data: reload\n\n";

net::awaitable<void> serveEvents(sseHub* hub, platform::ResponseWriter& w,
                                 platform::Request& request) {
  // Nothing escapes: a stream that breaks down ends quietly, and its queue leaves the hub on
  // the way out.
  try {
    if (hub == nullptr) {
      co_await platform::sendError(w, 400, "watch disabled");
      co_return;
    }
    if (!w.canFlush()) {
      co_await platform::sendError(w, 500, "stream unsupported");
      co_return;
    }

    platform::headerMap& h = w.Header();
    h.set("Content-Type", "text/event-stream");
    h.set("Cache-Control", "no-cache");
    h.set("Connection", "keep-alive");
    // A stream outlives the response deadline that the server set when it read the request:
    // only the writes of an event are bounded, so a client that stops reading is still let go.
    w.SetWriteDeadline(clock::time_point::max());

    // Where the lookout looks at what pages use, the page's files are looked at before its stream
    // is told whether it is behind: a polled page learns of a change at its next poll.
    if (!hub->unseen.devices.empty()) co_await lookBeforeStream(*hub, pageOf(request));
    const auto executor = co_await net::this_coro::executor;
    std::string looked;
    const streamTicket ticket = joinFor(*hub, request, executor, looked);
    scopeExit leaving{[&] {
      leave(*hub, ticket);
      noteStream(*hub, looked, ticket.verdict.hold, true);
    }};

    // The greeting goes out at once, with the head: the response has no declared length.
    if (!co_await sendEvent(w, greetingOf(ticket))) co_return;
    if (!ticket.verdict.hold) {
      // A page that is behind, or one its browser polls: the reload if any leaves with the end
      // of the response, and the connection is free at once.
      if (ticket.verdict.reload) (void)co_await w.Write(reloadEvent);
      co_return;
    }
    // the client's departure cancels the wait
    auto [ec, message] = co_await ticket.queue->channel.async_receive(platform::useTuple);
    if (ec) co_return;  // the client went away, or the queue was closed
    if (message.empty()) co_return;  // its browser gives the connection back: it is polled
    // The stream ends with its message: a page that reloads needs a connection for its
    // navigation. The event leaves with the end of the response, in one send; should the client
    // not read it, the server's write time-out bounds the wait. A page that stays (a prompt kept
    // it) opens its stream again by itself, is told once more, and then not again.
    std::string event = "data: ";
    event.append(message).append("\n\n");
    (void)co_await w.Write(event);
  } catch (...) {
  }
}

}  // namespace

platform::Handler eventsHandler(sseHub* hub) {
  return [hub](platform::ResponseWriter& w, platform::Request& request) {
    return serveEvents(hub, w, request);
  };
}

}  // namespace reload
