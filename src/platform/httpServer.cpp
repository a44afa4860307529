#include "platform/httpServer.hpp"

namespace platform {

std::string_view Request::header(std::string_view name) const {
  if (headers == nullptr) return {};
  auto it = headers->find(name);
  if (it == headers->end()) return {};
  return it->value();
}

net::awaitable<errorCode> ResponseWriter::Flush() {
  co_return make_error_code(boost::system::errc::operation_not_supported);
}

net::awaitable<writeResult> ResponseWriter::SendFile(int, std::uint64_t, std::uint64_t) {
  co_return writeResult{0, make_error_code(boost::system::errc::operation_not_supported)};
}

std::string listenAndServe(const serverConfig&) { return "not built yet"; }

}  // namespace platform
