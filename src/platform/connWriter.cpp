#include "platform/connWriter.hpp"

#include <netinet/in.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>

#include "platform/connWatch.hpp"
#include "platform/httpDate.hpp"
#include "platform/socketSend.hpp"
#include "platform/threadPool.hpp"

namespace platform {

namespace {

/// The most pieces that one write sends without copying them first.
constexpr std::size_t maxPieces = 8;
/// Response storage lent to the responses of this thread (16 kept), so that a warm thread
/// writes heads and holds bodies without allocating.
threadPool<responseStorage>& storagePool() {
  thread_local threadPool<responseStorage> pool(16);
  return pool;
}

std::string_view reasonPhrase(int status) {
  auto text = http::obsolete_reason(http::int_to_status(static_cast<unsigned>(status)));
  if (text.empty() || text == "<unknown-status>") return "Unknown";
  return {text.data(), text.size()};
}

bool bodyAllowed(int status) { return !(status >= 100 && status < 200) && status != 204 && status != 304; }

/// The body length that a "Content-Length" of `cl` declares, when it is a plain number.
std::optional<std::uint64_t> declaredLength(std::string_view cl) {
  if (cl.empty()) return std::nullopt;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), n);
  if (ec != std::errc{} || end != cl.data() + cl.size()) return std::nullopt;
  return n;
}

/// A chunk's size line: `n` in hexadecimal and a line break, written into `line`.
std::string_view sizeLine(std::array<char, 24>& line, std::uint64_t n) {
  auto r = std::to_chars(line.data(), line.data() + line.size() - 2, n, 16);
  *r.ptr++ = '\r';
  *r.ptr++ = '\n';
  return {line.data(), static_cast<std::size_t>(r.ptr - line.data())};
}

std::uint64_t totalSize(std::span<const std::string_view> pieces) {
  std::uint64_t n = 0;
  for (std::string_view p : pieces) n += p.size();
  return n;
}

}  // namespace

connWriter::connWriter(connection& c, bool isHead, unsigned version, bool keepAlive)
    : c_(c), isHead_(isHead), version_(version), keepAlive_(keepAlive) {}

connWriter::~connWriter() {
  if (!store_) return;
  store_->headers.clear();
  store_->head.clear();
  store_->held.clear();
  storagePool().giveBack(std::move(store_));
}

responseStorage& connWriter::storage() {
  if (!store_) store_ = storagePool().borrow([] { return std::make_unique<responseStorage>(); });
  return *store_;
}

headerMap& connWriter::Header() { return storage().headers; }

void connWriter::WriteHeader(int status) {
  if (status_ != 0) return;
  status_ = (status < 100 || status > 999) ? 500 : status;
}

void connWriter::SetWriteDeadline(steadyClock::time_point t) { setDeadline(c_, t); }

net::awaitable<writeResult> connWriter::Write(std::span<const std::string_view> pieces) {
  if (status_ == 0) WriteHeader(200);
  if (c_.state == connState::ending) co_return writeResult{0, net::error::broken_pipe};
  if (!bodyAllowed(status_)) co_return writeResult{0, make_error_code(boost::system::errc::operation_not_supported)};
  const std::uint64_t total = totalSize(pieces);
  if (isHead_) {
    taken_ += total;
    co_return writeResult{static_cast<std::size_t>(total), {}};
  }
  // a declared length is known from the first byte on, so that no byte past it is ever taken
  if (!started_ && declaredLength(storage().headers.get("Content-Length"))) startBody(false);
  const std::uint64_t room = framing_ == framing::length ? declared_ - taken_ : total;
  const std::uint64_t n = std::min(total, room);
  taken_ += n;
  // the last bytes of a declared body go at once, with the head when it is still to go: held
  // back, they would only be copied
  const bool completes = framing_ == framing::length && taken_ == declared_;

  // the pieces cut at `n`
  std::array<std::string_view, maxPieces> kept;
  std::size_t nk = 0;
  std::string& held = storage().held;
  const bool fits = !completes && held.size() + n <= holdLimit;
  std::uint64_t left = n;
  for (std::string_view piece : pieces) {
    if (left == 0) break;
    piece = piece.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(left, piece.size())));
    left -= piece.size();
    if (fits || pieces.size() > maxPieces) {
      held.append(piece);
    } else {
      kept[nk++] = piece;
    }
  }
  errorCode ec;
  if (held.size() > holdLimit || nk > 0 || completes) {
    if (!started_) startBody(false);
    outgoing& o = threadOutgoing();
    const std::uint64_t body = frame(o, std::span<const std::string_view>(kept.data(), nk), 0);
    // what the socket takes at once costs no wait, nor a coroutine for the send
    if (!sendNow(c_, o, ec) && !ec) ec = co_await sendRest(c_, o);
    if (!ec) wentOut(body);
  }
  if (ec) co_return writeResult{0, ec};
  if (n < total) co_return writeResult{static_cast<std::size_t>(n), net::error::message_size};
  co_return writeResult{static_cast<std::size_t>(n), {}};
}

