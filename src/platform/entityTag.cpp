/*
 * Builds a file's tag as quoted hexadecimal fields, and looks a tag up in a header's list by
 * comparing text, quotes included. The view formatEntityTag returns points into the caller's
 * buffer, which must outlive it. The only state shared between calls is the last nonce given, kept
 * in an atomic.
 */
#include "platform/entityTag.hpp"

#include <atomic>
#include <ctime>

namespace platform {

namespace {

/// Appends `n` in lower-case hexadecimal, without leading zeros, at `p`; gives the end.
char* appendHex(char* p, std::uint64_t n) {
  constexpr char digits[] = "0123456789abcdef";
  char reversed[16];
  int count = 0;
  // The body runs once even for 0, which gives "0" and not an empty field. Digits come out lowest
  // first: 0x1f is stored as f, 1 and copied backwards.
  do {
    reversed[count++] = digits[n & 0xf];
    n >>= 4;
  } while (n != 0);
  while (count > 0) *p++ = reversed[--count];
  return p;
}

/// Nanoseconds since the epoch; a time before it counts as the epoch.
std::uint64_t nanoseconds(const timespec& t) {
  if (t.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(t.tv_sec) * 1000000000u + static_cast<std::uint64_t>(t.tv_nsec);
}

bool isWhiteSpace(char c) { return c == ' ' || c == '\t'; }

}  // namespace

std::string_view formatEntityTag(const fileInfo& info, bool settled, std::uint64_t nonce,
                                 entityTagText& out) {
  char* p = out.data();
  *p++ = '"';
  p = appendHex(p, info.inode);
  *p++ = '-';
  p = appendHex(p, info.size);
  *p++ = '-';
  p = appendHex(p, nanoseconds(info.modified));
  *p++ = '-';
  p = appendHex(p, nanoseconds(info.changed));
  if (!settled) {
    *p++ = '-';
    p = appendHex(p, nonce);
  }
  *p++ = '"';
  return {out.data(), static_cast<std::size_t>(p - out.data())};
}

std::uint64_t uniqueNonce() {
  static std::atomic<std::uint64_t> last{0};
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const std::uint64_t clock = nanoseconds(now);
  std::uint64_t before = last.load(std::memory_order_relaxed);
  std::uint64_t given;
  do {
    // With 100 given last, a clock of 90 or 100 gives 101, and one of 250 gives 250. A failed
    // exchange reloads `before`, so the number is worked out again.
    given = clock > before ? clock : before + 1;
  } while (!last.compare_exchange_weak(before, given, std::memory_order_relaxed));
  return given;
}

bool listNamesTag(std::string_view list, std::string_view tag, tagComparison how) {
  std::size_t i = 0;
  auto skipWhiteSpace = [&] {
    while (i < list.size() && isWhiteSpace(list[i])) ++i;
  };
  skipWhiteSpace();
  if (list.substr(i, 1) == "*") {
    ++i;
    skipWhiteSpace();
    // The star counts only when it stands alone: `*, "a"` gives false.
    return i == list.size();
  }
  // #entity-tag: elements between commas, empty ones allowed (RFC 9110 section 5.6.1.2)
  while (i < list.size()) {
    skipWhiteSpace();
    if (i < list.size() && list[i] == ',') {
      ++i;
      continue;
    }
    if (i == list.size()) break;
    bool weak = false;
    if (list.substr(i, 2) == "W/") {
      weak = true;
      i += 2;
    }
    if (i >= list.size() || list[i] != '"') return false;
    const std::size_t close = list.find('"', i + 1);
    if (close == std::string_view::npos) return false;
    const std::string_view opaque = list.substr(i, close + 1 - i);
    i = close + 1;
    skipWhiteSpace();
    // Checked before the comparison, so `"a" "b"` does not name "a". After a match, the rest of
    // the list goes unread.
    if (i < list.size() && list[i] != ',') return false;  // not a list: names nothing
    if (opaque == tag && (how == tagComparison::weak || !weak)) return true;
  }
  return false;
}

}  // namespace platform
