#pragma once
// The static file responder: one regular file, with conditional and range requests.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/fs.hpp"
#include "platform/httpServer.hpp"

namespace platform {

/// True when `path`, split at every "/" and every "\\", has a segment equal to "..".
bool hasDotDotSegment(std::string_view path);

/// Answers `r` with `file`, opened from `path` with openRead, or not opened when `error` (its
/// errno) is not 0: 400 "invalid URL path" when r.path holds a ".." segment; an open failure as
/// failureForOpenError answers it on the file road (a non-regular file, such as a named pipe,
/// is refused with 403 without being read); "Last-Modified" unless the file's time is the
/// epoch; 412 or 304 by the conditional headers (RFC 9110 section 13.2.2); the "Content-Type"
/// already set, else the type of the file name's extension, else the sniffed type; then 200,
/// 206 with one range or a multipart/byteranges body, or 416 for an unusable "Range". For HEAD
/// only the head goes out. A failed write, or a file that shrinks while it is sent, ends the
/// body early; the body never exceeds the declared length. `r`, `file` and `path` must outlive
/// the returned awaitable.
net::awaitable<void> serveFile(ResponseWriter& w, const Request& r, const openFile& file, int error,
                               std::string_view path);

/// Sends `length` bytes of `fd` from `offset` as body bytes with SendFile, as many calls as it
/// takes. False when it ended early: a failed send, or a file that shrank below the range.
net::awaitable<bool> copyFile(ResponseWriter& w, int fd, std::uint64_t offset, std::uint64_t length);

}  // namespace platform
