#include "serve/htmlDelivery.hpp"

#include <charconv>

#include "platform/errorResponder.hpp"
#include "platform/fs.hpp"

namespace serve {

bool isHTML(std::string_view path) {
  auto cut = path.find_last_of("./");
  if (cut == std::string_view::npos || path[cut] != '.') return false;
  std::string_view ext = path.substr(cut);
  if (ext.size() != 4 && ext.size() != 5) return false;
  char lower[5];
  for (std::size_t i = 0; i < ext.size(); ++i) {
    char c = ext[i];
    lower[i] = (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
  }
  std::string_view folded(lower, ext.size());
  return folded == ".html" || folded == ".htm";
}

net::awaitable<void> serveHTMLWithReload(platform::ResponseWriter& w, const std::string& path,
                                         bool watch) {
  std::string page;
  if (!platform::readWholeFile(path, page, watch ? reloadSnippet.size() : 0)) {
    co_await platform::sendError(w, 404, "404 page not found");
    co_return;
  }
  if (watch) {
    // the snippet goes in front of the first "</body>", or at the very end without one
    auto marker = page.find("</body>");
    page.insert(marker == std::string::npos ? page.size() : marker, reloadSnippet);
  }
  platform::headerMap& h = w.Header();
  h.set("Content-Type", "text/html; charset=utf-8");
  char length[24];
  auto end = std::to_chars(length, length + sizeof length, page.size()).ptr;
  h.set("Content-Length", std::string_view(length, static_cast<std::size_t>(end - length)));
  // the whole page in a single write, which goes out with the head; its result is not examined
  w.WriteHeader(200);
  if (!page.empty()) (void)co_await w.Write(page);
}

}  // namespace serve
