/*
 * Wraps a request handler so that a request it completes leaves one log line. The handler writes
 * through a respWriter, which passes the calls on and keeps the status and byte count as they go
 * by. The line is put together only after the handler has finished, from those two figures, the
 * request and the time taken. Without a logger the handler is handed back unwrapped.
 */
#include "serve/accessLog.hpp"

#include <array>
#include <chrono>
#include <cstdio>
#include <memory>
#include <utility>

namespace serve {

// The first code is the one logged. One that comes after a write, a file or a flush no longer
// changes it, though the wrapped writer still gets the call.
void respWriter::WriteHeader(int code) {
  if (!statusFixed) status = code;
  statusFixed = true;
  wrapped.WriteHeader(code);
}

net::awaitable<platform::writeResult> respWriter::Write(std::span<const std::string_view> pieces) {
  statusFixed = true;
  platform::writeResult result = co_await wrapped.Write(pieces);
  // Counts what the wrapped writer reports as written, so a write cut short adds only its part.
  bytes += static_cast<std::int64_t>(result.n);
  co_return result;
}

net::awaitable<platform::writeResult> respWriter::SendFile(int fd, std::uint64_t offset,
                                                           std::uint64_t count) {
  statusFixed = true;
  platform::writeResult result = co_await wrapped.SendFile(fd, offset, count);
  bytes += static_cast<std::int64_t>(result.n);
  co_return result;
}

// Not a coroutine, unlike Write: the status is fixed at the call, before the result is awaited.
net::awaitable<platform::errorCode> respWriter::Flush() {
  statusFixed = true;
  return wrapped.Flush();
}

namespace {

/// RFC 5952 text of an IPv6 address: lower-case hex groups without leading zeros, the first
/// longest run of two or more zero groups written "::".
std::string ipv6Text(const net::ip::address_v6::bytes_type& b) {
  std::array<unsigned, 8> groups;
  for (std::size_t i = 0; i < 8; ++i) groups[i] = unsigned(b[2 * i]) << 8 | b[2 * i + 1];
  // Starting at length 1 keeps a lone zero group written as "0"; a bestAt of 8 matches no group,
  // so no "::" is written.
  std::size_t bestAt = 8, bestLen = 1;
  for (std::size_t i = 0; i < 8;) {
    std::size_t j = i;
    while (j < 8 && groups[j] == 0) ++j;
    // Strictly longer, so the first of two equal runs wins. Groups 1 0 0 2 0 0 0 3 end with bestAt
    // 4 and bestLen 3, giving "1:0:0:2::3".
    if (j - i > bestLen) {
      bestAt = i;
      bestLen = j - i;
    }
    i = j == i ? i + 1 : j;
  }
  std::string out;
  char hex[8];
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == bestAt) {
      out.append("::");
      // One less than the run, as the loop's own step adds the last.
      i += bestLen - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out.push_back(':');
    std::snprintf(hex, sizeof hex, "%x", groups[i]);
    out.append(hex);
  }
  return out;
}

/// Runs `next` for one request and logs it. `next` is shared so that the handler that made
/// this call may go away while the request runs.
net::awaitable<void> logRequest(std::shared_ptr<const platform::Handler> next,
                                platform::lineLog& logger, platform::ResponseWriter& w,
                                platform::Request& r) {
  auto start = std::chrono::steady_clock::now();
  respWriter rw(w);
  // an exception from next ends the request here, with no line
  co_await (*next)(rw, r);
  std::string_view agent = r.header(platform::requestField::userAgent);
  auto elapsed = std::chrono::steady_clock::now() - start;

  std::string line;
  line.reserve(96 + agent.size() + r.path.size());
  line.append(clientAddress(r.remote)).append(" - ");
  appendLogEscaped(line, agent);
  line.append(" \"").append(r.method).push_back(' ');
  appendLogEscaped(line, r.path);
  line.append("\" ").append(std::to_string(rw.status)).push_back(' ');
  line.append(std::to_string(rw.bytes)).push_back(' ');
  line.append(platform::formatDuration(elapsed));
  platform::logLine(logger, line);
}

}  // namespace

// `logger` is kept as a plain pointer, so it must outlive the handler and its running requests.
platform::Handler accessLog(platform::Handler next, platform::lineLog* logger) {
  if (logger == nullptr) return next;
  auto shared = std::make_shared<const platform::Handler>(std::move(next));
  return [shared, logger](platform::ResponseWriter& w, platform::Request& r) {
    return logRequest(shared, *logger, w, r);
  };
}

std::string clientAddress(const net::ip::tcp::endpoint& remote) {
  net::ip::address a = remote.address();
  std::string port = std::to_string(remote.port());
  // An IPv4 client on a dual-stack socket is logged in plain IPv4 form, without brackets.
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    a = net::ip::make_address_v4(net::ip::v4_mapped, a.to_v6());
  }
  if (a.is_v4()) return a.to_v4().to_string() + ":" + port;
  net::ip::address_v6 v6 = a.to_v6();
  std::string out = "[" + ipv6Text(v6.to_bytes());
  if (v6.scope_id() != 0) {
    // the zone's name (an interface name, or its number) as the library gives it
    std::string full = v6.to_string();
    std::size_t percent = full.find('%');
    if (percent != std::string::npos) out.append(full, percent);
  }
  return out + "]:" + port;
}

void appendLogEscaped(std::string& out, std::string_view text) {
  static const char hex[] = "0123456789abcdef";
  for (char ch : text) {
    // Where char is signed, bytes from 0x80 up would compare below 0x20; unsigned, they pass
    // through and UTF-8 stays readable.
    unsigned char c = static_cast<unsigned char>(ch);
    // Doubled, so that a literal "\x0a" in the text differs from an escaped line feed.
    if (c == '\\') {
      out.append("\\\\");
    } else if (c < 0x20 || c == 0x7f) {
      out.append("\\x");
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    } else {
      out.push_back(ch);
    }
  }
}

}  // namespace serve
