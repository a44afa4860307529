#include "platform/httpServer.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <deque>
#include <ctime>
#include <memory>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "platform/fs.hpp"
#include "platform/httpDate.hpp"
#include "platform/lineLog.hpp"
#include "platform/requestHead.hpp"

namespace platform {

namespace {

using tcp = net::ip::tcp;
using steadyClock = std::chrono::steady_clock;

/// Body bytes held back before the head goes out: a response that fits is sent with a
/// Content-Length in one write; a longer one streams.
constexpr std::size_t bodyBufferLimit = 16 * 1024;
/// An unread request body up to this size is read and dropped to keep the connection.
constexpr std::uint64_t drainLimit = 256 * 1024;

/// The state of one connection, living in its coroutine's frame.
struct connection {
  tcp::socket socket;
  const serverConfig& config;
  net::steady_timer timer;  ///< the deadline watchdog's timer
  steadyClock::time_point deadline = steadyClock::time_point::max();
  beast::flat_buffer buffer;
  tcp::endpoint remote;  ///< the client's address, looked up once
  headerMap headers;  ///< the response header map, reused request after request
  std::string head;   ///< the response head being built
  std::string body;   ///< body bytes held back
  bool writeFailed = false;
  departureWatch departure;
  bool watchingDeparture = false;
  int pendingHandlers = 0;  ///< the watchdog's and the departure watch's waits not yet run
  bool ending = false;      ///< the session is over: handlers that run now do nothing

