#pragma once
// Reading a request head: the parser, and what the server makes of what it parsed.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/net.hpp"
#include "platform/request.hpp"

namespace platform {

/// Parses one request into `request`: method, target, version and the first value of each field
/// the server reads. Every other field is checked by the parser and dropped, so a field may be
/// as long as the head limit allows. The body is counted and dropped.
class requestParser final : public http::basic_parser<true> {
 public:
  explicit requestParser(Request& request);

  /// Parses the head from `buffered`: the request's bytes received so far, from its first byte.
  /// Between calls the bytes may move (a buffer that grows) but never change. need_more while
  /// the head is incomplete; once it is complete, the request's texts are views into
  /// `buffered`, which must then stay where it is until the request is done (and into this
  /// parser, for a folded field: it too must outlive the request), and headBytes() is the
  /// head's length.
  void parseHead(std::string_view buffered, errorCode& ec);
  /// The length of the head, once it is complete, with the empty lines passed over before it.
  std::size_t headBytes() const { return parsed_; }

  std::uint64_t bodyBytes = 0;  ///< body bytes read and dropped so far
  unsigned hosts = 0;           ///< the Host fields
  bool malformedHost = false;   ///< a Host value that is no host and port (RFC 9112 section 3.2)
  unsigned codings = 0;         ///< the transfer codings that Transfer-Encoding fields name
  bool lastCodingChunked = false;
  bool transferEncoding = false;  ///< a Transfer-Encoding field came

 private:
  using stringView = boost::core::string_view;
  /// Where a text lies: in the request's bytes, kept as an offset since the bytes may move; or,
  /// for a value the parser put together itself (a field folded over several lines), in a copy.
  struct place {
    std::uint32_t at = 0;  // a head is far shorter than 4 GiB (the head limit)
    std::uint32_t size = 0;
    bool copied = false;  ///< `at` numbers a copy in copies_
  };
  place placeOf(stringView text);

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

  Request& request_;
  bool started_ = false;  ///< the request line has begun: no empty line is passed over any more
  const char* base_ = nullptr;  ///< the first byte of the request, as handed to parseHead last
  const char* end_ = nullptr;   ///< one past the last
  std::size_t parsed_ = 0;      ///< the bytes taken so far, empty lines passed over included
  place method_;
  place target_;
  std::array<place, requestFieldCount> fields_{};
  unsigned kept_ = 0;  ///< the requestFields whose first value has been placed, as bits
  std::vector<std::string> copies_;  ///< the values that lie in no byte of the request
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
/// target in origin or absolute form whose path decodes. A head that passes has the request's
/// decoded path and its query filled in.
headVerdict checkHead(const requestParser& parser, Request& request);

}  // namespace platform
