#include "platform/connDrain.hpp"

#include <cstdint>
#include <string>

#include "platform/connWatch.hpp"
#include "platform/headerMap.hpp"
#include "platform/httpDate.hpp"
#include "platform/socketSend.hpp"

namespace platform {

namespace {

using tcp = net::ip::tcp;

/// An unread request body of up to this many bytes, its framing counted, is read and dropped to
/// keep the connection. RFC 9112 section 7.1.1 lets a server bound chunk extensions and
/// trailers as it bounds the rest of a request.
constexpr std::uint64_t drainLimit = 256 * 1024;

}  // namespace

net::awaitable<errorCode> readMore(connection& c) {
  if (c.state == connState::ending) co_return net::error::operation_aborted;
  const std::size_t room = beast::read_size(c.buffer, 65536);
  if (room == 0) co_return http::error::buffer_overflow;
  auto [ec, n] = co_await c.socket.async_read_some(c.buffer.prepare(room), useTuple);
  if (ec) co_return ec;
  c.buffer.commit(n);
  co_return n > 0 ? errorCode{} : errorCode(net::error::eof);
}

net::awaitable<bool> drainBody(connection& c, requestParser& parser) {
  if (parser.is_done()) co_return true;
  if (auto length = parser.content_length(); length && *length > drainLimit) co_return false;
  setDeadline(c, steadyClock::now() + c.config.readTimeout);
  std::uint64_t received = c.buffer.size();
  for (;;) {
    errorCode ec;
    // the parser takes a body a piece at a time (a chunk's size, its data): fed until it asks
    // for more, or takes nothing
    std::size_t took = 0;
    do {
      took = parser.put(c.buffer.data(), ec);
      c.buffer.consume(took);
    } while (!ec && took > 0 && !parser.is_done() && c.buffer.size() > 0);
    if (parser.is_done()) co_return true;
    if ((ec && ec != http::error::need_more) || received > drainLimit) co_return false;
    const std::size_t before = c.buffer.size();
    if (co_await readMore(c)) co_return false;
    received += c.buffer.size() - before;
  }
}

net::awaitable<void> sendBare(connection& c, const headVerdict& verdict) {
  std::string out = "HTTP/1.1 ";
  appendNumber(out, static_cast<std::uint64_t>(verdict.status));
  out.push_back(' ');
  const auto reason = http::obsolete_reason(http::int_to_status(static_cast<unsigned>(verdict.status)));
  out.append(reason.data(), reason.size());
  out.append("\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: ");
  appendNumber(out, verdict.message.size());
  out.append("\r\nConnection: close\r\nDate: ");
  out.append(httpDateNow());
  out.append("\r\n\r\n");
  out.append(verdict.message);
  setDeadline(c, steadyClock::now() + c.config.writeTimeout);
  outgoing& o = threadOutgoing();
  o.buffers[o.count++] = net::buffer(out);
  const errorCode ec = co_await send(c, o);
  if (!ec) co_await lingeringClose(c);
}

net::awaitable<void> lingeringClose(connection& c) {
  errorCode ignored;
  c.socket.shutdown(tcp::socket::shutdown_send, ignored);
  setDeadline(c, steadyClock::now() + std::chrono::milliseconds(500));
  thread_local char scratch[4096];
  // at most 64 reads, each of a byte or more, or an error: the deadline ends a client that
  // sends on
  for (int i = 0; i < 64; ++i) {
    auto [ec, n] = co_await c.socket.async_read_some(net::buffer(scratch), useTuple);
    if (ec) break;
  }
  c.socket.close(ignored);
}

}  // namespace platform
