#include "platform/sniff.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>

namespace platform {

namespace {

using namespace std::string_view_literals;

/// One row of a signature table (MIME Sniffing Standard section 6): the bytes at the start of
/// the resource, ANDed with `mask`, must equal `pattern`. An empty mask means every bit counts.
struct signature {
  std::string_view pattern;
  std::string_view mask;
  std::string_view type;
};

// "<!DOCTYPE HTML" and the tags after it, each to be followed by a tag-terminating byte.
constexpr std::string_view htmlTags[] = {
    "<!DOCTYPE HTML", "<HTML", "<HEAD",  "<SCRIPT", "<IFRAME", "<H1",   "<DIV", "<FONT",
    "<TABLE",         "<A",    "<STYLE", "<TITLE",  "<B",      "<BODY", "<BR",  "<P",
    "<!--",
};

constexpr signature textSignatures[] = {
    {"%!PS-Adobe-", "", "application/postscript"},
    // the byte-order marks; the standard's patterns span four bytes
    {"\xFE\xFF\0\0"sv, "\xFF\xFF\0\0"sv, "text/plain; charset=utf-16be"},
    {"\xFF\xFE\0\0"sv, "\xFF\xFF\0\0"sv, "text/plain; charset=utf-16le"},
    {"\xEF\xBB\xBF\0"sv, "\xFF\xFF\xFF\0"sv, "text/plain; charset=utf-8"},
};

constexpr signature imageSignatures[] = {
    {"\0\0\1\0"sv, "", "image/x-icon"},
    {"\0\0\2\0"sv, "", "image/x-icon"},
    {"BM", "", "image/bmp"},
    {"GIF87a", "", "image/gif"},
    {"GIF89a", "", "image/gif"},
    {"RIFF\0\0\0\0WEBPVP"sv, "\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/webp"},
    {"\x89PNG\r\n\x1A\n", "", "image/png"},
    {"\xFF\xD8\xFF", "", "image/jpeg"},
};

constexpr signature audioVideoSignatures[] = {
    {"FORM\0\0\0\0AIFF"sv, "\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF"sv, "audio/aiff"},
    {"ID3", "", "audio/mpeg"},
    {"OggS\0"sv, "", "application/ogg"},
    {"MThd\0\0\0\x06"sv, "", "audio/midi"},
    {"RIFF\0\0\0\0AVI "sv, "\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF"sv, "video/avi"},
    {"RIFF\0\0\0\0WAVE"sv, "\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF"sv, "audio/wave"},
};

// The Embedded OpenType row ("LP" after 34 bytes of anything) is checked on its own.
constexpr signature fontSignatures[] = {
    {"\0\1\0\0"sv, "", "font/ttf"}, {"OTTO", "", "font/otf"},   {"ttcf", "", "font/collection"},
    {"wOFF", "", "font/woff"},      {"wOF2", "", "font/woff2"},
};

constexpr signature archiveSignatures[] = {
    {"\x1F\x8B\x08", "", "application/x-gzip"},
    {"PK\x03\x04", "", "application/zip"},
    {"Rar!\x1A\x07\0"sv, "", "application/x-rar-compressed"},
    {"\0asm"sv, "", "application/wasm"},
};

bool isWhitespaceByte(unsigned char c) {
  return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

bool isTagTerminatingByte(unsigned char c) { return c == ' ' || c == '>'; }

bool isBinaryDataByte(unsigned char c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

unsigned char byteAt(std::string_view s, std::size_t i) { return static_cast<unsigned char>(s[i]); }

bool matches(std::string_view input, const signature& sig) {
  if (input.size() < sig.pattern.size()) return false;
  for (std::size_t i = 0; i < sig.pattern.size(); ++i) {
    unsigned char mask = sig.mask.empty() ? 0xFF : byteAt(sig.mask, i);
    if ((byteAt(input, i) & mask) != byteAt(sig.pattern, i)) return false;
  }
  return true;
}

/// The type of the first row of `table` that `input` matches; empty when none does.
std::string_view firstMatch(std::string_view input, std::span<const signature> table) {
  for (const signature& sig : table)
    if (matches(input, sig)) return sig.type;
  return {};
}

/// `tag` at the start of `input`, letters compared without case (the standard's 0xDF mask),
/// followed by a tag-terminating byte.
bool matchesTag(std::string_view input, std::string_view tag) {
  if (input.size() <= tag.size()) return false;
  for (std::size_t i = 0; i < tag.size(); ++i) {
    unsigned char want = byteAt(tag, i), got = byteAt(input, i);
    if (want >= 'A' && want <= 'Z') got &= 0xDF;
    if (got != want) return false;
  }
  return isTagTerminatingByte(byteAt(input, tag.size()));
}

std::uint32_t bigEndian32(std::string_view s, std::size_t at) {
  return std::uint32_t{byteAt(s, at)} << 24 | std::uint32_t{byteAt(s, at + 1)} << 16 |
         std::uint32_t{byteAt(s, at + 2)} << 8 | std::uint32_t{byteAt(s, at + 3)};
}

/// The size of the ISO base media "ftyp" box at the start of `input`, when there is one whose
/// size fits the input and is a multiple of four.
std::optional<std::size_t> ftypBoxSize(std::string_view input) {
  if (input.size() < 12) return std::nullopt;
  std::uint32_t boxSize = bigEndian32(input, 0);
  if (boxSize > input.size() || boxSize % 4 != 0 || input.substr(4, 4) != "ftyp")
    return std::nullopt;
  return boxSize;
}

/// An ftyp box whose major brand is an AVIF still image or sequence.
bool matchesAVIF(std::string_view input) {
  if (!ftypBoxSize(input)) return false;
  std::string_view brand = input.substr(8, 4);
  return brand == "avif" || brand == "avis";
}

/// An ftyp box naming an "mp4" brand, as major brand or among the compatible ones.
bool matchesMP4(std::string_view input) {
  auto boxSize = ftypBoxSize(input);
  if (!boxSize) return false;
  if (input.substr(8, 3) == "mp4") return true;
  // the four bytes after the major brand are its version
  for (std::size_t at = 16; at + 3 <= *boxSize; at += 4)
    if (input.substr(at, 3) == "mp4") return true;
  return false;
}

/// The length of the EBML variable-size integer starting with `first`: one more than the
/// number of its leading zero bits, at most 8.
std::size_t vintLength(unsigned char first) {
  std::size_t length = 1;
  for (unsigned char mask = 0x80; length < 8 && (first & mask) == 0; mask >>= 1) ++length;
  return length;
}

/// An EBML header whose DocType element (ID 0x4282), within the first 38 bytes, holds "webm",
/// possibly after NUL padding.
bool matchesWebM(std::string_view input) {
  if (!input.starts_with("\x1A\x45\xDF\xA3")) return false;
  for (std::size_t at = 4; at + 1 < input.size() && at < 38; ++at) {
    if (input.substr(at, 2) != "\x42\x82") continue;
    std::size_t data = at + 2;
    if (data >= input.size()) return false;
    // a size whose length runs past the input leaves nothing to match
    data = std::min(data + vintLength(byteAt(input, data)), input.size());
    while (data < input.size() && input[data] == '\0') ++data;
    if (input.substr(data).starts_with("webm")) return true;
  }
  return false;
}

/// Embedded OpenType: the magic "LP" at offset 34. A real header holds binary bytes before it
/// (its version field has NULs), which keeps text that happens to have "LP" there as text.
bool matchesEOT(std::string_view input) {
  if (input.size() < 36 || input.substr(34, 2) != "LP") return false;
  for (std::size_t i = 0; i < 34; ++i)
    if (isBinaryDataByte(byteAt(input, i))) return true;
  return false;
}

}  // namespace

std::string_view sniffContentType(std::string_view head) {
  head = head.substr(0, 512);

  // scriptable types: leading white space is skipped for markup only
  std::string_view markup = head;
  while (!markup.empty() && isWhitespaceByte(byteAt(markup, 0))) markup.remove_prefix(1);
  for (std::string_view tag : htmlTags)
    if (matchesTag(markup, tag)) return "text/html; charset=utf-8";
  if (markup.starts_with("<?xml")) return "text/xml; charset=utf-8";
  if (head.starts_with("%PDF-")) return "application/pdf";

  if (auto type = firstMatch(head, textSignatures); !type.empty()) return type;

  if (auto type = firstMatch(head, imageSignatures); !type.empty()) return type;
  if (matchesAVIF(head)) return "image/avif";

  if (auto type = firstMatch(head, audioVideoSignatures); !type.empty()) return type;
  if (matchesMP4(head)) return "video/mp4";
  if (matchesWebM(head)) return "video/webm";

  if (matchesEOT(head)) return "application/vnd.ms-fontobject";
  if (auto type = firstMatch(head, fontSignatures); !type.empty()) return type;

  if (auto type = firstMatch(head, archiveSignatures); !type.empty()) return type;

  for (char c : head)
    if (isBinaryDataByte(static_cast<unsigned char>(c))) return "application/octet-stream";
  return "text/plain; charset=utf-8";
}

}  // namespace platform
