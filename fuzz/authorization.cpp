// The Authorization header against configured credentials. The input is tried as the header
// against a fixed user and password; then it is split into a user and a password of its own
// (at the first ":"), whose correctly encoded header must pass and whose neighbours must not.

#include <string>

#include "fuzzCheck.hpp"
#include "platform/headerMap.hpp"
#include "serve/accessCheck.hpp"

namespace {

constexpr std::string_view fixedUser = "aladdin";
constexpr std::string_view fixedPass = "open sesame";

/// Standard base64 with padding (RFC 4648, section 4).
std::string encodeBase64(std::string_view in) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < in.size(); i += 3) {
    std::uint32_t group = static_cast<std::uint32_t>(static_cast<unsigned char>(in[i])) << 16;
    if (i + 1 < in.size()) group |= static_cast<std::uint32_t>(static_cast<unsigned char>(in[i + 1])) << 8;
    if (i + 2 < in.size()) group |= static_cast<unsigned char>(in[i + 2]);
    out += alphabet[group >> 18 & 63];
    out += alphabet[group >> 12 & 63];
    out += i + 1 < in.size() ? alphabet[group >> 6 & 63] : '=';
    out += i + 2 < in.size() ? alphabet[group & 63] : '=';
  }
  return out;
}

/// A request whose one Authorization field holds `authorization`, as the parser keeps it
/// (without white space at either end).
struct requestWith {
  std::string value;
  platform::Request req;

  explicit requestWith(std::string_view authorization) {
    while (!authorization.empty() && (authorization.front() == ' ' || authorization.front() == '\t')) {
      authorization.remove_prefix(1);
    }
    while (!authorization.empty() && (authorization.back() == ' ' || authorization.back() == '\t')) {
      authorization.remove_suffix(1);
    }
    value = authorization;
    req.setHeader("Authorization", value);
  }
  requestWith(const requestWith&) = delete;
};

bool allowed(std::string_view authorization, std::string_view user, std::string_view pass) {
  requestWith r(authorization);
  return serve::basicAuthOK(r.req, user, pass);
}

/// True when `given` can stand for the base64 text `canonical`: equal but for the bits left
/// over in the last character before the padding, which decoders may ignore.
bool sameEncoding(std::string_view given, std::string_view canonical) {
  if (given.size() != canonical.size()) return false;
  std::size_t last = canonical.find('=');
  if (last == std::string_view::npos) return given == canonical;
  return given.substr(0, last - 1) == canonical.substr(0, last - 1) && given.substr(last) == canonical.substr(last);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = fuzz::asText(data, size);

  // the input as the header: only the credentials' own encoding passes
  requestWith given(input);
  if (serve::basicAuthOK(given.req, fixedUser, fixedPass)) {
    std::string_view value = given.req.header("Authorization");
    std::string canonical = encodeBase64(std::string(fixedUser) + ":" + std::string(fixedPass));
    fuzz::check(value.size() > 6 && platform::equalFold(value.substr(0, 6), "basic "), "a pass names the Basic scheme");
    fuzz::check(sameEncoding(value.substr(6), canonical), "a pass carries the configured credentials");
  }
  fuzz::check(serve::basicAuthOK(given.req, "", ""), "without credentials every request passes");

  // the input as the credentials: their header passes, a changed password does not
  std::size_t colon = input.find(':');
  std::string_view user = input.substr(0, colon);
  std::string_view pass = colon == std::string_view::npos ? std::string_view() : input.substr(colon + 1);
  if (user.empty() && pass.empty()) return 0;
  std::string header = "Basic " + encodeBase64(std::string(user) + ":" + std::string(pass));
  fuzz::check(allowed(header, user, pass), "the credentials' own header passes");
  fuzz::check(!allowed(header, user, std::string(pass) + "x"), "a longer password fails");
  fuzz::check(!allowed(header, std::string(user) + "x", pass), "a longer user name fails");
  fuzz::check(!allowed("", user, pass), "no header fails");
  return 0;
}
