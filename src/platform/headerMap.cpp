#include "platform/headerMap.hpp"

#include <array>

namespace platform {

namespace {

/// For each byte: 0 when it may not stand in a token (RFC 9110 section 5.6.2), else 1 for a
/// letter and 2 for any other token byte.
constexpr std::array<unsigned char, 256> tokenClass = [] {
  std::array<unsigned char, 256> table{};
  for (int c = '0'; c <= '9'; ++c) table[c] = 2;
  for (int c = 'a'; c <= 'z'; ++c) table[c] = table[c - 'a' + 'A'] = 1;
  for (unsigned char c : std::string_view("!#$%&'*+-.^_`|~")) table[c] = 2;
  return table;
}();

}  // namespace

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lowerASCII(a[i]) != lowerASCII(b[i])) return false;
  }
  return true;
}

std::string_view headerMap::get(std::string_view name) const {
  for (std::size_t i = 0; i < count; ++i) {
    if (equalFold(fields[i].name, name)) return fields[i].value;
  }
  return {};
}

bool headerMap::has(std::string_view name) const {
  for (std::size_t i = 0; i < count; ++i) {
    if (equalFold(fields[i].name, name)) return true;
  }
  return false;
}

void headerMap::set(std::string_view name, std::string_view value) {
  del(name);
  add(name, value);
}

void headerMap::add(std::string_view name, std::string_view value) {
  if (count == fields.size()) fields.emplace_back();
  // assign() reuses the slot's earlier capacity
  fields[count].name.assign(name);
  fields[count].value.assign(value);
  ++count;
}

void headerMap::del(std::string_view name) {
  std::size_t kept = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (equalFold(fields[i].name, name)) continue;
    if (kept != i) std::swap(fields[kept], fields[i]);
    ++kept;
  }
  count = kept;
}

void appendCanonicalName(std::string& out, std::string_view name) {
  // written in place, then put back as it was given when a byte is no token character
  const std::size_t start = out.size();
  out.resize(start + name.size());
  char* to = out.data() + start;
  bool upper = true;
  for (char c : name) {
    const unsigned char kind = tokenClass[static_cast<unsigned char>(c)];
    if (kind == 0) {
      out.replace(start, name.size(), name);
      return;
    }
    // letters differ from their capitals in the 0x20 bit alone
    *to++ = kind == 1 ? static_cast<char>(upper ? (c & ~0x20) : (c | 0x20)) : c;
    upper = (c == '-');
  }
}

}  // namespace platform
