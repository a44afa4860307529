// HTTP dates from a client (If-Modified-Since, If-Unmodified-Since, If-Range): whatever
// parses must format back to a date that parses to the same time; any time that formats
// must parse back to itself.

#include <cstring>
#include <string>

#include "fuzzCheck.hpp"
#include "platform/httpDate.hpp"

namespace {

/// An IMF-fixdate is always this long: "Sun, 06 Nov 1994 08:49:37 GMT".
constexpr std::size_t fixdateLength = 29;

void checkRoundTrip(std::time_t t) {
  std::string text = platform::formatHTTPDate(t);
  if (text.empty()) return;  // a year outside 0000-9999
  fuzz::check(text.size() == fixdateLength, "a formatted date has the IMF-fixdate length");
  std::optional<std::time_t> back = platform::parseHTTPDate(text);
  fuzz::check(back.has_value(), "a formatted date parses");
  fuzz::check(*back == t, "a formatted date parses to the time it was made from");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzz::asText(data, size);

  // the input as a header value
  if (std::optional<std::time_t> t = platform::parseHTTPDate(text)) {
    std::string again = platform::formatHTTPDate(*t);
    fuzz::check(!again.empty(), "every parsed date has a four-digit year");
    // an IMF-fixdate comes back as it was, but for the day name, which is not checked
    if (text.size() == fixdateLength && text[3] == ',') {
      fuzz::check(again.substr(3) == text.substr(3), "an IMF-fixdate formats back to itself");
    }
    checkRoundTrip(*t);
  }

  // the input's first bytes as a time, negative and far-off ones included
  if (size >= sizeof(std::time_t)) {
    std::time_t t;
    std::memcpy(&t, data, sizeof t);
    checkRoundTrip(t);
  }
  return 0;
}