  connection(tcp::socket s, const serverConfig& c)
      : socket(std::move(s)),
        config(c),
        timer(socket.get_executor(), steadyClock::time_point::max()),
        buffer(c.headLimit + 4096) {}
};

// The watchdog and the departure watch are plain completion handlers rather than coroutines
// racing the session: an idle connection then costs two pending operations and nothing more.
// They refer to the connection, which therefore lives until each of them has run (see
// settle). A handler cancelled by a close does nothing: every path that closes the socket of
// a live connection reports the departure itself.

/// Gives back the storage of the response head and held-back body, which a connection
/// otherwise keeps from request to request.
void releaseHeadStorage(connection& c) {
  std::string().swap(c.head);
  std::string().swap(c.body);
  std::vector<headerMap::field>().swap(c.headers.fields);
  c.headers.count = 0;
}

/// Reports the client's departure to a watching handler, once.
void signalDeparture(connection& c) {
  if (c.departure.gone) return;
  c.departure.gone = true;
  c.departure.signal.emit(net::cancellation_type::terminal);
}

/// Waits for the timer and closes the connection once its deadline has passed.
void armWatchdog(connection& c) {
  ++c.pendingHandlers;
  c.timer.async_wait([&c](errorCode ec) {
    --c.pendingHandlers;
    if (c.ending || ec == net::error::operation_aborted) return;  // moved and re-armed, or over
    if (c.deadline <= steadyClock::now()) {
      signalDeparture(c);
      errorCode ignored;
      c.socket.shutdown(tcp::socket::shutdown_both, ignored);
      c.socket.close(ignored);
      return;
    }
    // woke before the deadline, which has moved later meanwhile: wait for it
    c.timer.expires_at(c.deadline);
    armWatchdog(c);
  });
}

/// Moves the connection's deadline; the watchdog closes the socket once it passes. The timer is
/// only ever moved earlier: a later deadline is picked up when the timer wakes the watchdog,
/// which spares a timer update for every request and every streamed message.
void setDeadline(connection& c, steadyClock::time_point t) {
  c.deadline = t;
  // a wait that was cancelled by the move is armed again; one already woken re-arms itself
  if (t < c.timer.expiry() && c.timer.expires_at(t) > 0) armWatchdog(c);
}

/// Marks the connection failed and shuts it, and reports the departure.
void failConnection(connection& c) {
  c.writeFailed = true;
  errorCode ignored;
  c.socket.shutdown(tcp::socket::shutdown_both, ignored);
  signalDeparture(c);
}

/// After a send that failed with `error`, waits for room when the socket had none. Gives no
/// error when the send is to be tried again; otherwise fails the connection and gives why.
net::awaitable<errorCode> retryAfter(connection& c, int error) {
  if (error == EINTR) co_return errorCode{};
  errorCode ec;
  if (error == EAGAIN || error == EWOULDBLOCK) {
    auto [wec] = co_await c.socket.async_wait(tcp::socket::wait_write, useTuple);
    if (!wec) co_return errorCode{};
    ec = wec;
  } else {
    ec = errorCode(error, boost::system::system_category());
  }
  failConnection(c);
  co_return ec;
}

/// Sends every byte of `buffers`, with `flags` (MSG_MORE) on each send. Each send is tried at
/// once and waits for room only when the socket has none: a response that fits costs one
/// system call and no trip through the event loop.
template <typename Buffers>
net::awaitable<errorCode> sendAll(connection& c, const Buffers& buffers, int flags = 0) {
  if (c.writeFailed) co_return net::error::broken_pipe;
  beast::buffers_suffix<Buffers> rest(buffers);
  while (beast::buffer_bytes(rest) > 0) {
    std::array<iovec, 16> iov;
    std::size_t count = 0;
    for (net::const_buffer b : beast::buffers_range_ref(rest)) {
      if (count == iov.size()) break;
      iov[count++] = {const_cast<void*>(b.data()), b.size()};
    }
    msghdr msg{};
    msg.msg_iov = iov.data();
    msg.msg_iovlen = count;
    const ssize_t n = ::sendmsg(c.socket.native_handle(), &msg, flags | MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      rest.consume(static_cast<std::size_t>(n));
      continue;
    }
    const errorCode ec = co_await retryAfter(c, errno);
    if (ec) co_return ec;
  }
  co_return errorCode{};
}

/// Watches for the client's departure: the connection reads end of file or fails. Bytes that
/// arrive meanwhile (a pipelined request) are looked at, never taken; after them only errors
/// count. A failed write reports the departure through failConnection.
void armDepartureWatch(connection& c, tcp::socket::wait_type what) {
  ++c.pendingHandlers;
  c.socket.async_wait(what, [&c, what](errorCode ec) {
    --c.pendingHandlers;
    if (c.ending || ec == net::error::operation_aborted) return;  // reported by the closer
    if (c.departure.gone) return;
    if (ec || what == tcp::socket::wait_error) {
      signalDeparture(c);
      return;
    }
    char probe;
    ssize_t n = ::recv(c.socket.native_handle(), &probe, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) {
      armDepartureWatch(c, tcp::socket::wait_error);  // a pipelined request is waiting
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      armDepartureWatch(c, tcp::socket::wait_read);
    } else {
      signalDeparture(c);
    }
  });
}

std::string_view reasonPhrase(int status) {
  auto text = http::obsolete_reason(http::int_to_status(static_cast<unsigned>(status)));
  if (text.empty() || text == "<unknown-status>") return "Unknown";
  return {text.data(), text.size()};
}

bool bodyAllowed(int status) { return !(status >= 100 && status < 200) && status != 204 && status != 304; }

/// The body length that the "Content-Length" of `h` declares, when it holds a plain number.
std::optional<std::uint64_t> declaredLength(const headerMap& h) {
  std::string_view cl = h.get("Content-Length");
  if (cl.empty()) return std::nullopt;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), n);
  if (ec != std::errc{} || end != cl.data() + cl.size()) return std::nullopt;
  return n;
}

void appendNumber(std::string& out, std::uint64_t n, int base = 10) {
  char digits[24];
  auto r = std::to_chars(digits, digits + sizeof digits, n, base);
  out.append(digits, r.ptr);
}

/// The server's response writer over one connection.
class connWriter final : public ResponseWriter {
 public:
  connWriter(connection& c, bool isHead, unsigned version, bool keepAlive)
      : c_(c), isHead_(isHead), version_(version), keepAlive_(keepAlive) {
    c_.headers.clear();
    c_.body.clear();
  }

