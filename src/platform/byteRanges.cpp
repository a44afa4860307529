#include "platform/byteRanges.hpp"

#include <limits>
#include <optional>

namespace platform {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t'; }

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

/// A non-empty run of decimal digits. Values beyond 64 bits saturate: such a position is
/// still well-formed (RFC 9110 section 14.1.1) and lies past the end of any file.
std::optional<std::uint64_t> parsePosition(std::string_view s) {
  if (s.empty()) return std::nullopt;
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const unsigned d = static_cast<unsigned>(c - '0');
    v = v > (max - d) / 10 ? max : v * 10 + d;
  }
  return v;
}

/// One range against `size`: a range, nothing when it does not overlap the file, or
/// false in `wellFormed`.
std::optional<byteRange> parseOneRange(std::string_view item, std::uint64_t size, bool& wellFormed) {
  const std::size_t dash = item.find('-');
  if (dash == std::string_view::npos) {
    wellFormed = false;
    return std::nullopt;
  }
  const std::string_view first = item.substr(0, dash);
  const std::string_view last = item.substr(dash + 1);

  // "-n": the last n bytes.
  if (first.empty()) {
    const std::optional<std::uint64_t> n = parsePosition(last);
    if (!n) {
      wellFormed = false;
      return std::nullopt;
    }
    const std::uint64_t length = *n < size ? *n : size;
    if (length == 0) return std::nullopt;
    return byteRange{size - length, length};
  }

  // "a-" and "a-b".
  const std::optional<std::uint64_t> start = parsePosition(first);
  std::optional<std::uint64_t> end = std::numeric_limits<std::uint64_t>::max();
  if (!last.empty()) end = parsePosition(last);
  if (!start || !end || *start > *end) {
    wellFormed = false;
    return std::nullopt;
  }
  if (*start >= size) return std::nullopt;
  const std::uint64_t lastByte = *end < size - 1 ? *end : size - 1;
  return byteRange{*start, lastByte - *start + 1};
}

}  // namespace

rangeRequest parseRange(std::string_view value, std::uint64_t size) {
  rangeRequest out;
  if (value.empty()) return out;
  constexpr std::string_view unit = "bytes=";
  if (value.substr(0, unit.size()) != unit) {
    out.outcome = rangeOutcome::malformed;
    return out;
  }
  value.remove_prefix(unit.size());

  bool anySpec = false;
  bool wellFormed = true;
  std::uint64_t total = 0;
  bool tooMuch = false;
  while (wellFormed) {
    const std::size_t comma = value.find(',');
    const std::string_view item = trimSpace(value.substr(0, comma));
    if (!item.empty()) {
      anySpec = true;
      if (std::optional<byteRange> r = parseOneRange(item, size, wellFormed)) {
        out.ranges.push_back(*r);
        // Each length is at most `size`, so this sum cannot wrap before it exceeds `size`.
        total += r->length;
        tooMuch = tooMuch || total > size;
      }
    }
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }

  if (!wellFormed || !anySpec) {
    out.outcome = rangeOutcome::malformed;
  } else if (out.ranges.empty()) {
    out.outcome = rangeOutcome::noOverlap;
  } else if (tooMuch) {
    out.outcome = rangeOutcome::ignored;
  } else {
    out.outcome = rangeOutcome::ok;
  }
  if (out.outcome != rangeOutcome::ok) out.ranges.clear();
  return out;
}

std::string contentRange(const byteRange& r, std::uint64_t size) {
  std::string out = "bytes ";
  out += std::to_string(r.start);
  out += '-';
  out += std::to_string(r.start + r.length - 1);
  out += '/';
  out += std::to_string(size);
  return out;
}

}  // namespace platform
