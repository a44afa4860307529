#pragma once
// The lookout: where inotify cannot see (a network share, a FUSE mount, WSL's Windows drives),
// the files that open pages use are looked at in turn, and a change among them broadcasts
// "reload" as the tree watcher's reports do. On ordinary file systems it never wakes.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/fs.hpp"
#include "platform/net.hpp"

namespace reload {

struct sseHub;

/// How often the files that pages with a stream held use are looked at: a change shows there
/// within this and the page's reload. A polled page's files are looked at when its stream comes
/// back instead (lookAtPage), so that a change shows there within a poll and a reload. Each look
/// asks the file system itself (a FUSE daemon, a server), past the attributes the kernel keeps
/// for up to a second, and costs the server about 29 us on a bindfs view: with five pages of 20
/// files open, four held and one polled, every open page's files every 250 ms took 1.19% of a
/// core; these rules take 0.69-0.73%, and every tab of eight shows a change within 0.7 s.
inline constexpr std::chrono::milliseconds lookPeriod{400};
/// A page is open while it has a stream held, and this long after its last stream came (a
/// polled page's comes back every reconnectAfter).
inline constexpr std::chrono::seconds pageOpenFor{3};
/// The most files looked at, over all pages; a page that has been closed this long is
/// forgotten, with the files no other page uses.
inline constexpr std::size_t lookLimit = 4096;
inline constexpr std::chrono::seconds forgetAfter{30};

/// A file that an open page used, as it was when served or last seen to change.
struct lookedFile {
  std::optional<platform::fileInfo> seen;  ///< nothing: it was missing
};

/// What a page (by its request path) used, and its streams.
struct openPage {
  std::vector<std::string> files;  ///< full paths: the page itself, and what it asked for
  unsigned held = 0;               ///< its streams held open now
  std::chrono::steady_clock::time_point streamAt;  ///< when its last stream came or went
};

/// The lookout's state. `devices` is set once before the server starts and only read after;
/// the rest is guarded by `mu`.
struct lookout {
  std::vector<std::uint64_t> devices;  ///< the blind file systems'; none: nothing is looked at
  std::mutex mu;
  std::unordered_map<std::string, openPage> pages;
  std::unordered_map<std::string, lookedFile> files;  ///< by full path
  std::optional<net::any_io_executor> executor;       ///< the tree watcher's, where looks run
  bool looking = false;                               ///< the looks are running
};

/// True when `a` and `b` name the same file as it was: the same inode, size and modification
/// time to the nanosecond, or both missing.
bool sameLook(const std::optional<platform::fileInfo>& a,
              const std::optional<platform::fileInfo>& b);

/// The page at request path `page` used the file at `path` (on a blind file system), served as
/// `info`. A file already looked at keeps what it was last seen as: another page may show that.
void noteUse(sseHub& hub, std::string_view page, const std::string& path,
             const platform::fileInfo& info);

/// A stream of the page at `page` came (`held` when it stays open) or, with `ended`, went. The
/// looks start, on the lookout's executor, once an open page has files to look at.
void noteStream(sseHub& hub, std::string_view page, bool held, bool ended = false,
                std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

/// Gives the lookout the executor to look on, and starts the looks if they are due.
void startLookout(sseHub& hub, const net::any_io_executor& executor);

/// For a change that inotify reported at `path`: true when the lookout has seen it already (and
/// broadcast it); otherwise the lookout takes what the file is now, and gives false. The
/// directory that holds `path` is taken as it is now too: the report covers its change.
bool seenByLook(sseHub& hub, const std::string& path);

/// Looks afresh at each file that the page at `page` used, and takes what changed; gives whether
/// anything did. Made before a stream of the page is told whether its copy is behind.
bool lookAtPage(sseHub& hub, std::string_view page);

/// lookAtPage on the lookout's executor, where every look runs, with "reload" broadcast when
/// something changed; at once when the lookout has no executor or knows nothing of the page.
net::awaitable<void> lookBeforeStream(sseHub& hub, std::string page);

/// One round of looks: each file of a page with a stream held is looked at afresh, and what
/// changed is taken; gives whether anything changed. Pages long closed, and files no page uses, are forgotten.
/// Gives nothing when there is nothing to look at: the looks then stop.
std::optional<bool> lookRound(sseHub& hub, std::chrono::steady_clock::time_point now);

}  // namespace reload
