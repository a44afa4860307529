#pragma once
// Will this tab reload, and show the saved page? Every rule that answers it, and every figure
// they use, as pure functions of (state, now); the hub holds the state, the event stream and
// the file handler act on the answers.
//
// 1. A page is read once the save that changed the tree is over (lookAgainAt): a page read in
//    the middle of one would show half of it.
// 2. Every copy of a page that a browser holds is named in its stream's greeting: "id:
//    run-copy-seen" (which run of the server served it, its place in the order of loads, the
//    changes it shows) and "retry:" (reconnectAfter). The browser hands the id back in
//    "Last-Event-ID" each time it opens the stream again, so a returning stream is known
//    exactly, whatever the browser's own delay. It reloads when its copy is behind, or when an
//    earlier run named it (a restart: it may show anything); else it is held or polled.
// 3. A new load's first stream has no id: it is matched by time to the reads of its page
//    (matchLoad). That is the one thing the server cannot see: two tabs of one address are the
//    same to it. Where two reads of one address fall around a change, each of their streams
//    takes the older content: one may load once more for nothing, none misses the change.
// 4. A browser opens at most six connections to a host, and a page with a stream holds one. So
//    a browser keeps streamsPerBrowser streams here, its latest loads'; a page beyond them is
//    polled: its stream greets, says "reload" if the page is behind, ends, and comes back
//    reconnectAfter later. While it loads in bulk, a browser keeps streamsWhileLoading.
// Clients that are not browsers (curl, scripts) are held as they come and get the plain bytes.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace reload {

struct clientQueue;

using steadyClock = std::chrono::steady_clock;

// --- The settle wait: a page asked for while the tree is changing ---------------------------

/// A page asked for after a change is read once the save is over, and the watcher has taken in
/// every change the kernel reported: while a file written since is still open for writing, it
/// waits; otherwise once the tree has been quiet for quietSpell after one save, whose changes
/// all come within saveSpan, and for burstQuiet after a burst of changes that spans more (a
/// formatter's, a build's, mkdir -p, rm -rf). Changes burstQuiet apart, or more, are of two
/// bursts. The spell is the gap a burst may show before it is known for one: of 140 bursts of
/// rewrites 3 ms apart, quiet and with every CPU busy, 8 ms cut none short (2 in 25 looked cut
/// before the watcher's own lag held pages back too). A page then shows as soon as with no wait
/// at all, 17 ms after the save in Chromium and 22 ms in Firefox, where 12 ms cost 5 ms more.
inline constexpr std::chrono::milliseconds quietSpell{8};
inline constexpr std::chrono::milliseconds saveSpan{2};
inline constexpr std::chrono::milliseconds burstQuiet{50};
/// A file being written holds pages back while its last write is younger than this: an editor
/// that writes a file in parts pauses between them, and a file that some process keeps open for
/// minutes (a log, a database) holds nothing back once it is idle.
inline constexpr std::chrono::milliseconds writerPause{100};
/// A missing entry or an empty page is looked at again while the latest change is younger than
/// this: a save may move the old file aside, or truncate it, before it writes.
inline constexpr std::chrono::milliseconds missingWindow{500};
/// How often a page held back by a writer, or missing, is looked at again.
inline constexpr std::chrono::milliseconds lookStep{5};
/// The most that these waits add to one request, however busy the tree.
inline constexpr std::chrono::milliseconds settleBound{1000};

/// What one look at a requested path found, as far as the settle wait cares.
enum class sighting {
  other,      ///< a plain file, or anything not worth waiting for
  page,       ///< a page with content (an HTML file, an index page, a listing)
  missing,    ///< nothing there
  emptyPage,  ///< an HTML page of no bytes
};

/// What the tree watcher has seen of the latest changes: when the latest began (nothing before
/// the first), when its burst began, the latest write to a file still open for writing
/// (nothing when none is), and whether the kernel has reported changes that the watcher has
/// yet to take in. On a busy machine the watcher's thread may wait its turn for tens of
/// milliseconds while a save goes on: a page read meanwhile would count as behind what it
/// shows, and load again once the watcher caught up.
struct treeSeen {
  std::optional<steadyClock::time_point> lastChange;
  steadyClock::time_point burstStart;
  std::optional<steadyClock::time_point> lastOpenWrite;
  bool watcherBehind = false;
};

