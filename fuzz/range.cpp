// The Range header against a file size. The input is the size in decimal digits, a line feed,
// and the header value ("1000\nbytes=0-99,-5"); without a line feed it is all value and the
// size is 0.

#include <algorithm>
#include <limits>

#include "fuzzCheck.hpp"
#include "platform/byteRanges.hpp"

namespace {

/// The digits at the front of `text` as a number, saturating; anything after them is ignored.
std::uint64_t leadingNumber(std::string_view text) {
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    const unsigned d = static_cast<unsigned>(c - '0');
    v = v > (max - d) / 10 ? max : v * 10 + d;
  }
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = fuzz::asText(data, size);
  std::uint64_t fileSize = 0;
  std::string_view value = input;
  if (std::size_t lf = input.find('\n'); lf != std::string_view::npos) {
    fileSize = leadingNumber(input.substr(0, lf));
    value = input.substr(lf + 1);
  }

  platform::rangeRequest got = platform::parseRange(value, fileSize);
  using platform::rangeOutcome;

  fuzz::check((got.outcome == rangeOutcome::none) == value.empty(), "only an empty header asks for nothing");
  if (!value.empty() && !value.starts_with("bytes=")) {
    fuzz::check(got.outcome == rangeOutcome::malformed, "another unit is malformed");
  }
  if (got.outcome != rangeOutcome::ok) {
    fuzz::check(got.ranges.empty(), "ranges come only with ok");
    // an empty file has no bytes to overlap, so nothing adds up to more than it either
    fuzz::check(fileSize > 0 || got.outcome != rangeOutcome::ignored, "no range overlaps an empty file");
    return 0;
  }
  fuzz::check(fileSize > 0, "no range overlaps an empty file");
  fuzz::check(!got.ranges.empty(), "ok carries ranges");
  auto listItems = static_cast<std::size_t>(std::count(value.begin(), value.end(), ',')) + 1;
  fuzz::check(got.ranges.size() <= listItems, "at most one range per list item");

  std::uint64_t total = 0;
  for (const platform::byteRange& r : got.ranges) {
    fuzz::check(r.length > 0, "a range holds at least one byte");
    fuzz::check(r.start < fileSize, "a range starts inside the file");
    fuzz::check(r.length <= fileSize - r.start, "a range ends inside the file");
    total += r.length;  // each term is at most fileSize, checked below before it can wrap
    fuzz::check(total <= fileSize, "ok ranges add up to no more than the file");
  }
  return 0;
}
