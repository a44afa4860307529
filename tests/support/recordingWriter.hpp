#pragma once
// A response writer for handler tests: records status, headers and body without a socket.

#include <fstream>
#include <optional>
#include <string>
#include <unistd.h>

#include "platform/httpServer.hpp"

namespace testing_support {

struct recordingWriter : platform::ResponseWriter {
  platform::headerMap headers;
  int status = 0;  ///< 0 until WriteHeader or the first write
  std::string body;
  int flushes = 0;
  bool flushable = true;
  /// When set, the nth body write or flush from now (1-based) fails, and all after it.
  std::optional<int> failAt;
  int calls = 0;
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();

  platform::headerMap& Header() override { return headers; }
  void WriteHeader(int code) override {
    if (status == 0) status = code;
  }
  bool failing() { return failAt && ++calls >= *failAt; }
  using ResponseWriter::Write;
  /// Taken as one write, like the server's writer does.
  net::awaitable<platform::writeResult> Write(std::span<const std::string_view> pieces) override {
    if (status == 0) status = 200;
    if (failing()) co_return platform::writeResult{0, net::error::broken_pipe};
    std::size_t n = 0;
    for (std::string_view piece : pieces) {
      body.append(piece);
      n += piece.size();
    }
    co_return platform::writeResult{n, {}};
  }
  bool canFlush() const override { return flushable; }
  net::awaitable<platform::errorCode> Flush() override {
    if (status == 0) status = 200;
    if (failing()) co_return net::error::broken_pipe;
    ++flushes;
    co_return platform::errorCode{};
  }
  net::awaitable<platform::writeResult> SendFile(int fd, std::uint64_t offset,
                                                 std::uint64_t count) override {
    if (status == 0) status = 200;
    if (failing()) co_return platform::writeResult{0, net::error::broken_pipe};
    // at most 64 KiB a call, as a socket takes a part at a time
    count = std::min<std::uint64_t>(count, 64 * 1024);
    std::string chunk(count, '\0');
    ssize_t n = ::pread(fd, chunk.data(), count, static_cast<off_t>(offset));
    if (n < 0) co_return platform::writeResult{0, platform::errorCode(errno, boost::system::system_category())};
    body.append(chunk.data(), static_cast<std::size_t>(n));
    co_return platform::writeResult{static_cast<std::size_t>(n), {}};
  }
  void SetWriteDeadline(std::chrono::steady_clock::time_point t) override { deadline = t; }
};

/// A recording writer that rewrites the file at `path` with `newContent` when the status goes
/// out: after a handler has opened and looked at the file, before its bytes are sent.
struct resizingWriter : recordingWriter {
  std::string path;
  std::string newContent;
  void WriteHeader(int code) override {
    recordingWriter::WriteHeader(code);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << newContent;
  }
};

/// Runs `handler` for `request` on a fresh io_context until it returns.
inline void runHandler(const platform::Handler& handler, platform::ResponseWriter& w,
                       platform::Request& request) {
  net::io_context ioc;
  net::co_spawn(ioc, handler(w, request), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  ioc.run();
}

}  // namespace testing_support