/// When the burst of a change at `now` began, when the change before was at `last` and its burst
/// began at `start`: at `now` itself when `last` was burstQuiet or more before.
steadyClock::time_point burstStartAt(steadyClock::time_point start, steadyClock::time_point last,
                                     steadyClock::time_point now);

/// When to look at the path again, or nothing to serve what was found; `bound` is the latest
/// moment to serve at.
std::optional<steadyClock::time_point> lookAgainAt(sighting found, steadyClock::time_point now,
                                                   const treeSeen& seen,
                                                   steadyClock::time_point bound);

// --- Named copies ------------------------------------------------------------------------------

/// The time a browser waits before it opens an ended stream again, sent as "retry:": a polled
/// tab shows a change within about this, and asks this often. Chromium keeps to it to the
/// millisecond and Firefox to at least 500 ms; left to themselves they wait 3 s and 5 s. With
/// 13 tabs, the slowest showed a change after 0.3-0.5 s at 500 ms, and 1.0-1.1 s at 1 s; where
/// changes are found by looking (lookout.hpp), a look and a poll must both fit in a second.
inline constexpr std::chrono::milliseconds reconnectAfter{500};
/// A page opens its first stream within this of being read, or never (closed first, or its
/// script did not run): with a dozen tabs loading at once, the slowest here took 2.5 s.
inline constexpr std::chrono::milliseconds firstStreamBound{3000};

/// What a stream's id says of its copy.
struct copyName {
  std::uint64_t run = 0;   ///< the run of the server that named it (runToken)
  std::uint64_t copy = 0;  ///< its place in the order of loads: later loads have larger ones
  std::uint64_t seen = 0;  ///< the changes its content shows, or that it was told of
  bool operator==(const copyName&) const = default;
};

/// A number that tells this run of the server apart from earlier ones: its start on the wall
/// clock, in nanoseconds. The same for the life of the process.
std::uint64_t runToken();

/// The id of a copy as it goes in "id:" and comes back in "Last-Event-ID": three numbers in
/// lower-case hexadecimal, "run-copy-seen". parseCopyName gives nothing for any other text.
std::string formatCopyName(const copyName& name);
std::optional<copyName> parseCopyName(std::string_view id);

// --- Streams per browser ---------------------------------------------------------------------

/// Streams a browser keeps open here. Six would shut it out of the site; four leave two
/// connections for page loads, images and fetch() (beside six tabs, a seventh loads in 42 ms
/// and a fetch() takes 3 ms). Every stream more is a tab polled less.
inline constexpr std::size_t streamsPerBrowser = 4;
/// While a browser loads in bulk (an app of hundreds of modules) it keeps this many, its latest
/// loads': the others give their connections back and are polled until the load is over.
inline constexpr std::size_t streamsWhileLoading = 1;
/// A browser loads in bulk when it asks for this many things within bulkWindow...
inline constexpr unsigned bulkRequests = 32;
inline constexpr std::chrono::milliseconds bulkWindow{250};
/// ...and is taken to go on loading this long after the last window that was that full.
inline constexpr std::chrono::milliseconds bulkHold{1000};
/// The most page reads waiting for their first stream, over all browsers (beyond it a read is
/// not noted, and its stream is taken as up to date), and the most browsers recorded: a client
/// that made up a User-Agent for every request would otherwise grow the record without end.
inline constexpr std::size_t loadLimit = 4096;
inline constexpr std::size_t browserLimit = 4096;

/// A read of a page (its decoded request path) whose first stream may still come: the changes
/// it shows, when, and the place in the order of loads of the copy it makes.
struct pageRead {
  std::string path;
  std::uint64_t seen = 0;
  steadyClock::time_point at;
  std::uint64_t copy = 0;
};

