#pragma once
// The media-type table: extensions to media types.

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace platform {

/// Extension (dot included) to media type.
using mediaTable = std::unordered_map<std::string, std::string>;

/// The built-in rows.
mediaTable builtinMediaTypes();

/// Extends `table` from the system's lists: the first of `globsFiles` that opens, or, only when
/// none opens, every one of `mimeTypesFiles` that opens, in order.
void extendFromSystemLists(mediaTable& table, const std::vector<std::string>& globsFiles,
                           const std::vector<std::string>& mimeTypesFiles);

/// Looks `ext` up as given, then lower-cased; empty text when the table has no row.
std::string_view lookupMediaType(const mediaTable& table, std::string_view ext);

/// The process's table, built on first use (once, under a once-only guard) from the built-in
/// rows and the system's lists, then looked up like lookupMediaType.
std::string_view mediaTypeByExtension(std::string_view ext);

}  // namespace platform
