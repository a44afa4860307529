#pragma once
// The header map of a response: an ordered list of fields whose storage is kept between
// requests, so that filling it again costs no allocation once the connection is warm.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

struct headerMap {
  struct field {
    std::string name;   ///< in canonical form (see appendCanonicalName)
    std::string value;  ///< as given, but that a line break is a space: it never reaches the wire
  };
  std::vector<field> fields;  ///< slots; only the first `count` are in use
  std::size_t count = 0;

  /// The value of the first field called `name` (letter case ignored), or empty text.
  std::string_view get(std::string_view name) const;
  /// True when a field called `name` is present.
  bool has(std::string_view name) const;
  /// Replaces every field called `name` with one field holding `value`, where the first of them
  /// stood (at the end when there was none).
  void set(std::string_view name, std::string_view value);
  /// Adds a field, keeping those of the same name. The name is stored in canonical form and
  /// the value with every CR and LF made a space.
  void add(std::string_view name, std::string_view value);
  /// Removes every field called `name`.
  void del(std::string_view name);
  /// Empties the map, keeping the storage.
  void clear() { count = 0; }
};

/// `c` with an ASCII capital letter made small; any other byte as it is.
inline char lowerASCII(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

/// True when `a` and `b` are equal with ASCII letters folded.
inline bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i] && lowerASCII(a[i]) != lowerASCII(b[i])) return false;
  }
  return true;
}

/// Appends `n` to `out` in decimal.
void appendNumber(std::string& out, std::uint64_t n);

/// Appends `name` to `out` in canonical form: the first letter and every letter after a
/// hyphen upper case, the rest lower case. A name that is not an HTTP token is appended as it is.
void appendCanonicalName(std::string& out, std::string_view name);

}  // namespace platform
