#include "platform/errorResponder.hpp"

#include <array>
#include <cerrno>

namespace platform {

net::awaitable<void> sendError(ResponseWriter& w, int status, std::string_view message) {
  headerMap& h = w.Header();
  h.set("Content-Type", "text/plain; charset=utf-8");
  h.set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  const std::array<std::string_view, 2> body{message, "\n"};
  (void)co_await w.Write(body);
}

failure failureForOpenError(int error, openRoad road) {
  constexpr failure notFound{404, "404 page not found"};
  // a page is read whole, and a path that names nothing has nothing more to tell: whatever
  // stopped either, the client sees a page that is not there
  if (road != openRoad::file) return notFound;
  switch (error) {
    case ENOENT:
    case ENOTDIR:
      return notFound;
    case EACCES:
    case EPERM:
    case ENXIO:  // a socket, which cannot be opened: refused like any other non-regular file
      return {403, "403 Forbidden"};
    default:
      return {500, "500 Internal Server Error"};
  }
}

net::awaitable<void> sendOpenFailure(ResponseWriter& w, int error, openRoad road) {
  const failure f = failureForOpenError(error, road);
  co_await sendError(w, f.status, f.message);
}

}  // namespace platform
