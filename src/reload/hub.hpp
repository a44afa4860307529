#pragma once
// The reload hub: the set of open event streams and the fan-out of messages to them.

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "platform/net.hpp"

namespace reload {

/// The store of a queue that never holds more than one text: kept inline, where the library's
/// default container would allocate a block of its own for every open stream.
template <typename T>
struct oneSlot {
  std::optional<T> item;

  std::size_t size() const { return item ? 1 : 0; }
  void push_back(T value) { item.emplace(std::move(value)); }
  T& front() { return *item; }
  void pop_front() { item.reset(); }
  void clear() { item.reset(); }
};

/// Channel traits that keep the channel's buffer in a oneSlot.
template <typename... Signatures>
struct oneSlotTraits : net::experimental::channel_traits<Signatures...> {
  template <typename... Others>
  struct rebind {
    using other = oneSlotTraits<Others...>;
  };
  template <typename Element>
  struct container {
    using type = oneSlot<Element>;
  };
};

/// The queue of one open stream: room for exactly one text. Offers never wait; an offer to a
/// full queue is dropped and the waiting text stays. Shared by the hub and the stream.
struct clientQueue {
  net::experimental::basic_concurrent_channel<net::any_io_executor, oneSlotTraits<>,
                                              void(platform::errorCode, std::string)>
      channel;

  /// An open, empty queue whose receivers complete on `executor`.
  explicit clientQueue(const net::any_io_executor& executor) : channel(executor, 1) {}
};

/// The registry of open streams, one per process. `mu` guards `clients` and nothing else.
struct sseHub {
  std::mutex mu;
  std::unordered_set<std::shared_ptr<clientQueue>> clients;
};

/// A new hub with no clients.
std::unique_ptr<sseHub> newHub();

/// A new open queue on `executor`, already a member of the hub's clients. The queue is made
/// before the lock is taken.
std::shared_ptr<clientQueue> add(sseHub& hub, const net::any_io_executor& executor);

/// Takes `queue` out of the hub, then closes it after the lock is released; a text still in it
/// is never delivered. A queue that is not a member is only closed.
void remove(sseHub& hub, const std::shared_ptr<clientQueue>& queue);

/// Offers `message` to every client without waiting; a full queue drops it for that client.
/// Holds the lock for the whole pass, so a pass sees one consistent set.
void broadcast(sseHub& hub, std::string_view message);

/// The number of clients at the moment of the call.
std::size_t clientCount(sseHub& hub);

}  // namespace reload
