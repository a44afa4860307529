#pragma once
// The settle wait: a page asked for while the tree is in the middle of a change is looked at
// again until the change is over (lookAgainAt decides when).

#include <cstdint>
#include <optional>

#include "platform/net.hpp"
#include "reload/hub.hpp"
#include "reload/policy.hpp"

namespace reload {

/// The first look of the settle wait, which is nearly always the only one, made without a
/// coroutine: gives the hub's change count from before it, or nothing when what it found is not
/// to be served yet. Then settle takes over, and looks again. A look is given that count, and
/// lowers it when what it found is older than the look (it shared an earlier one).
template <typename Look>
std::optional<std::uint64_t> firstLook(const sseHub& hub, Look& look) {
  std::uint64_t seen = changeCount(hub);
  const sighting found = look(seen);
  const auto now = steadyClock::now();
  const treeSeen tree = seenOfTree(hub, now);
  if (!tree.lastChange) return seen;
  if (lookAgainAt(found, now, tree, now + settleBound)) return std::nullopt;
  return seen;
}

/// Calls `look` (which looks at the requested path and gives what it found as a sighting, given
/// the hub's change count as firstLook gives it), and again, after a wait, for as long as
/// lookAgainAt says, within settleBound of the call. Gives the hub's change count from before
/// the last look, as that look left it. Without changes lately, it is one look.
template <typename Look>
net::awaitable<std::uint64_t> settle(const sseHub& hub, Look look) {
  std::optional<net::steady_timer> timer;  // made only by a request that waits
  const auto bound = steadyClock::now() + settleBound;
  for (;;) {
    std::uint64_t seen = changeCount(hub);
    const sighting found = look(seen);
    const auto now = steadyClock::now();
    const auto again = lookAgainAt(found, now, seenOfTree(hub, now), bound);
    if (!again) co_return seen;
    if (!timer) timer.emplace(co_await net::this_coro::executor);
    timer->expires_at(*again);
    (void)co_await timer->async_wait(platform::useTuple);
  }
}

}  // namespace reload
