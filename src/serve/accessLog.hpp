#pragma once
// The access log: one line per request, written when the handlers are done with it.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/httpServer.hpp"
#include "platform/lineLog.hpp"

namespace serve {

/// A response writer that records what passes through it on the way to the wrapped writer.
/// Flushing, file sending and write deadlines are passed on to the wrapped writer.
struct respWriter : platform::writerWrapper {
  /// The status the response carries: the first code given to WriteHeader before any body
  /// byte or flush; 200 when none was.
  std::int64_t status = 200;
  bool statusFixed = false;  ///< a code was given, or the body began: status stays as it is
  std::int64_t bytes = 0;  ///< body bytes the wrapped writer reported taken, all writes counted

  explicit respWriter(platform::ResponseWriter& w) : writerWrapper(w) {}
  using writerWrapper::Write;

  /// Records `code` (the first call wins, as on the wire) and passes it on.
  void WriteHeader(int code) override;
  /// Passes the pieces on and counts what was taken, also when the write failed part-way.
  net::awaitable<platform::writeResult> Write(std::span<const std::string_view> pieces) override;
  /// Passes the file on and counts the bytes sent.
  net::awaitable<platform::writeResult> SendFile(int fd, std::uint64_t offset,
                                                 std::uint64_t count) override;
  /// Passes the flush on; the status is then fixed.
  net::awaitable<platform::errorCode> Flush() override;
};

/// `next` itself when `logger` is null; otherwise a handler that runs `next` over a respWriter
/// and then logs "client - user-agent \"METHOD path\" status bytes duration" to `logger`. No
/// line is written when `next` throws; the exception goes on. `logger` must outlive the handler.
platform::Handler accessLog(platform::Handler next, platform::lineLog* logger);

/// The client's address as the log shows it: "1.2.3.4:80" for IPv4 and IPv4-mapped IPv6,
/// "[2001:db8::1%eth0]:80" for IPv6, in RFC 5952 form with the zone when there is one.
std::string clientAddress(const net::ip::tcp::endpoint& remote);

/// Appends `text` with every byte below 0x20, 0x7F and "\\" written as "\x0a", "\x7f" and
/// "\\\\", so that no request can break or forge a log line.
void appendLogEscaped(std::string& out, std::string_view text);

}  // namespace serve