  headerMap& Header() override { return c_.headers; }

  void WriteHeader(int status) override {
    if (status_ != 0) return;
    status_ = (status < 100 || status > 999) ? 500 : status;
  }

  using ResponseWriter::Write;
  net::awaitable<writeResult> Write(std::span<const std::string_view> pieces) override {
    writeResult total;
    for (; pieces.size() > maxPieces; pieces = pieces.subspan(maxPieces)) {
      writeResult one = co_await writeBody(pieces.first(maxPieces), true);
      total.n += one.n;
      if (one.ec) co_return writeResult{total.n, one.ec};
    }
    writeResult last = co_await writeBody(pieces, true);
    co_return writeResult{total.n + last.n, last.ec};
  }

  unsigned capabilities() const override { return flushes | sendsFiles; }

  net::awaitable<errorCode> Flush() override {
    if (status_ == 0) WriteHeader(200);
    if (c_.writeFailed) co_return net::error::broken_pipe;
    if (!headSent_) buildHead(false);
    co_return co_await sendPending({}, 0);
  }

  net::awaitable<writeResult> SendFile(int fd, std::uint64_t offset, std::uint64_t count) override {
    if (status_ == 0) WriteHeader(200);
    if (c_.writeFailed) co_return writeResult{0, net::error::broken_pipe};
    if (!bodyAllowed(status_)) co_return writeResult{0, net::error::operation_not_supported};
    if (isHead_) {
      headBodyBytes_ += count;
      co_return writeResult{static_cast<std::size_t>(count), {}};
    }
    if (!headSent_) buildHead(false);
    if (framing_ == framing::length) {
      std::uint64_t room = declared_ - bodySent_ - c_.body.size();
      if (count > room) count = room;
    }
    if (count == 0) co_return writeResult{};
    // everything pending goes first, corked to the file's bytes
    errorCode ec = co_await sendPending({}, MSG_MORE, framing_ == framing::chunked ? count : 0);
    if (ec) co_return writeResult{0, ec};
    std::uint64_t sent = 0;
    off_t off = static_cast<off_t>(offset);
    while (sent < count) {
      std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(count - sent, 1u << 30));
      ssize_t n = ::sendfile(c_.socket.native_handle(), fd, &off, piece);
      if (n > 0) {
        sent += static_cast<std::uint64_t>(n);
        continue;
      }
      if (n == 0) break;  // the file is shorter than asked
      ec = co_await retryAfter(c_, errno);
      if (ec) co_return writeResult{static_cast<std::size_t>(sent), ec};
    }
    bodySent_ += sent;
    if (framing_ == framing::chunked) {
      if (sent < count) {
        // the chunk was announced whole: the connection cannot carry on
        failConnection(c_);
        co_return writeResult{static_cast<std::size_t>(sent), net::error::eof};
      }
      ec = co_await sendAll(c_, net::buffer("\r\n", 2));
      if (ec) co_return writeResult{static_cast<std::size_t>(sent), ec};
    }
    co_return writeResult{static_cast<std::size_t>(sent), {}};
  }

  void SetWriteDeadline(steadyClock::time_point t) override { setDeadline(c_, t); }

  /// Ends the response once the handler has returned. Gives whether the connection can carry
  /// another request.
  net::awaitable<bool> finish() {
    if (status_ == 0) WriteHeader(200);
    if (c_.writeFailed) co_return false;
    if (!headSent_) buildHead(true);
    errorCode ec = co_await sendPending({}, 0);
    if (!ec && framing_ == framing::chunked) ec = co_await sendAll(c_, net::buffer("0\r\n\r\n", 5));
    if (ec) co_return false;
    // a body that came out shorter than declared must not look complete
    if (framing_ == framing::length && !isHead_ && bodySent_ < declared_) co_return false;
    co_return keepAlive_;
  }

  int status() const { return status_; }

 private:
  enum class framing { none, length, chunked, close };

  /// The most pieces that one write takes in a single send.
  static constexpr std::size_t maxPieces = 8;

  /// Writes the concatenation of `pieces` as body bytes. Small bodies are held back until the
  /// head goes out, unless `direct` is set and the length is declared: then head and pieces
  /// go out at once, in one send, without being copied.
  net::awaitable<writeResult> writeBody(std::span<const std::string_view> pieces, bool direct) {
    if (status_ == 0) WriteHeader(200);
    if (c_.writeFailed) co_return writeResult{0, net::error::broken_pipe};
    if (!bodyAllowed(status_)) co_return writeResult{0, net::error::operation_not_supported};
    std::size_t total = 0;
    for (std::string_view piece : pieces) total += piece.size();
    if (isHead_) {
      headBodyBytes_ += total;
      co_return writeResult{total, {}};
    }
    if (!headSent_ && c_.body.size() + total <= bodyBufferLimit &&
        !(direct && declaredLength(c_.headers))) {
      for (std::string_view piece : pieces) c_.body.append(piece);
      co_return writeResult{total, {}};
    }
    if (!headSent_) buildHead(false);
    // a body declared by length never goes past it
    std::size_t n = total;
    bool tooLong = false;
    if (framing_ == framing::length && bodySent_ + c_.body.size() + total > declared_) {
      n = static_cast<std::size_t>(declared_ - bodySent_ - c_.body.size());
      tooLong = true;
    }
    std::array<std::string_view, maxPieces> kept;
    std::size_t nk = 0;
    for (std::size_t left = n; std::string_view piece : pieces) {
      if (left == 0) break;
      kept[nk++] = piece.substr(0, left);
      left -= kept[nk - 1].size();
    }
    errorCode ec = co_await sendPending(std::span<const std::string_view>(kept.data(), nk), 0);
    if (ec) co_return writeResult{0, ec};
    if (tooLong) co_return writeResult{n, net::error::message_size};
    co_return writeResult{n, {}};
  }

  /// Decides the framing and writes the head into c_.head. `complete`: the handler has
  /// returned, so what is held back is the whole body.
  void buildHead(bool complete) {
    headSent_ = true;
    headerMap& h = c_.headers;
    std::optional<std::uint64_t> length = declaredLength(h);
    const bool hasDeclared = length.has_value();
    const std::uint64_t declared = length.value_or(0);
    if (!hasDeclared && !h.get("Content-Length").empty()) h.del("Content-Length");
    if (equalFold(h.get("Connection"), "close")) keepAlive_ = false;
    h.del("Transfer-Encoding");

    if (!bodyAllowed(status_)) {
      framing_ = framing::none;
      h.del("Content-Length");
    } else if (hasDeclared) {
      framing_ = framing::length;
      declared_ = declared;
    } else if (complete) {
      framing_ = framing::length;
      declared_ = isHead_ ? headBodyBytes_ : c_.body.size();
      if (!isHead_ || headBodyBytes_ <= bodyBufferLimit) {
        std::string n;
        appendNumber(n, declared_);
        h.set("Content-Length", n);
      }
    } else if (isHead_) {
      framing_ = framing::none;
    } else if (version_ >= 11) {
      framing_ = framing::chunked;
      h.set("Transfer-Encoding", "chunked");
    } else {
      framing_ = framing::close;
      keepAlive_ = false;
    }
    if (!keepAlive_) {
      h.set("Connection", "close");
    } else if (version_ < 11) {
      h.set("Connection", "keep-alive");
    }

    std::string& out = c_.head;
    out.clear();
    out.append("HTTP/1.1 ");
    appendNumber(out, static_cast<std::uint64_t>(status_));
    out.push_back(' ');
    out.append(reasonPhrase(status_));
    out.append("\r\n");
    bool hasDate = false;
    for (std::size_t i = 0; i < h.count; ++i) {
      const auto& f = h.fields[i];
      if (equalFold(f.name, "Date")) hasDate = true;
      appendCanonicalName(out, f.name);
      out.append(": ");
      // a value never carries a line break onto the wire
      const std::size_t at = out.size();
      out.append(f.value);
      for (char* p = out.data() + at; p != out.data() + out.size(); ++p) {
        if (*p == '\r' || *p == '\n') *p = ' ';
      }
      out.append("\r\n");
    }
    if (!hasDate) {
      out.append("Date: ");
      out.append(httpDateNow());
      out.append("\r\n");
    }
    out.append("\r\n");
    headPending_ = true;
  }

  /// Sends the pending head, the held-back body and `extra`, framed. With `announce`, a chunk
  /// size line of that many further bytes goes last (for a file chunk that follows).
  net::awaitable<errorCode> sendPending(std::span<const std::string_view> extra, int flags,
                                        std::uint64_t announce = 0) {
    std::size_t extraBytes = 0;
    for (std::string_view piece : extra) extraBytes += piece.size();
    std::size_t bodyBytes = isHead_ ? 0 : c_.body.size() + extraBytes;
    std::array<net::const_buffer, maxPieces + 5> bufs;
    std::size_t nb = 0;
    std::string sizeLine;
    std::string fileLine;
    if (headPending_) bufs[nb++] = net::buffer(c_.head);
    if (bodyBytes > 0 && framing_ != framing::none) {
      if (framing_ == framing::chunked) {
        appendNumber(sizeLine, bodyBytes, 16);
        sizeLine.append("\r\n");
        bufs[nb++] = net::buffer(sizeLine);
      }
      if (!c_.body.empty()) bufs[nb++] = net::buffer(c_.body);
      for (std::string_view piece : extra) {
        if (!piece.empty()) bufs[nb++] = net::buffer(piece);
      }
      if (framing_ == framing::chunked) bufs[nb++] = net::buffer("\r\n", 2);
    }
    if (announce > 0) {
      appendNumber(fileLine, announce, 16);
      fileLine.append("\r\n");
      bufs[nb++] = net::buffer(fileLine);
    }
    errorCode ec;
    if (nb > 0) ec = co_await sendAll(c_, std::span<const net::const_buffer>(bufs.data(), nb), flags);
    if (!ec) {
      headPending_ = false;
      if (framing_ != framing::none) bodySent_ += bodyBytes;
      c_.body.clear();
      // a watched response is long and ends its connection: once its head is out, the storage
      // kept for the heads of later requests is given back
      if (c_.watchingDeparture) releaseHeadStorage(c_);
    }
    co_return ec;
  }

  connection& c_;
  bool isHead_;
  unsigned version_;
  bool keepAlive_;
  int status_ = 0;
  bool headSent_ = false;
  bool headPending_ = false;
  framing framing_ = framing::none;
  std::uint64_t declared_ = 0;
  std::uint64_t bodySent_ = 0;
  std::uint64_t headBodyBytes_ = 0;
};

