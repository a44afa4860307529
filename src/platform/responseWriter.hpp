#pragma once
// The response writer: the one polymorphic seam between handlers and the server.

#include <chrono>
#include <cstdint>
#include <span>
#include <string_view>

#include "platform/headerMap.hpp"
#include "platform/net.hpp"

namespace platform {

/// What a write reports: the body bytes taken and, when it failed, why.
struct writeResult {
  std::size_t n = 0;
  errorCode ec;
};

/// Writes one response. The head goes out with the first flush, the first write that does not
/// fit the server's hold-back, the first file sent, or when the handler returns.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  /// The header map of the response; changes made after the head went out have no effect.
  virtual headerMap& Header() = 0;
  /// Sets the status code. Only the first call counts; a write without one implies 200.
  virtual void WriteHeader(int status) = 0;
  /// Appends the concatenation of `pieces` to the body, as one write. Gives the bytes taken and
  /// the error of a failed write. A body declared by "Content-Length" never goes past it: what
  /// would is dropped and reported as an error.
  virtual net::awaitable<writeResult> Write(std::span<const std::string_view> pieces) = 0;
  /// Write of one piece.
  net::awaitable<writeResult> Write(std::string_view data);

  /// True when Flush puts bytes on the wire as it is called, so that a stream of events can be
  /// sent; the server's writer always does.
  virtual bool canFlush() const { return true; }
  /// Puts everything written so far on the wire at once, the head included.
  virtual net::awaitable<errorCode> Flush() = 0;
  /// Sends `count` bytes of the open file `fd` from `offset` as body bytes without copying them
  /// through user space. Gives the bytes sent, which may be fewer than asked: fewer than the
  /// file has left only when it shrank.
  virtual net::awaitable<writeResult> SendFile(int fd, std::uint64_t offset,
                                               std::uint64_t count) = 0;
  /// Sets when the writes of this response must be done; time_point::max() lifts the limit.
  /// The server sets the first deadline itself, when it has read the request head.
  virtual void SetWriteDeadline(std::chrono::steady_clock::time_point) {}
};

/// A writer that passes every operation to `wrapped`, for wrappers that watch some of them.
class writerWrapper : public ResponseWriter {
 public:
  explicit writerWrapper(ResponseWriter& w) : wrapped(w) {}
  using ResponseWriter::Write;

  headerMap& Header() override { return wrapped.Header(); }
  void WriteHeader(int status) override { wrapped.WriteHeader(status); }
  net::awaitable<writeResult> Write(std::span<const std::string_view> pieces) override {
    return wrapped.Write(pieces);
  }
  bool canFlush() const override { return wrapped.canFlush(); }
  net::awaitable<errorCode> Flush() override { return wrapped.Flush(); }
  net::awaitable<writeResult> SendFile(int fd, std::uint64_t offset, std::uint64_t count) override {
    return wrapped.SendFile(fd, offset, count);
  }
  void SetWriteDeadline(std::chrono::steady_clock::time_point t) override { wrapped.SetWriteDeadline(t); }

  ResponseWriter& wrapped;
};

}  // namespace platform
