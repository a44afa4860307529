// Content sniffing over any bytes: only the first 512 are looked at, and the answer is always
// a media type.

#include <memory>

#include "fuzzCheck.hpp"
#include "platform/sniff.hpp"

namespace {

constexpr std::size_t sniffLength = 512;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view all = fuzz::asText(data, size);
  std::string_view type = platform::sniffContentType(all);
  fuzz::check(!type.empty() && type.find('/') != std::string_view::npos, "sniffing always names a media type");

  // the first 512 bytes alone, in a block of exactly their size, so that any look past them
  // is a heap overflow
  const std::size_t n = std::min(size, sniffLength);
  std::unique_ptr<char[]> head(new char[n]);
  std::copy(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n), head.get());
  fuzz::check(platform::sniffContentType({head.get(), n}) == type, "bytes after the first 512 change nothing");
  return 0;
}
