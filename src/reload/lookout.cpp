/*
 * Finds changes by asking the file system about the files that pages have used and comparing the
 * answers with what was last seen. Page and stream notes fill the tables, and the first note that
 * makes looks due starts a single loop, which runs rounds and broadcasts until no open page has
 * files. File system calls are made with the mutex released, so results are applied in a second
 * locked step to entries that still exist. Broadcasts, too, happen outside the lookout's mutex.
 */
#include "reload/lookout.hpp"

#include <algorithm>
#include <unordered_set>

#include "reload/hub.hpp"

namespace reload {

namespace {

using steadyClock = std::chrono::steady_clock;

bool isOpen(const openPage& p, steadyClock::time_point now) {
  return p.held > 0 || now - p.streamAt < pageOpenFor;
}

/// True when an open page has files to look at and the looks do not run; they are then taken as
/// running. Under `mu`.
bool looksDue(lookout& l, steadyClock::time_point now) {
  // Without an executor the notes are only recorded; startLookout asks again once it has set one.
  if (l.looking || !l.executor) return false;
  for (const auto& [path, page] : l.pages) {
    // The flag is set under the lock although the loop is spawned after it is released, so a
    // second caller in between does not start another loop.
    if (isOpen(page, now) && !page.files.empty()) return l.looking = true;
  }
  return false;
}

net::awaitable<void> lookLoop(sseHub& hub) {
  net::steady_timer timer(co_await net::this_coro::executor);
  for (;;) {
    // Armed after the previous round has ended, so rounds do not overlap: with a round that takes
    // 300 ms, starts are 700 ms apart.
    timer.expires_after(lookPeriod);
    auto [ec] = co_await timer.async_wait(platform::useTuple);
    if (ec) co_return;
    const std::optional<bool> changed = lookRound(hub, steadyClock::now());
    if (!changed) co_return;  // nothing open to look at: the next stream starts the looks again
    if (*changed) broadcast(hub, "reload");
  }
}

// Call only after looksDue gave true, which implies that the executor is set.
void startLooks(sseHub& hub) { net::co_spawn(*hub.unseen.executor, lookLoop(hub), net::detached); }

/// The directory that holds `path`, or empty text.
std::string_view parentOf(std::string_view path) {
  // "/srv/a.css" gives "/srv"; both "/a.css" and a name without a slash give empty text, for which
  // seenByLook looks at no directory.
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view{} : path.substr(0, slash);
}

}  // namespace

bool sameLook(const std::optional<platform::fileInfo>& a,
              const std::optional<platform::fileInfo>& b) {
  // A file present on one side alone is a difference, so vanishing and coming back both count as
  // changes.
  if (!a || !b) return !a && !b;
  return a->inode == b->inode && a->size == b->size && a->modified.tv_sec == b->modified.tv_sec &&
         a->modified.tv_nsec == b->modified.tv_nsec;
}

void noteUse(sseHub& hub, std::string_view page, const std::string& path,
             const platform::fileInfo& info) {
  lookout& l = hub.unseen;
  bool start = false;
  {
    std::lock_guard lock(l.mu);
    if (!l.files.contains(path)) {
      // Returns before the page is touched, so that a page does not list a path that has no entry
      // in the file table.
      if (l.files.size() >= lookLimit) return;
      l.files.emplace(path, lookedFile{info});
    }
    auto found = l.pages.find(std::string(page));
    if (found == l.pages.end()) {
      // The file just entered may then belong to no page; a later round drops it as unused.
      if (l.pages.size() >= lookLimit) return;
      found = l.pages.emplace(std::string(page), openPage{}).first;
    }
    std::vector<std::string>& files = found->second.files;
    if (std::find(files.begin(), files.end(), path) == files.end()) files.push_back(path);
    // A page may have been open with no files until now, so this note can be the one that makes
    // looks due.
    start = looksDue(l, steadyClock::now());
  }
  if (start) startLooks(hub);
}

void noteStream(sseHub& hub, std::string_view page, bool held, bool ended,
                steadyClock::time_point now) {
  lookout& l = hub.unseen;
  if (l.devices.empty() || page.empty()) return;
  bool start = false;
  {
    std::lock_guard lock(l.mu);
    auto found = l.pages.find(std::string(page));
    if (found == l.pages.end()) {
      if (ended || l.pages.size() >= lookLimit) return;
      found = l.pages.emplace(std::string(page), openPage{}).first;
    }
    openPage& p = found->second;
    // The arrival may have gone unrecorded while the page table was full. Without the test the
    // unsigned count would wrap from 0 to a huge number and the page would stay open for good.
    if (held && ended && p.held > 0) --p.held;
    if (held && !ended) ++p.held;
    // Set on departure too: a page whose stream was held for an hour still counts as open for
    // pageOpenFor after it ends.
    p.streamAt = now;
    start = looksDue(l, now);
  }
  if (start) startLooks(hub);
}

void startLookout(sseHub& hub, const net::any_io_executor& executor) {
  lookout& l = hub.unseen;
  if (l.devices.empty()) return;
  bool start = false;
  {
    std::lock_guard lock(l.mu);
    l.executor = executor;
    start = looksDue(l, steadyClock::now());
  }
  if (start) startLooks(hub);
}

bool seenByLook(sseHub& hub, const std::string& path) {
  lookout& l = hub.unseen;
  if (l.devices.empty()) return false;
  const std::string parent(parentOf(path));
  bool file = false;
  bool dir = false;
  {
    std::lock_guard lock(l.mu);
    file = l.files.contains(path);
    dir = !parent.empty() && l.files.contains(parent);
  }
  if (!file && !dir) return false;
  // looked at outside the lock: the look waits on the file system
  const auto fileNow = file ? platform::lookAfresh(path) : std::nullopt;
  const auto dirNow = dir ? platform::lookAfresh(parent) : std::nullopt;
  std::lock_guard lock(l.mu);
  // Both entries are searched for again, since a round may have dropped them while the lock was
  // free. Taking the directory's new state keeps the next round from reporting the same change.
  if (auto d = l.files.find(parent); dir && d != l.files.end()) d->second.seen = dirNow;
  auto f = l.files.find(path);
  if (!file || f == l.files.end()) return false;
  if (sameLook(f->second.seen, fileNow)) return true;
  // If inotify is first, the new state is taken here and the next round finds nothing new. If a
  // round was first, the states already match and the answer above is true.
  f->second.seen = fileNow;
  return false;
}

namespace {

/// Looks at each of `due` afresh, outside the lock (a look waits on the file system), and takes
/// what changed; gives whether anything did.
bool lookAt(lookout& l, const std::vector<std::string>& due) {
  std::vector<std::optional<platform::fileInfo>> looked;
  looked.reserve(due.size());
  for (const std::string& path : due) looked.push_back(platform::lookAfresh(path));
  bool changed = false;
  std::lock_guard lock(l.mu);
  // Goes through the whole list instead of stopping at the first change, so files saved together
  // lead to one broadcast and not one per round.
  for (std::size_t i = 0; i < due.size(); ++i) {
    auto f = l.files.find(due[i]);
    if (f == l.files.end() || sameLook(f->second.seen, looked[i])) continue;
    f->second.seen = looked[i];
    changed = true;
  }
  return changed;
}

}  // namespace

bool lookAtPage(sseHub& hub, std::string_view page) {
  lookout& l = hub.unseen;
  std::vector<std::string> due;
  {
    std::lock_guard lock(l.mu);
    auto found = l.pages.find(std::string(page));
    if (found == l.pages.end()) return false;
    due = found->second.files;
  }
  return !due.empty() && lookAt(l, due);
}

namespace {

/// lookAtPage, and "reload" when something changed.
net::awaitable<void> lookAndTell(sseHub& hub, std::string page) {
  if (lookAtPage(hub, page)) broadcast(hub, "reload");
  co_return;
}

}  // namespace

// The caller resumes only after the look and any broadcast are done, so a stream that joins next
// is compared with a count that includes what was found. The page name is passed by value because
// it must outlive the suspensions.
net::awaitable<void> lookBeforeStream(sseHub& hub, std::string page) {
  std::optional<net::any_io_executor> executor;
  {
    std::lock_guard lock(hub.unseen.mu);
    if (!hub.unseen.pages.contains(page)) co_return;
    executor = hub.unseen.executor;
  }
  if (!executor) co_return;
  co_await net::co_spawn(*executor, lookAndTell(hub, std::move(page)), net::use_awaitable);
}

std::optional<bool> lookRound(sseHub& hub, steadyClock::time_point now) {
  lookout& l = hub.unseen;
  std::vector<std::string> due;
  {
    std::lock_guard lock(l.mu);
    std::erase_if(l.pages, [&](const auto& entry) {
      return !isOpen(entry.second, now) && now - entry.second.streamAt > forgetAfter;
    });
    // These views point into the pages' own lists, which stay unchanged while the lock is held.
    std::unordered_set<std::string_view> used;
    bool open = false;
    for (const auto& [path, page] : l.pages) {
      // Pages closed but not yet forgotten keep their files too, so the last seen state is still
      // there if they reopen.
      for (const std::string& file : page.files) used.insert(file);
      if (page.files.empty() || !isOpen(page, now)) continue;
      open = true;
      // a polled page is looked at when its stream comes back
      if (page.held > 0) due.insert(due.end(), page.files.begin(), page.files.end());
    }
    std::erase_if(l.files, [&](const auto& entry) { return !used.contains(entry.first); });
    if (!open) {
      // Cleared under the lock that found nothing open: a stream noted right after sees the flag
      // down and starts a new loop.
      l.looking = false;
      return std::nullopt;
    }
    // A stylesheet shared by three held pages is looked at once per round.
    std::sort(due.begin(), due.end());
    due.erase(std::unique(due.begin(), due.end()), due.end());
  }
  // With only polled pages open the list is empty: nothing changed, but the loop goes on.
  return lookAt(l, due);
}

}  // namespace reload
