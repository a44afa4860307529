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

}  // namespace

net::awaitable<void> serveDirList(platform::ResponseWriter& w, const platform::Request& r,
                                  const platform::openFile& dir, bool watch) {
  // Read and sort the entries; a directory that cannot be read lists what was read.
  std::vector<platform::dirEntry> entries;
  if (dir.fd >= 0) entries = platform::readDirEntries(dir.fd);
  std::sort(entries.begin(), entries.end(),
            [](const platform::dirEntry& a, const platform::dirEntry& b) { return a.name < b.name; });

  w.Header().set("Content-Type", "text/html; charset=utf-8");
  w.Header().set("Cache-Control", "no-cache");  // a listing is asked for afresh, as a page is

  // Every link is the request path joined with a name and cleaned. A name is one plain segment,
  // which cleaning leaves alone, so the cleaned join is a common prefix and then the name: the
  // prefix is what the join with any such name, here "x", cleans to, less that name. Percent-
  // encoding leaves nothing that HTML escaping would change, so links need no second pass.
  std::string prefix = platform::cleanPath(platform::joinPath(r.path, "x"));
  prefix.pop_back();
  std::string href = platform::escapePath(prefix);

  // The whole page goes out in one write; escaping may still grow the buffer past this guess.
  std::size_t size = 160 + 2 * r.path.size() + (watch ? reloadSnippet.size() : 0);
  for (const platform::dirEntry& entry : entries) size += 30 + href.size() + 2 * entry.name.size();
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
    if (parent != "/") platform::appendPathEscaped(page, parent);
    page.append("/\">../</a></li>");
  }

  for (const platform::dirEntry& entry : entries) {
    page.append("<li><a href=\"");
    page.append(href);
    platform::appendPathEscaped(page, entry.name);
    if (entry.isDir) page.push_back('/');
    page.append("\">");
    platform::appendHTMLEscaped(page, entry.name);
    if (entry.isDir) page.push_back('/');
    page.append("</a></li>");
  }
  page.append("</ul></body></html>");

  (void)co_await w.Write(page);
}

}  // namespace serve
