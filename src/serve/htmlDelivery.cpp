#include "serve/htmlDelivery.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <span>

#include "platform/errorResponder.hpp"
#include "platform/fileCache.hpp"
#include "platform/fs.hpp"
#include "platform/headerMap.hpp"
#include "platform/mediaTypes.hpp"
#include "platform/scratchBuffer.hpp"
#include "platform/staticFile.hpp"

namespace serve {

namespace {

/// The body marker, matched exactly, letter case included.
constexpr std::string_view bodyMarker = "</body>";

/// Sets the page's type, caching and length, and its status. A page has no validator and is
/// asked for afresh every time, as every answer from the tree says.
void setPageHeaders(platform::ResponseWriter& w, std::uint64_t length) {
  platform::headerMap& h = w.Header();
  h.set("Content-Type", "text/html; charset=utf-8");
  h.set("Cache-Control", "no-cache");
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, length).ptr;
  h.set("Content-Length", std::string_view(digits, static_cast<std::size_t>(end - digits)));
  w.WriteHeader(200);
}

/// The most bytes of a page kept with it: a page up to this size is kept whole.
constexpr std::size_t keptBytes = platform::scratchBuffer::capacity;

/// The chunks of a large page read in a row while its marker is looked for: a megabyte, a few
/// milliseconds of the thread's time.
constexpr std::uint64_t chunksBetweenTurns = 16;

/// What is kept of a page of `size` bytes whose marker (or end) is at `at` and whose last bytes
/// are `end`: the position, and the last of those bytes that reach back to `at`, when they are
/// no more than keptBytes.
platform::fileNotes pageNotes(std::uint64_t size, std::uint64_t at, std::string_view end) {
  if (end.size() <= keptBytes) return {std::string(end), at, {}};
  const std::uint64_t from = size - end.size();
  if (at < from || size - at > keptBytes) return {{}, at, {}};
  return {std::string(end.substr(static_cast<std::size_t>(at - from))), at, {}};
}

/// Keeps `notes` of `page`, a page read whole into memory as `pieces` (with the snippet when
/// `watch` is on). One that the notes do not hold whole is also copied, as it is sent, into a
/// file in memory: its next requests then go out in one SendFile, as a file's do. Sent in parts
/// around the snippet instead, a page of 100 KiB closes the client's receive window once per
/// response and the window never grows: the client reads it a tenth slower than the file.
void keepPage(const platform::openFile& page, platform::fileNotes&& notes,
              std::span<const std::string_view> pieces, bool watch) {
  if (!platform::takesNotes(page)) return;
  if (watch && notes.bytes.size() < page.info.size) notes.made = platform::memoryFile(pieces);
  platform::keepNotes(page, std::move(notes));
}

/// The page `text` as three pieces with `snippet` at `at`: before it, the snippet, after it.
std::array<std::string_view, 3> piecesAround(std::string_view text, std::size_t at,
                                             std::string_view snippet) {
  return {text.substr(0, at), snippet, text.substr(at)};
}

/// Sends a page of `size` bytes from `fd` with `snippet` at `at`, where `end` holds the page's
/// last bytes (as many as it has): the bytes before them go with SendFile, the rest in one
/// write when `end` reaches back to `at`; without a snippet, the page goes in one SendFile. Each
/// part stops at the first short or failed write; the server then closes the connection.
net::awaitable<void> sendAround(platform::ResponseWriter& w, int fd, std::uint64_t size,
                                std::uint64_t at, std::string_view snippet, std::string_view end) {
  if (snippet.empty()) {
    (void)co_await platform::copyFile(w, fd, 0, size);
    co_return;
  }
  const std::uint64_t from = size - end.size();
  if (from <= at) {
    if (from > 0 && !co_await platform::copyFile(w, fd, 0, from)) co_return;
    const auto pieces = piecesAround(end, static_cast<std::size_t>(at - from), snippet);
    (void)co_await w.Write(pieces);
    co_return;
  }
  if (!co_await platform::copyFile(w, fd, 0, at)) co_return;
  const platform::writeResult written = co_await w.Write(snippet);
  if (written.ec) co_return;
  (void)co_await platform::copyFile(w, fd, at, size - at);
}

}  // namespace

// The wider vectors where the processor has them, chosen once when the program loads; not
// under ThreadSanitizer, whose instrumented chooser would run before its runtime is up.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__SANITIZE_THREAD__)
__attribute__((target_clones("avx2", "default")))
#endif
std::size_t findBodyMarker(std::string_view text) {
  // A block of bytes at a time: the places where "<" stands and ">" stands six bytes on are
  // the only ones compared whole, and in a page they are few.
  using block = char __attribute__((vector_size(32)));
  const char* p = text.data();
  std::size_t i = 0;
  for (; i + sizeof(block) + bodyMarker.size() - 1 <= text.size(); i += sizeof(block)) {
    block first, last;
    std::memcpy(&first, p + i, sizeof first);
    std::memcpy(&last, p + i + bodyMarker.size() - 1, sizeof last);
    const block hit = (first == '<') & (last == '>');
    std::uint64_t words[sizeof(block) / 8];
    std::memcpy(words, &hit, sizeof words);
    std::uint64_t any = 0;
    for (std::uint64_t word : words) any |= word;
    if (any == 0) continue;
    for (std::size_t k = 0; k < sizeof(block); ++k) {
      if (hit[k] != 0 && std::memcmp(p + i + k, bodyMarker.data(), bodyMarker.size()) == 0) return i + k;
    }
  }
  const std::size_t rest = text.substr(i).find(bodyMarker);
  return rest == std::string_view::npos ? rest : i + rest;
}

