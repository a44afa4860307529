#pragma once
// The reload hub: the set of open event streams and the fan-out of messages to them.

#include <atomic>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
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

/// A page served with the reload script whose stream has not opened yet.
struct pageRead {
  std::string path;        ///< the page's request path, decoded
  std::uint64_t seen = 0;  ///< the hub's change count before the page was read
  std::chrono::steady_clock::time_point at;  ///< when it was served
  /// For a read that came before a change: how many more streams it reloads before it may be
  /// taken (see add); set when a stream first reloads for it.
  std::size_t owed = 0;
  bool charged = false;  ///< a stream has reloaded for it
};

/// The registry of open streams, one per process, and what reloading pages need to know of
/// the changes it carried. `mu` guards `clients` and `pages`.
struct sseHub {
  std::mutex mu;
  std::unordered_set<std::shared_ptr<clientQueue>> clients;
  /// Broadcasts so far. Counted under `mu`, so that a queue added while a pass runs either
  /// gets the message or sees it counted; read without the lock anywhere.
  std::atomic<std::uint64_t> changes{0};
  /// When the latest broadcast began, in steady-clock ticks; 0 before the first.
  std::atomic<std::chrono::steady_clock::rep> lastChange{0};
  /// How many streams the latest broadcast went to.
  std::atomic<std::size_t> lastFanOut{0};
  /// Pages served with the reload script and not yet matched with their stream, oldest first.
  std::deque<pageRead> pages;
};

/// How long a served page waits for its stream to match it; a read that nobody claims by then
/// (the page was closed or never ran its script) is forgotten.
inline constexpr std::chrono::seconds pageReadLifetime{5};
/// A read that came before a change is taken no sooner than this after it was served, unless it
/// is the last read of its page (see add).
inline constexpr std::chrono::milliseconds staleGrace{1000};
/// The most page reads kept; beyond it the oldest are forgotten.
inline constexpr std::size_t pageReadLimit = 4096;

/// A new hub with no clients.
std::unique_ptr<sseHub> newHub();

/// A new open queue on `executor`, already a member of the hub's clients. The queue is made
/// before the lock is taken. `page` is the request path of the page that opens the stream, or
/// empty when unknown. When reads of that page are pending (notePageRead), the stream claims
/// one; when one of them came before the latest change, "reload" is put in the new queue at
/// once, since the page may show the tree as it was before that change.
///
/// A stream cannot tell which of several pending reads of its page was its own. When some are
/// stale, the stream reloads and the oldest stale read is charged for it; the freshest other
/// read is taken instead of it, until the stale read is the last of its page, or has been
/// charged as often as there were reads of the page at its first charge and is staleGrace old.
/// So the stale copy is reloaded even when the streams of fresh copies come first (they load
/// once more for nothing), and even when a fresh copy that reloaded comes back before the stale
/// copy's stream (a busy browser), and the charges end. `now` is the time of the call.
std::shared_ptr<clientQueue> add(sseHub& hub, const net::any_io_executor& executor,
                                 std::string_view page = {},
                                 std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

/// Records that the page at request path `path` was served with the reload script, read after
/// the hub had counted `seen` changes (changeCount, taken before the read), at `now`.
void notePageRead(sseHub& hub, std::string_view path, std::uint64_t seen,
                  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

/// The number of broadcasts so far.
std::uint64_t changeCount(const sseHub& hub);

/// When the latest broadcast began; nothing before the first.
std::optional<std::chrono::steady_clock::time_point> lastChangeAt(const sseHub& hub);

/// Takes `queue` out of the hub, then closes it after the lock is released; a text still in it
/// is never delivered. A queue that is not a member is only closed.
void remove(sseHub& hub, const std::shared_ptr<clientQueue>& queue);

/// Offers `message` to every client without waiting; a full queue drops it for that client.
/// Holds the lock for the whole pass, so a pass sees one consistent set. Counts the change.
void broadcast(sseHub& hub, std::string_view message);

/// The number of clients at the moment of the call.
std::size_t clientCount(sseHub& hub);

/// The number of clients that the latest broadcast went to; 0 before the first.
std::size_t lastFanOut(const sseHub& hub);

}  // namespace reload
