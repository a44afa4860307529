// A client's bytes as a connection of the server takes them: the server's own session loop
// serves a socket pair in-process, and the client sends arbitrary bytes in pieces of arbitrary
// sizes, reading whatever comes back. After each piece, the serving threads' loops must fall
// idle within a bounded number of turns: the connection waits on its socket, or it has ended;
// a loop that spins never does. Once the client has gone, the connection must end.
//
// The input: control bytes taken from its end, text from its front. A control byte below 240
// sends that many bytes of text plus one; one of 240 and more sends a run of the next control
// byte, 128 KiB for each step past 239 (so that a few bytes of input can fill the connection's
// buffer, as a hostile client's megabyte does).

#include <fuzzer/FuzzedDataProvider.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <string>
#include <vector>

#include "fuzzCheck.hpp"
#include "platform/connection.hpp"
#include "platform/servingThread.hpp"
#include "platform/errorResponder.hpp"
#include "platform/responseWriter.hpp"

namespace {

using namespace platform;

/// What every input may send in runs at the most: a few times the connection's buffer.
constexpr std::size_t runBytesLimit = 4u << 20;

/// A file of 100 KiB for the handler to send, made once.
int fileToSend() {
  static const int fd = [] {
    const int f = ::memfd_create("connectionFuzzer", MFD_CLOEXEC);
    const std::string content(100 * 1024, 'f');
    fuzz::check(f >= 0 && ::write(f, content.data(), content.size()) == ssize_t(content.size()),
                "the file to send is made");
    return f;
  }();
  return fd;
}

/// Answers by the first letter of the path, so that the input chooses how a response is framed
/// and sent: a body past the hold-back in many writes, a flushed (chunked) one, a file, a body
/// shorter than its declared length, an error, or a short body in one write.
net::awaitable<void> answer(ResponseWriter& w, Request& req) {
  const char kind = req.path.size() > 1 ? req.path[1] : ' ';
  switch (kind) {
    case 'b': {
      const std::string piece(5000, 'b');
      for (int i = 0; i < 8; ++i) {
        if ((co_await w.Write(piece)).ec) co_return;
      }
      break;
    }
    case 'f':
      if ((co_await w.Write("flushed")).ec || co_await w.Flush()) co_return;
      (void)co_await w.Write(" and more");
      break;
    case 's':
      (void)co_await w.SendFile(fileToSend(), 0, 100 * 1024);
      break;
    case 'l':
      w.Header().set("Content-Length", "10");
      (void)co_await w.Write("short");
      break;
    case 'e':
      co_await sendError(w, 404, "404 page not found");
      break;
    default:
      (void)co_await w.Write("hello");
  }
}

/// The client's end of the pair, never blocking: what it sends, and what it reads back.
struct clientEnd {
  int fd = -1;
  bool gone = false;  ///< the server's end closed: end of file, or a reset
  std::string firstBytes;  ///< the first bytes that came back

  /// Sends what the socket takes of `bytes` at once, and drops it from them; gives whether any went.
  bool sendSome(std::string_view& bytes) {
    if (bytes.empty() || gone) return false;
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      return true;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) gone = true;
    return false;
  }
  /// Reads what has come; gives whether anything had.
  bool readSome() {
    bool any = false;
    char buf[65536];
    while (!gone) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        if (firstBytes.size() < 9) firstBytes.append(buf, std::min<std::size_t>(9 - firstBytes.size(), n));
        any = true;
        continue;
      }
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) gone = true;
      break;
    }
    return any;
  }
};

/// Runs the serving threads' loops while the client sends `bytes` as the connection takes them
/// and reads what comes back, until nothing moves: every loop is idle, nothing was sent or read.
/// False when that takes more than `turns` turns.
bool settle(std::deque<servingThread>& threads, clientEnd& client, std::string_view bytes, std::size_t turns) {
  for (std::size_t turn = 0; turn < turns; ++turn) {
    bool moved = client.sendSome(bytes);
    moved = client.readSome() || moved;
    std::size_t ran = 0;
    for (auto& t : threads) ran += t.context.poll_one();
    if (ran == 0 && !moved) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  std::vector<std::string> pieces;
  std::size_t runBytes = 0;
  while (input.remaining_bytes() > 0) {
    const auto how = input.ConsumeIntegral<std::uint8_t>();
    if (how < 240) {
      pieces.push_back(input.ConsumeBytesAsString(how + 1u));
      continue;
    }
    const std::size_t run = (how - 239u) * 128 * 1024;
    const char byte = static_cast<char>(input.ConsumeIntegral<std::uint8_t>());
    if (runBytes + run > runBytesLimit) continue;
    runBytes += run;
    pieces.emplace_back(run, byte);
  }

  // two serving threads, one in use: the connection begins on the second and goes, once it has
  // served a request, to the first, as a connection of the server does
  static lineLog diag{2, {}};
  static const serverConfig config = [] {
    serverConfig c;
    c.handler = answer;
    return c;
  }();
  std::deque<servingThread> threads;
  threads.emplace_back(diag);
  threads.emplace_back(diag);
  linkServingThreads(threads);

  int pair[2];
  fuzz::check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0, "a socket pair is made");
  clientEnd client;
  client.fd = pair[0];
  {
    // the pair stands for a TCP connection: the TCP options the server sets fail on it, and are
    // ignored as on any socket that refuses them
    net::ip::tcp::socket socket(threads[1].context);
    socket.assign(net::ip::tcp::v4(), pair[1]);
    const net::ip::tcp::endpoint remote(net::ip::make_address_v4("127.0.0.1"), 40000);
    serveConnection(std::move(socket), remote, config, threads[1].state);
  }

  // a turn moves at least a byte while bytes are to go, and a read takes up to 64 KiB of them
  for (const std::string& piece : pieces) {
    fuzz::check(settle(threads, client, piece, 1000 + piece.size() / 64),
                "the connection waits on its socket, or ends, within a bounded number of turns");
  }
  ::shutdown(client.fd, SHUT_WR);
  fuzz::check(settle(threads, client, {}, 1000), "the connection ends within a bounded number of turns");
  fuzz::check(client.gone, "the connection ends once its client has gone");
  fuzz::check(client.firstBytes.empty() || client.firstBytes == "HTTP/1.1 ", "what comes back is a response");
  ::close(client.fd);
  return 0;
}
