#include "serve/fileHandler.hpp"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>

#include "platform/errorResponder.hpp"
#include "platform/fileCache.hpp"
#include "platform/fs.hpp"
#include "platform/staticFile.hpp"
#include "platform/threadPool.hpp"
#include "platform/urlPath.hpp"
#include "reload/settle.hpp"
#include "serve/dirListing.hpp"
#include "serve/htmlDelivery.hpp"

namespace serve {

namespace {

/// Writes into `out` the root joined with `clean`, the cleaned request path, and cleaned. Nearly
/// always the root is plainly clean and the request path rooted, and then their join is clean as
/// it stands, written into the room `out` kept from its last use.
void setFullPath(std::string& out, const std::string& root, std::string_view clean) {
  if (!clean.starts_with('/') || !platform::plainlyClean(root)) {
    std::string joined = root;
    joined.push_back('/');
    joined.append(clean);
    out = platform::cleanPath(joined);
    return;
  }
  out.clear();
  if (root != "/") out.append(root);
  if (clean != "/" || out.empty()) out.append(clean);
}

/// True when `name` is one plain segment: not empty, no "/", not "." or "..". Such a name joined
/// to a clean directory path gives a clean path.
bool isPlainName(const std::string& name) {
  return !name.empty() && name.find('/') == std::string::npos && name != "." && name != "..";
}

/// True when an open that failed with `error` leaves nothing to look at: the entry is missing,
/// or its path cannot lead anywhere, so its metadata cannot be read either.
bool namesNothing(int error) {
  return error == ENOENT || error == ENOTDIR || error == ELOOP || error == ENAMETOOLONG;
}

/// Lends a path the room of a string that its thread keeps, and takes the room back when it
/// goes: a full path is written without an allocation once the thread is warm.
struct borrowedRoom {
  static platform::threadPool<std::string>& pool() {
    thread_local platform::threadPool<std::string> kept(16);
    return kept;
  }
  std::string& path;
  std::unique_ptr<std::string> room;

