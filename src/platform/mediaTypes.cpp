#include "platform/mediaTypes.hpp"

#include <mutex>

#include "platform/fs.hpp"
#include "platform/headerMap.hpp"

namespace platform {

namespace {

bool isTokenChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

/// Reads a token (RFC 9110 section 5.6.2) at `pos` into `out`; false when there is none.
bool readToken(std::string_view s, std::size_t& pos, std::string_view& out) {
  std::size_t start = pos;
  while (pos < s.size() && isTokenChar(static_cast<unsigned char>(s[pos]))) ++pos;
  out = s.substr(start, pos - start);
  return pos > start;
}

/// Steps over a quoted-string (RFC 9110 section 5.6.4) that starts at `pos`; false when it is
/// malformed or unterminated. Control bytes other than tab are refused, so nothing read from a
/// list can break a header line.
bool skipQuotedString(std::string_view s, std::size_t& pos) {
  ++pos;  // the opening quote
  while (pos < s.size()) {
    auto c = static_cast<unsigned char>(s[pos]);
    if (c == '"') {
      ++pos;
      return true;
    }
    if (c == '\\') {
      if (++pos == s.size()) return false;
      c = static_cast<unsigned char>(s[pos]);
    }
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
    ++pos;
  }
  return false;
}

void skipOWS(std::string_view s, std::size_t& pos) {
  while (pos < s.size() && (s[pos] == ' ' || s[pos] == '\t')) ++pos;
}

/// What parsing a media type tells.
struct mediaTypeParts {
  std::string_view type;    ///< the part before "/"
  bool hasCharset = false;  ///< a "charset" parameter is present
};

/// Parses `s` as an RFC 9110 media-type: type "/" subtype *( OWS ";" OWS [ parameter ] ),
/// a parameter being token "=" ( token / quoted-string ). Nothing when `s` is not one.
std::optional<mediaTypeParts> parseMediaType(std::string_view s) {
  std::size_t pos = 0;
  mediaTypeParts parts;
  std::string_view subtype;
  if (!readToken(s, pos, parts.type) || pos == s.size() || s[pos] != '/') return std::nullopt;
  ++pos;
  if (!readToken(s, pos, subtype)) return std::nullopt;
  while (pos < s.size()) {
    skipOWS(s, pos);
    if (pos == s.size() || s[pos] != ';') return std::nullopt;
    ++pos;
    skipOWS(s, pos);
    if (pos == s.size() || s[pos] == ';') continue;  // an empty parameter is allowed
    std::string_view name, value;
    if (!readToken(s, pos, name) || pos == s.size() || s[pos] != '=') return std::nullopt;
    ++pos;
    if (pos < s.size() && s[pos] == '"') {
      if (!skipQuotedString(s, pos)) return std::nullopt;
    } else if (!readToken(s, pos, value)) {
      return std::nullopt;
    }
    if (equalFold(name, "charset")) parts.hasCharset = true;
  }
  return parts;
}

/// Takes the next line of `rest` into `line` (without "\n" or a "\r" before it); false at the
/// end of the text.
bool nextLine(std::string_view& rest, std::string_view& line) {
  if (rest.empty()) return false;
  std::size_t end = rest.find('\n');
  line = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return true;
}

/// The white-space separated fields of a mime.types line, up to the first that begins with "#".
std::vector<std::string_view> mimeTypesFields(std::string_view line) {
  static constexpr std::string_view space = " \t\r\f\v";
  std::vector<std::string_view> fields;
  std::size_t pos = line.find_first_not_of(space);
  while (pos != std::string_view::npos) {
    std::size_t end = line.find_first_of(space, pos);
    std::string_view field = line.substr(pos, end == std::string_view::npos ? end : end - pos);
    if (field.front() == '#') break;
    fields.push_back(field);
    pos = line.find_first_not_of(space, end);
  }
  return fields;
}

}  // namespace

mediaTable builtinMediaTypes() {
  return {
      {".avif", "image/avif"},
      {".css", "text/css; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".wasm", "application/wasm"},
      {".webp", "image/webp"},
      {".xml", "text/xml; charset=utf-8"},
  };
}

std::optional<std::string> listedMediaType(std::string_view type) {
  auto parts = parseMediaType(type);
  if (!parts) return std::nullopt;
  std::string stored(type);
  if (equalFold(parts->type, "text") && !parts->hasCharset) stored += "; charset=utf-8";
  return stored;
}

void addGlobsRows(mediaTable& table, std::string_view text) {
  std::string_view line;
  while (nextLine(text, line)) {
    if (line.starts_with('#')) continue;
    // weight ":" type ":" pattern, further fields ignored
    std::size_t first = line.find(':');
    if (first == std::string_view::npos) continue;
    std::size_t second = line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    std::size_t third = line.find(':', second + 1);
    std::string_view type = line.substr(first + 1, second - first - 1);
    std::string_view pattern =
        line.substr(second + 1, third == std::string_view::npos ? third : third - second - 1);
    // only "*.ext" with a literal, non-empty extension
    if (!pattern.starts_with("*.")) continue;
    std::string_view ext = pattern.substr(1);
    if (ext.size() < 2 || ext.find_first_of("?*[") != std::string_view::npos) continue;
    // the list is sorted by weight, so the first type given for an extension wins
    std::string key(ext);
    if (table.contains(key)) continue;
    if (auto stored = listedMediaType(type)) table.emplace(std::move(key), std::move(*stored));
  }
}

void addMimeTypesRows(mediaTable& table, std::string_view text) {
  std::string_view line;
  while (nextLine(text, line)) {
    std::vector<std::string_view> fields = mimeTypesFields(line);
    if (fields.size() < 2) continue;
    auto stored = listedMediaType(fields[0]);
    if (!stored) continue;
    for (std::size_t i = 1; i < fields.size(); ++i)
      table.insert_or_assign("." + std::string(fields[i]), *stored);
  }
}

void extendFromSystemLists(mediaTable& table, const std::vector<std::string>& globsFiles,
                           const std::vector<std::string>& mimeTypesFiles) {
  std::string text;
  // the shared-mime-info database, when there is one, is the whole story
  for (const std::string& path : globsFiles) {
    if (readWholeFile(path, text)) {
      addGlobsRows(table, text);
      return;
    }
  }
  for (const std::string& path : mimeTypesFiles)
    if (readWholeFile(path, text)) addMimeTypesRows(table, text);
}

std::string_view extensionOf(std::string_view path) {
  // one pass back from the end, to the first "." or "/"
  for (std::size_t i = path.size(); i-- > 0;) {
    if (path[i] == '.') return path.substr(i);
    if (path[i] == '/') break;
  }
  return {};
}

std::string_view lookupMediaType(const mediaTable& table, std::string_view ext) {
  std::string key(ext);
  if (auto it = table.find(key); it != table.end()) return it->second;
  bool changed = false;
  for (char& c : key) {
    char lower = lowerASCII(c);
    changed |= lower != c;
    c = lower;
  }
  if (!changed) return {};
  if (auto it = table.find(key); it != table.end()) return it->second;
  return {};
}

std::string_view mediaTypeByExtension(std::string_view ext) {
  // filled once, then only read: the views handed out stay valid for the life of the process
  static std::once_flag filled;
  static mediaTable table;
  std::call_once(filled, [] {
    table = builtinMediaTypes();
    extendFromSystemLists(table, {"/usr/local/share/mime/globs2", "/usr/share/mime/globs2"},
                          {"/etc/mime.types", "/etc/apache2/mime.types", "/etc/apache/mime.types",
                           "/etc/httpd/conf/mime.types"});
  });
  // most requests ask for the extension of the one before: its answer is kept, per thread
  thread_local std::string lastExt;
  thread_local std::string_view lastType;
  if (ext != lastExt) {
    lastType = lookupMediaType(table, ext);
    lastExt.assign(ext);
  }
  return lastType;
}

}  // namespace platform
