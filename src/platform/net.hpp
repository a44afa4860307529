#pragma once
// Library aliases shared by every part of the program.

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace platform {

using errorCode = boost::system::error_code;

/// Completion token that hands back (error_code, results...) as a tuple instead of throwing.
inline constexpr auto useTuple = net::as_tuple(net::use_awaitable);

}  // namespace platform
