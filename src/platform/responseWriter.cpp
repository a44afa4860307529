#include "platform/responseWriter.hpp"

namespace platform {

net::awaitable<writeResult> ResponseWriter::Write(std::string_view data) {
  // a coroutine, so that the piece the span refers to lives as long as the write
  co_return co_await Write(std::span<const std::string_view>(&data, 1));
}

net::awaitable<errorCode> ResponseWriter::Flush() {
  co_return make_error_code(boost::system::errc::operation_not_supported);
}

net::awaitable<writeResult> ResponseWriter::SendFile(int, std::uint64_t, std::uint64_t) {
  co_return writeResult{0, make_error_code(boost::system::errc::operation_not_supported)};
}

}  // namespace platform
