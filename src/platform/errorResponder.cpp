#include "platform/errorResponder.hpp"

#include <string>

namespace platform {

net::awaitable<void> sendError(ResponseWriter& w, int status, std::string_view message) {
  headerMap& h = w.Header();
  h.set("Content-Type", "text/plain; charset=utf-8");
  h.set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body;
  body.reserve(message.size() + 1);
  body.append(message);
  body.push_back('\n');
  (void)co_await w.Write(body);
}

}  // namespace platform
