#pragma once
// Bounded waits on a subscriber queue, for the reload tests.

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "reload/hub.hpp"

namespace reload {

/// Waits at most `bound` for a text on `queue`, running `io` (the queue's context) meanwhile.
/// `then` runs once the receive is armed, so that what it causes finds a waiting receiver.
inline std::optional<std::string> receiveWithin(net::io_context& io, clientQueue& queue,
                                                std::chrono::milliseconds bound,
                                                const std::function<void()>& then = {}) {
  std::optional<std::string> got;
  net::steady_timer timer(io, bound);
  queue.channel.async_receive([&](platform::errorCode ec, std::string message) {
    if (!ec) got = std::move(message);
    timer.cancel();
  });
  timer.async_wait([&](platform::errorCode ec) {
    if (!ec) queue.channel.cancel();
  });
  if (then) then();
  io.restart();
  io.run();
  return got;
}

/// The text waiting in `queue`, taken without waiting; nothing when it is empty or closed.
inline std::optional<std::string> takeNow(clientQueue& queue) {
  std::optional<std::string> got;
  queue.channel.try_receive([&](platform::errorCode ec, std::string message) {
    if (!ec) got = std::move(message);
  });
  return got;
}

}  // namespace reload
