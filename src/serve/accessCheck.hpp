#pragma once
// HTTP Basic authentication against the one configured user name and password.

#include <string>
#include <string_view>

#include "platform/httpServer.hpp"

namespace serve {

/// True when `request` may be served: no credentials are configured (`user` and `pass` both
/// empty), or the request's first "Authorization" header carries exactly these credentials.
bool basicAuthOK(const platform::Request& request, std::string_view user, std::string_view pass);

/// The authentication challenge: 401 "unauthorized" with WWW-Authenticate for the realm.
net::awaitable<void> sendChallenge(platform::ResponseWriter& w);

/// `handler` behind the access check: a request without the configured credentials gets the
/// challenge and never reaches it. With no credentials configured, `handler` itself.
platform::Handler guarded(std::string user, std::string pass, platform::Handler handler);

}  // namespace serve
