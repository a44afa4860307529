#include "platform/requestHead.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string>

#include "platform/headerMap.hpp"
#include "platform/urlPath.hpp"

namespace platform {

namespace {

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

/// The field the server reads that Beast's `name` (or, for names Beast does not know, `text`)
/// stands for.
std::optional<requestField> keptField(http::field name, std::string_view text) {
  switch (name) {
    case http::field::authorization:
      return requestField::authorization;
    case http::field::if_match:
      return requestField::ifMatch;
    case http::field::if_modified_since:
      return requestField::ifModifiedSince;
    case http::field::if_none_match:
      return requestField::ifNoneMatch;
    case http::field::if_range:
      return requestField::ifRange;
    case http::field::if_unmodified_since:
      return requestField::ifUnmodifiedSince;
    case http::field::range:
      return requestField::range;
    case http::field::host:
      return requestField::host;
    case http::field::referer:
      return requestField::referer;
    case http::field::sec_fetch_dest:
      return requestField::secFetchDest;
    case http::field::user_agent:
      return requestField::userAgent;
    case http::field::unknown:
      if (equalFold(text, "Sec-Purpose")) return requestField::secPurpose;
      if (equalFold(text, "Last-Event-ID")) return requestField::lastEventId;
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

std::string_view view(boost::core::string_view s) { return {s.data(), s.size()}; }

/// The bytes of uri-host [ ":" port ] (RFC 3986): reg-name, IP literals and port are made of these.
constexpr std::array<bool, 256> hostBytes = [] {
  std::array<bool, 256> table{};
  for (unsigned char c : std::string_view("-._~!$&'()*+,;=:[]%")) table[c] = true;
  for (int c = '0'; c <= '9'; ++c) table[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) table[c] = table[c - 'a' + 'A'] = true;
  return table;
}();

/// True when `value` can be a Host field, as far as its bytes tell; empty is one.
bool validHost(std::string_view value) {
  return std::all_of(value.begin(), value.end(),
                     [](char c) { return hostBytes[static_cast<unsigned char>(c)]; });
}

}  // namespace

requestParser::requestParser(Request& request) : request_(request) {
  request_.fields = {};
  request_.path.clear();
  request_.rawQuery = {};
  request_.hasQuery = false;
}

void requestParser::parseHead(std::string_view buffered, errorCode& ec) {
  base_ = buffered.data();
  end_ = buffered.data() + buffered.size();
  if (!started_) {
    // empty lines before the request line are passed over (RFC 9112 section 2.2): a client may
    // end a body with a line break it did not count. The parser sees nothing until a byte
    // that is not theirs has come, so that where the bytes break makes no difference.
    std::string_view rest = buffered.substr(parsed_);
    for (; rest.starts_with("\r\n"); rest.remove_prefix(2)) parsed_ += 2;
    if (rest.empty() || rest == "\r") {
      ec = http::error::need_more;
      return;
    }
    started_ = true;
  }
  // nothing new since the last call (the request line was taken whole, and the head is looked
  // at again before more is read): the parser is never handed an empty piece, whose null
  // pointer it would step past
  if (parsed_ == buffered.size()) {
    ec = http::error::need_more;
    return;
  }
  // the parser takes the request line and each whole field as they come, and reports them as
  // texts of the bytes handed over this time; they are kept as places in the request's bytes
  parsed_ += put(net::buffer(buffered.substr(parsed_)), ec);
  if (ec || !is_header_done()) return;
  request_.method = buffered.substr(method_.at, method_.size);
  request_.target = buffered.substr(target_.at, target_.size);
  for (std::size_t i = 0; i < requestFieldCount; ++i) {
    if (!(kept_ & (1u << i))) continue;
    const place& f = fields_[i];
    request_.fields[i] = f.copied ? std::string_view(copies_[f.at]) : buffered.substr(f.at, f.size);
  }
}

requestParser::place requestParser::placeOf(stringView text) {
  // a value folded over lines (obs-fold, RFC 9112 section 5.2) is joined by the parser in a
  // buffer of its own, with the folds made spaces: it is copied
  if (text.data() < base_ || text.data() + text.size() > end_) {
    copies_.emplace_back(text.data(), text.size());
    return {static_cast<std::uint32_t>(copies_.size() - 1), static_cast<std::uint32_t>(text.size()), true};
  }
  return {static_cast<std::uint32_t>(text.data() - base_), static_cast<std::uint32_t>(text.size()), false};
}

void requestParser::on_request_impl(http::verb, stringView methodText, stringView target, int version,
                                    errorCode&) {
  method_ = placeOf(methodText);
  target_ = placeOf(target);
  request_.version = static_cast<unsigned>(version);
}

void requestParser::on_response_impl(int, stringView, int, errorCode& ec) { ec = http::error::bad_method; }

void requestParser::on_field_impl(http::field name, stringView nameText, stringView value, errorCode&) {
  if (name == http::field::host) {
    ++hosts;
    malformedHost = malformedHost || !validHost(view(value));
  }
  if (name == http::field::transfer_encoding) {
    // RFC 9110 section 5.6.1: empty list elements do not count
    transferEncoding = true;
    std::string_view list = view(value);
    while (!list.empty()) {
      auto comma = list.find(',');
      std::string_view coding = list.substr(0, comma);
      list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
      while (!coding.empty() && (coding.front() == ' ' || coding.front() == '\t')) coding.remove_prefix(1);
      while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t')) coding.remove_suffix(1);
      if (coding.empty()) continue;
      ++codings;
      lastCodingChunked = equalFold(coding, "chunked");
    }
    return;
  }
  // only the first of a field counts, even an empty one
  if (auto kept = keptField(name, view(nameText))) {
    const unsigned bit = 1u << static_cast<unsigned>(*kept);
    if (kept_ & bit) return;
    kept_ |= bit;
    fields_[static_cast<std::size_t>(*kept)] = placeOf(value);
  }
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

headVerdict checkHead(const requestParser& parser, Request& request) {
  if (request.version / 10 != 1) return {505, "505 HTTP Version Not Supported"};
  // RFC 9112 section 3.2: at most one Host, one in HTTP/1.1, and it names a host
  if (parser.hosts > 1) return {400, "400 Bad Request: too many Host headers"};
  if (request.version >= 11 && parser.hosts == 0)
    return {400, "400 Bad Request: missing required Host header"};
  if (parser.malformedHost) return {400, "400 Bad Request: malformed Host header"};
  // RFC 9112 section 6.3: a request with both framings is never trusted
  if (parser.content_length() && parser.transferEncoding) {
    return {400, "400 Bad Request: both Content-Length and Transfer-Encoding"};
  }
  // Beast only asks whether chunked comes last, which lets "gzip, chunked" or "chunked, chunked"
  // through: a body in a coding the server cannot undo, or framing that another party on the
  // way may read differently
  if (parser.transferEncoding && !(parser.chunked() && parser.codings == 1 && parser.lastCodingChunked)) {
    return {501, "501 Not Implemented: unsupported transfer encoding"};
  }
  if (request.version > 11) request.version = 11;
  if (request.target == "*") {
    request.path.assign(1, '*');
    return {};
  }
  targetParts parts = splitTarget(request.target);
  std::optional<std::string> decoded;
  if (parts.ok) decoded = percentDecode(parts.path);
  if (!decoded) return {400, "400 Bad Request: invalid request target"};
  request.path = std::move(*decoded);
  request.rawQuery = parts.query;
  request.hasQuery = parts.hasQuery;
  return {};
}

}  // namespace platform
