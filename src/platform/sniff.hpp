#pragma once
// Content sniffing after the WHATWG MIME Sniffing Standard.

#include <string_view>

namespace platform {

/// The media type that the first bytes of a resource (at most 512 are looked at) show;
/// "text/plain; charset=utf-8" for text without binary bytes, "application/octet-stream"
/// as the last resort.
std::string_view sniffContentType(std::string_view head);

}  // namespace platform