/// Closes the connection after the peer had a moment to read the last response: the send side
/// first, then whatever the peer still sends is read and dropped for a short bounded time, so
/// that unread bytes do not turn the close into a reset that destroys the response.
net::awaitable<void> lingeringClose(connection& c) {
  errorCode ignored;
  c.socket.shutdown(tcp::socket::shutdown_send, ignored);
  setDeadline(c, steadyClock::now() + std::chrono::milliseconds(500));
  thread_local char scratch[4096];
  for (int i = 0; i < 64; ++i) {
    auto [ec, n] = co_await c.socket.async_read_some(net::buffer(scratch), useTuple);
    if (ec) break;
  }
  c.socket.close(ignored);
}

/// Writes a complete response that no handler made and closes the connection's send side.
net::awaitable<void> sendBare(connection& c, int status, std::string_view body,
                              bool closeConnection = true) {
  std::string out = "HTTP/1.1 ";
  appendNumber(out, static_cast<std::uint64_t>(status));
  out.push_back(' ');
  out.append(reasonPhrase(status));
  out.append("\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: ");
  appendNumber(out, body.size());
  if (closeConnection) out.append("\r\nConnection: close");
  out.append("\r\nDate: ");
  out.append(httpDateNow());
  out.append("\r\n\r\n");
  out.append(body);
  setDeadline(c, steadyClock::now() + c.config.writeTimeout);
  errorCode ec = co_await sendAll(c, net::buffer(out));
  if (!ec && closeConnection) co_await lingeringClose(c);
}

