#include "reload/hub.hpp"

namespace reload {

std::unique_ptr<sseHub> newHub() { return std::make_unique<sseHub>(); }

std::shared_ptr<clientQueue> add(sseHub& hub, const net::any_io_executor& executor) {
  auto queue = std::make_shared<clientQueue>(executor);
  std::lock_guard lock(hub.mu);
  hub.clients.insert(queue);
  return queue;
}

void remove(sseHub& hub, const std::shared_ptr<clientQueue>& queue) {
  {
    std::lock_guard lock(hub.mu);
    hub.clients.erase(queue);
  }
  // Closed only once out of the set: broadcast offers to members alone, under the lock, so no
  // offer can reach a closed queue.
  queue->channel.close();
}

void broadcast(sseHub& hub, std::string_view message) {
  // The lock is held for the whole pass: offers never wait, so the pass is short.
  std::lock_guard lock(hub.mu);
  for (const auto& queue : hub.clients) {
    (void)queue->channel.try_send(platform::errorCode{}, std::string(message));
  }
}

std::size_t clientCount(sseHub& hub) {
  std::lock_guard lock(hub.mu);
  return hub.clients.size();
}

}  // namespace reload
