#include "reload/eventStream.hpp"

#include <array>
#include <memory>
#include <string_view>
#include <utility>

#include "platform/errorResponder.hpp"
#include "platform/urlPath.hpp"
#include "serve/accessCheck.hpp"

namespace reload {

namespace {

using clock = std::chrono::steady_clock;

/// What the handler is bound to at start-up; shared by every stream, read only.
struct eventsSettings {
  std::string user;
  std::string pass;
  bool watch = false;
  sseHub* hub = nullptr;
};

/// Runs `action` when the scope ends, whichever way it ends.
template <typename F>
struct scopeExit {
  F action;
  explicit scopeExit(F f) : action(std::move(f)) {}
  ~scopeExit() { action(); }
  scopeExit(const scopeExit&) = delete;
  scopeExit& operator=(const scopeExit&) = delete;
};

/// Adds a queue for the stream of `request` to the hub. The page that opened the stream (its
/// "Referer"): when it was read before the latest change, "reload" waits in the queue from the
/// start. A plain function, so that what it takes up stays out of the stream's long-lived frame.
std::shared_ptr<clientQueue> join(sseHub& hub, const platform::Request& request, const net::any_io_executor& executor) {
  std::string page;
  if (auto path = platform::pathOfURL(request.header(platform::requestField::referer))) page = std::move(*path);
  return add(hub, executor, page);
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

net::awaitable<void> serveEvents(std::shared_ptr<const eventsSettings> shared, platform::ResponseWriter& w,
                                 platform::Request& request) {
  const eventsSettings& settings = *shared;
  // Nothing escapes: a stream that breaks down ends quietly, and its queue leaves the hub on
  // the way out.
  try {
    if (!serve::basicAuthOK(request, settings.user, settings.pass)) {
      co_await serve::sendChallenge(w);
      co_return;
    }
    if (!settings.watch) {
      co_await platform::sendError(w, 400, "watch disabled");
      co_return;
    }
    if (!(w.capabilities() & platform::ResponseWriter::flushes)) {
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

    sseHub& hub = *settings.hub;
    auto queue = join(hub, request, co_await net::this_coro::executor);
    scopeExit leave([&] { remove(hub, queue); });

    if (!co_await sendEvent(w, "data: ready\n\n")) co_return;
    // the client's departure cancels the wait
    auto [ec, message] = co_await queue->channel.async_receive(platform::useTuple);
    if (ec) co_return;  // the client went away, or the queue was closed
    // The stream ends with its first message: a page that reloads needs a connection for its
    // navigation, and browsers allow six per host, which open streams could otherwise all hold.
    // A page that stays (a prompt kept it) reconnects by itself.
    std::string event = "data: ";
    event.append(message).append("\n\n");
    const std::array<std::string_view, 1> pieces{event};
    if (lastFanOut(hub) >= crowdedStreams || clientCount(hub) >= crowdedStreams) {
      // Ended with the message, the stream would free its connection before the page asks for
      // one, and a stream request that another tab has had waiting would take it. So too for
      // a stream that finds "reload" waiting while the reloads of a crowded broadcast go on.
      // The message goes out now, the end a moment later; the timer only where it is needed
      // (in the frame, every idle stream would carry it).
      if ((co_await w.Write(pieces)).ec || co_await w.Flush()) co_return;
      auto pause = std::make_unique<net::steady_timer>(queue->channel.get_executor(), crowdedEndDelay);
      (void)co_await pause->async_wait(platform::useTuple);  // the page's going away ends it
      co_return;
    }
    // The event leaves with the end of the response, in one send; should the client not read
    // it, the server's write time-out bounds the wait.
    (void)co_await w.Write(pieces);
  } catch (...) {
  }
}

}  // namespace

platform::Handler eventsHandler(std::string user, std::string pass, bool watch, sseHub& hub) {
  auto settings = std::make_shared<const eventsSettings>(
      eventsSettings{std::move(user), std::move(pass), watch, &hub});
  return [settings](platform::ResponseWriter& w, platform::Request& request) {
    return serveEvents(settings, w, request);
  };
}

}  // namespace reload