/// Reads and drops the rest of the request body, within the read time-out and drainLimit.
/// Gives whether the connection is ready for the next request.
net::awaitable<bool> drainBody(connection& c, requestParser& parser) {
  if (parser.is_done()) co_return true;
  if (auto length = parser.content_length(); length && *length > drainLimit) co_return false;
  setDeadline(c, steadyClock::now() + c.config.readTimeout);
  while (!parser.is_done()) {
    auto [ec, n] = co_await http::async_read_some(c.socket, c.buffer, parser, useTuple);
    if (ec || parser.bodyBytes > drainLimit) co_return false;
  }
  co_return true;
}

void setSocketOptions(connection& c) {
  errorCode ignored;
  c.socket.set_option(tcp::no_delay(true), ignored);
  c.socket.set_option(net::socket_base::keep_alive(true), ignored);
  int fd = c.socket.native_handle();
  int period = static_cast<int>(c.config.keepAlivePeriod.count());
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &period, sizeof period);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &period, sizeof period);
  // sends are tried on the spot (see sendAll) and must never block the thread
  c.socket.non_blocking(true, ignored);
}

/// Serves the requests of one connection, one after the other.
net::awaitable<void> session(connection& c, lineLog& diag) {
  bool first = true;
  for (;;) {
    // Between requests the idle time-out applies, then the read time-out. The wait is a read:
    // one that finds bytes at once costs a single call, and a wait for readiness alone would
    // cost the event loop another call to re-arm the socket.
    if (!first && c.buffer.size() == 0) {
      setDeadline(c, steadyClock::now() + c.config.idleTimeout);
      auto room = c.buffer.prepare(beast::read_size(c.buffer, 65536));
      auto [ec, n] = co_await c.socket.async_read_some(room, useTuple);
      if (ec) co_return;  // the client closed the connection, or it failed
      c.buffer.commit(n);
    }
    if (!first || c.deadline == steadyClock::time_point::max()) {
      setDeadline(c, steadyClock::now() + c.config.readTimeout);
    }
    first = false;

    requestParser parser;
    parser.header_limit(static_cast<std::uint32_t>(c.config.headLimit));
    parser.body_limit(boost::none);  // bodies are never kept; see drainBody
    auto [ec, n] = co_await http::async_read_header(c.socket, c.buffer, parser, useTuple);
    headVerdict verdict =
        ec ? verdictForReadError(ec, std::string_view(static_cast<const char*>(c.buffer.data().data()), c.buffer.size()))
           : checkHead(parser);
    if (verdict.status != 0) co_await sendBare(c, verdict.status, verdict.message);
    if (ec || verdict.status != 0) co_return;  // a time-out or a broken connection: nothing to answer

    auto& msg = parser.msg;
    Request req;
    fillRequest(parser, req);
    req.remote = c.remote;
    req.watchDeparture = [&c]() -> departureWatch& {
      if (!c.watchingDeparture) {
        c.watchingDeparture = true;
        if (!c.departure.gone) armDepartureWatch(c, tcp::socket::wait_read);
        // a watched response is long and ends its connection: the read buffer is not needed
        // again unless it still holds bytes
        if (c.buffer.size() == 0) c.buffer.shrink_to_fit();
      }
      return c.departure;
    };

    // from the end of the head on, the write time-out bounds the response
    setDeadline(c, steadyClock::now() + c.config.writeTimeout);
    connWriter w(c, msg.method() == http::verb::head, req.version, msg.keep_alive());
    bool handled = true;
    try {
      co_await c.config.handler(w, req);
    } catch (const std::exception& e) {
      handled = false;
      std::string line = "http: panic serving ";
      line.append(req.remote.address().to_string());
      line.append(": ");
      line.append(e.what());
      logLine(diag, line);
    }
    // nothing waits on the departure any more; a handler installed on it may refer to the
    // handler's own state, which is gone
    c.departure.signal.slot().clear();
    if (!handled) co_return;
    bool keepAlive = co_await w.finish();
    // the departure watch may still be pending on the socket: the connection is not reused
    if (c.watchingDeparture) keepAlive = false;
    if (!keepAlive) {
      if (!c.writeFailed && c.socket.is_open()) co_await lingeringClose(c);
      co_return;
    }
    bool drained = co_await drainBody(c, parser);
    if (!drained) {
      if (c.socket.is_open()) co_await lingeringClose(c);
      co_return;
    }
  }
}

