#include "serve/dirListing.hpp"

#include <algorithm>
#include <string_view>
#include <vector>

#include "platform/fs.hpp"
#include "platform/urlPath.hpp"
#include "serve/htmlDelivery.hpp"

namespace serve {

namespace {

/// The path of the directory above `requestPath` ("/a/b/" and "/a/b" give "/a"), cleaned;
/// "/" when nothing is left.
std::string parentPath(std::string_view requestPath) {
  if (!requestPath.empty() && requestPath.back() == '/') requestPath.remove_suffix(1);
  std::size_t slash = requestPath.rfind('/');
  if (slash == std::string_view::npos || slash == 0) return "/";
  return platform::cleanPath(requestPath.substr(0, slash));
}

/// Appends a link target as it stands in an href: percent-encoded so that "#", "?", "%" and
/// blanks in names stay part of the path, then HTML-escaped for the attribute.
void appendHref(std::string& page, std::string_view target) {
  platform::appendHTMLEscaped(page, platform::escapePath(target));
}

}  // namespace

net::awaitable<void> serveDirList(platform::ResponseWriter& w, const platform::Request& r,
                                  const std::string& dirPath, bool watch) {
  // Read and sort the names; a directory that cannot be read lists what was read.
  std::vector<std::string> names = platform::readDirNames(dirPath);
  std::sort(names.begin(), names.end());

  w.Header().set("Content-Type", "text/html; charset=utf-8");

  // The whole page goes out in one write; escaping may still grow the buffer past this guess.
  std::size_t size = 160 + 2 * r.path.size() + (watch ? reloadSnippet.size() : 0);
  for (const std::string& name : names) size += 30 + r.path.size() + 2 * name.size();
  std::string page;
  page.reserve(size);

  page.append("<!doctype html><html><head><meta charset=\"utf-8\"><title>Index of ");
  platform::appendHTMLEscaped(page, r.path);
  page.append("</title>");
  if (watch) page.append(reloadSnippet);
  page.append("</head><body><h3>Index of ");
  platform::appendHTMLEscaped(page, r.path);
  page.append("</h3><ul>");

  if (r.path != "/") {
    // the root's link is written as "" + "/", so that it reads href="/"
    std::string parent = parentPath(r.path);
    page.append("<li><a href=\"");
    if (parent != "/") appendHref(page, parent);
    page.append("/\">../</a></li>");
  }

  for (const std::string& name : names) {
    // a name that cannot be looked up (a dangling link, gone meanwhile) counts as a file
    std::optional<platform::fileInfo> info =
        platform::statFollow(platform::joinPath(dirPath, name));
    const bool isDir = info && info->isDir;
    page.append("<li><a href=\"");
    appendHref(page, platform::cleanPath(platform::joinPath(r.path, name)));
    if (isDir) page.push_back('/');
    page.append("\">");
    platform::appendHTMLEscaped(page, name);
    if (isDir) page.push_back('/');
    page.append("</a></li>");
  }
  page.append("</ul></body></html>");

  (void)co_await w.Write(page);
}

}  // namespace serve
