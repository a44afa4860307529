#include "platform/headerMap.hpp"

#include <array>
#include <charconv>
#include <cstring>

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

/// True when `text` holds a CR or an LF. Eight bytes at a time: a header value is looked at
/// on every response, and nearly always holds neither.
bool hasLineBreak(std::string_view text) {
  constexpr std::uint64_t ones = 0x0101010101010101u;
  constexpr std::uint64_t highs = 0x8080808080808080u;
  // a byte of x is zero exactly where the high bit of (x - ones) & ~x & highs is set
  auto hasZeroByte = [](std::uint64_t x) { return ((x - ones) & ~x & highs) != 0; };
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + i, 8);
    if (hasZeroByte(word ^ (ones * '\r')) || hasZeroByte(word ^ (ones * '\n'))) return true;
  }
  for (; i < text.size(); ++i) {
    if (text[i] == '\r' || text[i] == '\n') return true;
  }
  return false;
}

/// Stores `value` in `out`, every CR and LF made a space.
void assignValue(std::string& out, std::string_view value) {
  out.clear();  // then an append into the capacity kept: cheaper than assign, which allows overlap
  out.append(value);
  if (!hasLineBreak(value)) return;
  for (char& c : out) {
    if (c == '\r' || c == '\n') c = ' ';
  }
}

/// Removes from `h` the fields called `name` from the `from`th on, keeping the others in order.
void dropFrom(headerMap& h, std::size_t from, std::string_view name) {
  std::size_t kept = from;
  for (std::size_t i = from; i < h.count; ++i) {
    if (equalFold(h.fields[i].name, name)) continue;
    if (kept != i) std::swap(h.fields[kept], h.fields[i]);
    ++kept;
  }
  h.count = kept;
}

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
  // the first field of that name takes the value where it stands; any later ones go
  for (std::size_t i = 0; i < count; ++i) {
    if (!equalFold(fields[i].name, name)) continue;
    assignValue(fields[i].value, value);
    dropFrom(*this, i + 1, name);
    return;
  }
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
  assignValue(f.value, value);
}

void headerMap::del(std::string_view name) { dropFrom(*this, 0, name); }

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
