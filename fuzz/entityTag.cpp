// The lists of entity tags in "If-Match" and "If-None-Match". The input is the tag to look
// for, a line feed, and the field value ("\"ab\"\nW/\"x\", \"ab\""); without a line feed it is
// all value, and the tag is one the server could have made.

#include <string>

#include "fuzzCheck.hpp"
#include "platform/entityTag.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using platform::listNamesTag;
  using platform::tagComparison;
  std::string_view input = fuzz::asText(data, size);
  std::string_view tag = "\"1-2-3-4\"";
  std::string_view list = input;
  if (std::size_t lf = input.find('\n'); lf != std::string_view::npos) {
    tag = input.substr(0, lf);
    list = input.substr(lf + 1);
  }

  const bool strong = listNamesTag(list, tag, tagComparison::strong);
  const bool weak = listNamesTag(list, tag, tagComparison::weak);
  fuzz::check(!strong || weak, "a strong match is a weak one too");

  // a tag that is one names itself, strongly; marked weak, it names itself weakly only
  const bool wellFormed = tag.size() >= 2 && tag.front() == '"' && tag.back() == '"' &&
                          tag.substr(1, tag.size() - 2).find('"') == std::string_view::npos;
  if (wellFormed) {
    fuzz::check(listNamesTag(tag, tag, tagComparison::strong), "a tag names itself");
    const std::string marked = "W/" + std::string(tag);
    fuzz::check(listNamesTag(marked, tag, tagComparison::weak), "a weak tag names itself weakly");
    fuzz::check(!listNamesTag(marked, tag, tagComparison::strong), "a weak tag is never strong");
  }
  // a list that names the tag still does with a further element (but "*", which stands alone)
  if (weak && list.find('*') == std::string_view::npos) {
    const std::string longer = std::string(list) + ", \"zz\"";
    fuzz::check(listNamesTag(longer, tag, tagComparison::weak), "a further element takes no match away");
  }
  return 0;
}
