#pragma once
// Open regular files kept by each thread for the next request of the same path, checked
// against the file system on every use.

#include <chrono>
#include <cstdint>
#include <string>

#include "platform/fs.hpp"

namespace platform {

/// How long a kept file may go unused before it is closed.
inline constexpr std::chrono::seconds fileCacheIdle{5};

/// A count of the look-ups of paths that this thread has made (a system call each). Read once a
/// request has arrived, it tells the look-ups made after: they saw the file system as it was
/// when the request was sent, or later.
std::uint64_t lookUps();

/// Stands for the arrival of a caller that has no request: it shares no look-up.
inline constexpr std::uint64_t noArrival = ~std::uint64_t{0};

/// A request's part in the sharing of look-ups (see openReadCached).
struct lookUpShare {
  /// lookUps() once the request had arrived
  std::uint64_t arrivedAt = noArrival;
  /// What the caller had seen before the call (a count of changes), kept with a look-up that the
  /// call makes. After a call that shared an earlier look-up, what that look-up's caller had seen
  /// before it, when less: the file as lent is as old as that look-up.
  std::uint64_t seen = 0;
};

/// openRead with one system call where three would be: the metadata of `path` is looked up
/// (symbolic links followed) and, when the thread still holds the file that the path named
/// last time, and its identity, size and modification and change times are all the same, that
/// descriptor is lent to `out` with the metadata just read. Otherwise the path is opened
/// afresh and the regular file found is kept for next time. Since a file's content is always
/// read through its descriptor, and a kept file is held open (so its identity cannot pass to
/// another file), what is served is what the path names at the moment of the call, as with
/// openRead. A directory is looked up and not opened: `out` has its metadata and no descriptor.
///
/// Requests that arrived together share a look-up: with `share`, a kept file found unchanged by
/// a look-up made after the request arrived is lent without another. What is served is then
/// what the path named at a moment after the request arrived, which is all a client can tell.
/// Gives 0, or the errno of the failure.
int openReadCached(const std::string& path, openFile& out, lookUpShare* share = nullptr);

/// True when a request should let the thread's other ready requests run before it looks up its
/// file, so that one look-up serves them all: while this thread's look-ups are being shared,
/// and once in 16 look-ups otherwise, to find out whether they would be.
bool sharingLookUps();

/// How long a file must have gone unchanged before what was read of it is kept: more than a
/// timestamp tick, so that a rewrite of the same size that follows the read within the tick of
/// the last change, and leaves every time as it was, cannot come after a read that is kept.
inline constexpr std::chrono::milliseconds settleTime{20};
/// The same for a file whose change time has no fraction of a second: its file system stamps
/// whole seconds (most network and shared-folder mounts, HFS+) or two of them (FAT).
inline constexpr std::chrono::seconds coarseSettleTime{2};

/// True when a file last changed at `changed` (its change time) had settled by `now` on the
/// clock that stamps files: no later rewrite can leave it the same stamp.
bool settledBy(const timespec& changed, const timespec& now);

/// settledBy now, on the clock that stamps files (a file system stamps from it, at most a tick
/// behind).
bool settledNow(const timespec& changed);

/// What a caller learned from the bytes of a kept file, kept with it for the next requests:
/// the file's last bytes (the whole file, a part of its end, or none), one position in it, and
/// what the caller made of its bytes to send in their place, if anything.
/// A path is always served by the same caller (its extension decides which), so notes are only
/// ever read by the kind of caller that kept them.
struct fileNotes {
  std::string bytes;       ///< the last bytes.size() bytes of the file
  std::uint64_t mark = 0;  ///< a position the caller found: a page's body marker, a file's end
  ownedFd made;            ///< what the caller sends for the file, made from it (memoryFile)
};

/// The notes kept with `f`, a file lent by openReadCached; nullptr when it has none. They were
/// taken from the file as it is now: it has not changed since.
const fileNotes* notesOf(const openFile& f);

/// Whether keepNotes would keep notes for `f` now: spares the making of what it would not keep.
bool takesNotes(const openFile& f);

/// Keeps `notes`, read from `f` after it was looked up, with the file for the next requests,
/// when `f` was lent by openReadCached and its last change had settled by its look-up. Notes kept
/// already stay (they describe the same bytes).
void keepNotes(const openFile& f, fileNotes&& notes);

/// Gives back a descriptor that the cache lent; closes it when the cache has let it go.
void giveBack(cachedDescriptor* lent);

/// Closes the kept files of this thread that have gone unused for fileCacheIdle, so that a
/// deleted file's space is not held for long.
void closeIdleFiles(std::chrono::steady_clock::time_point now);

/// When closeIdleFiles will next have a file to close on this thread; time_point::max() when
/// the thread keeps none.
std::chrono::steady_clock::time_point nextIdleFileClose();

}  // namespace platform
