/*
 * Gathers a record's buffers into non-blocking sendmsg calls and falls back to a coroutine wait
 * when the socket is full. Progress lives in the record's `first` and `skip`, so each new try
 * resumes at the exact byte where the last one stopped.
 */
#include "platform/socketSend.hpp"

#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>

#include "platform/connWatch.hpp"

namespace platform {

net::awaitable<errorCode> retryAfter(connection& c, int error) {
  if (error == EINTR) co_return errorCode{};
  errorCode ec;
  if (error == EAGAIN || error == EWOULDBLOCK) {
    // A deadline already set is left as it is, so further waits do not push it back.
    if (c.deadline == steadyClock::time_point::max())
      setDeadline(c, steadyClock::now() + c.config.writeTimeout);
    auto [wec] = co_await c.socket.async_wait(net::ip::tcp::socket::wait_write, useTuple);
    if (!wec) co_return errorCode{};
    ec = wec;
  } else {
    ec = errorCode(error, boost::system::system_category());
  }
  endConnection(c);
  co_return ec;
}

bool sendNow(connection& c, outgoing& o, errorCode& ec) {
  // An ending connection is refused before its socket is touched.
  if (c.state == connState::ending) {
    ec = net::error::broken_pipe;
    return false;
  }
  while (o.first < o.count) {
    std::array<iovec, 16> iov;
    std::size_t n = 0;
    for (std::size_t i = o.first; i < o.count; ++i) {
      const std::size_t at = i == o.first ? o.skip : 0;
      if (o.buffers[i].size() == at) continue;
      iov[n++] = {const_cast<char*>(static_cast<const char*>(o.buffers[i].data())) + at,
                  o.buffers[i].size() - at};
    }
    // Only empty buffers were left, which counts as everything sent.
    if (n == 0) break;
    msghdr msg{};
    msg.msg_iov = iov.data();
    msg.msg_iovlen = n;
    // MSG_NOSIGNAL turns a closed peer into EPIPE instead of a SIGPIPE that could kill the
    // process.
    const ssize_t sent =
        ::sendmsg(c.socket.native_handle(), &msg, o.flags | MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
      ec = errorCode(errno, boost::system::system_category());
      endConnection(c);
      return false;
    }
    // step past what went
    std::size_t left = static_cast<std::size_t>(sent);
    // With buffers of 100 and 50 bytes and 120 sent, the first is passed, leaving `first` 1 and
    // `skip` 20.
    while (o.first < o.count && left >= o.buffers[o.first].size() - o.skip) {
      left -= o.buffers[o.first].size() - o.skip;
      o.skip = 0;
      ++o.first;
    }
    o.skip += left;
  }
  return true;
}

net::awaitable<errorCode> sendRest(connection& c, outgoing o) {
  if (c.deadline == steadyClock::time_point::max())
    setDeadline(c, steadyClock::now() + c.config.writeTimeout);
  // the socket was full a moment ago: room is waited for before the next try
  for (;;) {
    errorCode ec = co_await retryAfter(c, EAGAIN);
    if (ec) co_return ec;
    // False with `ec` empty means full again, so the loop waits once more.
    if (sendNow(c, o, ec) || ec) co_return ec;
  }
}

outgoing& threadOutgoing() {
  thread_local outgoing o;
  o.count = o.first = o.skip = 0;
  o.flags = 0;
  return o;
}

net::awaitable<errorCode> send(connection& c, outgoing& o) {
  errorCode ec;
  if (sendNow(c, o, ec) || ec) co_return ec;
  co_return co_await sendRest(c, o);
}

}  // namespace platform
