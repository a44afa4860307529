#include "platform/responseWriter.hpp"

namespace platform {

net::awaitable<writeResult> ResponseWriter::Write(std::string_view data) {
  // a coroutine, so that the piece the span refers to lives as long as the write
  co_return co_await Write(std::span<const std::string_view>(&data, 1));
}

}  // namespace platform
