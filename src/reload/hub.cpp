/*
 * Carries changes to the open event streams and keeps the ledger of which browser holds which
 * stream. A stream enters through join, which either puts its queue in the client set or settles
 * its fate at once, and it goes out through leave. A change comes in through broadcast, which
 * stamps the time, raises the count and offers the text to the member queues. The ledger functions
 * called here take no lock themselves, so their callers hold the hub's mutex around them; the
 * counters and time stamps are atomics that can be read without it.
 */
#include "reload/hub.hpp"

namespace reload {

std::unique_ptr<sseHub> newHub() { return std::make_unique<sseHub>(); }

namespace {

/// Asks the stream of `queue` to end with no message. A queue that holds "reload" already ends
/// with it. Under `mu`: the queue is still a member, so it is open.
void askToEnd(clientQueue* queue) {
  // The empty text takes the one slot, so a "reload" broadcast just after it is dropped. The page
  // still learns of that change if its stream returns with its last id, because claimStream then
  // finds it behind the count.
  if (queue != nullptr) (void)queue->channel.try_send(platform::errorCode{}, std::string());
}

/// The time point `ticks` steady-clock ticks after the clock's epoch.
steadyClock::time_point timeAt(steadyClock::rep ticks) {
  return steadyClock::time_point(steadyClock::duration(ticks));
}

}  // namespace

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
  // Read under the lock, so that passes store their times in the order in which they ran.
  const auto now = steadyClock::now();
  // Must come before lastChange is overwritten: the gap to the previous change decides whether a
  // new burst begins, and against the new value that gap would be zero.
  const auto start = burstStartAt(timeAt(hub.burstStart.load(std::memory_order_relaxed)),
                                  timeAt(hub.lastChange.load(std::memory_order_relaxed)), now);
  hub.burstStart.store(start.time_since_epoch().count(), std::memory_order_relaxed);
  hub.lastChange.store(now.time_since_epoch().count(), std::memory_order_relaxed);
  // Raised before the first offer, so a page that reloads on this message is read at a count that
  // includes the change and is not told of it twice.
  hub.changes.fetch_add(1);
  for (const auto& queue : hub.clients) {
    (void)queue->channel.try_send(platform::errorCode{}, std::string(message));
  }
}

std::size_t clientCount(sseHub& hub) {
  std::lock_guard lock(hub.mu);
  return hub.clients.size();
}

std::uint64_t changeCount(const sseHub& hub) { return hub.changes.load(); }

std::optional<steadyClock::time_point> lastChangeAt(const sseHub& hub) {
  const auto ticks = hub.lastChange.load(std::memory_order_relaxed);
  // Zero ticks stand for "no broadcast yet", not for a time at the clock's epoch.
  if (ticks == 0) return std::nullopt;
  return timeAt(ticks);
}

treeSeen seenOfTree(const sseHub& hub, steadyClock::time_point now) {
  treeSeen seen;
  seen.lastChange = lastChangeAt(hub);
  seen.watcherBehind =
      seen.lastChange && now - *seen.lastChange < settleBound && platform::behind(hub.watcherLag);
  seen.burstStart = timeAt(hub.burstStart.load(std::memory_order_relaxed));
  if (const auto ticks = hub.openWriteAt.load(); ticks != 0) seen.lastOpenWrite = timeAt(ticks);
  return seen;
}

void noteOpenWrite(sseHub& hub, std::optional<steadyClock::time_point> latest) {
  hub.openWriteAt.store(latest ? latest->time_since_epoch().count() : 0);
}

streamTicket join(sseHub& hub, const net::any_io_executor& executor,
                  std::optional<std::uint64_t> browser, std::string_view page,
                  std::string_view returning, steadyClock::time_point now) {
  if (!browser || page.empty()) {
    streamVerdict held;
    held.hold = true;
    // The ticket carries no browser even if one was given without a page: this stream was never
    // claimed, so leave has nothing to take out of the ledger.
    return {add(hub, executor), held, std::nullopt};
  }
  streamTicket ticket{std::make_shared<clientQueue>(executor), {}, browser};
  // One lock covers the claim and the insertion. A broadcast either ran before, and its count
  // makes an outdated copy reload, or runs after and finds the queue in the set.
  std::lock_guard lock(hub.mu);
  // A relaxed load is enough, since the count is raised under the same mutex.
  ticket.verdict = claimStream(hub.streams, *browser, page, returning, ticket.queue.get(),
                               hub.changes.load(std::memory_order_relaxed), now);
  if (ticket.verdict.hold) hub.clients.insert(ticket.queue);
  askToEnd(ticket.verdict.ends);
  return ticket;
}

void leave(sseHub& hub, const streamTicket& ticket) {
  // The ledger lets go first. It holds a bare pointer, and were the queue closed before that entry
  // went, another request could still pick it and offer to a closed queue.
  if (ticket.browser) {
    std::lock_guard lock(hub.mu);
    streamEnded(hub.streams, *ticket.browser, ticket.queue.get());
  }
  remove(hub, ticket.queue);
}

void notePageRead(sseHub& hub, std::uint64_t browser, std::string_view path, std::uint64_t seen,
                  steadyClock::time_point now) {
  std::lock_guard lock(hub.mu);
  noteRead(hub.streams, browser, path, seen, now);
}

void noteBrowserRequest(sseHub& hub, std::uint64_t browser, steadyClock::time_point now) {
  // Held over the offers as well: the pointers come from the ledger, and a stream must take this
  // lock in leave before its ticket can let go of its queue.
  std::lock_guard lock(hub.mu);
  for (clientQueue* queue : noteRequest(hub.streams, browser, now)) askToEnd(queue);
}

std::optional<std::uint64_t> browserOf(const platform::Request& request) {
  using platform::requestField;
  return browserIdentity(request.header(requestField::host),
                         request.header(requestField::userAgent),
                         request.header(requestField::secFetchDest));
}

void noteServed(sseHub& hub, const platform::Request& request, bool page, std::uint64_t seen) {
  using platform::requestField;
  const auto browser = browserOf(request);
  if (!browser) return;
  const auto now = steadyClock::now();
  // A prefetch or a script's fetch of a page leaves no read behind, but still counts towards bulk
  // loading below.
  if (page && loadsDocument(request.method, request.header(requestField::secFetchDest),
                            request.header(requestField::secPurpose))) {
    notePageRead(hub, *browser, request.path, seen, now);
  }
  noteBrowserRequest(hub, *browser, now);
}

}  // namespace reload
