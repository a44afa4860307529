#pragma once
// The change notifier: inotify watches on single directories, read as change reports.

#include <array>
#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "platform/net.hpp"

namespace platform {

/// The kinds of change a report can carry, as flags. The last is no change: it tells that a
/// writer closed the file.
enum changeKind : unsigned {
  changeCreated = 1,      ///< IN_CREATE, IN_MOVED_TO
  changeWritten = 2,      ///< IN_MODIFY
  changeRemoved = 4,      ///< IN_DELETE, IN_DELETE_SELF
  changeMoved = 8,        ///< IN_MOVED_FROM, IN_MOVE_SELF
  changeAttributes = 16,  ///< IN_ATTRIB
  changeClosed = 32,      ///< IN_CLOSE_WRITE
};

/// The events asked for on every directory: IN_MODIFY, IN_ATTRIB, IN_CLOSE_WRITE, IN_MOVED_FROM,
/// IN_MOVED_TO, IN_CREATE, IN_DELETE, IN_DELETE_SELF and IN_MOVE_SELF.
inline constexpr std::uint32_t watchMask = 0xfce;

/// One change, as the notifier hands it over.
struct changeReport {
  /// The registered directory's path, then "/" and the entry's name; the directory's path
  /// alone for a change to the directory itself; empty for an overflow.
  std::string path;
  unsigned kinds = 0;     ///< changeKind flags; possibly none
  bool overflow = false;  ///< the kernel's queue overflowed: an unknown number of changes were lost

  bool operator==(const changeReport&) const = default;
};

/// How far a notifier's reader is behind the kernel, for other threads to ask (behind). It
/// holds a descriptor of its own for the instance, and may outlive the notifier.
struct notifierLag {
  std::atomic<int> fd{-1};          ///< a duplicate of the instance's descriptor; -1 when none
  std::atomic<bool> taking{false};  ///< the reports of a read are not all taken and done with

  notifierLag() = default;
  ~notifierLag();
  notifierLag(const notifierLag&) = delete;
  notifierLag& operator=(const notifierLag&) = delete;
};

/// Whether changes have happened that the notifier's reader has not taken in: events the kernel
/// holds unread, or reports of the last read not yet taken (the reader is done with a report
/// when it asks for the next). From any thread; false once `lag` follows no notifier.
bool behind(const notifierLag& lag);

/// Watch descriptors and the cleaned paths they were registered under.
using watchPaths = std::unordered_map<int, std::string>;

/// A watch that a batch of events ended.
struct endedWatch {
  int wd = -1;
  bool moved = false;  ///< the directory moved away: the watch is still in the kernel
};

/// What one buffer of raw events says.
struct decodedEvents {
  std::vector<changeReport> reports;  ///< in the order of the events
  std::vector<endedWatch> ended;      ///< watches to forget, in order
};

/// Decodes `bytes` as read from an inotify instance, naming each event's directory with
/// `paths`. Pure and safe on any bytes: a truncated last event is ignored, an event of a watch
/// that is unknown or ended earlier in the buffer is dropped, IN_IGNORED ends its watch without
/// a report, IN_DELETE_SELF and IN_MOVE_SELF report and end it, IN_Q_OVERFLOW gives an
/// overflow report. Zero bytes that pad a name are removed.
decodedEvents decodeEvents(std::string_view bytes, const watchPaths& paths);

/// One inotify instance with its registered directories. Create with newNotifier; use and close
/// it on the executor it was made on; `addWatch` may come from any thread.
struct notifier {
  /// Owns the instance, move-only: destruction closes it.
  net::posix::stream_descriptor stream;
  /// Guards `paths` and the instance's life; addWatch holds it shared across its kernel call,
  /// so that registrations run side by side and no event is decoded before its watch is named.
  std::shared_mutex mu;
  std::mutex addMu;  ///< orders the additions to `paths` of addWatch calls holding `mu` shared
  watchPaths paths;
  std::array<char, 16384> readBuffer;
  std::vector<changeReport> pending;  ///< reports of the last read not yet taken
  std::size_t next = 0;               ///< the first of `pending` not yet taken
  notifierLag* lag = nullptr;         ///< told of every read, once followReads has given it

  explicit notifier(const net::any_io_executor& executor) : stream(executor) {}
};

/// A new inotify instance (close-on-exec, non-blocking) read on `executor`; nullptr with
/// `error` set when the system refuses one.
std::unique_ptr<notifier> newNotifier(const net::any_io_executor& executor,
                                      errorCode* error = nullptr);

/// Lets `lag` follow the reads of `n` from now on, until forgetReads; the system's error when
/// the instance's descriptor cannot be duplicated.
errorCode followReads(notifier& n, notifierLag& lag);

/// `lag` follows no notifier any more, and lets its descriptor go.
void forgetReads(notifierLag& lag);

/// Registers the directory at `path` (symbolic links followed) under its cleaned form;
/// registering it again adds to the existing watch. The system's error on failure, ENOTDIR
/// when `path` is not a directory.
errorCode addWatch(notifier& n, std::string_view path);

/// The next report, in the kernel's order, waiting for one. An error (operation_aborted once
/// closed) when no more reports will come.
net::awaitable<std::tuple<errorCode, changeReport>> nextReport(notifier& n);

/// Closes the instance: a waiting nextReport ends with operation_aborted.
void close(notifier& n);

}  // namespace platform
