#pragma once
// The reload hub: the set of open event streams and the fan-out of messages to them.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "platform/net.hpp"
#include "platform/notifier.hpp"
#include "platform/oneSlotChannel.hpp"
#include "platform/request.hpp"
#include "reload/lookout.hpp"
#include "reload/policy.hpp"

namespace reload {

/// The queue of one open stream: room for exactly one text. Offers never wait; an offer to a
/// full queue is dropped and the waiting text stays. Shared by the hub and the stream. An empty
/// text asks the stream to end with no message: its browser gives its connection back.
struct clientQueue {
  platform::oneSlotChannel<void(platform::errorCode, std::string)> channel;

  /// An open, empty queue whose receivers complete on `executor`.
  explicit clientQueue(const net::any_io_executor& executor) : channel(executor, 1) {}
};

/// The registry of open streams, one per process, and what the reload rules need to know of the
/// changes it carried and of the pages it served. `mu` guards `clients` and `streams`.
struct sseHub {
  std::mutex mu;
  std::unordered_set<std::shared_ptr<clientQueue>> clients;
  /// Broadcasts so far. Counted under `mu`, so that a stream that joins while a pass runs either
  /// gets the message or sees it counted; read without the lock anywhere.
  std::atomic<std::uint64_t> changes{0};
  /// When the latest broadcast began, and its burst (burstStartAt), in steady-clock ticks; 0
  /// before the first.
  std::atomic<std::chrono::steady_clock::rep> lastChange{0};
  std::atomic<std::chrono::steady_clock::rep> burstStart{0};
  /// The latest write, in steady-clock ticks, to a file still open for writing (0 when none is):
  /// set by the tree watcher, read by the settle wait.
  std::atomic<std::chrono::steady_clock::rep> openWriteAt{0};
  /// Whether the tree watcher has taken in every change the kernel has reported.
  platform::notifierLag watcherLag;
  /// The pages that browsers were served and the streams they keep open (see policy.hpp).
  streamLedger streams;
  /// What open pages use on file systems whose changes inotify does not see (see lookout.hpp).
  lookout unseen;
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
/// Holds the lock for the whole pass, so a pass sees one consistent set. Counts the change.
void broadcast(sseHub& hub, std::string_view message);

/// The number of clients at the moment of the call.
std::size_t clientCount(sseHub& hub);

/// The number of broadcasts so far.
std::uint64_t changeCount(const sseHub& hub);

/// When the latest broadcast began; nothing before the first.
std::optional<std::chrono::steady_clock::time_point> lastChangeAt(const sseHub& hub);

/// What the settle wait knows at `now` of the latest changes (see lookAgainAt). Whether the
/// watcher is behind is asked of the kernel only within settleBound of a change, where a page
/// may wait on it.
treeSeen seenOfTree(const sseHub& hub, steadyClock::time_point now = steadyClock::now());

/// Notes, for the settle wait, the latest write to a file still open for writing, if any.
void noteOpenWrite(sseHub& hub, std::optional<steadyClock::time_point> latest);

/// A stream that has joined the hub: its queue, what it does (see claimStream), and the browser
/// it came from (nothing for other clients).
struct streamTicket {
  std::shared_ptr<clientQueue> queue;
  streamVerdict verdict;
  std::optional<std::uint64_t> browser;
};

/// A new stream from `browser` for the page at request path `page` (empty when unknown), which
/// hands back `returning` ("Last-Event-ID"). A client that is not a browser, or names no page,
/// is added and held. A browser's stream is claimed (claimStream), and added only when held; a
/// held stream its browser gives up for it is asked to end.
streamTicket join(sseHub& hub, const net::any_io_executor& executor,
                  std::optional<std::uint64_t> browser, std::string_view page,
                  std::string_view returning = {}, steadyClock::time_point now = steadyClock::now());

/// The stream of `ticket` ended: its queue leaves the hub, and its browser holds it no more.
void leave(sseHub& hub, const streamTicket& ticket);

/// Records that `browser` was served the page at request path `path`, read after `seen`
/// changes (changeCount, taken before the read).
void notePageRead(sseHub& hub, std::uint64_t browser, std::string_view path, std::uint64_t seen,
                  steadyClock::time_point now = steadyClock::now());

/// Counts a request of `browser` (noteRequest); the held streams it gives up while loading in
/// bulk are asked to end.
void noteBrowserRequest(sseHub& hub, std::uint64_t browser,
                        steadyClock::time_point now = steadyClock::now());

/// The browser that sent `request` (browserIdentity of its "Host", "User-Agent" and
/// "Sec-Fetch-Dest"), or nothing for another client.
std::optional<std::uint64_t> browserOf(const platform::Request& request);

/// What the hub learns from a request the file handler served: a browser's request counts
/// towards its bulk loading, and its document load of a page (read after `seen` changes) is
/// noted for the stream it will open. Other clients' requests are not looked at.
void noteServed(sseHub& hub, const platform::Request& request, bool page, std::uint64_t seen);

}  // namespace reload
