#pragma once
// The request router: exact and catch-all patterns, and the redirect of unclean paths.

#include <string>
#include <vector>

#include "platform/httpServer.hpp"

namespace platform {

/// Patterns bound to handlers. A pattern that ends in "/" matches every path under it;
/// any other pattern matches that one path. The longest matching pattern wins.
struct router {
  struct route {
    std::string pattern;
    Handler handler;
  };
  std::vector<route> routes;
};

/// Binds `handler` to `pattern`.
void handle(router& r, std::string pattern, Handler handler);

/// The router as a handler. A target of "*" gets 400 with an empty body. A path that is not
/// in clean form gets 301 to its clean form (CONNECT excepted) and no handler runs. Otherwise
/// the handler of the matching pattern runs; without one, 404 "404 page not found".
Handler routerHandler(router r);

}  // namespace platform
