#pragma once
// Reading a request head: the parser, and what the server makes of what it parsed.

#include <cstdint>
#include <string_view>

#include "platform/httpServer.hpp"
#include "platform/net.hpp"

namespace platform {

/// Parses one request: the head into `msg`, the body counted and dropped. Unlike Beast's own
/// request parser it refuses a field too long to store (over 64 KiB) with an error instead of
/// throwing from inside the read.
class requestParser final : public http::basic_parser<true> {
 public:
  http::request<http::empty_body> msg;
  std::uint64_t bodyBytes = 0;  ///< body bytes read and dropped so far

 private:
  using stringView = boost::core::string_view;
  void on_request_impl(http::verb method, stringView methodText, stringView target, int version,
                       errorCode& ec) override;
  void on_response_impl(int, stringView, int, errorCode& ec) override;
  void on_field_impl(http::field name, stringView nameText, stringView value, errorCode& ec) override;
  void on_header_impl(errorCode&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, errorCode&) override {}
  std::size_t on_body_impl(stringView body, errorCode&) override;
  void on_chunk_header_impl(std::uint64_t, stringView, errorCode&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, stringView body, errorCode&) override;
  void on_finish_impl(errorCode&) override {}
};


/// A refusal: the status and the plain-text body to answer with; status 0 lets the request on.
struct headVerdict {
  int status = 0;
  std::string_view message;
};

/// What a failed head read is answered with: 431 when the head is too long, 505 for a
/// well-formed request line of another HTTP major version, 400 for any other malformed head,
/// and nothing (status 0) when the connection ended, broke or timed out. `buffered` holds the
/// bytes read so far.
headVerdict verdictForReadError(const errorCode& ec, std::string_view buffered);

/// Checks a parsed head: an HTTP/1.x version (else 505), exactly one Host for HTTP/1.1, never
/// both Content-Length and Transfer-Encoding, no transfer coding but chunked (RFC 9112), and a
/// target in origin or absolute form whose path decodes.
headVerdict checkHead(const requestParser& parser);

/// Fills the method, target, decoded path, query and version of `req` from a head that passed
/// checkHead. `req` refers to the parser's message afterwards.
void fillRequest(const requestParser& parser, Request& req);

}  // namespace platform
