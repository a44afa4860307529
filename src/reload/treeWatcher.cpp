#include "reload/treeWatcher.hpp"

#include <algorithm>
#include <optional>
#include <unordered_map>

#include "platform/fs.hpp"
#include "platform/walker.hpp"

namespace reload {

namespace {

/// Registers every directory of the tree at `path`; a link at `path` is followed only when
/// `followRoot`.
void registerTree(platform::notifier& n, const std::string& path, bool followRoot) {
  // addWatch may be called from two threads: it names each watch under the notifier's lock.
  platform::walkDirs(
      path, [&n](const std::string& dir) { (void)platform::addWatch(n, dir); }, followRoot);
}

constexpr unsigned qualifyingKinds = platform::changeCreated | platform::changeWritten |
                                     platform::changeRemoved | platform::changeMoved;

/// The files written and not yet closed, each with its latest write, for the settle wait. Only
/// those written within writerPause are kept: the others hold nothing back.
struct openWriters {
  std::unordered_map<std::string, steadyClock::time_point> latest;

  /// Takes `report` in at `now`; gives the latest write to a file still open, if any.
  std::optional<steadyClock::time_point> note(const platform::changeReport& report,
                                              steadyClock::time_point now) {
    if (report.kinds & platform::changeWritten) latest[report.path] = now;
    // closed, or gone from its name (its close, if any, comes under another)
    constexpr unsigned over = platform::changeClosed | platform::changeRemoved | platform::changeMoved;
    if ((report.kinds & over) && !(report.kinds & platform::changeWritten)) latest.erase(report.path);
    std::optional<steadyClock::time_point> newest;
    std::erase_if(latest, [&](const auto& entry) { return now - entry.second >= writerPause; });
    for (const auto& [path, at] : latest) newest = std::max(newest.value_or(at), at);
    return newest;
  }
};

}  // namespace

void addRecursive(platform::notifier& n, const std::string& root) { registerTree(n, root, true); }

net::awaitable<void> watchReports(platform::notifier& n, std::string root, sseHub& hub) {
  openWriters writers;
  for (;;) {
    auto [ec, report] = co_await platform::nextReport(n);
    if (ec) co_return;  // closed, or reading failed for good
    if (report.overflow) {
      // Changes were lost, the creation of directories among them: look the tree over again.
      addRecursive(n, root);
      broadcast(hub, "reload");
      continue;
    }
    // what the settle wait needs, noted before the broadcast that makes pages ask
    noteOpenWrite(hub, writers.note(report, steadyClock::now()));
    if ((report.kinds & qualifyingKinds) == 0) continue;
    // Registered before the broadcast, so that a page that reloads at once is covered. The
    // directories already inside a new one would otherwise never be reported: the creation of
    // a/b/c by one command comes as the creation of a alone. A link made in the tree registers
    // the one directory it points to (the notifier follows it), and nothing below that.
    if (report.kinds & platform::changeCreated) {
      if (platform::isSymbolicLink(report.path)) {
        (void)platform::addWatch(n, report.path);
      } else {
        registerTree(n, report.path, false);
      }
    }
    // where inotify is blind to others' changes, the lookout may have broadcast this one already
    if (!seenByLook(hub, report.path)) broadcast(hub, "reload");
  }
}

net::awaitable<void> watchLoop(std::string root, sseHub& hub) {
  const auto executor = co_await net::this_coro::executor;
  startLookout(hub, executor);
  auto n = platform::newNotifier(executor);
  if (!n) co_return;  // live reload stays silent
  // The notifier is closed when `n` goes, on every way out. Without a look at how far behind it
  // is, pages wait on the quiet spell alone.
  (void)platform::followReads(*n, hub.watcherLag);
  addRecursive(*n, root);
  co_await watchReports(*n, root, hub);
  platform::forgetReads(hub.watcherLag);
}

}  // namespace reload