/// Closes the connection and waits until its pending handlers have run: they refer to it.
net::awaitable<void> settle(connection& c) {
  c.ending = true;
  errorCode ignored;
  c.timer.cancel();
  c.socket.close(ignored);
  // the cancelled waits complete at once, and so do those already done but not yet run
  auto executor = co_await net::this_coro::executor;
  while (c.pendingHandlers > 0) co_await net::post(executor, net::use_awaitable);
}

net::awaitable<void> serveConnection(tcp::socket socket, const serverConfig& config, lineLog& diag) {
  connection c(std::move(socket), config);
  try {
    setSocketOptions(c);
    errorCode remoteError;
    c.remote = c.socket.remote_endpoint(remoteError);
    setDeadline(c, steadyClock::now() + config.readTimeout);
    armWatchdog(c);
    co_await session(c, diag);
  } catch (const std::exception& e) {
    logLine(diag, std::string("http: connection error: ") + e.what());
  }
  co_await settle(c);
}

bool isTemporaryAcceptError(const errorCode& ec) {
  return ec == net::error::no_descriptors || ec == boost::system::errc::too_many_files_open_in_system ||
         ec == net::error::no_buffer_space || ec == net::error::no_memory;
}

/// Accepts connections for ever, handing them to the io_contexts in turn. Temporary failures
/// are logged and retried after a pause; any other failure ends the loop with its text.
net::awaitable<std::string> acceptLoop(tcp::acceptor& acceptor, std::deque<net::io_context>& contexts,
                                       const serverConfig& config, lineLog& diag,
                                       const std::string& addressText) {
  std::size_t next = 0;
  auto pause = std::chrono::milliseconds(0);
  net::steady_timer backOff(co_await net::this_coro::executor);
  for (;;) {
    net::io_context& target = contexts[next];
    auto [ec, socket] = co_await acceptor.async_accept(target, useTuple);
    if (ec) {
      if (ec == net::error::connection_aborted || ec == net::error::interrupted ||
          ec == net::error::try_again) {
        continue;
      }
      if (isTemporaryAcceptError(ec)) {
        pause = pause.count() == 0 ? std::chrono::milliseconds(5) : std::min(pause * 2, std::chrono::milliseconds(1000));
        logLine(diag, "http: Accept error: accept tcp " + addressText + ": accept4: " + errnoText(ec.value()) +
                          "; retrying in " + formatDuration(pause));
        backOff.expires_after(pause);
        (void)co_await backOff.async_wait(useTuple);
        continue;
      }
      co_return "accept tcp " + addressText + ": accept4: " + errnoText(ec.value());
    }
    pause = std::chrono::milliseconds(0);
    next = (next + 1) % contexts.size();
    net::co_spawn(target, serveConnection(std::move(socket), config, diag), net::detached);
  }
}

