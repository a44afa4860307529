#pragma once
// Will this tab reload, and show the saved page? Every rule that answers it, and every figure
// they use, as pure functions of (state, now); the hub holds the state, the event stream and
// the file handler act on the answers.
//
// What the server cannot see: which copy of a page a stream comes from. A stream names its
// page (its "Referer") and its browser ("Host" and "User-Agent"), nothing more: two tabs of one
// address are the same to it. The copy ledger below copes by keeping one record per copy that
// a browser holds (the change count its content shows, when it was loaded, when its next stream
// is expected), and a stream takes the record that fits when it comes. Where the fit is in
// doubt, the stream reloads: a copy may load once for nothing, never miss a change.
//
// What a browser cannot do: open more than six connections to one host. Every page with a
// stream holds one of them, so a browser keeps at most streamsPerBrowser streams here; a page
// beyond them is polled (its stream greets, says "reload" if the page is behind, and ends; the
// browser opens it again after its reconnection delay).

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

/// A page is read only once the tree has been quiet this long since its latest change: an
/// editor's save is a burst of writes, and a page read in the middle shows half of it.
inline constexpr std::chrono::milliseconds quietSpell{50};
/// A missing entry or an empty page is looked at again while the latest change is younger than
/// this: a save that moves the old file aside leaves a moment without one, and one that
/// truncates it before writing, a moment with an empty page.
inline constexpr std::chrono::milliseconds missingWindow{500};
/// The most that these waits add to one request, however busy the tree.
inline constexpr std::chrono::milliseconds settleBound{1000};

/// What one look at a requested path found, as far as the settle wait cares.
enum class sighting {
  other,      ///< a plain file, or anything not worth waiting for
  page,       ///< a page with content (an HTML file, an index page, a listing)
  missing,    ///< nothing there
  emptyPage,  ///< an HTML page of no bytes
};

/// When to look at the path again, or nothing to serve what was found. `lastChange` is when the
/// latest change began (nothing before the first), `bound` the latest moment to serve at.
std::optional<steadyClock::time_point> lookAgainAt(
    sighting found, steadyClock::time_point now, std::optional<steadyClock::time_point> lastChange,
    steadyClock::time_point bound);

// --- Streams per browser ---------------------------------------------------------------------

/// Streams a browser keeps open here. Browsers allow six HTTP/1.1 connections per host: six
/// streams shut a browser out of the site, and four leave two connections for page loads,
/// images and a page's fetch() (with six tabs open, a seventh loads in under half a second and a
/// fetch() takes about 10 ms). Every stream more is a tab polled less.
inline constexpr std::size_t streamsPerBrowser = 4;
/// While a browser loads in bulk (an app of hundreds of modules), it keeps this many, the
/// latest loaded: the others give their connections back and are polled until the load is over.
inline constexpr std::size_t streamsWhileLoading = 1;
/// A browser loads in bulk when it asks for this many things within bulkWindow...
inline constexpr unsigned bulkRequests = 32;
inline constexpr std::chrono::milliseconds bulkWindow{250};
/// ...and is taken to go on loading this long after the last window that was that full.
inline constexpr std::chrono::milliseconds bulkHold{1000};

// --- The copy ledger ---------------------------------------------------------------------------

/// When a copy whose stream ended without "reload" is expected back: browsers open an ended
/// stream again after their reconnection delay (Chromium 3 s, measured here to within 10 ms).
inline constexpr std::chrono::milliseconds reconnectDelay{3000};
/// A copy that came before a change and that no stream took by this long after it was expected
/// has gone, or its stream took another copy's record: see claimStream.
inline constexpr std::chrono::milliseconds orphanAfter{1500};
/// A copy that no stream has taken by this long after it was expected is forgotten: its page
/// was closed, or never ran its script.
inline constexpr std::chrono::seconds copyLifetime{5};
/// The most copies kept for all browsers together; beyond it the oldest are forgotten.
inline constexpr std::size_t copyLimit = 4096;

/// One copy of a page that a browser holds, as far as the server knows it.
struct pageCopy {
  std::string path;        ///< the page's request path, decoded
  std::uint64_t seen = 0;  ///< the change count when its content was read (or may have been)
  steadyClock::time_point loadedAt;  ///< when it was served; the epoch for a copy never served
  steadyClock::time_point expected;  ///< when its next stream is expected
  steadyClock::time_point takenAt;   ///< when its stream took it
  /// Its change count was handed on to it (see claimStream), or it was found orphaned: it hands
  /// nothing on.
  bool inherited = false;
  clientQueue* stream = nullptr;  ///< the stream that took this record, while it runs
  bool held = false;              ///< that stream is one the browser keeps open
};

/// What the server knows of one browser.
struct browserRecord {
  std::vector<pageCopy> copies;
  steadyClock::time_point windowStart;   ///< the current window of bulk counting
  unsigned windowRequests = 0;           ///< requests in it
  steadyClock::time_point loadingUntil;  ///< it is loading in bulk until then
};

