#include "platform/staticFile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <random>
#include <vector>

#include "platform/byteRanges.hpp"
#include "platform/entityTag.hpp"
#include "platform/errorResponder.hpp"
#include "platform/fileCache.hpp"
#include "platform/httpDate.hpp"
#include "platform/mediaTypes.hpp"
#include "platform/scratchBuffer.hpp"
#include "platform/sniff.hpp"

namespace platform {

namespace {

constexpr std::size_t sniffLength = 512;
/// A body up to this size is read into a scratch buffer and goes out with the head in one
/// send, which costs less than a send of the head and a sendfile for the body.
constexpr std::uint64_t smallBodyLimit = 16 * 1024;

bool isGetOrHead(std::string_view method) { return method == "GET" || method == "HEAD"; }

/// The validators of the file as the answer describes it: its modification time in whole
/// seconds (absent at the epoch) and its entity tag.
struct validators {
  std::time_t seconds = 0;
  bool known = false;
  std::string_view tag;
};

enum class precondition { proceed, notModified, failed };

/// The preconditions of RFC 9110 section 13.2.2, steps 1 to 4: "If-Match" (strong comparison),
/// else "If-Unmodified-Since"; then "If-None-Match" (weak comparison), else, for GET and HEAD,
/// "If-Modified-Since". A date that does not parse, or a file without a modification time,
/// leaves its header out of account.
precondition evaluatePreconditions(const Request& r, const validators& file) {
  const bool safe = isGetOrHead(r.method);
  if (std::string_view ifMatch = r.header(requestField::ifMatch); !ifMatch.empty()) {
    if (!listNamesTag(ifMatch, file.tag, tagComparison::strong)) return precondition::failed;
  } else if (std::string_view since = r.header(requestField::ifUnmodifiedSince);
             !since.empty() && file.known) {
    std::optional<std::time_t> t = parseHTTPDate(since);
    if (t && file.seconds > *t) return precondition::failed;
  }
  if (std::string_view ifNoneMatch = r.header(requestField::ifNoneMatch); !ifNoneMatch.empty()) {
    if (!listNamesTag(ifNoneMatch, file.tag, tagComparison::weak)) return precondition::proceed;
    return safe ? precondition::notModified : precondition::failed;
  }
  if (std::string_view since = r.header(requestField::ifModifiedSince);
      safe && !since.empty() && file.known) {
    std::optional<std::time_t> t = parseHTTPDate(since);
    if (t && file.seconds <= *t) return precondition::notModified;
  }
  return precondition::proceed;
}

/// True when the request carries any of "If-Match", "If-None-Match", "If-Modified-Since",
/// "If-Unmodified-Since", "If-Range" and "Range".
bool hasConditionalHeaders(const Request& r) {
  for (requestField f : {requestField::ifMatch, requestField::ifNoneMatch, requestField::ifModifiedSince,
                         requestField::ifUnmodifiedSince, requestField::ifRange, requestField::range}) {
    if (!r.header(f).empty()) return true;
  }
  return false;
}

/// True when "Range" is to be used: "If-Range" is absent, or not weighed for this method, or
/// holds (RFC 9110 section 13.1.5): an entity tag must be the file's own, a strong one; a date
/// must equal the modification time to the second.
bool ifRangeHolds(const Request& r, const validators& file) {
  std::string_view ifRange = r.header(requestField::ifRange);
  if (ifRange.empty() || !isGetOrHead(r.method)) return true;
  if (ifRange.front() == '"' || ifRange.starts_with("W/")) return ifRange == file.tag;
  std::optional<std::time_t> t = parseHTTPDate(ifRange);
  return t && file.known && *t == file.seconds;
}

/// The media type that up to the first 512 bytes of the file show, read without moving the
/// file offset; on failure, nothing and the errno in `error`.
std::optional<std::string_view> sniffFile(int fd, int& error) {
  char head[sniffLength];  // on the stack of a plain function: no allocation, no frame space
  const std::ptrdiff_t n = readAt(fd, head, sizeof head, 0);
  if (n < 0) {
    error = errno;
    return std::nullopt;
  }
  return sniffContentType({head, static_cast<std::size_t>(n)});
}

/// A boundary that the parts are most unlikely to hold: 32 random hexadecimal digits.
std::string randomBoundary() {
  constexpr char hex[] = "0123456789abcdef";
  std::random_device device;
  std::string out;
  for (int i = 0; i < 4; ++i) {
    std::uint32_t bits = device();
    for (int j = 0; j < 8; ++j, bits >>= 4) out.push_back(hex[bits & 0xf]);
  }
  return out;
}

/// Sends several ranges as one multipart/byteranges body (RFC 9110 section 14.6), each part
/// headed by its "Content-Range" and, when there is one, the file's "Content-Type" as set on
/// the response so far.
net::awaitable<void> serveMultipart(ResponseWriter& w, const Request& r, int fd,
                                    const std::vector<byteRange>& ranges, std::uint64_t size) {
  // a copy: the response's own is replaced below
  const std::string type(w.Header().get("Content-Type"));
  const std::string boundary = randomBoundary();
  // The line break that ends a slice opens the next delimiter, so it leads each later head.
  std::vector<std::string> heads;
  heads.reserve(ranges.size());
  std::uint64_t length = 0;
  for (const byteRange& range : ranges) {
    std::string head = heads.empty() ? "--" : "\r\n--";
    head += boundary;
    head += "\r\nContent-Range: ";
    head += contentRange(range, size);
    head += "\r\n";
    if (!type.empty()) {
      head += "Content-Type: ";
      head += type;
      head += "\r\n";
    }
    head += "\r\n";
    length += head.size() + range.length;
    heads.push_back(std::move(head));
  }
  const std::string closing = "\r\n--" + boundary + "--\r\n";
  length += closing.size();

  headerMap& h = w.Header();
  h.set("Content-Type", "multipart/byteranges; boundary=" + boundary);
  h.set("Content-Length", std::to_string(length));
  w.WriteHeader(206);
  if (r.method == "HEAD") co_return;

  for (std::size_t i = 0; i < ranges.size(); ++i) {
    const writeResult head = co_await w.Write(heads[i]);
    if (head.ec) co_return;
    if (!co_await copyFile(w, fd, ranges[i].start, ranges[i].length)) co_return;
  }
  (void)co_await w.Write(closing);
}

}  // namespace

net::awaitable<bool> copyFile(ResponseWriter& w, int fd, std::uint64_t offset,
                              std::uint64_t length) {
  while (length > 0) {
    writeResult sent = co_await w.SendFile(fd, offset, length);
    if (sent.ec || sent.n == 0) co_return false;
    const std::uint64_t n = std::min<std::uint64_t>(sent.n, length);
    offset += n;
    length -= n;
  }
  co_return true;
}

bool hasDotDotSegment(std::string_view path) {
  if (path.find("..") == std::string_view::npos) return false;  // nearly always
  std::size_t start = 0;  // where the current segment began
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i < path.size() && path[i] != '/' && path[i] != '\\') continue;
    if (i - start == 2 && path[start] == '.' && path[start + 1] == '.') return true;
    start = i + 1;
  }
  return false;
}

