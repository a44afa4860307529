#include "platform/router.hpp"

#include "platform/errorResponder.hpp"
#include "platform/urlPath.hpp"

namespace platform {

namespace {

bool matches(const std::string& pattern, const std::string& path) {
  if (!pattern.empty() && pattern.back() == '/') return path.compare(0, pattern.size(), pattern) == 0;
  return path == pattern;
}

const Handler* findHandler(const router& r, const std::string& path) {
  const router::route* best = nullptr;
  for (const auto& route : r.routes) {
    if (matches(route.pattern, path) && (best == nullptr || route.pattern.size() > best->pattern.size())) {
      best = &route;
    }
  }
  return best ? &best->handler : nullptr;
}

/// 301 to `location`, with a short HTML body for GET.
net::awaitable<void> redirect(ResponseWriter& w, const Request& req, const std::string& location) {
  headerMap& h = w.Header();
  h.set("Location", location);
  const bool get = req.method == "GET";
  if (get || req.method == "HEAD") h.set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(301);
  if (!get) co_return;
  std::string body = "<a href=\"";
  appendHTMLEscaped(body, location);
  body.append("\">Moved Permanently</a>.\n\n");
  (void)co_await w.Write(body);
}

}  // namespace

void handle(router& r, std::string pattern, Handler handler) {
  r.routes.push_back({std::move(pattern), std::move(handler)});
}

Handler routerHandler(router r) {
  return [r = std::move(r)](ResponseWriter& w, Request& req) -> net::awaitable<void> {
    if (req.target == "*") {
      if (req.version >= 11) w.Header().set("Connection", "close");
      w.WriteHeader(400);
      co_return;
    }
    if (req.method != "CONNECT") {
      std::string clean = cleanRequestPath(req.path);
      if (clean != req.path) {
        std::string location = escapePath(clean);
        if (req.hasQuery && !req.rawQuery.empty()) {
          location.push_back('?');
          location.append(req.rawQuery);
        }
        co_await redirect(w, req, location);
        co_return;
      }
    }
    const Handler* h = findHandler(r, req.path);
    if (h == nullptr) {
      co_await sendError(w, 404, "404 page not found");
      co_return;
    }
    co_await (*h)(w, req);
  };
}

}  // namespace platform
