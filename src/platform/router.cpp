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

/// True when `path` is in the router's clean form already: rooted, no empty, "." or ".."
/// segment, and at most a trailing "/" (the common case, told without building the clean form).
bool alreadyClean(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  if (path.size() > 1 && path.back() == '/') {
    path.remove_suffix(1);
    if (path.back() == '/') return false;
  }
  return plainlyClean(path);
}

/// The answer to the target "*": 400, with the connection closed for HTTP/1.1.
net::awaitable<void> badTarget(ResponseWriter& w, const Request& req) {
  if (req.version >= 11) w.Header().set("Connection", "close");
  w.WriteHeader(400);
  co_return;
}

/// 301 to `location`, with a short HTML body for GET; HEAD gets the length of that body.
net::awaitable<void> redirect(ResponseWriter& w, const Request& req, std::string location) {
  headerMap& h = w.Header();
  h.set("Location", location);
  const bool get = req.method == "GET";
  if (!get && req.method != "HEAD") {
    w.WriteHeader(301);
    co_return;
  }
  h.set("Content-Type", "text/html; charset=utf-8");
  std::string body = "<a href=\"";
  appendHTMLEscaped(body, location);
  body.append("\">Moved Permanently</a>.\n\n");
  if (!get) h.set("Content-Length", std::to_string(body.size()));
  w.WriteHeader(301);
  if (get) (void)co_await w.Write(body);
}

}  // namespace

void handle(router& r, std::string pattern, Handler handler) {
  r.routes.push_back({std::move(pattern), std::move(handler)});
}

Handler routerHandler(router r) {
  // Not a coroutine itself: the handler's awaitable is handed on, with no frame in between.
  return [r = std::move(r)](ResponseWriter& w, Request& req) -> net::awaitable<void> {
    if (req.target == "*") return badTarget(w, req);
    if (req.method != "CONNECT" && !alreadyClean(req.path)) {
      std::string clean = cleanRequestPath(req.path);
      if (clean != req.path) {
        std::string location = escapePath(clean);
        if (req.hasQuery && !req.rawQuery.empty()) {
          location.push_back('?');
          location.append(req.rawQuery);
        }
        return redirect(w, req, std::move(location));
      }
    }
    const Handler* h = findHandler(r, req.path);
    if (h == nullptr) return sendError(w, 404, "404 page not found");
    return (*h)(w, req);
  };
}

}  // namespace platform
