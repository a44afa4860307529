#include "platform/requestHead.hpp"

#include <optional>
#include <string>

#include "platform/headerMap.hpp"
#include "platform/urlPath.hpp"

namespace platform {

namespace {

/// A field longer than this cannot be stored by the header map: refused like an over-long head.
constexpr std::size_t fieldLimit = 65000;

/// The request target split into path and query. Origin form ("/p?q") and absolute form
/// ("http://host/p?q") are taken; anything else is refused.
struct targetParts {
  bool ok = false;
  std::string_view path;
  std::string_view query;
  bool hasQuery = false;
};

targetParts splitTarget(std::string_view target) {
  targetParts t;
  std::string_view rest = target;
  if (rest.empty()) return t;
  if (rest.front() != '/') {
    auto scheme = rest.find("://");
    if (scheme == std::string_view::npos) return t;
    std::string_view name = rest.substr(0, scheme);
    if (!equalFold(name, "http") && !equalFold(name, "https")) return t;
    rest.remove_prefix(scheme + 3);
    auto end = rest.find_first_of("/?");
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  }
  auto q = rest.find('?');
  if (q != std::string_view::npos) {
    t.query = rest.substr(q + 1);
    t.hasQuery = true;
    rest = rest.substr(0, q);
  }
  t.path = rest;
  t.ok = true;
  return t;
}

/// True when the request line at the start of `data` names an HTTP version other than 1.x
/// ("PRI * HTTP/2.0"). The parser refuses such a version as soon as it has read its eight
/// bytes, before the line's end may have arrived, so the version is found after the method and
/// the target (neither holds a space) and nothing after it is looked at.
bool otherMajorVersion(std::string_view data) {
  std::string_view line = data.substr(0, data.find("\r\n"));
  auto first = line.find(' ');
  if (first == std::string_view::npos) return false;
  auto second = line.find(' ', first + 1);
  if (second == std::string_view::npos) return false;
  std::string_view version = line.substr(second + 1, 8);
  return version.size() == 8 && version.substr(0, 5) == "HTTP/" && version[5] >= '0' &&
         version[5] <= '9' && version[5] != '1' && version[6] == '.' && version[7] >= '0' && version[7] <= '9';
}

/// True when the Transfer-Encoding fields of `msg`, taken together, name exactly one coding and
/// that is chunked. Beast only asks whether chunked comes last, which lets "gzip, chunked" or
/// "chunked, chunked" through: a body in a coding the server cannot undo, or framing that
/// another party on the way may read differently.
bool onlyChunked(const http::request<http::empty_body>& msg) {
  int codings = 0;
  bool chunked = false;
  auto [first, last] = msg.base().equal_range(http::field::transfer_encoding);
  for (auto field = first; field != last; ++field) {
    std::string_view list(field->value().data(), field->value().size());
    while (!list.empty()) {
      auto comma = list.find(',');
      std::string_view coding = list.substr(0, comma);
      list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
      while (!coding.empty() && (coding.front() == ' ' || coding.front() == '\t')) coding.remove_prefix(1);
      while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t')) coding.remove_suffix(1);
      if (coding.empty()) continue;  // RFC 9110 section 5.6.1: empty list elements do not count
      ++codings;
      chunked = equalFold(coding, "chunked");
    }
  }
  return codings == 1 && chunked;
}

}  // namespace

void requestParser::on_request_impl(http::verb method, stringView methodText, stringView target,
                                    int version, errorCode& ec) {
  if (target.size() > (1u << 20)) {
    ec = http::error::header_limit;
    return;
  }
  if (method == http::verb::unknown) {
    msg.method_string(methodText);
  } else {
    msg.method(method);
  }
  msg.target(target);
  msg.version(static_cast<unsigned>(version));
}

void requestParser::on_response_impl(int, stringView, int, errorCode& ec) { ec = http::error::bad_method; }

void requestParser::on_field_impl(http::field name, stringView nameText, stringView value, errorCode& ec) {
  if (nameText.size() > fieldLimit || value.size() > fieldLimit) {
    ec = http::error::header_limit;
    return;
  }
  msg.insert(name, nameText, value);
}

std::size_t requestParser::on_body_impl(stringView body, errorCode&) {
  bodyBytes += body.size();
  return body.size();
}

std::size_t requestParser::on_chunk_body_impl(std::uint64_t, stringView body, errorCode&) {
  bodyBytes += body.size();
  return body.size();
}

headVerdict verdictForReadError(const errorCode& ec, std::string_view buffered) {
  if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
    return {431, "431 Request Header Fields Too Large"};
  }
  if (ec == http::error::bad_version && otherMajorVersion(buffered)) {
    return {505, "505 HTTP Version Not Supported"};
  }
  if (ec.category() == make_error_code(http::error::bad_method).category() && ec != http::error::end_of_stream &&
      ec != http::error::partial_message) {
    return {400, "400 Bad Request"};
  }
  return {};
}

headVerdict checkHead(const requestParser& parser) {
  const auto& msg = parser.msg;
  if (msg.version() / 10 != 1) return {505, "505 HTTP Version Not Supported"};
  // RFC 9112 section 3.2: an HTTP/1.1 request has exactly one Host
  if (msg.version() >= 11 && msg.count(http::field::host) != 1) {
    return {400, "400 Bad Request: missing required Host header"};
  }
  // RFC 9112 section 6.3: a request with both framings is never trusted
  if (msg.count(http::field::content_length) > 0 && msg.count(http::field::transfer_encoding) > 0) {
    return {400, "400 Bad Request: both Content-Length and Transfer-Encoding"};
  }
  if (msg.count(http::field::transfer_encoding) > 0 && !(parser.chunked() && onlyChunked(msg))) {
    return {501, "501 Not Implemented: unsupported transfer encoding"};
  }
  std::string_view target(msg.target().data(), msg.target().size());
  if (target != "*") {
    targetParts parts = splitTarget(target);
    if (!parts.ok || !percentDecode(parts.path)) return {400, "400 Bad Request: invalid request target"};
  }
  return {};
}

void fillRequest(const requestParser& parser, Request& req) {
  const auto& msg = parser.msg;
  req.method = std::string_view(msg.method_string().data(), msg.method_string().size());
  req.target = std::string_view(msg.target().data(), msg.target().size());
  req.version = msg.version() > 11 ? 11 : msg.version();
  req.fields = {};
  for (const auto& field : msg.base()) {
    auto known = fieldNamed(std::string_view(field.name_string().data(), field.name_string().size()));
    if (known && req.header(*known).empty()) {
      req.fields[static_cast<std::size_t>(*known)] = std::string_view(field.value().data(), field.value().size());
    }
  }
  if (req.target == "*") {
    req.path.assign(1, '*');
    return;
  }
  targetParts parts = splitTarget(req.target);
  if (auto decoded = percentDecode(parts.path)) req.path = std::move(*decoded);
  req.rawQuery = parts.query;
  req.hasQuery = parts.hasQuery;
}

}  // namespace platform
