#pragma once
// A request as handlers see it, and the handler type.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/fileCache.hpp"
#include "platform/net.hpp"

namespace platform {

class ResponseWriter;

/// The request fields that the server and its handlers read. The parser keeps the first value
/// of each and checks every other field without keeping it. This is the one list: fieldNames
/// (request.cpp) gives their names in this order.
enum class requestField : unsigned char {
  // the access check, the static file responder and the access log
  authorization,
  ifMatch,
  ifModifiedSince,
  ifNoneMatch,
  ifRange,
  ifUnmodifiedSince,
  range,
  userAgent,
  // live reload: which browser asks (host, userAgent), for which page (referer), whether it
  // loads a document (secFetchDest, secPurpose), and which copy of a page a stream comes back
  // for (lastEventId)
  host,
  referer,
  secFetchDest,
  secPurpose,
  lastEventId,
};
inline constexpr std::size_t requestFieldCount = 13;

/// The field called `name` (letter case ignored), when it is one the server reads.
std::optional<requestField> fieldNamed(std::string_view name);

/// One request as a handler sees it. Valid only while the handler runs: the texts are views into
/// the request head, which the connection keeps until then.
struct Request {
  std::string_view method;    ///< as received, e.g. "GET"
  std::string_view target;    ///< the request target as received
  std::string path;           ///< the percent-decoded path of the target, without the query
  std::string_view rawQuery;  ///< the query after "?", still encoded; empty when none
  bool hasQuery = false;      ///< true when the target held a "?"
  unsigned version = 11;      ///< 10 for HTTP/1.0, 11 for HTTP/1.1
  /// The first value of each field the server reads, by requestField; empty when absent.
  std::array<std::string_view, requestFieldCount> fields{};
  net::ip::tcp::endpoint remote;  ///< the client's end of the connection
  /// The thread's count of file look-ups (lookUps) once the head had arrived.
  std::uint64_t lookUpsAtArrival = noArrival;

  /// The first value of the field `f`, or empty text.
  std::string_view header(requestField f) const { return fields[static_cast<std::size_t>(f)]; }
  /// The first value of the field called `name` (letter case ignored), or empty text; always
  /// empty for a field the server does not read.
  std::string_view header(std::string_view name) const;
  /// Sets the field called `name` to `value`, which the caller keeps alive; false, and nothing
  /// set, for a field the server does not read.
  bool setHeader(std::string_view name, std::string_view value);
};

/// A request handler: a coroutine over a response writer and a request. A wait in it ends with
/// operation_aborted when the client goes away.
using Handler = std::function<net::awaitable<void>(ResponseWriter&, Request&)>;

}  // namespace platform