  explicit borrowedRoom(std::string& p)
      : path(p), room(pool().borrow([] { return std::make_unique<std::string>(); })) {
    path.swap(*room);
  }
  ~borrowedRoom() {
    path.swap(*room);
    room->clear();
    pool().giveBack(std::move(room));
  }
  borrowedRoom(const borrowedRoom&) = delete;
  borrowedRoom& operator=(const borrowedRoom&) = delete;
};

bool isPage(const pathTarget& t) {
  return t.what == pathTarget::html || t.what == pathTarget::indexPage || t.what == pathTarget::listing;
}

/// Tells the lookout what a page uses on a file system whose changes inotify does not see: the
/// page itself (an HTML file, an index page, a listing's directory), and a file asked for from
/// an open page (its "Referer").
void noteUnseenUse(reload::sseHub& hub, const platform::Request& req, const pathTarget& t) {
  const std::vector<std::uint64_t>& blind = hub.unseen.devices;
  if (t.what == pathTarget::missing || t.error != 0 ||
      std::find(blind.begin(), blind.end(), t.opened.info.device) == blind.end())
    return;
  if (isPage(t)) {
    reload::noteUse(hub, req.path, t.path, t.opened.info);
  } else if (auto page = platform::pathOfURL(req.header(platform::requestField::referer))) {
    reload::noteUse(hub, *page, t.path, t.opened.info);
  }
}

/// What `t` is to the settle wait.
reload::sighting sightingOf(const pathTarget& t) {
  if (t.what == pathTarget::missing) return reload::sighting::missing;
  if (!isPage(t)) return reload::sighting::other;
  const bool empty = t.what != pathTarget::listing && t.error == 0 && t.opened.info.size == 0;
  return empty ? reload::sighting::emptyPage : reload::sighting::page;
}

}  // namespace

void resolveTarget(const fileHandlerConfig& config, const std::string& requestPath,
                   pathTarget& into, platform::lookUpShare* share) {
  into.what = pathTarget::missing;
  into.path.clear();
  into.opened = {};
  into.error = 0;
  // The full path: the request path cleaned and joined to the root. A NUL byte (from %00)
  // never reaches a system call: it could cut the name short.
  if (requestPath.find('\0') != std::string::npos) {
    into.error = ENOENT;
    return;
  }
  std::string cleaned;  // only for a path that is not plainly clean, such as "/docs/"
  std::string_view clean = requestPath;
  if (!platform::plainlyClean(clean)) {
    cleaned = platform::cleanPath(requestPath);
    clean = cleaned;
  }
  if (clean.starts_with("..")) {
    into.error = ENOENT;
    return;
  }
  std::string& path = into.path;
  setFullPath(path, config.root, clean);

  // The entry, opened once (a file the thread still holds, unchanged, is not opened again);
  // when the open fails, its metadata alone says what it is.
  into.error = platform::openReadCached(path, into.opened, share);
  bool isDir = into.opened.info.isDir;
  if (into.error != 0) {
    auto info = namesNothing(into.error) ? std::nullopt : platform::statFollow(path);
    if (!info) {
      into.opened = {};
      return;
    }
    isDir = info->isDir;
  }
  if (!isDir) {
    into.what = isHTML(path) ? pathTarget::html : pathTarget::file;
    return;
  }

  // A directory: its index, looked up by its path like any file, so that an index page served
  // a moment ago and unchanged since is neither opened nor read again. The directory's path is
  // kept to list it, should there be no index.
  const std::size_t dirLength = path.size();
  std::string dirPath;  // only for an index name that is not one plain segment
  if (isPlainName(config.index)) {
    platform::appendPath(path, config.index);
  } else {
    dirPath = path;
    path = platform::cleanPath(dirPath + "/" + config.index);
  }
  platform::openFile index;
  int indexError = platform::openReadCached(path, index, share);
  // a directory named as the index is opened all the same, to be refused as a page
  if (indexError == 0 && index.info.isDir) indexError = platform::openRead(path, index);
  // one that is there but cannot be opened is still the index: HTML delivery answers for it
  bool found = indexError == 0;
  if (!found && !namesNothing(indexError)) found = platform::statFollow(path).has_value();
  if (found) {
    into.what = pathTarget::indexPage;
    into.opened = std::move(index);
    into.error = indexError;
    return;
  }

  // No index: the listing, when listings are on, read from the directory opened now (one that
  // cannot be opened lists nothing).
  if (dirPath.empty()) {
    path.resize(dirLength);
  } else {
    path = std::move(dirPath);
  }
  if (!config.dirlist) {
    into.opened = {};
    into.error = indexError;
    return;
  }
  into.error = platform::openRead(path, into.opened);
  into.what = pathTarget::listing;
}

pathTarget resolveTarget(const fileHandlerConfig& config, const std::string& requestPath) {
  pathTarget target;
  resolveTarget(config, requestPath, target);
  return target;
}

platform::Handler fileHandler(fileHandlerConfig config) {
  return [config = std::move(config)](platform::ResponseWriter& w,
                                      platform::Request& req) -> net::awaitable<void> {
    pathTarget target;
    const borrowedRoom room(target.path);
    const bool watch = config.hub != nullptr;
    // the thread's other requests that are ready come this far first, and those for the same
    // file share its look-up
    if (platform::sharingLookUps()) {
      co_await net::post(co_await net::this_coro::executor, net::use_awaitable);
    }
    platform::lookUpShare share{req.lookUpsAtArrival};
    if (watch) {
      // looked at again while the tree is in the middle of a change, afresh each time after
      // the first; the page's stream is told whether a change came after what it was served
      auto look = [&](std::uint64_t& seen) {
        share.seen = seen;
        resolveTarget(config, req.path, target, &share);
        seen = share.seen;
        share.arrivedAt = platform::noArrival;
        return sightingOf(target);
      };
      std::optional<std::uint64_t> seen = reload::firstLook(*config.hub, look);
      if (!seen) seen = co_await reload::settle(*config.hub, look);
      reload::noteServed(*config.hub, req, isPage(target), *seen);
      if (!config.hub->unseen.devices.empty()) noteUnseenUse(*config.hub, req, target);
    } else {
      resolveTarget(config, req.path, target, &share);
    }
    switch (target.what) {
      case pathTarget::missing:
        co_await platform::sendOpenFailure(w, target.error, platform::openRoad::lookup);
        break;
      case pathTarget::html:
      case pathTarget::indexPage:
        co_await serveHTMLWithReload(w, target.opened, target.error, watch);
        break;
      case pathTarget::listing:
        co_await serveDirList(w, req, target.opened, watch);
        break;
      case pathTarget::file:
        co_await platform::serveFile(w, req, target.opened, target.error, target.path);
        break;
    }
  };
}

}  // namespace serve
