#include "serve/fileHandler.hpp"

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

}  // namespace

pathTarget resolveTarget(const fileHandlerConfig& config, const std::string& requestPath) {
  // a NUL byte (from %00) never reaches a system call: it could cut the name short
  if (requestPath.find('\0') != std::string::npos) return {};
  std::string clean = platform::cleanPath(requestPath);
  if (clean.size() >= 2 && clean.compare(0, 2, "..") == 0) return {};
  std::string full = platform::cleanPath(config.root + "/" + clean);

  auto info = platform::statFollow(full);
  if (!info) return {};
  if (!info->isDir) return {isHTML(full) ? pathTarget::html : pathTarget::file, full};

  std::string index = platform::cleanPath(full + "/" + config.index);
  if (platform::statFollow(index)) return {pathTarget::indexPage, index};
  if (config.dirlist) return {pathTarget::listing, full};
  return {};
}

platform::Handler fileHandler(fileHandlerConfig config) {
  return [config = std::move(config)](platform::ResponseWriter& w,
                                      platform::Request& req) -> net::awaitable<void> {
    if (!basicAuthOK(req, config.user, config.pass)) {
      co_await sendChallenge(w);
      co_return;
    }
    pathTarget target = resolveTarget(config, req.path);
    switch (target.what) {
      case pathTarget::missing:
        co_await platform::sendError(w, 404, "404 page not found");
        break;
      case pathTarget::html:
      case pathTarget::indexPage:
        co_await serveHTMLWithReload(w, target.path, config.watch);
        break;
      case pathTarget::listing:
        co_await serveDirList(w, req, target.path, config.watch);
        break;
      case pathTarget::file: {
        std::string_view ext = extensionOf(target.path);
        if (!ext.empty()) {
          std::string_view type = platform::mediaTypeByExtension(ext);
          if (!type.empty()) w.Header().set("Content-Type", type);
        }
        co_await platform::serveFile(w, req, target.path);
        break;
      }
    }
  };
}

}  // namespace serve
