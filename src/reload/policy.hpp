#pragma once
// Will this tab reload, and show the saved page? Every rule that answers it, and every figure
// they use, as pure functions of (state, now); the hub holds the state, the event stream and
// the file handler act on the answers.
//
// What the server cannot see: which copy of a page a stream comes from. A stream names its
// page (its "Referer") and its browser ("Host" and "User-Agent"), nothing more: two tabs of one
// address are the same to it. The copy ledger below works it out from when streams come. A copy
// whose stream ended comes back after the browser's reconnection delay, to within a moment, so
// a stream then is that copy's. A page served opens its first stream within a few seconds, so a
// first stream is that of one of the loads of its page in the seconds before it; which one is
// pinned down as further streams come. While a stream could be the first of a load from before a
// change or of one from after it, it is held in doubt, and it reloads if it may be behind once
// nothing can tell any more, or a second after it came; with no room to be held, it reloads at
// once. A copy may load once for nothing, never miss a change.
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
/// A stream that comes this soon after a copy was expected back is that copy's (Chromium's came
/// 3 to 30 ms late here, a hundred now and then). A copy not back by then may still come: its
/// page's book takes it as a load whose first stream is still to come.
inline constexpr std::chrono::milliseconds returnSlack{150};
/// Within this, a stream is that copy's unless another comes in its window too; later in the
/// window, it may be a load's first stream as well.
inline constexpr std::chrono::milliseconds promptReturn{40};
/// A page opens its first stream within this of being served, or never (it was closed first, or
/// its script did not run): with a dozen tabs loading at once, the slowest here took 2.5 s.
inline constexpr std::chrono::milliseconds firstStreamBound{3000};
/// A stream in doubt is settled this long after it came at the latest, though a stream to come
/// could still tell: a tab behind then shows the change within about a second of its stream,
/// not up to firstStreamBound later, and a tab up to date loads once for nothing.
inline constexpr std::chrono::milliseconds doubtLimit{1000};
/// A copy that no stream has taken by this long after it was expected is forgotten: its page
/// was closed.
inline constexpr std::chrono::seconds copyLifetime{5};
/// The most copies kept for all browsers together; beyond it the oldest are forgotten. Also the
/// most books: a load of a page without one is then not noted (its stream is taken as up to date).
inline constexpr std::size_t copyLimit = 4096;
/// The most browsers recorded at once. A browser is recorded by its first request, and a client
/// that makes up a new User-Agent for every request would otherwise grow the record without end;
/// beyond it, a new browser's requests are not counted towards bulk loading.
inline constexpr std::size_t browserLimit = 4096;
/// The most lines in the book of one page (see bookLine); beyond it the oldest streams are
/// settled and go, each with the load it is matched to.
inline constexpr std::size_t bookLimit = 128;

/// One copy of a page that a browser holds, as far as the server knows it: one whose stream came.
struct pageCopy {
  std::string path;                  ///< the page's request path, decoded
  std::uint64_t id = 0;              ///< unique in its browser's record
  std::uint64_t seen = 0;            ///< the fewest changes its content may show
  std::uint64_t seenAtMost = 0;      ///< the most: above `seen` while its stream is in doubt
  steadyClock::time_point loadedAt;  ///< when its first stream came
  steadyClock::time_point expected;  ///< when its next stream is expected, while it has none
  bool overdue = false;              ///< not back when expected: its page's book has it as a load
  clientQueue* stream = nullptr;     ///< its stream, while it runs
  bool held = false;              ///< that stream is one the browser keeps open
};

/// One line of a page's book: a load whose first stream may still come, or a stream that came as
/// the first of one. Every stream in the book is the first of a load of its own, read at most
/// firstStreamBound before it.
struct bookLine {
  steadyClock::time_point at;
  bool stream = false;
  std::uint64_t seen = 0;  ///< a load: the changes its content shows
  /// A stream: the copy it started. A load: the overdue copy it stands for, or 0 for a read.
  std::uint64_t copy = 0;
  bool inDoubt = false;  ///< a stream: its copy may show content from either side of a change
  /// A load behind: a stream in doubt that could not be held reloaded at once in its name.
  bool spent = false;
};

/// A stream taken for a copy coming back promptly: should another stream come in that copy's
/// window, either may be the copy's.
struct cameBack {
  std::string path;
  steadyClock::time_point expected;  ///< when the copy was due
  steadyClock::time_point at;        ///< when the stream came
  std::uint64_t seen = 0;            ///< what the copy showed
  std::uint64_t copy = 0;            ///< the copy the stream was taken for
};

