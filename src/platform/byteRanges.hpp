#pragma once
// The "Range" request header for the unit "bytes" (RFC 9110 section 14).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

/// One satisfiable range: `length` bytes from `start`, both within the file.
struct byteRange {
  std::uint64_t start = 0;
  std::uint64_t length = 0;

  bool operator==(const byteRange&) const = default;
};

/// What a "Range" header asks of a file.
enum class rangeOutcome {
  none,       ///< no header: send the whole file
  malformed,  ///< not a list of byte ranges: 416 "invalid range"
  noOverlap,  ///< no range touches the file: 416 "invalid range: failed to overlap"
  ignored,    ///< the ranges add up to more than the file: send the whole file
  ok,         ///< send `ranges`
};

/// A parsed "Range" header: the outcome, and the ranges when it is `ok`.
struct rangeRequest {
  rangeOutcome outcome = rangeOutcome::none;
  std::vector<byteRange> ranges;  ///< in the order asked; empty unless outcome is ok
};

/// Parses the "Range" header `value` against a file of `size` bytes. Takes "bytes=" and a comma
/// separated list of "a-b", "a-" and "-n", with optional white space around each; empty list
/// elements are skipped. A range starting at or past the end is dropped, an end past the file is
/// cut to its last byte, "-n" takes the last n bytes (all of them when n exceeds the size) and
/// "-0" is dropped. Empty `value`: none. Another unit, a start after its end, anything but digits,
/// or no range at all: malformed. Every range dropped: noOverlap.
rangeRequest parseRange(std::string_view value, std::uint64_t size);

/// The "Content-Range" value of `r` in a file of `size` bytes: "bytes first-last/size".
std::string contentRange(const byteRange& r, std::uint64_t size);

}  // namespace platform