/// Every browser's copies, by browser identity (browserIdentity).
struct copyLedger {
  std::unordered_map<std::uint64_t, browserRecord> browsers;
  std::size_t copies = 0;  ///< over all browsers
};

/// What a new stream does.
struct streamVerdict {
  bool reload = false;  ///< its page is behind: "reload" follows the greeting, and it ends
  bool hold = false;    ///< it stays open for the next change; otherwise it ends after greeting
  /// A stream the browser gives up for this one (it ends with no message), or none.
  clientQueue* ends = nullptr;
  /// Held streams that may have taken the record of a copy that is behind: each gets "reload".
  std::vector<clientQueue*> suspects;
};

/// What the server does after a browser's request.
struct requestVerdict {
  std::vector<clientQueue*> suspects;  ///< held streams to reload (see claimStream)
  std::vector<clientQueue*> ends;      ///< held streams the browser gives up while it loads in bulk
};

/// How a stream ended.
enum class streamEnd {
  reloaded,  ///< it said "reload": its copy is going away
  quiet,     ///< it ended with no message, the page still open: its copy is expected back
  departed,  ///< the client left or the connection failed
};

/// The identity of a browser: its "Host" and "User-Agent" (two profiles of one browser share
/// it, which only costs them streams). Nothing for a client that is not a browser (curl, a
/// script), whose streams are held as they come: one with neither fetch metadata
/// ("Sec-Fetch-Dest") nor a "Mozilla/" user agent.
std::optional<std::uint64_t> browserIdentity(std::string_view host, std::string_view userAgent,
                                             std::string_view secFetchDest);

/// True when a request with these fields loads a document into a browsing context, which then
/// runs the page's script and opens its stream: "Sec-Fetch-Dest" "document", "iframe" or
/// "frame", a GET, and no prefetch ("Sec-Purpose").
bool loadsDocument(std::string_view method, std::string_view secFetchDest,
                   std::string_view secPurpose);

/// Records that `browser` was served the page at `path`, read after `seen` changes, at `now`.
void noteRead(copyLedger& ledger, std::uint64_t browser, std::string_view path, std::uint64_t seen,
              steadyClock::time_point now);

/// Counts one request of `browser`, after `changes` changes, towards bulk loading. When the
/// browser starts loading in bulk, it gives up streams (oldest loads first) down to
/// streamsWhileLoading. Copies found orphaned meanwhile are made up for (see claimStream).
requestVerdict noteRequest(copyLedger& ledger, std::uint64_t browser, std::uint64_t changes,
                           steadyClock::time_point now);

/// A stream `stream` of `browser` opens for the page at `path`, after `changes` changes.
///
/// Which copy it comes from is a guess among the records of that page's copies that have no
/// stream. A page opens its stream once it has been served and run, in the order of the loads,
/// and a copy whose stream ended comes back reconnectDelay later, never sooner. So it takes the
/// one expected first among those expected by now, but for less than orphanAfter; else the one
/// expected first among those expected by now; else the one expected first. A record that
/// has waited longer is likely a closed tab's, or its copy's stream took another record: a tab
/// that reloads takes its own new record before such a one, and does not so reload again for
/// nothing, leaving another copy's stream only fresh records and that copy behind.
/// With no record at all (a page served before the server started, or without fetch metadata)
/// the stream starts one. The stream reloads when the record it took came before the latest
/// change.
///
/// A guess can be wrong: a stream that takes a stale record may be a fresh copy's, and the stale
/// copy's stream then takes a fresh record; or the other way round. So when a stale record is
/// taken (or found orphaned: no stream took it within orphanAfter of being expected), every
/// fresh record of the page that could have been swapped with it takes its change count: those
/// that a stream took since it was expected (a held stream reloads at once) and those waiting and
/// expected by now (their stream reloads when it comes). What is handed on is not handed on
/// again. A tab may so load once for nothing; none misses a change.
///
/// A stream that does not reload is held while its browser holds fewer than its share
/// (streamsPerBrowser, streamsWhileLoading while it loads in bulk), or when its copy was loaded
/// after the copy of the oldest held stream, which then ends; else it is polled.
streamVerdict claimStream(copyLedger& ledger, std::uint64_t browser, std::string_view path,
                          clientQueue* stream, std::uint64_t changes, steadyClock::time_point now);

/// The stream `stream` of `browser` ended as `how`: its record goes (reloaded, departed), or
/// waits for the copy's next stream, expected reconnectDelay later (quiet).
void streamEnded(copyLedger& ledger, std::uint64_t browser, clientQueue* stream, streamEnd how,
                 steadyClock::time_point now);

/// Forgets the copies that no stream took within copyLifetime of being expected, and the oldest
/// beyond copyLimit.
void forgetOldCopies(copyLedger& ledger, steadyClock::time_point now);

}  // namespace reload
