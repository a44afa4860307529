#include "serve/accessCheck.hpp"

#include <cstdint>
#include <optional>
#include <string>

#include "platform/errorResponder.hpp"
#include "platform/headerMap.hpp"

namespace serve {

namespace {

struct credentials {
  std::string user;
  std::string pass;
};

/// The value of one base64 character of the standard alphabet, or -1 for any other byte.
int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

/// Decodes standard base64 with "=" padding (RFC 4648, section 4). Gives nothing for a length
/// that is not a multiple of four, a byte outside the alphabet (spaces, "-" and "_" included),
/// or padding anywhere but at the end. Non-zero bits left over before the padding are ignored,
/// as most decoders do (RFC 4648, section 3.5 allows either).
std::optional<std::string> decodeBase64(std::string_view in) {
  if (in.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(in.size() / 4 * 3);
  for (std::size_t i = 0; i < in.size(); i += 4) {
    const bool last = i + 4 == in.size();
    // "xx==" and "xxx=" are the only padded forms, and only in the last quantum
    std::size_t pad = 0;
    if (last && in[i + 3] == '=') pad = in[i + 2] == '=' ? 2 : 1;
    std::uint32_t group = 0;
    for (std::size_t k = 0; k < 4 - pad; ++k) {
      int v = base64Value(in[i + k]);
      if (v < 0) return std::nullopt;
      group = group << 6 | static_cast<std::uint32_t>(v);
    }
    group <<= 6 * pad;
    out.push_back(static_cast<char>(group >> 16));
    if (pad < 2) out.push_back(static_cast<char>(group >> 8 & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(group & 0xff));
  }
  return out;
}

/// The credentials of a Basic "Authorization" value, or nothing when the value is not
/// "Basic " (scheme letters in any case, one space) followed by base64 of "user:password".
std::optional<credentials> parseBasic(std::string_view value) {
  constexpr std::string_view scheme = "basic ";
  if (value.size() < scheme.size() || !platform::equalFold(value.substr(0, 6), scheme)) {
    return std::nullopt;
  }
  // the rest is taken as it is: a second space or a trailing blank fails to decode
  std::optional<std::string> decoded = decodeBase64(value.substr(scheme.size()));
  if (!decoded) return std::nullopt;
  std::size_t colon = decoded->find(':');
  if (colon == std::string::npos) return std::nullopt;
  return credentials{decoded->substr(0, colon), decoded->substr(colon + 1)};
}

/// Equality that takes the same time for every pair of texts of one length: the length is
/// not secret, the contents are.
bool constantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char acc = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    acc |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return acc == 0;
}

}  // namespace

bool basicAuthOK(const platform::Request& request, std::string_view user, std::string_view pass) {
  if (user.empty() && pass.empty()) return true;
  // only the first "Authorization" field counts; an empty one carries no credentials
  std::string_view value = request.header(platform::requestField::authorization);
  if (value.empty()) return false;
  std::optional<credentials> given = parseBasic(value);
  if (!given) return false;
  if (!constantTimeEqual(given->user, user)) return false;
  return constantTimeEqual(given->pass, pass);
}

net::awaitable<void> sendChallenge(platform::ResponseWriter& w) {
  w.Header().set("WWW-Authenticate", "Basic realm=\"brightmoor\"");
  co_await platform::sendError(w, 401, "unauthorized");
}

platform::Handler guarded(std::string user, std::string pass, platform::Handler handler) {
  if (user.empty() && pass.empty()) return handler;
  return [user = std::move(user), pass = std::move(pass), handler = std::move(handler)](
             platform::ResponseWriter& w, platform::Request& request) -> net::awaitable<void> {
    if (!basicAuthOK(request, user, pass)) {
      co_await sendChallenge(w);
      co_return;
    }
    co_await handler(w, request);
  };
}

}  // namespace serve
