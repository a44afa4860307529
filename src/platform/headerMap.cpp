#include "platform/headerMap.hpp"

#include <array>
#include <charconv>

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
  field& f = fields[count++];
  // A slot keeps its name from the last response, most often the name given now: a name equal
  // to a canonical one is canonical already. Otherwise clear() and append keep the capacity.
  if (f.name != name) {
    f.name.clear();
    appendCanonicalName(f.name, name);
  }
  f.value.assign(value);
  if (value.find('\r') != std::string_view::npos || value.find('\n') != std::string_view::npos) {
    for (char& c : f.value) {
      if (c == '\r' || c == '\n') c = ' ';
    }
  }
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

void appendNumber(std::string& out, std::uint64_t n) {
  char digits[24];
  auto r = std::to_chars(digits, digits + sizeof digits, n);
  out.append(digits, r.ptr);
}

void appendCanonicalName(std::string& out, std::string_view name) {
  const std::size_t start = out.size();
  out.append(name);
  // a name that is no token stays as it was given
  char* to = out.data() + start;
  bool upper = true;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const unsigned char kind = tokenClass[static_cast<unsigned char>(c)];
    if (kind == 0) {
      out.replace(start, name.size(), name);
      return;
    }
    // letters differ from their capitals in the 0x20 bit alone
    if (kind == 1) to[i] = static_cast<char>(upper ? (c & ~0x20) : (c | 0x20));
    upper = (c == '-');
  }
}

}  // namespace platform
