#pragma once
// The server's response writer over one connection: the head and the framing of the body,
// sent by socketSend.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/connection.hpp"
#include "platform/responseWriter.hpp"

namespace platform {

struct outgoing;

/// What a response keeps while it is written, borrowed from its thread for one response: the
/// header map, the head's text, and the body bytes held back.
struct responseStorage {
  headerMap headers;
  std::string head;
  std::string held;
};

/// One response on a connection. Body bytes are held back until a flush, a file, the end of
/// the response, or more than holdLimit of them; so a body that the handler writes whole gets
/// a Content-Length, and the head and a small body leave in one send. The framing is decided
/// when the first bytes must go: a declared "Content-Length" (as soon as a byte is written),
/// else the length of the whole body when the handler has returned, else chunked for HTTP/1.1
/// and the end of the connection for HTTP/1.0. Whatever the handler writes, never more than a
/// declared length goes on the wire, and a body that ends short of it ends the connection.
/// A HEAD response counts the body and sends the head alone.
class connWriter final : public ResponseWriter {
 public:
  /// Body bytes held back at most.
  static constexpr std::size_t holdLimit = 16 * 1024;

  /// A response on `c` to a request of HTTP `version` (10 or 11); `isHead` for a HEAD request;
  /// `keepAlive` when the request lets the connection carry another.
  connWriter(connection& c, bool isHead, unsigned version, bool keepAlive);
  ~connWriter() override;
  connWriter(const connWriter&) = delete;
  connWriter& operator=(const connWriter&) = delete;

  using ResponseWriter::Write;
  headerMap& Header() override;
  void WriteHeader(int status) override;
  net::awaitable<writeResult> Write(std::span<const std::string_view> pieces) override;
  net::awaitable<errorCode> Flush() override;
  net::awaitable<writeResult> SendFile(int fd, std::uint64_t offset, std::uint64_t count) override;
  void SetWriteDeadline(steadyClock::time_point t) override;

  /// Ends the response once the handler has returned: the head if it is still to go, what is
  /// held back, and the last chunk, in one send. Gives whether the connection can carry another
  /// request.
  net::awaitable<bool> finish();
  /// What finish would give, when it would send nothing: the head and a declared body are out
  /// whole (as a page or a small file goes, in one send from Write). Nothing otherwise.
  std::optional<bool> outWhole() const;

 private:
  enum class framing { none, length, chunked, close };

  /// The response's storage, borrowed at first use.
  responseStorage& storage();
  /// Decides the framing and writes the head's text. `complete`: the handler has returned, so
  /// what is held back is the whole body.
  void startBody(bool complete);
  /// Writes the head's text for the framing decided: the status line, the handler's fields but
  /// those marked in `leftOut` (bit i: field i), then the framing's own fields and a Date when
  /// the handler gave none.
  void composeHead(std::uint64_t leftOut, bool keptConnection, bool writeLength, bool hasDate);
  /// Frames into `o` the head if it is pending, then what is held back and `more` as body
  /// bytes; then, for a chunked body, the size line of `announce` file bytes that follow, or
  /// with `last` the last chunk. Gives the body bytes framed, for wentOut once `o` is sent.
  std::uint64_t frame(outgoing& o, std::span<const std::string_view> more, int flags,
                      std::uint64_t announce = 0, bool last = false);
  /// Keeps account of a send that went out whole with `body` body bytes.
  void wentOut(std::uint64_t body);

  connection& c_;
  std::unique_ptr<responseStorage> store_;  ///< borrowed from the thread while needed
  bool isHead_;
  unsigned version_;
  bool keepAlive_;
  int status_ = 0;
  bool started_ = false;      ///< the framing is decided and the head written
  bool headPending_ = false;  ///< the head is written and not yet sent
  framing framing_ = framing::none;
  std::uint64_t declared_ = 0;  ///< the body's length, with framing::length
  std::uint64_t taken_ = 0;     ///< body bytes taken so far: sent, held back, or counted for HEAD
  std::uint64_t sent_ = 0;      ///< body bytes on the wire
  std::array<char, 24> bodyLine_;  ///< the size line of the chunk being sent
  std::array<char, 24> fileLine_;  ///< the size line of a file's chunk
};

}  // namespace platform