net::awaitable<errorCode> connWriter::Flush() {
  if (status_ == 0) WriteHeader(200);
  if (c_.state == connState::ending) co_return net::error::broken_pipe;
  if (!started_) startBody(false);
  outgoing& o = threadOutgoing();
  const std::uint64_t body = frame(o, {}, 0);
  errorCode ec;
  ec = co_await send(c_, o);
  if (!ec) wentOut(body);
  // a response that flushes is long-lived (an event stream): with its head out and nothing
  // held, it keeps no text meanwhile
  if (!ec && store_) {
    std::string().swap(store_->head);
    std::string().swap(store_->held);
  }
  co_return ec;
}

net::awaitable<writeResult> connWriter::SendFile(int fd, std::uint64_t offset, std::uint64_t count) {
  if (status_ == 0) WriteHeader(200);
  if (c_.state == connState::ending) co_return writeResult{0, net::error::broken_pipe};
  if (!bodyAllowed(status_)) co_return writeResult{0, make_error_code(boost::system::errc::operation_not_supported)};
  if (isHead_) {
    taken_ += count;
    co_return writeResult{static_cast<std::size_t>(count), {}};
  }
  if (!started_) startBody(false);
  if (framing_ == framing::length) count = std::min(count, declared_ - taken_);
  if (count == 0) co_return writeResult{};
  // everything pending goes first, corked to the file's bytes
  outgoing& o = threadOutgoing();
  const std::uint64_t body = frame(o, {}, MSG_MORE, framing_ == framing::chunked ? count : 0);
  errorCode ec;
  ec = co_await send(c_, o);
  if (ec) co_return writeResult{0, ec};
  wentOut(body);
  std::uint64_t sent = 0;
  off_t off = static_cast<off_t>(offset);
  while (sent < count) {
    const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(count - sent, 1u << 30));
    const ssize_t n = ::sendfile(c_.socket.native_handle(), fd, &off, piece);
    if (n > 0) {
      sent += static_cast<std::uint64_t>(n);
      continue;
    }
    if (n == 0) break;  // the file is shorter than asked
    ec = co_await retryAfter(c_, errno);
    if (ec) break;
  }
  taken_ += sent;
  sent_ += sent;
  if (ec) co_return writeResult{static_cast<std::size_t>(sent), ec};
  if (framing_ == framing::chunked) {
    if (sent < count) {
      // the chunk was announced whole: the connection cannot carry on
      endConnection(c_);
      co_return writeResult{static_cast<std::size_t>(sent), net::error::eof};
    }
    outgoing& end = threadOutgoing();
    end.buffers[end.count++] = net::buffer("\r\n", 2);
    ec = co_await send(c_, end);
    if (ec) co_return writeResult{static_cast<std::size_t>(sent), ec};
  }
  co_return writeResult{static_cast<std::size_t>(sent), {}};
}

std::optional<bool> connWriter::outWhole() const {
  const bool whole = started_ && !headPending_ && !isHead_ && framing_ == framing::length &&
                     sent_ == declared_ && (!store_ || store_->held.empty()) && c_.state != connState::ending;
  if (!whole) return std::nullopt;
  return keepAlive_;
}

net::awaitable<bool> connWriter::finish() {
  if (status_ == 0) WriteHeader(200);
  if (c_.state == connState::ending) co_return false;
  if (!started_) startBody(true);
  outgoing& o = threadOutgoing();
  const std::uint64_t body = frame(o, {}, 0, 0, true);
  if (o.count > 0) {
    const errorCode ec = co_await send(c_, o);
    if (ec) co_return false;
    wentOut(body);
  }
  // a body that came out shorter than declared must not look complete
  if (framing_ == framing::length && !isHead_ && sent_ < declared_) co_return false;
  co_return keepAlive_;
}

