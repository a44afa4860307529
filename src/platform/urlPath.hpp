#pragma once
// Pure text functions over URL paths: decoding, cleaning and escaping.

#include <optional>
#include <string>
#include <string_view>

namespace platform {

/// Decodes every "%XX" escape of a URL path. Gives nothing when a "%" is not followed by
/// two hexadecimal digits. "+" stays "+".
std::optional<std::string> percentDecode(std::string_view path);

/// The decoded path of an absolute URL ("http://host:8090/docs/a.html?x#y" gives
/// "/docs/a.html"); "/" when the URL has none. Gives nothing for text that is not an absolute
/// URL, or whose path does not decode.
std::optional<std::string> pathOfURL(std::string_view url);

/// Lexical cleaning with "/" as the only separator: runs of "/" become one, "." segments go,
/// ".." removes the segment before it (dropped at the start of a rooted path, kept at the start
/// of a relative one), a trailing "/" goes (except for "/" itself), and "" becomes ".".
std::string cleanPath(std::string_view path);

/// True when `path` is plainly clean: no empty, "." or ".." segment, and no trailing "/" but
/// for the root "/" itself. Such a path is its own cleanPath; a few clean ones ("." and paths
/// that begin with "..") are not counted.
bool plainlyClean(std::string_view path);

/// The router's clean form of a request path: a leading "/" added, then cleanPath, with a
/// trailing "/" kept when the path had one.
std::string cleanRequestPath(std::string_view path);

/// Percent-encodes every byte of `path` but the unreserved ones (ALPHA, DIGIT, "-", ".", "_",
/// "~") and "/", so the result can stand in a Location header or an href.
std::string escapePath(std::string_view path);
/// escapePath appending to `out`. What it appends holds nothing that HTML escaping changes.
void appendPathEscaped(std::string& out, std::string_view path);

/// Replaces &, <, >, " and ' by &amp; &lt; &gt; &#34; &#39;.
std::string htmlEscape(std::string_view text);
/// htmlEscape appending to `out`.
void appendHTMLEscaped(std::string& out, std::string_view text);

}  // namespace platform
