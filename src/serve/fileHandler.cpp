#include "serve/fileHandler.hpp"

#include <cerrno>
#include <optional>

#include "platform/errorResponder.hpp"
#include "platform/fileCache.hpp"
#include "platform/fs.hpp"
#include "platform/staticFile.hpp"
#include "platform/urlPath.hpp"
#include "reload/settle.hpp"
#include "serve/dirListing.hpp"
#include "serve/htmlDelivery.hpp"

namespace serve {

namespace {

/// The root joined with `clean`, the cleaned request path, and cleaned. Nearly always the root
/// is plainly clean and the request path rooted, and then their join is clean as it stands.
std::string fullPath(const std::string& root, std::string_view clean) {
  if (!clean.starts_with('/') || !platform::plainlyClean(root)) {
    std::string joined = root;
    joined.push_back('/');
    joined.append(clean);
    return platform::cleanPath(joined);
  }
  if (clean == "/") return root;
  if (root == "/") return std::string(clean);
  std::string full;
  full.reserve(root.size() + clean.size());
  full.append(root).append(clean);
  return full;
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

/// The record of a path that names nothing to serve, found out by `error`.
pathTarget notFound(int error) { return {pathTarget::missing, {}, {}, error}; }

bool isPage(const pathTarget& t) {
  return t.what == pathTarget::html || t.what == pathTarget::indexPage || t.what == pathTarget::listing;
}

/// What `t` is to the settle wait.
reload::sighting sightingOf(const pathTarget& t) {
  if (t.what == pathTarget::missing) return reload::sighting::missing;
  if (!isPage(t)) return reload::sighting::other;
  const bool empty = t.what != pathTarget::listing && t.error == 0 && t.opened.info.size == 0;
  return empty ? reload::sighting::emptyPage : reload::sighting::page;
}

}  // namespace

pathTarget resolveTarget(const fileHandlerConfig& config, const std::string& requestPath) {
  // The full path: the request path cleaned and joined to the root. A NUL byte (from %00)
  // never reaches a system call: it could cut the name short.
  if (requestPath.find('\0') != std::string::npos) return notFound(ENOENT);
  std::string cleaned;  // only for a path that is not plainly clean, such as "/docs/"
  std::string_view clean = requestPath;
  if (!platform::plainlyClean(clean)) {
    cleaned = platform::cleanPath(requestPath);
    clean = cleaned;
  }
  if (clean.starts_with("..")) return notFound(ENOENT);
  pathTarget entry{pathTarget::missing, fullPath(config.root, clean), {}, 0};

  // The entry, opened once (a file the thread still holds, unchanged, is not opened again);
  // when the open fails, its metadata alone says what it is.
  entry.error = platform::openReadCached(entry.path, entry.opened);
  bool isDir = entry.opened.info.isDir;
  if (entry.error != 0) {
    if (namesNothing(entry.error)) return notFound(entry.error);
    auto info = platform::statFollow(entry.path);
    if (!info) return notFound(entry.error);
    isDir = info->isDir;
  }
  if (!isDir) {
    entry.what = isHTML(entry.path) ? pathTarget::html : pathTarget::file;
    return entry;
  }

  // A directory: its index, looked up by its path like any file, so that an index page served
  // a moment ago and unchanged since is neither opened nor read again.
  pathTarget index{pathTarget::indexPage, {}, {}, 0};
  index.path = isPlainName(config.index) ? platform::joinPath(entry.path, config.index)
                                         : platform::cleanPath(entry.path + "/" + config.index);
  index.error = platform::openReadCached(index.path, index.opened);
  // a directory named as the index is opened all the same, to be refused as a page
  if (index.error == 0 && index.opened.info.isDir)
    index.error = platform::openRead(index.path, index.opened);
  // one that is there but cannot be opened is still the index: HTML delivery answers for it
  bool found = index.error == 0;
  if (!found && !namesNothing(index.error)) found = platform::statFollow(index.path).has_value();
  if (found) return index;

  // No index: the listing, when listings are on, read from the directory opened now (one that
  // cannot be opened lists nothing).
  if (!config.dirlist) return notFound(index.error);
  entry.error = platform::openRead(entry.path, entry.opened);
  entry.what = pathTarget::listing;
  return entry;
}

platform::Handler fileHandler(fileHandlerConfig config) {
  return [config = std::move(config)](platform::ResponseWriter& w,
                                      platform::Request& req) -> net::awaitable<void> {
    pathTarget target;
    const bool watch = config.hub != nullptr;
    if (watch) {
      // looked at again while the tree is in the middle of a change; the page's stream is told
      // whether a change came after this read
      auto look = [&] {
        target = {};  // its file is opened afresh at each look
        target = resolveTarget(config, req.path);
        return sightingOf(target);
      };
      std::optional<std::uint64_t> seen = reload::firstLook(*config.hub, look);
      if (!seen) seen = co_await reload::settle(*config.hub, look);
      reload::noteServed(*config.hub, req, isPage(target), *seen);
    } else {
      target = resolveTarget(config, req.path);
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
