// The path functions over any bytes: cleaning is idempotent and leaves no "." or ".."
// segment in a rooted path, escaping gives only safe bytes and decodes back, HTML escaping
// leaves no markup and unescapes back.

#include <algorithm>
#include <string>

#include "fuzzCheck.hpp"
#include "platform/urlPath.hpp"

namespace {

// The caller passes an unsigned char, so bytes from 0x80 up compare above "z" and "~" and are
// refused. "%" is refused too, which is why checkEscapePath handles escapes before it asks here.
bool unreservedOrSlash(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~' || c == '/';
}

bool upperHex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

/// A rooted clean path: "/" alone, or "/" and segments that are neither empty, ".", nor "..".
void checkRootedClean(std::string_view p, const char* what) {
  // check aborts on failure, so the substr(1) below never sees an empty path.
  fuzz::check(!p.empty() && p.front() == '/', what);
  if (p == "/") return;
  std::string_view rest = p.substr(1);
  for (;;) {
    std::size_t slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    // An empty segment also catches a trailing "/": "/a/" yields "a", then "", and fails. The lone
    // "/" has returned before this loop.
    fuzz::check(!seg.empty() && seg != "." && seg != "..", what);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
}

void checkEscapePath(std::string_view text) {
  std::string escaped = platform::escapePath(text);
  for (std::size_t i = 0; i < escaped.size(); ++i) {
    if (escaped[i] == '%') {
      // Both digits must lie inside the text: in "a%4" the "%" is at 1 and 1 + 2 is not below 3,
      // so it fails. Lower-case digits fail as well.
      fuzz::check(i + 2 < escaped.size() && upperHex(escaped[i + 1]) && upperHex(escaped[i + 2]),
                  "escapePath writes \"%\" only before two hexadecimal digits");
      // Together with the loop's own ++i this steps over all three characters of the escape.
      i += 2;
      continue;
    }
    fuzz::check(unreservedOrSlash(static_cast<unsigned char>(escaped[i])), "escapePath leaves only safe bytes");
  }
  std::optional<std::string> back = platform::percentDecode(escaped);
  fuzz::check(back && *back == text, "percentDecode undoes escapePath");
}

/// The five entities of htmlEscape replaced by their characters.
std::string unescapeHTML(std::string_view text) {
  // No entity is a prefix of another, so the order of the rows does not matter.
  static constexpr std::pair<std::string_view, char> entities[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&#34;", '"'}, {"&#39;", '\''}};
  std::string out;
  while (!text.empty()) {
    bool replaced = false;
    for (auto [entity, c] : entities) {
      if (text.starts_with(entity)) {
        out += c;
        // The replaced character goes to the output and is not scanned again, so "&amp;lt;"
        // becomes "&lt;" and not "<".
        text.remove_prefix(entity.size());
        replaced = true;
        break;
      }
    }
    if (!replaced) {
      fuzz::check(text.front() != '&', "every \"&\" that htmlEscape writes starts an entity");
      out += text.front();
      text.remove_prefix(1);
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzz::asText(data, size);

  std::string clean = platform::cleanPath(text);
  fuzz::check(platform::cleanPath(clean) == clean, "cleanPath is idempotent");
  // The floor of 1 is for empty input, whose cleaned form must still be non-empty, as checked
  // further down.
  fuzz::check(clean.size() <= std::max<std::size_t>(text.size(), 1), "cleaning never lengthens");
  if (!text.empty() && text.front() == '/') {
    checkRootedClean(clean, "a rooted path cleans to a rooted clean one");
    // ".." climbs exactly one segment, and never above the root
    std::size_t slash = clean.rfind('/');
    // "/a/b" has its last slash at 2 and gives "/a"; "/a" and "/" have it at 0 and give "/". The
    // rooted check above guarantees that rfind finds a slash.
    std::string parent = slash == 0 ? "/" : clean.substr(0, slash);
    fuzz::check(platform::cleanPath(clean + "/..") == parent, "\"..\" names the parent");
    fuzz::check(platform::cleanPath(clean + "/./") == clean, "\".\" and a trailing \"/\" name the path itself");
  }
  if (text.empty() || text.front() != '/') fuzz::check(!clean.empty() && clean.front() != '/', "a relative path stays relative");

  // the router's form: rooted, clean but for a kept trailing "/", and stable
  std::string request = platform::cleanRequestPath(text);
  fuzz::check(platform::cleanRequestPath(request) == request, "cleanRequestPath is idempotent");
  std::string_view withoutSlash = request;
  // The size test keeps "/" from becoming empty, which checkRootedClean refuses. Only one slash is
  // dropped, so "/a//" would still fail.
  if (withoutSlash.size() > 1 && withoutSlash.back() == '/') withoutSlash.remove_suffix(1);
  checkRootedClean(withoutSlash, "a request path cleans to a rooted clean one");

  checkEscapePath(text);
  if (std::optional<std::string> decoded = platform::percentDecode(text)) {
    fuzz::check(decoded->size() <= text.size(), "decoding never lengthens");
    if (text.find('%') == std::string_view::npos) fuzz::check(*decoded == text, "a text without escapes decodes to itself");
    // Decoded text can hold bytes that the input had only as escapes, so escaping is tried on
    // those too.
    checkEscapePath(*decoded);
  } else {
    fuzz::check(text.find('%') != std::string_view::npos, "only a \"%\" can make decoding fail");
  }

  std::string html = platform::htmlEscape(text);
  // "&" is not in this set because the entities themselves start with it; unescapeHTML checks for
  // a bare one.
  fuzz::check(html.find_first_of("<>\"'") == std::string::npos, "htmlEscape leaves no markup");
  fuzz::check(unescapeHTML(html) == text, "htmlEscape loses nothing");
  return 0;
}