bool isHTML(std::string_view path) {
  const std::string_view ext = platform::extensionOf(path);
  return platform::equalFold(ext, ".html") || platform::equalFold(ext, ".htm");
}

net::awaitable<void> serveHTMLWithReload(platform::ResponseWriter& w,
                                         const platform::openFile& page, int error, bool watch) {
  // The open file: one that could not be opened is no page to send.
  if (error != 0) {
    co_await platform::sendOpenFailure(w, error, platform::openRoad::page);
    co_return;
  }
  // Pipes and devices may block or never end, and a directory is no page: all are refused.
  if (!page.info.isRegular) {
    co_await platform::sendOpenFailure(w, EACCES, platform::openRoad::page);
    co_return;
  }
  const std::string_view snippet = watch ? reloadSnippet : std::string_view{};
  const std::uint64_t size = page.info.size;

  // A page served before and unchanged since: what was kept of it, without reading it again.
  if (const platform::fileNotes* kept = platform::notesOf(page)) {
    setPageHeaders(w, size + snippet.size());
    const std::uint64_t at = watch ? kept->mark : size;
    if (kept->bytes.size() == size) {
      // kept whole: written from memory, without a coroutine to go around a file
      const auto pieces = piecesAround(kept->bytes, static_cast<std::size_t>(at), snippet);
      (void)co_await w.Write(pieces);
    } else if (watch && kept->made) {
      (void)co_await platform::copyFile(w, kept->made.fd, 0, size + snippet.size());
    } else {
      co_await sendAround(w, page.fd, size, at, snippet, kept->bytes);
    }
    co_return;
  }

  // A page that fits a scratch buffer is read whole and sent from it with the head in one
  // write: its length is what the read found.
  const bool large = size >= platform::scratchBuffer::capacity;
  if (size < platform::scratchBuffer::largeCapacity) {
    platform::scratchBuffer buffer(large);
    const std::ptrdiff_t got = platform::readAt(page.fd, buffer.data(), buffer.size(), 0);
    if (got < 0) {
      co_await platform::sendOpenFailure(w, errno, platform::openRoad::page);
      co_return;
    }
    // a page that grew past the buffer since the look-up is cut at its size then
    const std::size_t length = static_cast<std::size_t>(got) < buffer.size()
                                   ? static_cast<std::size_t>(got)
                                   : static_cast<std::size_t>(size);
    const std::string_view text(buffer.data(), length);
    std::size_t found = findBodyMarker(text);
    if (found == std::string_view::npos) found = text.size();
    const std::size_t at = watch ? found : text.size();
    const auto pieces = piecesAround(text, at, snippet);
    if (length == size) keepPage(page, pageNotes(size, found, text), pieces, watch);
    setPageHeaders(w, text.size() + snippet.size());
    (void)co_await w.Write(pieces);
    co_return;
  }

  // A larger page: find the marker chunk by chunk, each read overlapping the last by the
  // marker's length less one, so that a marker across two chunks is found. A page of many
  // megabytes takes a while: the thread serves its other clients between every few chunks, and
  // stops reading for a client that has gone.
  constexpr std::size_t capacity = platform::scratchBuffer::capacity;
  platform::scratchBuffer buffer;
  std::uint64_t at = size;
  std::string_view tail;  // the bytes from the marker to the end, when the last read holds them
  for (std::uint64_t offset = 0, chunks = 1; watch && offset < size; ++chunks) {
    if (chunks % chunksBetweenTurns == 0) {
      co_await net::post(co_await net::this_coro::executor, net::use_awaitable);
      if ((co_await net::this_coro::cancellation_state).cancelled() != net::cancellation_type::none)
        co_return;
    }
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(capacity, size - offset));
    const std::ptrdiff_t got = platform::readAt(page.fd, buffer.data(), want, offset);
    if (got < 0) {
      co_await platform::sendOpenFailure(w, errno, platform::openRoad::page);
      co_return;
    }
    const std::string_view chunk(buffer.data(), static_cast<std::size_t>(got));
    const std::size_t found = findBodyMarker(chunk);
    if (found != std::string_view::npos) {
      at = offset + found;
      if (offset + chunk.size() == size) tail = chunk.substr(found);
      break;
    }
    if (chunk.size() < want) break;  // the file is shorter than it was: nothing is kept
    if (offset + want == size) {
      platform::keepNotes(page, pageNotes(size, size, {}));  // read through: no marker
      break;
    }
    offset += want - (bodyMarker.size() - 1);
  }
  if (at < size) platform::keepNotes(page, pageNotes(size, at, tail));
  setPageHeaders(w, size + snippet.size());
  co_await sendAround(w, page.fd, size, at, snippet, tail);
}

}  // namespace serve
