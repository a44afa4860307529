// A client's bytes as the server reads them: a head with the server's limits, its verdict, the
// request fields a handler sees, the body drained, and the next pipelined request, until the
// server would close the connection. The bytes are read twice, at once and in small pieces,
// and must be understood the same way both times.

#include <algorithm>
#include <string>
#include <vector>

#include "fuzzCheck.hpp"
#include "platform/requestHead.hpp"

namespace {

using platform::errorCode;

/// The server's limits (serverConfig::headLimit and the drain limit of its connections).
constexpr std::size_t headLimit = (1u << 20) + 4096;
constexpr std::uint64_t drainLimit = 256 * 1024;

/// A connection that hands out `bytes` at most `step` at a time, then the end of the stream.
struct pieceStream {
  std::string_view bytes;
  std::size_t step;

  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, errorCode& ec) {
    ec = {};
    if (bytes.empty()) {
      ec = net::error::eof;
      return 0;
    }
    std::size_t n = net::buffer_copy(buffers, net::buffer(bytes.data(), std::min(step, bytes.size())));
    bytes.remove_prefix(n);
    return n;
  }
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers) {
    errorCode ec;
    std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
};

void checkVerdict(const platform::headVerdict& v) {
  static constexpr int known[] = {0, 400, 431, 501, 505};
  fuzz::check(std::find(std::begin(known), std::end(known), v.status) != std::end(known),
              "a verdict is one of the statuses the server answers heads with");
  fuzz::check(v.status == 0 ? v.message.empty() : v.message.starts_with(std::to_string(v.status) + " "),
              "a refusal's message starts with its status");
}

void checkRequest(const platform::Request& req, std::string_view head) {
  const std::string_view target = req.target;
  fuzz::check(target.data() >= head.data() && target.data() + target.size() <= head.data() + head.size(),
              "the request's target is a view into its head");
  fuzz::check(!req.method.empty(), "a request has a method");
  fuzz::check(req.version == 10 || req.version == 11, "a request is HTTP/1.0 or HTTP/1.1");
  for (std::string_view field : req.fields) {
    // a view into the head, or into the parser's copy of a field folded over lines; read whole
    fuzz::check(field.find_first_of("\r\n") == std::string_view::npos, "a kept field holds no line break");
    std::string copy(field);
    fuzz::check(copy.size() == field.size(), "a kept field can be read");
  }
  fuzz::check(req.hasQuery == (target.find('?') != std::string_view::npos), "a query comes with a \"?\"");
  fuzz::check(req.rawQuery.empty() || (req.rawQuery.data() >= target.data() &&
                                       req.rawQuery.data() + req.rawQuery.size() == target.data() + target.size()),
              "the query is the end of the target");
  if (target != "*" && target.front() == '/') {
    fuzz::check(!req.path.empty() && req.path.front() == '/', "an origin-form path stays rooted");
  }
}

/// What a request came to when the bytes ran out before its head was complete.
constexpr std::string_view unanswered = "unanswered";

/// Serves the connection as the server's session loop does, the handler doing nothing, and
/// describes what it understood, one entry per request.
std::vector<std::string> serve(std::string_view bytes, std::size_t step) {
  pieceStream stream{bytes, step};
  // the connection's bytes not yet used up; it grows, and moves as it does, like the server's
  std::string buffer;
  std::vector<std::string> transcript;
  auto readMore = [&](errorCode& ec) {
    char piece[64];
    std::size_t n = stream.read_some(net::buffer(piece, std::min(sizeof piece, step)), ec);
    buffer.append(piece, n);
  };
  // every round reads at least one byte or ends the connection
  for (;;) {
    platform::Request req;
    platform::requestParser parser(req);
    parser.header_limit(static_cast<std::uint32_t>(headLimit));
    parser.body_limit(boost::none);
    errorCode ec = http::error::need_more;
    for (;;) {
      if (!buffer.empty()) {
        std::string moved(buffer);  // between reads the bytes move, as a growing buffer's do
        buffer.swap(moved);
        parser.parseHead(buffer, ec);
        if (ec != http::error::need_more) break;
      }
      if (buffer.size() >= headLimit + 4096) {
        ec = http::error::buffer_overflow;
        break;
      }
      readMore(ec);
      if (ec) break;
    }
    platform::headVerdict verdict = ec ? platform::verdictForReadError(ec, buffer) : platform::checkHead(parser, req);
    checkVerdict(verdict);
    std::string& entry = transcript.emplace_back();
    if (ec && verdict.status == 0) {
      entry = unanswered;
      return transcript;
    }
    entry = std::to_string(verdict.status);
    if (verdict.status != 0) return transcript;

    checkRequest(req, std::string_view(buffer).substr(0, parser.headBytes()));
    entry += ' ';
    entry += req.method;
    entry += ' ';
    entry += req.path;
    entry += '?';
    entry += req.rawQuery;
    if (!parser.keep_alive()) return transcript;
    buffer.erase(0, parser.headBytes());

    // the body is read and dropped, up to the drain limit, which counts its framing with its data
    if (auto length = parser.content_length(); length && *length > drainLimit) return transcript;
    std::uint64_t received = buffer.size();
    while (!parser.is_done()) {
      std::size_t took = 0;
      do {
        took = parser.put(net::buffer(buffer), ec);
        buffer.erase(0, took);
      } while (!ec && took > 0 && !parser.is_done() && !buffer.empty());
      if (parser.is_done()) break;
      if ((ec && ec != http::error::need_more) || received > drainLimit) {
        entry += " body cut";
        return transcript;
      }
      const std::size_t before = buffer.size();
      readMore(ec);
      received += buffer.size() - before;
      if (ec) {
        entry += " body cut";
        return transcript;
      }
    }
    if (auto length = parser.content_length()) {
      fuzz::check(parser.bodyBytes == *length, "a body has its Content-Length");
    }
    entry += " body " + std::to_string(parser.bodyBytes);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes = fuzz::asText(data, size);
  std::vector<std::string> whole = serve(bytes, bytes.size() + 1);
  std::vector<std::string> pieces = serve(bytes, 1 + size % 61);
  // A head cut short may be refused at once or left unanswered, depending on whether its
  // fault came with the first bytes (the parser reads the request line as soon as it can,
  // then waits for the end of the head); the requests before it must be understood the same.
  if (whole.back() == unanswered || pieces.back() == unanswered) {
    whole.pop_back();
    pieces.pop_back();
  }
  fuzz::check(whole == pieces, "a request means the same however the bytes arrive");
  return 0;
}