/// A stream that its browser keeps open here, and its copy's place in the order of loads.
struct heldStream {
  clientQueue* queue = nullptr;
  std::uint64_t copy = 0;
};

/// What the server knows of one browser.
struct browserRecord {
  std::vector<pageRead> reads;  ///< oldest first
  std::vector<heldStream> held;
  steadyClock::time_point windowStart;   ///< the current window of bulk counting
  unsigned windowRequests = 0;           ///< requests in it
  steadyClock::time_point loadingUntil;  ///< it is loading in bulk until then
};

/// Every browser's reads and held streams, by browser identity (browserIdentity).
struct streamLedger {
  std::unordered_map<std::uint64_t, browserRecord> browsers;
  std::uint64_t run = runToken();
  std::uint64_t nextCopy = 1;
  std::size_t reads = 0;              ///< over all browsers
  steadyClock::time_point lastSweep;  ///< when all were last looked over (forgetOld)
};

/// What a new stream does.
struct streamVerdict {
  copyName name;        ///< what its greeting names
  bool reload = false;  ///< its page is behind: "reload" follows the greeting, and it ends
  bool hold = false;    ///< it stays open for the next change; otherwise it ends after greeting
  /// A held stream the browser gives up for this one (it ends with no message), or none.
  clientQueue* ends = nullptr;
};

/// The identity of a browser: its "Host" and "User-Agent" (two profiles of one browser share it,
/// which only costs them streams). Nothing for a client with neither fetch metadata
/// ("Sec-Fetch-Dest") nor a "Mozilla/" user agent: not a browser, its streams are held.
std::optional<std::uint64_t> browserIdentity(std::string_view host, std::string_view userAgent,
                                             std::string_view secFetchDest);

/// True when a request loads a document that runs the page's script and opens its stream: a GET
/// with "Sec-Fetch-Dest" "document", "iframe" or "frame", and no prefetch ("Sec-Purpose").
bool loadsDocument(std::string_view method, std::string_view secFetchDest,
                   std::string_view secPurpose);

/// Records that `browser` was served the page at `path`, read after `seen` changes, at `now`.
void noteRead(streamLedger& ledger, std::uint64_t browser, std::string_view path, std::uint64_t seen,
              steadyClock::time_point now);

/// What a first stream of `path` can be: a read of that page within firstStreamBound before
/// `now`. Takes out of `reads` the one that shows the most changes, and gives it with the fewest
/// any of them shows as its `seen`; nothing when there is none. So the oldest content is left
/// for the streams to come: whichever read a stream came from, none is taken to show more.
std::optional<pageRead> matchLoad(std::vector<pageRead>& reads, std::string_view path,
                                  steadyClock::time_point now);

/// A stream `stream` of `browser` opens for the page at `path`, after `changes` changes, handing
/// back `returning` ("Last-Event-ID", empty for a first stream). Its copy is the one its id
/// names; one an earlier run named (or a text that names none) may show anything; a first
/// stream's is matchLoad's, or, with no read to match, up to date. It reloads when its copy is
/// behind, named as told of every change (a page that stays is not told again); else it is held
/// while its browser has room, or in place of the held stream of an older load; else polled.
streamVerdict claimStream(streamLedger& ledger, std::uint64_t browser, std::string_view path,
                          std::string_view returning, clientQueue* stream, std::uint64_t changes,
                          steadyClock::time_point now);

/// The stream `stream` of `browser` ended: it is held no more.
void streamEnded(streamLedger& ledger, std::uint64_t browser, clientQueue* stream);

/// Counts one request of `browser` towards bulk loading (while browserLimit leaves room for a
/// new browser). When it starts loading in bulk, gives the held streams it gives up, those of
/// its oldest loads, down to streamsWhileLoading.
std::vector<clientQueue*> noteRequest(streamLedger& ledger, std::uint64_t browser,
                                      steadyClock::time_point now);

/// Forgets reads older than firstStreamBound, and browsers with nothing left to know; looks over
/// all browsers at most once a firstStreamBound (and whenever `force` is set).
void forgetOld(streamLedger& ledger, steadyClock::time_point now, bool force = false);

}  // namespace reload
