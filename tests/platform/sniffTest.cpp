#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "platform/sniff.hpp"

namespace platform {

namespace {

using namespace std::string_literals;

struct sniffCase {
  std::string bytes;
  std::string_view type;
};

void expectSniffed(const std::vector<sniffCase>& cases) {
  for (const sniffCase& c : cases)
    EXPECT_EQ(sniffContentType(c.bytes), c.type) << testing::PrintToString(c.bytes);
}

constexpr const char* html = "text/html; charset=utf-8";
constexpr const char* text = "text/plain; charset=utf-8";
constexpr const char* binary = "application/octet-stream";

}  // namespace

TEST(Sniff, EveryHTMLTagWithEitherTerminator) {
  const char* tags[] = {
      "<!DOCTYPE HTML", "<HTML", "<HEAD",  "<SCRIPT", "<IFRAME", "<H1",   "<DIV", "<FONT",
      "<TABLE",         "<A",    "<STYLE", "<TITLE",  "<B",      "<BODY", "<BR",  "<P",
      "<!--",
  };
  for (std::string tag : tags) {
    EXPECT_EQ(sniffContentType(tag + ">"), html) << tag;
    std::string lower = tag;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(sniffContentType(lower + " x"), html) << lower;
  }
}

TEST(Sniff, MarkupEdges) {
  expectSniffed({
      {"<HtMl><body>", html},     // letters ignore case
      {" \t\n\f\r<html>", html},  // leading white space is skipped
      {"\n\n<!DOCTYPE html>\n", html},
      {"<htmlx>", text},  // the tag must end
      {"<html", text},    // ... with a byte that is there
      {"<html\n", text},  // LF does not end a tag
      {"<!DOCTYPEHTML>", text},
      {"<h1 >", html},
      {"x<html>", text},     // only at the start
      {"\v<html>", binary},  // VT is no white space and is binary
      {"<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"\r\n<?xml", "text/xml; charset=utf-8"},
      {"<?XML", text},  // "<?xml" is matched exactly
      {"%PDF-1.7\n", "application/pdf"},
      {" %PDF-1.7", text},  // no white space before a PDF signature
      {"%!PS-Adobe-3.0\n", "application/postscript"},
  });
}

TEST(Sniff, ByteOrderMarks) {
  expectSniffed({
      {"\xFE\xFF\0h"s, "text/plain; charset=utf-16be"},
      {"\xFF\xFEh\0"s, "text/plain; charset=utf-16le"},
      {"\xEF\xBB\xBFhi", "text/plain; charset=utf-8"},
      {"\xFE\xFF", text},            // the mark's pattern spans four bytes
      {"\xEF\xBB\xBF<html>", text},  // a mark hides the markup
  });
}

TEST(Sniff, Images) {
  expectSniffed({
      {"\0\0\1\0\1\0"s, "image/x-icon"},
      {"\0\0\2\0\1\0"s, "image/x-icon"},  // cursor
      {"BM\x36\0\0\0"s, "image/bmp"},
      {"GIF87a\1\0"s, "image/gif"},
      {"GIF89a\1\0"s, "image/gif"},
      {"GIF88a\1\0"s, binary},
      {"RIFF\x24\0\0\0WEBPVP8 "s, "image/webp"},
      {"RIFF\x24\0\0\0WEBQVP8 "s, binary},
      {"\x89PNG\r\n\x1A\n\0\0\0\rIHDR"s, "image/png"},
      {"\xFF\xD8\xFF\xE0\0\x10JFIF"s, "image/jpeg"},
      {"\0\0\0\x1C"
       "ftypavif\0\0\0\0avifmif1miaf"s,
       "image/avif"},
  });
}

TEST(Sniff, AudioAndVideo) {
  expectSniffed({
      {"FORM\0\0\0\x20"
       "AIFFCOMM"s,
       "audio/aiff"},
      {"ID3\4\0\0\0\0\0\0"s, "audio/mpeg"},
      {"OggS\0\2\0\0"s, "application/ogg"},
      {"MThd\0\0\0\6\0\1"s, "audio/midi"},
      {"MThd\0\0\0\7\0\1"s, binary},  // the header length must be 6
      {"RIFF\0\0\0\0AVI LIST"s, "video/avi"},
      {"RIFF\x24\0\0\0WAVEfmt "s, "audio/wave"},
      // MP4: "mp4" as the major brand, or among the compatible brands
      {"\0\0\0\x18"
       "ftypmp42\0\0\0\0isommp42"s,
       "video/mp4"},
      {"\0\0\0\x18"
       "ftypisom\0\0\0\0iso2mp41"s,
       "video/mp4"},
      {"\0\0\0\x18"
       "ftypisom\0\0\0\0iso2avc1"s,
       binary},  // no mp4 brand
      {"\0\0\0\x40"
       "ftypmp42\0\0\0\0isommp42"s,
       binary},  // box larger than the input
      {"\0\0\0\x17"
       "ftypmp42\0\0\0\0isommp4"s,
       binary},  // box size not a multiple of 4
      // WebM: an EBML header whose DocType is "webm"
      {"\x1A\x45\xDF\xA3\x9F\x42\x86\x81\x01\x42\xF7\x81\x01\x42\x82\x84"
       "webm"s,
       "video/webm"},
      {"\x1A\x45\xDF\xA3\x9F\x42\x82\x86\0\0webm"s, "video/webm"},  // NUL padding
      {"\x1A\x45\xDF\xA3\x9F\x42\x82\x88"
       "matroska"s,
       binary},
      {"\x1A\x45\xDF\xA3\x42\x82"s, binary},  // DocType cut off
      {"\x1A\x45\xDF\xA3\x42\x82\x01\0y"s, binary},  // DocType size longer than the input
  });
}

TEST(Sniff, FontsAndArchives) {
  std::string eot(34, '\0');
  eot += "LP";
  expectSniffed({
      {eot, "application/vnd.ms-fontobject"},
      {std::string(34, 'x') + "LP", text},  // text that has "LP" there is still text
      {"\0\1\0\0\0\x0C"s, "font/ttf"},
      {"OTTO\0\x0C"s, "font/otf"},
      {"ttcf\0\1\0\0"s, "font/collection"},
      {"wOFF\0\1\0\0"s, "font/woff"},
      {"wOF2\0\1\0\0"s, "font/woff2"},
      {"\x1F\x8B\x08\0\0\0"s, "application/x-gzip"},
      {"\x1F\x8B\x07\0\0\0"s, binary},  // only deflate
      {"PK\x03\x04\x14\0"s, "application/zip"},
      {"Rar!\x1A\x07\0\xCF"s, "application/x-rar-compressed"},
      {"Rar!\x1A\x07\x01\0"s, binary},  // RAR 5 is not in the table
      {"\0asm\1\0\0\0"s, "application/wasm"},
  });
}

TEST(Sniff, TextOrBinary) {
  expectSniffed({
      {"", text},  // nothing at all is text
      {"plain words\n", text},
      {"\t\n\f\r\x1B[0m", text},       // HT LF FF CR ESC are text
      {"\x7F\x80\xC3\xA9\xFF", text},  // DEL and high bytes are text
      {"abc\0"s, binary},
      {"\x08", binary},
      {"\x0B", binary},
      {"\x0E", binary},
      {"\x1A", binary},
      {"\x1C", binary},
      {"\x1F", binary},
      {std::string(511, 'a') + '\1', binary},  // the last byte looked at
      {std::string(512, 'a') + '\1', text},    // beyond the first 512 bytes
  });
}

}  // namespace platform
