#pragma once
// HTML pages: sent whole, with the live-reload script inserted when live reload is on.

#include <string>
#include <string_view>

#include "platform/fs.hpp"
#include "platform/httpServer.hpp"

namespace serve {

/// The script that subscribes a page to "/events" and reloads it on "reload" (189 bytes).
inline constexpr std::string_view reloadSnippet =
    "\n<script>\n"
    "(function(){\n"
    "  try {\n"
    "    var es = new EventSource('/events');\n"
    "    es.onmessage = function(ev){ if (ev.data === 'reload') { location.reload(); } };\n"
    "  } catch(e) {}\n"
    "})();\n"
    "</script>\n";

static_assert(reloadSnippet.size() == 189);

/// The offset of the first "</body>" in `text` (letter case included), or npos.
std::size_t findBodyMarker(std::string_view text);

/// True when the extension of the last segment of `path`, lower-cased, is ".html" or ".htm".
bool isHTML(std::string_view path);

/// Sends `page` as an HTML page with status 200, with reloadSnippet in front of the first
/// "</body>" (or at the end) when `watch` is on. `page` was opened with openRead or
/// openReadCached, or not opened when `error` (its errno) is not 0; a page that could not be
/// opened or read, and anything but a regular file, gives 404 (failureForOpenError on the page
/// road). The page is what the file holds now. A page the file cache lent, unchanged since it
/// was last served, is sent from what was kept of it (fileNotes): a small one whole, with the
/// head in one write; a larger one that was read whole, from a copy in memory with the snippet
/// in place, by one SendFile; a larger one still by SendFile up to its marker and its kept last
/// bytes after the snippet. Otherwise a page under scratchBuffer::largeCapacity is read whole
/// and sent with the head in one write; a larger one is read only to find the marker, and its
/// bytes go out with SendFile on either side of the snippet. The declared length is the size at the
/// open plus the snippet; a file that shrinks meanwhile leaves the body short of it, one that
/// grows is cut at it.
/// `page` must outlive the returned awaitable.
net::awaitable<void> serveHTMLWithReload(platform::ResponseWriter& w,
                                         const platform::openFile& page, int error, bool watch);

}  // namespace serve
