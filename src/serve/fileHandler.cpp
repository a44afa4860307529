#include "serve/fileHandler.hpp"

#include <cerrno>
#include <optional>

#include "platform/errorResponder.hpp"
#include "platform/fs.hpp"
#include "platform/mediaTypes.hpp"
#include "platform/staticFile.hpp"
#include "platform/urlPath.hpp"
#include "serve/accessCheck.hpp"
#include "serve/dirListing.hpp"
#include "serve/htmlDelivery.hpp"

namespace serve {

namespace {

/// The extension of the last segment of `path`, dot included; empty when it has none.
std::string_view extensionOf(std::string_view path) {
  auto dot = path.rfind('.');
  auto slash = path.rfind('/');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  return path.substr(dot);
}

/// True when `path` begins with "/" and cleanPath would leave it as it is: no empty, "." or
/// ".." segment and no trailing "/" but for the root itself.
bool isCleanRooted(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  if (path.size() == 1) return true;
  std::size_t start = 1;  // where the current segment began
  for (std::size_t i = 1; i <= path.size(); ++i) {
    if (i < path.size() && path[i] != '/') continue;
    const std::string_view segment = path.substr(start, i - start);
    if (segment.empty() || segment == "." || segment == "..") return false;
    start = i + 1;
  }
  return true;
}

/// The root joined with the cleaned request path `clean`, cleaned: when both are rooted and
/// clean already, their join is clean as it stands.
std::string fullPath(const std::string& root, const std::string& clean) {
  if (!isCleanRooted(root) || !isCleanRooted(clean)) return platform::cleanPath(root + "/" + clean);
  if (clean == "/") return root;
  if (root == "/") return clean;
  std::string full;
  full.reserve(root.size() + clean.size());
  full.append(root).append(clean);
  return full;
}

/// True when `name` is one plain segment: not empty, no "/", not "." or "..". Such a name can be
/// opened relative to its directory with the same result as by its cleaned full path.
bool isPlainName(const std::string& name) {
  return !name.empty() && name.find('/') == std::string::npos && name != "." && name != "..";
}

/// What `full` names, by metadata alone, for an entry whose open was refused or failed: the
/// handlers then open it themselves and answer for the failure.
pathTarget resolveByPath(const fileHandlerConfig& config, std::string full) {
  auto info = platform::statFollow(full);
  if (!info) return {};
  if (!info->isDir) return {isHTML(full) ? pathTarget::html : pathTarget::file, std::move(full), {}};
  std::string index = platform::cleanPath(full + "/" + config.index);
  if (platform::statFollow(index)) return {pathTarget::indexPage, std::move(index), {}};
  if (config.dirlist) return {pathTarget::listing, std::move(full), {}};
  return {};
}

bool isPage(const pathTarget& t) {
  return t.what == pathTarget::html || t.what == pathTarget::indexPage || t.what == pathTarget::listing;
}

/// True when `req` loads a document into a browsing context, which then runs the page's
/// script and opens its stream (the Fetch standard's Sec-Fetch-Dest; prefetches excluded).
bool loadsDocument(const platform::Request& req) {
  if (req.method != "GET" || !req.header(platform::requestField::secPurpose).empty()) return false;
  const std::string_view dest = req.header(platform::requestField::secFetchDest);
  return dest == "document" || dest == "iframe" || dest == "frame";
}

/// What resolveSettled found, and the hub's change count from before it was looked at.
struct settledTarget {
  pathTarget target;
  std::uint64_t seen = 0;
};

/// resolveTarget, looked at again while the tree is in the middle of a change: a page once the
/// tree has been quiet for quietSpell, a missing entry every quietSpell while the latest change
/// is younger than missingWindow; all within settleBound of the call. Without changes lately,
/// it is resolveTarget and nothing more.
net::awaitable<settledTarget> resolveSettled(const fileHandlerConfig& config, const std::string& path) {
  using clock = std::chrono::steady_clock;
  settledTarget out;
  std::optional<net::steady_timer> timer;
  const auto bound = clock::now() + settleBound;
  for (;;) {
    if (config.hub != nullptr) out.seen = reload::changeCount(*config.hub);
    out.target = resolveTarget(config, path);
    if (config.hub == nullptr) co_return out;
    const auto last = reload::lastChangeAt(*config.hub);
    const auto now = clock::now();
    if (!last || now >= bound) co_return out;
    clock::time_point until;
    if (isPage(out.target) && now - *last < quietSpell) {
      until = *last + quietSpell;
    } else if (out.target.what == pathTarget::missing && now - *last < missingWindow) {
      until = now + quietSpell;
    } else {
      co_return out;
    }
    out.target = {};  // its file is opened afresh after the wait
    if (!timer) timer.emplace(co_await net::this_coro::executor);
    timer->expires_at(std::min(until, bound));
    (void)co_await timer->async_wait(platform::useTuple);
  }
}

}  // namespace

pathTarget resolveTarget(const fileHandlerConfig& config, const std::string& requestPath) {
  // a NUL byte (from %00) never reaches a system call: it could cut the name short
  if (requestPath.find('\0') != std::string::npos) return {};
  std::string clean = platform::cleanPath(requestPath);
  if (clean.size() >= 2 && clean.compare(0, 2, "..") == 0) return {};
  std::string full = fullPath(config.root, clean);

  pathTarget target;
  const int error = platform::openRead(full, target.opened);
  if (error != 0) {
    target.opened = {};
    // missing, or a path that cannot lead anywhere: the metadata could not be read either
    if (error == ENOENT || error == ENOTDIR || error == ELOOP || error == ENAMETOOLONG) return {};
    return resolveByPath(config, std::move(full));
  }
  if (!target.opened.info.isDir) {
    target.what = isHTML(full) ? pathTarget::html : pathTarget::file;
    target.path = std::move(full);
    return target;
  }

  if (isPlainName(config.index)) {
    platform::openFile index;
    if (platform::openReadAt(target.opened.fd, config.index, index) == 0) {
      return {pathTarget::indexPage, platform::joinPath(full, config.index), std::move(index)};
    }
    // there but not to be opened: HTML delivery answers for it
    if (platform::statAt(target.opened.fd, config.index)) {
      return {pathTarget::indexPage, platform::joinPath(full, config.index), {}};
    }
  } else if (std::string index = platform::cleanPath(full + "/" + config.index); platform::statFollow(index)) {
    return {pathTarget::indexPage, index, {}};
  }
  if (!config.dirlist) return {};
  target.what = pathTarget::listing;
  target.path = std::move(full);
  return target;
}

platform::Handler fileHandler(fileHandlerConfig config) {
  return [config = std::move(config)](platform::ResponseWriter& w,
                                      platform::Request& req) -> net::awaitable<void> {
    if (!basicAuthOK(req, config.user, config.pass)) {
      co_await sendChallenge(w);
      co_return;
    }
    auto [target, seen] = co_await resolveSettled(config, req.path);
    // the stream this page opens is told whether a change came after this read
    if (config.hub != nullptr && isPage(target) && loadsDocument(req)) {
      reload::notePageRead(*config.hub, req.path, seen);
    }
    switch (target.what) {
      case pathTarget::missing:
        co_await platform::sendOpenFailure(w, ENOENT, platform::openRoad::lookup);
        break;
      case pathTarget::html:
      case pathTarget::indexPage:
        if (target.opened.fd >= 0) {
          co_await serveHTMLWithReload(w, target.opened, config.watch);
        } else {
          co_await serveHTMLWithReload(w, target.path, config.watch);
        }
        break;
      case pathTarget::listing:
        if (target.opened.fd >= 0) {
          co_await serveDirList(w, req, target.opened.fd, config.watch);
        } else {
          co_await serveDirList(w, req, target.path, config.watch);
        }
        break;
      case pathTarget::file: {
        std::string_view ext = extensionOf(target.path);
        if (!ext.empty()) {
          std::string_view type = platform::mediaTypeByExtension(ext);
          if (!type.empty()) w.Header().set("Content-Type", type);
        }
        if (target.opened.fd >= 0) {
          co_await platform::serveFile(w, req, target.opened, target.path);
        } else {
          co_await platform::serveFile(w, req, target.path);
        }
        break;
      }
    }
  };
}

}  // namespace serve
