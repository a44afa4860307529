#include "serve/accessCheck.hpp"

#include "platform/errorResponder.hpp"

namespace serve {

// Placeholder until the real check lands: refuses every request when credentials are set.
bool basicAuthOK(const platform::Request&, std::string_view user, std::string_view pass) {
  return user.empty() && pass.empty();
}

net::awaitable<void> sendChallenge(platform::ResponseWriter& w) {
  w.Header().set("WWW-Authenticate", "Basic realm=\"brightmoor\"");
  co_await platform::sendError(w, 401, "unauthorized");
}

}  // namespace serve