/// What the server knows of one browser.
struct browserRecord {
  std::vector<pageCopy> copies;
  std::vector<cameBack> returns;                                 ///< within their copies' windows
  std::unordered_map<std::string, std::vector<bookLine>> books;  ///< by page
  std::uint64_t nextCopy = 1;
  steadyClock::time_point windowStart;   ///< the current window of bulk counting
  unsigned windowRequests = 0;           ///< requests in it
  steadyClock::time_point loadingUntil;  ///< it is loading in bulk until then
};

/// Every browser's copies, by browser identity (browserIdentity).
struct copyLedger {
  std::unordered_map<std::uint64_t, browserRecord> browsers;
  std::size_t copies = 0;  ///< over all browsers
  std::size_t books = 0;   ///< over all browsers
  /// When the browsers were last looked over for ones to forget to make room for a new one.
  steadyClock::time_point lastMadeRoom;
};

/// What a new stream does.
struct streamVerdict {
  bool reload = false;  ///< its page is behind: "reload" follows the greeting, and it ends
  bool hold = false;    ///< it stays open for the next change; otherwise it ends after greeting
  /// A stream the browser gives up for this one (it ends with no message), or none.
  clientQueue* ends = nullptr;
  /// Held streams whose copies turned out to be behind: each gets "reload".
  std::vector<clientQueue*> suspects;
  /// For a stream held in doubt: when to settle it (settleDoubts) if nothing has before.
  std::optional<steadyClock::time_point> settleBy;
};

/// What the server does after a browser's request.
struct requestVerdict {
  std::vector<clientQueue*> suspects;  ///< held streams to reload (see settleDoubts)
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
/// streamsWhileLoading. A browser not yet recorded is only counted while browserLimit leaves
/// room, once the browsers that can be are forgotten (looked for once a bulkWindow at most).
requestVerdict noteRequest(copyLedger& ledger, std::uint64_t browser, std::uint64_t changes,
                           steadyClock::time_point now);

/// A stream `stream` of `browser` opens for the page at `path`, after `changes` changes.
///
/// It comes back for a copy whose stream ended, when it comes within returnSlack of when that
/// copy was expected (the one expected first); else it is the first stream of a load in its
/// page's book, when one was read within firstStreamBound; else it is a copy the server never
/// served (it started since), taken as up to date. A first stream may show what any load it can
/// be the first of shows, every other stream keeping a load of its own. A stream that comes
/// back later than promptReturn while loads may have their first stream, or one that a second
/// stream follows in the copy's window, goes in the book as well, with the copy as a load: the
/// two may be the other way round.
///
/// It reloads when its copy is behind for certain. In doubt, it is held (in place of a stream
/// not in doubt, if need be) and settled later (settleDoubts); with no room for it, it reloads
/// at once in the name of a load behind that it may be the first of, each such load once (a
/// polled stream learns nothing until it comes back). Otherwise it is held while its
/// browser holds fewer than its share (streamsPerBrowser, streamsWhileLoading while it loads in
/// bulk), or when its copy was loaded after the copy of the oldest held stream, which then ends;
/// else it is polled.
streamVerdict claimStream(copyLedger& ledger, std::uint64_t browser, std::string_view path,
                          clientQueue* stream, std::uint64_t changes, steadyClock::time_point now);

/// Settles the streams in doubt that can be settled: once the other streams pin down which
/// loads a stream can be the first of, once firstStreamBound has passed since the last of them
/// (no later stream can tell more), or doubtLimit after the stream came, a stream that may show
/// a page behind is behind. Gives the held streams to reload. Copies not back within returnSlack
/// of when they were expected go in their page's book.
std::vector<clientQueue*> settleDoubts(copyLedger& ledger, std::uint64_t changes,
                                       steadyClock::time_point now);

/// The stream `stream` of `browser` ended as `how`: its record goes (reloaded, departed), or
/// waits for the copy's next stream, expected reconnectDelay later (quiet).
void streamEnded(copyLedger& ledger, std::uint64_t browser, clientQueue* stream, streamEnd how,
                 steadyClock::time_point now);

/// Forgets the copies that no stream took within copyLifetime of being expected, and the oldest
/// beyond copyLimit, and the books that nothing has been added to for 3 * firstStreamBound.
void forgetOldCopies(copyLedger& ledger, steadyClock::time_point now);

}  // namespace reload
