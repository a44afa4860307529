#pragma once
// The HTTP/1.1 server: requests, the response writer, handlers, and the listener.

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "platform/headerMap.hpp"
#include "platform/net.hpp"

namespace platform {

/// The watch on a client's departure, for a response that waits long (an event stream).
struct departureWatch {
  /// Emitted once, with terminal cancellation, when the client has gone: it closed the
  /// connection, or a write to it failed. A wait bound to `signal.slot()` then ends at once.
  net::cancellation_signal signal;
  /// True from the moment the client has gone. An emission while nothing waits is not kept, so
  /// look here before each wait.
  bool gone = false;
};

/// One request as a handler sees it. Valid only while the handler runs.
struct Request {
  std::string_view method;    ///< as received, e.g. "GET"
  std::string_view target;    ///< the request target as received
  std::string path;           ///< the percent-decoded path of the target, without the query
  std::string_view rawQuery;  ///< the query after "?", still encoded; empty when none
  bool hasQuery = false;      ///< true when the target held a "?"
  unsigned version = 11;      ///< 10 for HTTP/1.0, 11 for HTTP/1.1
  const http::fields* headers = nullptr;  ///< the request's header fields
  net::ip::tcp::endpoint remote;          ///< the client's end of the connection
  /// Starts watching for the client's departure (at the first call) and gives the watch. A
  /// connection whose departure was watched is closed after the response.
  std::function<departureWatch&()> watchDeparture;

  /// The first value of the header called `name` (letter case ignored), or empty text.
  std::string_view header(std::string_view name) const;
};

/// What a write reports: the bytes accepted and, when it failed, why.
struct writeResult {
  std::size_t n = 0;
  errorCode ec;
};

/// The response writer: the one polymorphic seam between handlers and the server.
/// The head goes out with the first flush, the first large write, or when the handler returns.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  /// The header map of the response; changes made after the head went out have no effect.
  virtual headerMap& Header() = 0;
  /// Sets the status code. Only the first call counts; a write without one implies 200.
  virtual void WriteHeader(int status) = 0;
  /// Appends body bytes. Gives the number of bytes taken and the error of a failed write.
  virtual net::awaitable<writeResult> Write(std::string_view data) = 0;
  /// Appends the body bytes of `pieces`, in order, as one write of their concatenation without
  /// joining them first. When "Content-Length" is set, the head goes out with them, and a
  /// body that would run past that length is cut there (and reported as an error). This
  /// default writes the pieces one by one.
  virtual net::awaitable<writeResult> WritePieces(std::span<const std::string_view> pieces);

  /// True when Flush is offered.
  virtual bool canFlush() const { return false; }
  /// Puts everything written so far on the wire at once (the head included).
  virtual net::awaitable<errorCode> Flush();

  /// True when SendFile is offered.
  virtual bool canSendFile() const { return false; }
  /// Sends `count` bytes of the open file `fd` from `offset` as body bytes, without copying
  /// them through user space. Gives the bytes sent; fewer than asked when the file shrank.
  virtual net::awaitable<writeResult> SendFile(int fd, std::uint64_t offset, std::uint64_t count);

  /// Sets when writes of this response must be done; time_point::max() lifts the limit.
  /// The server sets the first deadline itself, when it has read the request head.
  virtual void SetWriteDeadline(std::chrono::steady_clock::time_point) {}
};

/// A request handler: a coroutine over a response writer and a request.
using Handler = std::function<net::awaitable<void>(ResponseWriter&, Request&)>;

/// The settings of the server.
struct serverConfig {
  std::string address;  ///< host:port; empty host: all addresses; empty text: port 80
  Handler handler;
  std::chrono::steady_clock::duration readTimeout = std::chrono::seconds(10);
  std::chrono::steady_clock::duration writeTimeout = std::chrono::seconds(30);
  std::chrono::steady_clock::duration idleTimeout = std::chrono::seconds(60);
  std::chrono::seconds keepAlivePeriod{15};
  std::size_t headLimit = (1u << 20) + 4096;
  unsigned threads = 0;  ///< 0: one per core
};

/// Listens on config.address and serves until the listener fails. Returns the failure's
/// text, e.g. "listen tcp 0.0.0.0:8090: bind: address already in use".
std::string listenAndServe(const serverConfig& config);

}  // namespace platform
