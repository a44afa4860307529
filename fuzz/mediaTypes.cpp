// The system's media-type lists, as if any text stood in them. The input is read as a
// shared-mime-info globs2 file over the built-in table and as a mime.types file into an empty
// one; every row stored must be a media type that can stand in a Content-Type header, and
// lookups must find it.

#include <string>

#include "fuzzCheck.hpp"
#include "platform/mediaTypes.hpp"

namespace {

/// Every row: a key with a dot, a value that is a stored media type, safe in a header line,
/// found by lookup as it is and in upper case when that is not a key of its own.
void checkTable(const platform::mediaTable& table) {
  for (const auto& [ext, type] : table) {
    fuzz::check(ext.size() >= 2 && ext.front() == '.', "a key is a dot and an extension");
    std::optional<std::string> again = platform::listedMediaType(type);
    fuzz::check(again && *again == type, "a stored type is a media type in its stored form");
    for (char c : type) {
      auto b = static_cast<unsigned char>(c);
      fuzz::check((b >= 0x20 || b == '\t') && b != 0x7F, "a stored type holds no control bytes");
    }
    fuzz::check(platform::lookupMediaType(table, ext) == type, "a key finds its row");
    std::string upper = ext;
    for (char& c : upper) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    bool lowerCase = true;
    for (char c : ext) lowerCase = lowerCase && !(c >= 'A' && c <= 'Z');
    if (lowerCase && !table.contains(upper)) {
      fuzz::check(platform::lookupMediaType(table, upper) == type, "an upper-case extension finds the lower-case row");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzz::asText(data, size);

  // globs2 rows never replace a row already in the table
  const platform::mediaTable builtin = platform::builtinMediaTypes();
  platform::mediaTable globs = builtin;
  platform::addGlobsRows(globs, text);
  for (const auto& [ext, type] : builtin) {
    fuzz::check(globs.at(ext) == type, "globs2 rows keep the rows already there");
  }
  for (const auto& [ext, type] : globs) {
    fuzz::check(ext.find_first_of("?*[") == std::string::npos, "a globs2 key is a literal extension");
  }
  checkTable(globs);

  platform::mediaTable mimeTypes;
  platform::addMimeTypesRows(mimeTypes, text);
  checkTable(mimeTypes);
  // the same text read twice gives the same table: later rows replace, never accumulate
  platform::mediaTable twice = mimeTypes;
  platform::addMimeTypesRows(twice, text);
  fuzz::check(twice == mimeTypes, "reading a mime.types text again changes nothing");
  return 0;
}
