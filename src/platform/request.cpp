/*
 * Gives access to request fields by name: both Request methods turn the name into a requestField
 * through fieldNamed, and that number is the slot in Request::fields.
 */
#include "platform/request.hpp"

#include "platform/headerMap.hpp"

namespace platform {

namespace {

/// The names of the fields the server reads, in the order of requestField.
constexpr std::array<std::string_view, requestFieldCount> fieldNames = {
    "Authorization",       "If-Match",    "If-Modified-Since", "If-None-Match", "If-Range",
    "If-Unmodified-Since", "Range",       "User-Agent",        "Host",          "Referer",
    "Sec-Fetch-Dest",      "Sec-Purpose", "Last-Event-ID",
};

}  // namespace

std::optional<requestField> fieldNamed(std::string_view name) {
  for (std::size_t i = 0; i < fieldNames.size(); ++i) {
    // The index is the enum value, so "range" matches entry 6 and gives requestField::range; a
    // name out of step would select another field's slot.
    if (equalFold(fieldNames[i], name)) return static_cast<requestField>(i);
  }
  return std::nullopt;
}

std::string_view Request::header(std::string_view name) const {
  auto f = fieldNamed(name);
  return f ? header(*f) : std::string_view{};
}

bool Request::setHeader(std::string_view name, std::string_view value) {
  auto f = fieldNamed(name);
  if (!f) return false;
  // Replaces a value the parser stored; an empty one makes the field read as absent.
  fields[static_cast<std::size_t>(*f)] = value;
  return true;
}

}  // namespace platform
