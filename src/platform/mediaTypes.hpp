#pragma once
// The media-type table: extensions to media types.

#include <optional>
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

/// Adds the rows of one shared-mime-info globs2 text ("weight:type:*.ext" lines) to `table`.
/// An extension already in the table, with exactly the same letters, keeps its row; lines that
/// are comments, short, not a plain "*.ext" pattern or carry a bad type are skipped.
void addGlobsRows(mediaTable& table, std::string_view text);

/// Adds the rows of one mime.types text ("type ext ext ..." lines) to `table`, each extension
/// with a dot in front, replacing earlier rows. Comment lines, lines with fewer than two fields
/// and lines with a bad type are skipped; a field beginning with "#" ends its line.
void addMimeTypesRows(mediaTable& table, std::string_view text);

/// The form in which a type read from a system list is stored: unchanged, with
/// "; charset=utf-8" added to a "text/" type without a charset parameter. Nothing when `type`
/// is not an RFC 9110 media-type.
std::optional<std::string> listedMediaType(std::string_view type);

/// The extension of the last segment of `path`, dot included ("/a/b.tar.gz" gives ".gz");
/// empty when that segment holds no ".".
std::string_view extensionOf(std::string_view path);

/// Looks `ext` up as given, then lower-cased; empty text when the table has no row.
std::string_view lookupMediaType(const mediaTable& table, std::string_view ext);

/// The process's table, built on first use (once, under a once-only guard) from the built-in
/// rows and the system's lists, then looked up like lookupMediaType.
std::string_view mediaTypeByExtension(std::string_view ext);

}  // namespace platform
