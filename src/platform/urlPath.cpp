/*
 * Turns URL text into decoded, cleaned or escaped copies, working byte by byte and sharing no
 * state between calls. The cleaning functions don't decode, so an escaped "%2e%2e" counts as a
 * ".." segment only if percentDecode has run first. cleanRequestPath builds on cleanPath, which
 * hands back at once whatever plainlyClean accepts. The escaping loops live in the append
 * functions; the forms that return a string wrap them.
 */
#include "platform/urlPath.hpp"

#include <algorithm>

namespace platform {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

}  // namespace

std::optional<std::string> percentDecode(std::string_view path) {
  std::size_t first = path.find('%');
  if (first == std::string_view::npos) return std::string(path);
  std::string out(path.substr(0, first));
  out.reserve(path.size());
  for (std::size_t i = first; i < path.size(); ++i) {
    if (path[i] != '%') {
      out.push_back(path[i]);
      continue;
    }
    // Both digits must lie inside the text: "%41" passes with i = 0 and size 3, while "%4" fails
    // here before path[i + 2] is read.
    if (i + 2 >= path.size()) return std::nullopt;
    int hi = hexValue(path[i + 1]), lo = hexValue(path[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

std::optional<std::string> pathOfURL(std::string_view url) {
  const std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos || scheme == 0) return std::nullopt;
  std::string_view rest = url.substr(scheme + 3);
  const std::size_t pathAt = rest.find_first_of("/?#");
  if (pathAt == std::string_view::npos || rest[pathAt] != '/') return std::string("/");
  rest.remove_prefix(pathAt);
  // The query and fragment are cut off before decoding, so an escaped "%3F" stays in the path as a
  // "?".
  return percentDecode(rest.substr(0, rest.find_first_of("?#")));
}

bool plainlyClean(std::string_view path) {
  if (path == "/") return true;
  if (path.empty() || path.back() == '/') return false;
  for (std::size_t i = path.front() == '/' ? 1 : 0; i <= path.size();) {
    std::size_t j = std::min(path.find('/', i), path.size());
    std::string_view seg = path.substr(i, j - i);
    if (seg.empty() || seg == "." || seg == "..") return false;
    i = j + 1;
  }
  return true;
}

std::string cleanPath(std::string_view path) {
  // The paths of a walk, among others, are clean already: given back as they are.
  if (plainlyClean(path)) return std::string(path);
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  // built in place; `floor` is the part that ".." never removes: the root, or the leading ".."
  // segments of a relative path
  std::string out;
  out.reserve(path.size());
  if (rooted) out.push_back('/');
  std::size_t floor = out.size();
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view seg = path.substr(i, j - i);
    i = j + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (out.size() > floor) {
        std::size_t cut = out.rfind('/');
        if (cut == std::string::npos) cut = 0;
        // The floor keeps the root slash: for "/a/.." the cut is 0 and the floor 1, which leaves
        // "/".
        out.resize(std::max(cut, floor));
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out.append("..");
        // Raising the floor protects this ".." from later ones: "../a/../../b" goes through
        // "../a", ".." and "../.." to "../../b".
        floor = out.size();
      }
      continue;
    }
    // only the root itself ends in "/"
    if (!out.empty() && out.back() != '/') out.push_back('/');
    out.append(seg);
  }
  if (out.empty()) return ".";
  return out;
}

std::string cleanRequestPath(std::string_view path) {
  if (path.empty()) return "/";
  std::string p;
  if (path.front() != '/') p.push_back('/');
  p.append(path);
  std::string clean = cleanPath(p);
  // Tested on `p`, since cleanPath drops the trailing slash: "a/b/../" cleans to "/a" and becomes
  // "/a/". The root already ends in one.
  if (p.back() == '/' && clean != "/") clean.push_back('/');
  return clean;
}

std::string escapePath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  appendPathEscaped(out, path);
  return out;
}

void appendPathEscaped(std::string& out, std::string_view path) {
  static const char hex[] = "0123456789ABCDEF";
  // Unsigned, so that bytes from 0x80 up give a shift and an index within 0 to 15: 0xE9 becomes
  // "%E9".
  for (unsigned char c : path) {
    if (unreserved(c) || c == '/') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
}

// One pass over the input, so the "&" of an entity just written is not escaped again; a second
// call on the result would turn "&lt;" into "&amp;lt;".
void appendHTMLEscaped(std::string& out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '&': out.append("&amp;"); break;
      case '<': out.append("&lt;"); break;
      case '>': out.append("&gt;"); break;
      case '"': out.append("&#34;"); break;
      case '\'': out.append("&#39;"); break;
      default: out.push_back(c);
    }
  }
}

std::string htmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  appendHTMLEscaped(out, text);
  return out;
}

}  // namespace platform