net::awaitable<void> serveFile(ResponseWriter& w, const Request& r, const openFile& file, int error,
                               std::string_view path) {
  // Checked on the request path itself: a "\\" separates on some systems and cleaning does not
  // resolve it.
  if (hasDotDotSegment(r.path)) {
    co_await sendError(w, 400, "invalid URL path");
    co_return;
  }
  // The open file: a failed open is answered by its errno; pipes, devices and directories are
  // never read, as they may block or never end.
  if (error != 0) {
    co_await sendOpenFailure(w, error, openRoad::file);
    co_return;
  }
  if (!file.info.isRegular) {
    co_await sendOpenFailure(w, EACCES, openRoad::file);
    co_return;
  }
  headerMap& h = w.Header();
  // Media type, looked up once: the caller's choice, else the extension's. Set before any
  // other header, so that every answer from here on carries it (a 412 among them).
  if (const std::string_view ext = extensionOf(path); !ext.empty() && !h.has("Content-Type")) {
    const std::string_view type = mediaTypeByExtension(ext);
    if (!type.empty()) h.set("Content-Type", type);
  }

  const std::uint64_t size = file.info.size;
  const timespec mtime = file.info.modified;
  // Whether the file can still change and keep its stamps, judged before any of it is read: the
  // tag then names this answer alone, and no later one matches it.
  const bool settled = settledNow(file.info.changed);
  entityTagText tagBuffer;
  // The epoch stands for "unknown"; so does a year that an HTTP date cannot hold.
  httpDateText modifiedBuffer;
  const std::string_view modifiedText = formatHTTPDate(mtime.tv_sec, modifiedBuffer);
  const validators validated{
      mtime.tv_sec, (mtime.tv_sec != 0 || mtime.tv_nsec != 0) && !modifiedText.empty(),
      formatEntityTag(file.info, settled, settled ? 0 : uniqueNonce(), tagBuffer)};
  if (validated.known) h.set("Last-Modified", modifiedText);
  // Every answer is checked with the server before it is used again (RFC 9111 section 5.2.2.4):
  // a browser that reloads a page asks again for each file it uses, and is told 304 for those
  // unchanged.
  h.set("Cache-Control", "no-cache");
  h.set("ETag", validated.tag);

  // Conditional requests.
  const bool conditional = hasConditionalHeaders(r);
  switch (conditional ? evaluatePreconditions(r, validated) : precondition::proceed) {
    case precondition::failed:
      w.WriteHeader(412);
      co_return;
    case precondition::notModified:
      // A 304 describes the stored response; these would describe a body it does not have.
      h.del("Content-Type");
      h.del("Content-Length");
      h.del("Content-Encoding");
      w.WriteHeader(304);
      co_return;
    case precondition::proceed:
      break;
  }

  // A small file served before and unchanged since is kept whole with it, and not read again.
  const fileNotes* kept = notesOf(file);
  const std::optional<std::string_view> keptBytes =
      kept != nullptr && kept->bytes.size() == size ? std::optional<std::string_view>(kept->bytes)
                                                    : std::nullopt;

  // Media type, when neither the caller nor the extension gave one: what the first bytes show.
  if (!h.has("Content-Type")) {
    int readError = 0;
    const std::optional<std::string_view> sniffed =
        keptBytes ? sniffContentType(keptBytes->substr(0, sniffLength))
                  : sniffFile(file.fd, readError);
    if (!sniffed) {
      co_await sendOpenFailure(w, readError, openRoad::file);
      co_return;
    }
    h.set("Content-Type", *sniffed);
  }

  // Byte ranges.
  rangeRequest ranges;
  if (conditional && ifRangeHolds(r, validated)) ranges = parseRange(r.header(requestField::range), size);
  switch (ranges.outcome) {
    case rangeOutcome::malformed:
      co_await sendError(w, 416, "invalid range");
      co_return;
    case rangeOutcome::noOverlap:
      h.set("Content-Range", "bytes */" + std::to_string(size));
      co_await sendError(w, 416, "invalid range: failed to overlap");
      co_return;
    case rangeOutcome::none:
    case rangeOutcome::ignored:
    case rangeOutcome::ok:
      break;
  }

  h.set("Accept-Ranges", "bytes");
  if (ranges.ranges.size() > 1) {
    co_await serveMultipart(w, r, file.fd, ranges.ranges, size);
    co_return;
  }
  byteRange body{0, size};
  if (ranges.ranges.size() == 1) {
    body = ranges.ranges.front();
    h.set("Content-Range", contentRange(body, size));
  }
  h.set("Content-Length", std::to_string(body.length));
  w.WriteHeader(ranges.ranges.empty() ? 200 : 206);
  if (r.method == "HEAD" || body.length == 0) co_return;
  if (keptBytes) {
    const std::array<std::string_view, 1> piece{keptBytes->substr(
        static_cast<std::size_t>(body.start), static_cast<std::size_t>(body.length))};
    (void)co_await w.Write(piece);
    co_return;
  }
  if (body.length <= smallBodyLimit) {
    // A read error or a file that shrank leaves the body short of its declared length, which
    // the server never lets pass as complete.
    scratchBuffer buffer;
    const std::ptrdiff_t n =
        readAt(file.fd, buffer.data(), static_cast<std::size_t>(body.length), body.start);
    if (n <= 0) co_return;
    const std::string_view read(buffer.data(), static_cast<std::size_t>(n));
    if (body.start == 0 && read.size() == size) keepNotes(file, {std::string(read), size, {}});
    const std::array<std::string_view, 1> piece{read};
    (void)co_await w.Write(piece);
    co_return;
  }
  (void)co_await copyFile(w, file.fd, body.start, body.length);
}

}  // namespace platform
