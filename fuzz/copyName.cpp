// The name of a page's copy that a returning event stream hands back in "Last-Event-ID".

#include <string>

#include "fuzzCheck.hpp"
#include "reload/policy.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::asText(data, size);
  const std::optional<reload::copyName> name = reload::parseCopyName(input);
  if (!name) return 0;
  // only three fields of lower-case hexadecimal digits, each of one to sixteen, name a copy
  fuzz::check(input.size() >= 5 && input.size() <= 50, "a name is 5 to 50 bytes");
  fuzz::check(input.find_first_not_of("0123456789abcdef-") == std::string_view::npos, "hex digits and dashes");
  const std::string again = reload::formatCopyName(*name);
  fuzz::check(reload::parseCopyName(again) == name, "a name comes back as it went");
  fuzz::check(again.size() <= input.size(), "the name as given is never shorter than its own form");
  return 0;
}