void connWriter::startBody(bool complete) {
  started_ = true;
  const headerMap& h = storage().headers;

  // One pass over the handler's fields: the length it declared, whether it asked to close,
  // and which fields the framing decides itself (they are written below, not as given).
  constexpr std::size_t none = ~std::size_t{0};
  std::size_t lengthAt = none;
  bool hasDate = false;
  std::uint64_t framingFields = 0;  // bit i: field i is left out
  for (std::size_t i = 0; i < h.count && i < 64; ++i) {
    const std::string& name = h.fields[i].name;
    if (equalFold(name, "Content-Length")) {
      if (lengthAt == none) lengthAt = i;
      framingFields |= std::uint64_t{1} << i;
    } else if (equalFold(name, "Connection")) {
      if (equalFold(h.fields[i].value, "close")) keepAlive_ = false;
      framingFields |= std::uint64_t{1} << i;
    } else if (equalFold(name, "Transfer-Encoding")) {
      framingFields |= std::uint64_t{1} << i;
    } else if (equalFold(name, "Date")) {
      hasDate = true;
    }
  }
  const std::optional<std::uint64_t> length =
      lengthAt == none ? std::nullopt : declaredLength(h.fields[lengthAt].value);
  // the handler's own Connection field stays when nothing replaces it below
  const bool keptConnection = keepAlive_ && version_ >= 11;

  bool writeLength = false;
  if (!bodyAllowed(status_)) {
    framing_ = framing::none;
  } else if (length) {
    framing_ = framing::length;
    declared_ = *length;
    framingFields &= ~(std::uint64_t{1} << lengthAt);  // the handler's field stays where it is
  } else if (complete) {
    // the whole body is known: its length goes in the head. A HEAD response says what a GET
    // would: the length of a body that would have been held back, else nothing.
    framing_ = framing::length;
    declared_ = isHead_ ? taken_ : storage().held.size();
    writeLength = !isHead_ || taken_ <= holdLimit;
  } else if (isHead_) {
    framing_ = framing::none;
  } else if (version_ >= 11) {
    framing_ = framing::chunked;
  } else {
    framing_ = framing::close;
    keepAlive_ = false;
  }

  composeHead(framingFields, keptConnection, writeLength, hasDate);
}

void connWriter::composeHead(std::uint64_t leftOut, bool keptConnection, bool writeLength, bool hasDate) {
  const headerMap& h = storage().headers;
  const std::string_view reason = reasonPhrase(status_);
  const std::string_view date = hasDate ? std::string_view() : httpDateNow();
  // The head is written in place into room measured first: one size for all its pieces.
  std::size_t room = 128 + reason.size() + date.size();  // 128: the fixed pieces, all of them
  for (std::size_t i = 0; i < h.count; ++i)
    room += h.fields[i].name.size() + h.fields[i].value.size() + 4;
  std::string& out = storage().head;
  out.resize(room);
  char* at = out.data();
  auto put = [&at](std::string_view text) {
    std::memcpy(at, text.data(), text.size());
    at += text.size();
  };
  auto putNumber = [&at](std::uint64_t n) { at = std::to_chars(at, at + 20, n).ptr; };
  put("HTTP/1.1 ");
  putNumber(static_cast<std::uint64_t>(status_));
  put(" ");
  put(reason);
  put("\r\n");
  // the map keeps names in canonical form and values without line breaks
  for (std::size_t i = 0; i < h.count; ++i) {
    const auto& f = h.fields[i];
    if (i < 64 && (leftOut >> i & 1) && !(keptConnection && equalFold(f.name, "Connection"))) continue;
    put(f.name);
    put(": ");
    put(f.value);
    put("\r\n");
  }
  if (writeLength) {
    put("Content-Length: ");
    putNumber(declared_);
    put("\r\n");
  }
  if (framing_ == framing::chunked) put("Transfer-Encoding: chunked\r\n");
  if (!keepAlive_) {
    put("Connection: close\r\n");
  } else if (version_ < 11) {
    put("Connection: keep-alive\r\n");
  }
  if (!hasDate) {
    put("Date: ");
    put(date);
    put("\r\n");
  }
  put("\r\n");
  out.resize(static_cast<std::size_t>(at - out.data()));
  headPending_ = true;
}

std::uint64_t connWriter::frame(outgoing& o, std::span<const std::string_view> more, int flags,
                                std::uint64_t announce, bool last) {
  static const std::string none;
  const std::string& held = store_ ? store_->held : none;
  const std::uint64_t body = isHead_ || framing_ == framing::none ? 0 : held.size() + totalSize(more);
  const bool chunked = framing_ == framing::chunked;
  o.flags = flags;
  if (headPending_) o.buffers[o.count++] = net::buffer(store_->head);
  if (body > 0) {
    if (chunked) o.buffers[o.count++] = net::buffer(sizeLine(bodyLine_, body));
    if (!held.empty()) o.buffers[o.count++] = net::buffer(held);
    for (std::string_view piece : more) {
      if (!piece.empty()) o.buffers[o.count++] = net::buffer(piece);
    }
    if (chunked) o.buffers[o.count++] = net::buffer("\r\n", 2);
  }
  if (chunked && announce > 0) o.buffers[o.count++] = net::buffer(sizeLine(fileLine_, announce));
  if (chunked && last) o.buffers[o.count++] = net::buffer("0\r\n\r\n", 5);
  return body;
}

void connWriter::wentOut(std::uint64_t body) {
  headPending_ = false;
  sent_ += body;
  if (store_) store_->held.clear();
}

}  // namespace platform
