#pragma once
// Entity tags (RFC 9110 section 8.8.3): the strong tag the server makes for a file, and the
// lists of tags that "If-Match" and "If-None-Match" carry.

#include <array>
#include <cstdint>
#include <string_view>

#include "platform/fs.hpp"

namespace platform {

/// Room for one tag: the quotes, four numbers of up to 16 hexadecimal digits and their
/// separators.
using entityTagText = std::array<char, 2 + 5 * 16 + 4>;

/// The strong entity tag of the file `info` describes, written into `out`: a view of it. Made of
/// the file's inode, size, and modification and change times to the nanosecond, so a rewrite,
/// a file put in the path's place, and a time set back all give another tag.
///
/// A file that changed too recently to have `settled` (see settledBy) may yet be rewritten
/// with every one of those left as they are; its tag then carries `nonce` as well, a number the
/// caller never gives twice, and no later answer matches it.
std::string_view formatEntityTag(const fileInfo& info, bool settled, std::uint64_t nonce,
                                 entityTagText& out);

/// A number never given twice by this process, nor by an earlier one: the wall clock in
/// nanoseconds, raised past the last one given where the clock gave it already.
std::uint64_t uniqueNonce();

/// How two tags compare (RFC 9110 section 8.8.3.2).
enum class tagComparison {
  strong,  ///< both strong and equal: "If-Match", "If-Range"
  weak,    ///< equal once "W/" is set aside: "If-None-Match"
};

/// True when the field value `list`, "*" or a comma-separated list of entity tags, names `tag`
/// (a strong tag, quotes included) under `how`. "*" names every tag. A list element that is
/// no entity tag is passed over; a value that is neither "*" nor a list names nothing.
bool listNamesTag(std::string_view list, std::string_view tag, tagComparison how);

}  // namespace platform