/// Splits "host:port"; "[v6]:port" takes the brackets off. Gives nothing when there is no colon.
std::optional<std::pair<std::string, std::string>> splitHostPort(const std::string& address) {
  auto colon = address.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  std::string host = address.substr(0, colon);
  std::string port = address.substr(colon + 1);
  if (!host.empty() && host.front() == '[') {
    if (host.back() != ']') return std::nullopt;
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    return std::nullopt;  // an IPv6 address needs its brackets
  }
  return std::make_pair(host, port);
}

/// Runs `ctx` until it is stopped. An exception that escapes a completion handler is a fault
/// of one connection, not of the server: it is logged and the loop goes on.
void runContext(net::io_context& ctx, lineLog& diag) {
  for (;;) {
    try {
      ctx.run();
      return;
    } catch (const std::exception& e) {
      logLine(diag, std::string("http: unexpected error: ") + e.what());
    }
  }
}

}  // namespace

std::string listenAndServe(const serverConfig& config) {
  // a client that goes away must never end the process (sendfile has no MSG_NOSIGNAL)
  ::signal(SIGPIPE, SIG_IGN);
  static lineLog diag{2, {}};

  std::string addressText = config.address.empty() ? ":80" : config.address;
  auto hostPort = splitHostPort(addressText);
  if (!hostPort) return "listen tcp: address " + config.address + ": missing port in address";
  auto [host, port] = *hostPort;
  if (port.empty()) port = "80";

  unsigned threads = config.threads ? config.threads : std::max(1u, std::thread::hardware_concurrency());
  // Each context is run by one thread, which lets it skip locking for work that its own
  // thread queues; other threads (the watcher's broadcast) still queue work safely.
  std::deque<net::io_context> contexts;
  for (unsigned i = 0; i < threads; ++i) contexts.emplace_back(1);

  // the address: a literal, a name looked up once, or every address when the host is empty
  tcp::endpoint endpoint;
  errorCode ec;
  {
    tcp::resolver resolver(contexts[0]);
    auto flags = tcp::resolver::passive | tcp::resolver::address_configured;
    auto results = resolver.resolve(host.empty() ? "::" : host, port, flags, ec);
    if (ec && host.empty()) results = resolver.resolve("0.0.0.0", port, flags, ec);
    if (ec) return "listen tcp " + addressText + ": lookup " + host + ": " + ec.message();
    endpoint = results.begin()->endpoint();
    for (auto& r : results) {
      if (r.endpoint().address().is_v4()) {
        endpoint = r.endpoint();
        break;
      }
    }
    if (host.empty()) endpoint = tcp::endpoint(net::ip::address_v6::any(), endpoint.port());
  }

  tcp::acceptor acceptor(contexts[0]);
  acceptor.open(endpoint.protocol(), ec);
  if (ec && host.empty()) {
    endpoint = tcp::endpoint(net::ip::address_v4::any(), endpoint.port());
    acceptor.open(endpoint.protocol(), ec);
  }
  if (ec) return "listen tcp " + addressText + ": socket: " + errnoText(ec.value());
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (endpoint.address().is_v6() && host.empty()) acceptor.set_option(net::ip::v6_only(false), ec);
  acceptor.bind(endpoint, ec);
  if (ec) return "listen tcp " + addressText + ": bind: " + errnoText(ec.value());
  acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return "listen tcp " + addressText + ": listen: " + errnoText(ec.value());

  std::string failure;
  net::co_spawn(contexts[0], acceptLoop(acceptor, contexts, config, diag, addressText),
                [&](std::exception_ptr e, std::string text) {
                  failure = e ? "accept failed" : text;
                  for (auto& ctx : contexts) ctx.stop();
                });
  std::vector<std::thread> workers;
  std::vector<net::executor_work_guard<net::io_context::executor_type>> guards;
  for (unsigned i = 1; i < threads; ++i) {
    guards.emplace_back(contexts[i].get_executor());
    workers.emplace_back([&ctx = contexts[i]] { runContext(ctx, diag); });
  }
  runContext(contexts[0], diag);
  for (auto& ctx : contexts) ctx.stop();
  for (auto& t : workers) t.join();
  return failure;
}

}  // namespace platform
