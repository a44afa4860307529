#include "reload/hub.hpp"

namespace reload {

std::unique_ptr<sseHub> newHub() { return std::make_unique<sseHub>(); }

namespace {

using steadyClock = std::chrono::steady_clock;

/// Forgets the page reads that outlived pageReadLimit or pageReadLifetime. Under `mu`.
void forgetOldReads(sseHub& hub, steadyClock::time_point now) {
  while (!hub.pages.empty() &&
         (hub.pages.size() > pageReadLimit || now - hub.pages.front().at > pageReadLifetime)) {
    hub.pages.pop_front();
  }
}

/// Takes one pending read of `page` out of the ledger (see add). True when the stream must
/// reload at once. Under `mu`.
bool claimRead(sseHub& hub, std::string_view page, steadyClock::time_point now) {
  const std::uint64_t changes = hub.changes.load(std::memory_order_relaxed);
  auto end = hub.pages.end();
  auto oldest = end, oldestStale = end, freshest = end;
  std::size_t count = 0;
  for (auto it = hub.pages.begin(); it != end; ++it) {
    if (it->path != page) continue;
    ++count;
    if (oldest == end) oldest = it;
    if (oldestStale == end && it->seen < changes) oldestStale = it;
    if (freshest == end || it->seen >= freshest->seen) freshest = it;
  }
  if (count == 0) return false;
  if (oldestStale == end) {
    hub.pages.erase(oldest);
    return false;
  }
  pageRead& stale = *oldestStale;
  if (!stale.charged) {
    stale.charged = true;
    stale.owed = count;
  }
  if (stale.owed > 0) --stale.owed;
  // of two or more reads, the freshest is never the oldest stale one: ties go to the latest
  const bool settled = stale.owed == 0 && now - stale.at >= staleGrace;
  hub.pages.erase(count == 1 || settled ? oldestStale : freshest);
  return true;
}

}  // namespace

std::shared_ptr<clientQueue> add(sseHub& hub, const net::any_io_executor& executor,
                                 std::string_view page, steadyClock::time_point now) {
  auto queue = std::make_shared<clientQueue>(executor);
  std::lock_guard lock(hub.mu);
  hub.clients.insert(queue);
  if (!page.empty()) {
    forgetOldReads(hub, now);
    if (claimRead(hub, page, now)) (void)queue->channel.try_send(platform::errorCode{}, std::string("reload"));
  }
  return queue;
}

void notePageRead(sseHub& hub, std::string_view path, std::uint64_t seen, steadyClock::time_point now) {
  std::lock_guard lock(hub.mu);
  forgetOldReads(hub, now);
  hub.pages.push_back(pageRead{std::string(path), seen, now});
}

std::uint64_t changeCount(const sseHub& hub) { return hub.changes.load(); }

std::optional<std::chrono::steady_clock::time_point> lastChangeAt(const sseHub& hub) {
  const auto ticks = hub.lastChange.load(std::memory_order_relaxed);
  if (ticks == 0) return std::nullopt;
  return steadyClock::time_point(steadyClock::duration(ticks));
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
  hub.lastChange.store(steadyClock::now().time_since_epoch().count(), std::memory_order_relaxed);
  hub.changes.fetch_add(1);
  hub.lastFanOut.store(hub.clients.size(), std::memory_order_relaxed);
  for (const auto& queue : hub.clients) {
    (void)queue->channel.try_send(platform::errorCode{}, std::string(message));
  }
}

std::size_t lastFanOut(const sseHub& hub) { return hub.lastFanOut.load(std::memory_order_relaxed); }

std::size_t clientCount(sseHub& hub) {
  std::lock_guard lock(hub.mu);
  return hub.clients.size();
}

}  // namespace reload
