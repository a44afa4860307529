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
  if (!platform::readWholeFile(path, page)) {
    co_await platform::sendError(w, 404, "404 page not found");
    co_return;
  }
  std::string_view rest = page;
  std::string_view before = rest;
  std::string_view snippet;
  if (watch) {
    // the snippet goes in front of the first "</body>", or at the very end without one
    auto marker = rest.find("</body>");
    if (marker == std::string_view::npos) marker = rest.size();
    before = rest.substr(0, marker);
    rest = rest.substr(marker);
    snippet = reloadSnippet;
  } else {
    rest = {};
  }
  platform::headerMap& h = w.Header();
  h.set("Content-Type", "text/html; charset=utf-8");
  char length[24];
  auto end = std::to_chars(length, length + sizeof length, page.size() + snippet.size()).ptr;
  h.set("Content-Length", std::string_view(length, static_cast<std::size_t>(end - length)));
  // the writer gathers the three pieces into one send; a failed write is not reported
  if (!before.empty()) (void)co_await w.Write(before);
  if (!snippet.empty()) (void)co_await w.Write(snippet);
  if (!rest.empty()) (void)co_await w.Write(rest);
  if (page.empty() && snippet.empty()) w.WriteHeader(200);
}

}  // namespace serve
